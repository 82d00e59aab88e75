#include "update/AppUpdater.h"

#include "common/Utf8.h"

#include <algorithm>
#include <vector>

#if ! JUCE_WINDOWS
 #include <sys/stat.h>
#endif

namespace
{
    /** True when a folder between root and dir is a symbolic link: writing
        through it could land outside root. */
    bool leadsThroughLink (const juce::File& root, juce::File dir)
    {
        for (; dir != root && dir.isAChildOf (root); dir = dir.getParentDirectory())
            if (dir.isSymbolicLink())
                return true;

        return false;
    }

    /** Writes one file entry, exactly as long as its header announces. An entry
        that inflates to more would fill the disk; one that ends early, or a write
        that fails on a full disk, would leave a cut-short file to be installed. */
    bool unpackFileEntry (juce::ZipFile& zip, int index, const juce::File& folder)
    {
        const auto* entry = zip.getEntry (index);
        const auto target = folder.getChildFile (entry->filename.replaceCharacter ('\\', '/'));

        if (! target.isAChildOf (folder) || ! target.getParentDirectory().createDirectory()
            || leadsThroughLink (folder, target.getParentDirectory())
            || (target.exists() && ! target.deleteFile()))
            return false;

        std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (index));

        if (in == nullptr)
            return false;

        juce::FileOutputStream out (target);

        if (out.failedToOpen())
            return false;

        const auto size = entry->uncompressedSize;

        if (size < 0 || out.writeFromInputStream (*in, size) != size)
            return false;

        char extra = 0;

        if (in->read (&extra, 1) > 0)
            return false;

        out.flush();
        return out.getStatus().wasOk();
    }

    /** Unpacks the archive into folder, all of it or (false) none worth installing. */
    bool unpackArchive (juce::ZipFile& zip, const juce::File& folder)
    {
        for (int i = 0; i < zip.getNumEntries(); ++i)
        {
            const auto* entry = zip.getEntry (i);

            if (! AppUpdater::isSafeArchiveEntryName (entry->filename))
                continue;

            const bool isFolder = entry->filename.endsWithChar ('/') || entry->filename.endsWithChar ('\\');

            const bool ok = (isFolder || entry->isSymbolicLink) ? zip.uncompressEntry (i, folder, true).wasOk()
                                                                 : unpackFileEntry (zip, i, folder);
            if (! ok)
                return false;
        }

        return true;
    }

    /** Copies a file whole, or (false) not at all: the target is replaced, every
        write checked (a full disk must not leave a cut-short file), and its mode
        bits follow the source's. */
    bool copyWhole (const juce::File& source, const juce::File& target)
    {
        if (! source.existsAsFile() || (target.exists() && ! target.deleteFile()))
            return false;

        juce::FileInputStream in (source);

        if (! in.openedOk())
            return false;

        bool ok = false;
        {
            juce::FileOutputStream out (target);
            ok = ! out.failedToOpen();

            juce::HeapBlock<char> buffer (0x10000);

            while (ok && ! in.isExhausted())
            {
                const auto n = in.read (buffer.get(), 0x10000);

                if (n < 0)
                    ok = false;
                else if (n > 0)
                    ok = out.write (buffer.get(), (size_t) n);
            }

            if (ok)
            {
                out.flush();
                ok = out.getStatus().wasOk();
            }
        }

        ok = ok && target.getSize() == source.getSize();

       #if ! JUCE_WINDOWS
        struct stat mode;
        ok = ok && ::stat (source.getFullPathName().toRawUTF8(), &mode) == 0
                && ::chmod (target.getFullPathName().toRawUTF8(), mode.st_mode & 07777) == 0;
       #endif

        if (! ok)
            target.deleteFile();

        return ok;
    }
}

//==============================================================================
bool AppUpdater::isSafeArchiveEntryName (const juce::String& name)
{
    // Malformed UTF-8 (the archive's bytes as they are) would make the tokenising
    // below run past the name's end. isAbsolutePath also catches "~/..." and
    // "~user/...", which juce::File takes as home folders on Linux and macOS.
    if (! Utf8::isWellFormed (name) || name.isEmpty() || name.startsWithChar ('/') || name.startsWithChar ('\\')
        || (name.length() >= 2 && name[1] == ':') || juce::File::isAbsolutePath (name))
        return false;

    juce::StringArray parts;
    parts.addTokens (name, "/\\", {});

    return ! parts.contains ("..");
}

