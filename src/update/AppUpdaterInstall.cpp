#include "update/AppUpdater.h"

#include "update/UpdateArchive.h"
#include "update/UpdateAttempt.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <unistd.h>

namespace
{
    /** What a file's relative path in the program's folder meets on the disk. */
    enum class Place { file, missing, folderMissing, unsafe };

    /** A target the install may write: every folder on the way a real folder (a
        link there would take the write elsewhere), and the target itself a plain
        file or nothing yet. Folders the program's folder lacks are not made. */
    Place placeOf (const juce::File& root, const juce::String& relative)
    {
        auto dir = root;
        juce::StringArray parts;
        parts.addTokens (relative, "/", {});
        parts.removeEmptyStrings();
        struct stat info;

        for (int i = 0; i < parts.size() - 1; ++i)
        {
            dir = dir.getChildFile (parts[i]);

            if (! PrivateFiles::statNoFollow (dir, info))
                return Place::folderMissing;
            if (! S_ISDIR (info.st_mode))
                return Place::unsafe;
        }

        if (! PrivateFiles::statNoFollow (root.getChildFile (relative), info))
            return Place::missing;

        return S_ISREG (info.st_mode) ? Place::file : Place::unsafe;
    }

    /** Writes source to a new file at target, with the given mode, all of it on the
        disk; false (and nothing left) otherwise. */
    bool writeNewFile (const juce::File& source, const juce::File& target, mode_t mode)
    {
        PrivateFiles::FdInputStream in (PrivateFiles::openForReading (source));

        if (in.hadError())
            return false;

        bool ok = false;
        {
            PrivateFiles::FdOutputStream out (PrivateFiles::createExclusive (target, 0600));
            ok = out.isOk() && PrivateFiles::copyAll (in, out) && ::fchmod (out.getFd(), mode) == 0 && out.sync();
        }

        if (! ok)
            target.deleteFile();

        return ok;
    }

    bool renameOver (const juce::File& from, const juce::File& to)
    {
        return std::rename (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0;
    }

    /** A name beside target for the file that will take its place in one rename. */
    juce::File besideFile (const juce::File& target)
    {
        return target.getSiblingFile ("." + target.getFileName() + ".new-"
                                      + PrivateFiles::randomName (16));
    }

    struct Replacement
    {
        juce::String relative;
        juce::File source, target, saved;
        mode_t mode = 0644, savedMode = 0644;
        bool existed = false, touched = false;
    };

    /** What is needed to undo the install by hand, written before anything is
        replaced: a crash part-way leaves the backup folder and this note. */
    bool writeRestoreNote (const juce::File& backup, const juce::File& programFolder,
                           const std::vector<Replacement>& replacements)
    {
        juce::String note;
        note << "An update of this program was under way. To undo it, copy every file under \"files\"\n"
             << "back to the same place under " << programFolder.getFullPathName() << ",\n"
             << "and delete the files listed as added.\n\n";

        for (auto& r : replacements)
            note << (r.existed ? "replaced: " : "added: ") << r.relative << "\n";

        PrivateFiles::FdOutputStream out (PrivateFiles::createExclusive (backup.getChildFile ("restore.txt")));
        return out.isOk() && out.writeText (note, false, false, "\n") && out.sync();
    }
}

//==============================================================================
juce::File AppUpdater::getOldAppFile (const juce::File& folder, const juce::String& ext)
{
    // A copy of the program that still runs from an earlier update keeps its name taken.
    auto oldApp = folder.getChildFile ("oldApp" + ext);

    for (int n = 2; oldApp.exists() || oldApp.isSymbolicLink(); ++n)
        oldApp = folder.getChildFile ("oldApp(" + juce::String (n) + ")" + ext);

    return oldApp;
}

bool AppUpdater::installArchive (juce::InputStream* archive)
{
    const auto programFolder = executableFile.getParentDirectory();
    const auto unpacked = attempt->getFolder().getChildFile ("unpacked");
    juce::ZipFile zip (archive, true);

    // Nothing in the program's folder is touched before the archive is known to be
    // whole and to hold the new program: installing the entries that came before a
    // broken one would mix two versions.
    if (! unpacked.createDirectory() || ! UpdateArchive::unpack (zip, unpacked))
        return false;

    std::vector<Replacement> replacements;
    bool hasExecutable = false;

    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto name = zip.getEntry (i)->filename;

        if (! isSafeArchiveEntryName (name) || name.endsWithChar ('/') || name.endsWithChar ('\\'))
            continue;

        Replacement r;
        r.relative = name.replaceCharacter ('\\', '/');
        r.source = unpacked.getChildFile (r.relative);
        r.target = programFolder.getChildFile (r.relative);

        // Unpacked a moment ago into a folder of this attempt's own: gone now means
        // something else is at work, and nothing is installed.
        struct stat unpackedInfo;
        if (! PrivateFiles::statNoFollow (r.source, unpackedInfo) || ! S_ISREG (unpackedInfo.st_mode))
            return false;

        const auto place = placeOf (programFolder, r.relative);

        // A link (or a folder) where a file goes: replacing it would either write
        // through it or turn it into something else.
        if (place == Place::unsafe)
            return false;

        // No folders are made in the program's folder.
        if (place == Place::folderMissing)
            continue;

        struct stat info;
        r.existed = place == Place::file && PrivateFiles::statNoFollow (r.target, info);
        r.mode = r.savedMode = r.existed ? (info.st_mode & 07777) : 0644;

        if (r.target == executableFile)
        {
            // Unpacking does not keep the mode bits.
            r.mode |= 0111;
            hasExecutable = true;
        }

        const auto listed = std::find_if (replacements.begin(), replacements.end(),
                                          [&] (const Replacement& x) { return x.target == r.target; });
        if (listed != replacements.end())
            listed->source = r.source;
        else
            replacements.push_back (r);
    }

