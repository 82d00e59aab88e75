#include "update/AppUpdater.h"

#include "update/UpdateArchive.h"

#include <algorithm>
#include <vector>

#if ! JUCE_WINDOWS
 #include <sys/stat.h>
#endif

namespace
{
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
    if (! UpdateArchive::unpack (zip, folder))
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

bool AppUpdater::isSafeArchiveEntryName (const juce::String& name)
{
    return UpdateArchive::isSafeEntryName (name);
}