juce::File AppUpdater::getOldAppFile (const juce::File& folder, const juce::String& ext)
{
    // A copy of the program that still runs from an earlier update keeps its name taken.
    auto oldApp = folder.getChildFile ("oldApp" + ext);

    for (int n = 2; oldApp.exists(); ++n)
        oldApp = folder.getChildFile ("oldApp(" + juce::String (n) + ")" + ext);

    return oldApp;
}

bool AppUpdater::installArchive (const juce::File& archive)
{
    const auto folder = archive.getParentDirectory();
    const auto programFolder = executableFile.getParentDirectory();
    juce::ZipFile zip (archive);

    const auto giveUp = [&folder]
    {
        folder.deleteRecursively();
        return false;
    };

    // Nothing in the program's folder is touched before the archive is known to be
    // whole and to hold the new program: installing the entries that came before a
    // broken one would mix two versions.
    if (! unpackArchive (zip, folder))
        return giveUp();

    struct Replacement
    {
        juce::File source, target, saved;
        bool touched = false;
    };

    std::vector<Replacement> replacements;
    bool hasExecutable = false;

    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto name = zip.getEntry (i)->filename;

        if (! isSafeArchiveEntryName (name))
            continue;

        const auto source = folder.getChildFile (name);
        const auto target = programFolder.getChildFile (name);

        // Folder entries, and files in folders the program's folder lacks, are not
        // installed: no folders are made there.
        if (! source.existsAsFile() || ! target.getParentDirectory().isDirectory())
            continue;

        const auto listed = std::any_of (replacements.begin(), replacements.end(),
                                         [&] (const Replacement& r) { return r.target == target; });
        if (! listed)
            replacements.push_back ({ source, target, {} });

        hasExecutable = hasExecutable || target == executableFile;
    }

    if (! hasExecutable)
        return giveUp();

    // Every file the install replaces is kept in a folder of this install's own
    // until it has succeeded. Not in update_temp: another running copy of the
    // program deletes that at the start of its check.
    const auto backup = programFolder.getChildFile (backupFolderPrefix
                                                    + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));

    if (backup.exists() || ! backup.createDirectory())
        return giveUp();

    for (size_t i = 0; i < replacements.size(); ++i)
    {
        auto& r = replacements[i];

        if (! r.target.exists())
            continue;

        // Something that cannot be kept (a folder in the way, a file that cannot
        // be read, no room for the copy) cannot be put back: install nothing.
        r.saved = backup.getChildFile (juce::String ((int) i));

        if (! copyWhole (r.target, r.saved))
        {
            backup.deleteRecursively();
            return giveUp();
        }
    }

    // The running program's file goes where the next check clears it away
    // (where a running program's file cannot be deleted, it stays until then).
    const auto oldApp = getOldAppFile (folder, executableFile.getFileExtension());
    executableFile.moveFileTo (oldApp);

    for (auto& r : replacements)
        if (r.target == executableFile)
            r.touched = true;

    reach (TestPoint::installing);

    bool installed = true;

    for (auto& r : replacements)
    {
        r.touched = true;

        if (! copyWhole (r.source, r.target))
        {
            installed = false;
            break;
        }
    }

    if (installed)
    {
       #if ! JUCE_WINDOWS
        // Unpacking does not keep the mode bits.
        installed = executableFile.setExecutePermission (true);
       #endif
    }

    if (! installed)
    {
        // Everything touched goes back as it was; files the install added go.
        bool restored = true;

        for (auto& r : replacements)
        {
            if (! r.touched)
                continue;

            // A copy that failed before it changed its target leaves it as it was.
            if (r.saved != juce::File())
                restored = (r.saved.moveFileTo (r.target) || r.target.hasIdenticalContentTo (r.saved)) && restored;
            else
                restored = r.target.deleteFile() && restored;
        }

        // Kept when something could not be put back: the user's files are there.
        if (restored)
            backup.deleteRecursively();

        return giveUp();
    }

    backup.deleteRecursively();
    folder.deleteRecursively();
    return true;
}