    if (! hasExecutable)
        return false;

    // Every file the install replaces is kept, under its own relative name, in a
    // folder of this install's own until it has succeeded. Not in update_temp:
    // another running copy of the program clears that at the start of its check.
    const auto backup = PrivateFiles::createPrivateFolder (programFolder, backupFolderPrefix);
    const auto savedFiles = backup.getChildFile ("files");

    if (! backup.isDirectory())
        return false;

    const auto dropBackup = [&backup] { backup.deleteRecursively(); return false; };

    if (! savedFiles.createDirectory())
        return dropBackup();

    for (auto& r : replacements)
    {
        if (! r.existed)
            continue;

        // Something that cannot be kept (a file that cannot be read, no room for
        // the copy) cannot be put back: install nothing.
        r.saved = savedFiles.getChildFile (r.relative);

        if (! r.saved.getParentDirectory().createDirectory() || ! writeNewFile (r.target, r.saved, r.savedMode))
            return dropBackup();
    }

    // Written once every original is safely kept: without it, nothing was replaced.
    if (! writeRestoreNote (backup, programFolder, replacements))
        return dropBackup();

    // "oldApp": a second name for the program being replaced, in update_temp until
    // the next check clears it. Nothing is moved, so the program's path stays whole.
    const auto oldApp = getOldAppFile (updateTempDir, executableFile.getFileExtension());
    ::link (executableFile.getFullPathName().toRawUTF8(), oldApp.getFullPathName().toRawUTF8());

    reach (TestPoint::installing);

    // Each new file is written whole beside its target and renamed over it, so the
    // program's path always holds a whole program, old or new.
    bool installed = true;

    for (auto& r : replacements)
    {
        const auto beside = besideFile (r.target);

        if (! writeNewFile (r.source, beside, r.mode))
        {
            installed = false;
            break;
        }

        r.touched = true;

        if (! renameOver (beside, r.target))
        {
            beside.deleteFile();
            installed = false;
            break;
        }

        reach (TestPoint::replaced);
    }

    if (! installed)
    {
        // Everything touched goes back as it was; files the install added go.
        bool restored = true;

        for (auto& r : replacements)
            if (r.touched)
                restored = (r.existed ? renameOver (r.saved, r.target) : r.target.deleteFile()) && restored;

        // Kept when something could not be put back: the user's files are there.
        if (restored)
            backup.deleteRecursively();

        return false;
    }

    backup.deleteRecursively();
    return true;
}

bool AppUpdater::isSafeArchiveEntryName (const juce::String& name)
{
    return UpdateArchive::isSafeEntryName (name);
}
