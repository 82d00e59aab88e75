#include "update/AppUpdater.h"

#include "update/UpdateArchive.h"
#include "update/InstallBackup.h"
#include "update/UpdateAttempt.h"
#include "update/UpdateDialogWindow.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
    bool renameOver (const juce::File& from, const juce::File& to)
    {
        return std::rename (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0;
    }

    struct Replacement
    {
        juce::String relative;
        juce::File source, target, saved;
        mode_t mode = 0644, savedMode = 0644;
        bool existed = false, touched = false;
    };

    /** The window is being closed: the install stops between files. */
    bool stopAsked() { return juce::Thread::currentThreadShouldExit(); }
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

bool AppUpdater::refuse (const juce::String& reason, const juce::String& path)
{
    refusalReason = reason;
    refusalPath = path;
    return false;
}

bool AppUpdater::installArchive (juce::InputStream* archive, ArchiveInPlace& inPlace)
{
    const auto programFolder = executableFile.getParentDirectory();
    const auto unpacked = attempt->getFolder().getChildFile ("unpacked");
    juce::ZipFile zip (archive, true);

    // Renamed into place, such an entry would take over the install's lock (so a
    // second copy could install at the same time), or land in a backup or in
    // update_temp. Unsafe names are skipped anyway, and not split here.
    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto& name = zip.getEntry (i)->filename;

        if (isSafeArchiveEntryName (name))
            if (const auto reserved = InstallBackup::reservedNameIn (name); reserved.isNotEmpty())
                return refuse (UpdateDialogWindow::reservedNameText, reserved);
    }

    // Another user's lock file or backup (one who ran the program with sudo) can
    // be neither taken nor undone from here, and waiting does not help.
    const auto refuseIfOtherUsers = [&] {
        return InstallBackup::isOtherUsersInstall (programFolder)
                   ? refuse (UpdateDialogWindow::otherUsersUpdateText, programFolder.getFullPathName())
                   : false;
    };

    // Held for all the work in the program's folder: another copy installing at
    // the same time would mix two versions, and the undo at start would take
    // this install's backup for one that a killed process left.
    auto lock = InstallBackup::Lock::tryTake (programFolder);

    if (lock == nullptr)
        return refuseIfOtherUsers();

    // A backup that nobody holds (a killed install's, or one whose put-back
    // failed) is undone first. Saved over as this install's originals, its files
    // would be lost, and the next start would lay the old release over this one.
    if (! InstallBackup::undoLeft (programFolder, *lock, [this] { reach (TestPoint::undoing); }))
        return refuseIfOtherUsers();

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

        // The backup's note lists one name a line; a name that breaks a line could
        // not be undone.
        if (name.containsAnyOf ("\r\n"))
            return false;

        Replacement r;
        r.relative = name.replaceCharacter ('\\', '/');
        r.source = unpacked.getChildFile (r.relative);
        r.target = programFolder.getChildFile (r.relative);

        // Unpacked a moment ago into a folder of this attempt's own: gone now means
        // something else is at work, and nothing is installed.
        struct stat unpackedInfo;
        if (! PrivateFiles::statNoFollow (r.source, unpackedInfo) || ! S_ISREG (unpackedInfo.st_mode))
            return false;

        const auto place = InstallBackup::placeOf (programFolder, r.relative);

        // A link (or a folder) where a file goes: replacing it would either write
        // through it or turn it into something else.
        if (place == InstallBackup::Place::unsafe)
            return false;

        // No folders are made in the program's folder.
        if (place == InstallBackup::Place::folderMissing)
            continue;

        struct stat info;
        r.existed = place == InstallBackup::Place::file && PrivateFiles::statNoFollow (r.target, info);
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

    const auto midway = [this] { reach (TestPoint::writing); };

    // Every file the install replaces is kept, under its own relative name, in a
    // folder of this install's own until it has succeeded. Not in update_temp:
    // another running copy of the program clears that at the start of its check.
    const auto backup = PrivateFiles::createPrivateFolder (programFolder, InstallBackup::folderPrefix);
    const auto savedFiles = backup.getChildFile (InstallBackup::filesFolderName);

    if (! backup.isDirectory())
        return false;

    const auto dropBackup = [&backup] { InstallBackup::remove (backup); return false; };

    if (! InstallBackup::syncFolder (programFolder) || ! savedFiles.createDirectory())
        return dropBackup();

    std::vector<InstallBackup::Entry> entries;

    for (auto& r : replacements)
    {
        // Nothing in the program's folder has changed yet.
        if (stopAsked())
            return dropBackup();

        entries.push_back ({ r.relative, r.existed });

        if (! r.existed)
            continue;

        // Something that cannot be kept (a file that cannot be read, no room for
        // the copy) cannot be put back: install nothing.
        r.saved = savedFiles.getChildFile (r.relative);

        if (! r.saved.getParentDirectory().createDirectory()
            || ! InstallBackup::writeNewFile (r.target, r.saved, r.savedMode, midway))
            return dropBackup();
    }

    // Once the note is there, the next start undoes what a kill or a power loss
    // cuts off; so every original must be on the disk before it.
    if (! InstallBackup::syncTree (backup) || ! InstallBackup::writeNote (backup, entries, midway) || stopAsked())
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
        // Closing the window: putting back what is in place takes a rename per
        // file, writing the rest a copy and two syncs each.
        if (stopAsked())
        {
            installed = false;
            break;
        }

        const auto beside = InstallBackup::besideFile (r.target);

        if (! InstallBackup::writeNewFile (r.source, beside, r.mode, midway))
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

        // The next file's rename must not reach the disk before this one.
        InstallBackup::syncFolder (r.target.getParentDirectory());
        reach (TestPoint::replaced);
    }

    if (! installed)
    {
        // Everything touched goes back as it was; files the install added go.
        // Each folder is synced once, before the backup (and its note) goes.
        bool restored = true;
        std::set<std::string> folders;

        for (auto& r : replacements)
        {
            if (r.touched)
            {
                restored = (r.existed ? renameOver (r.saved, r.target) : r.target.deleteFile()) && restored;
                folders.insert (r.target.getParentDirectory().getFullPathName().toStdString());
            }
        }

        for (const auto& f : folders)
            restored = InstallBackup::syncFolder (juce::File (juce::String (f))) && restored;

        // Kept when something could not be put back: the user's files are there,
        // and the next start tries again.
        if (restored)
            InstallBackup::remove (backup);

        return false;
    }

    // Kept, with the lock, until the new program has shown that it runs here;
    // the lock keeps that program's own start from undoing it meanwhile.
    inPlace.lock = std::move (lock);
    inPlace.backup = backup;
    return true;
}

bool AppUpdater::isSafeArchiveEntryName (const juce::String& name)
{
    return UpdateArchive::isSafeEntryName (name);
}
