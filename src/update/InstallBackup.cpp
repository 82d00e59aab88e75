/*
 * Keeps an install in the program's folder undoable: a lock file held with flock keeps two
 * installs from running at once, and a backup folder holds the replaced originals plus a note that
 * lists each relative name as replaced or added. The caller takes the lock, checks each target
 * with placeOf, copies originals with writeNewFile and syncs them with syncTree, and only then
 * calls writeNote, because the note is what lets the next start undo the install. New files are
 * written under besideFile's random name and renamed over their targets. remove deletes the note
 * before anything else.
 */
#include "update/InstallBackup.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{
    // Same device and inode means the same file, whatever its size or times.
    bool sameFile (const struct stat& a, const struct stat& b)
    {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    bool renameOver (const juce::File& from, const juce::File& to)
    {
        return std::rename (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0;
    }
}

//==============================================================================
std::unique_ptr<InstallBackup::Lock> InstallBackup::Lock::tryTake (const juce::File& programFolder)
{
    const auto file = programFolder.getChildFile (lockFileName);

    // A holder removes the file before it lets go: a lock taken on a file that is
    // no longer at the name is taken again on the one that is.
    for (int tries = 0; tries < 5; ++tries)
    {
        PrivateFiles::Fd fd (::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        struct stat held, atPath;

        if (! fd.isValid() || ::fstat (fd.get(), &held) != 0 || ! S_ISREG (held.st_mode))
            return nullptr;

        // LOCK_NB makes a lock held by another copy return nullptr at once instead of waiting.
        if (::flock (fd.get(), LOCK_EX | LOCK_NB) != 0)
            return nullptr;

        // If the name now points at another file (the old holder removed it after this open), the
        // loop opens it again; after five such races it gives up.
        if (PrivateFiles::statNoFollow (file, atPath) && sameFile (held, atPath))
            return std::unique_ptr<Lock> (new Lock (file, std::move (fd)));
    }

    return nullptr;
}

InstallBackup::Lock::~Lock()
{
    struct stat held, atPath;

    // The file is deleted only while the name still points at the held file, so a lock file made
    // by a later taker is left alone.
    if (::fstat (fd.get(), &held) == 0 && PrivateFiles::statNoFollow (file, atPath) && sameFile (held, atPath))
        file.deleteFile();
}

//==============================================================================
juce::String InstallBackup::reservedNameIn (const juce::String& relative)
{
    juce::StringArray parts;
    parts.addTokens (relative, "/\\", {});
    parts.removeEmptyStrings();
    parts.removeString (".");

    // Only the first part counts, after "." and empty parts are dropped: "./" followed by the lock
    // file's name and "/f" yields that name.
    const auto top = parts[0];
    return top == lockFileName || top == tempFolderName || top.startsWith (folderPrefix) ? top : juce::String();
}

bool InstallBackup::isOtherUsersInstall (const juce::File& programFolder)
{
    // Another user's 0600 lock file or 0700 backup cannot be opened here: the
    // lock then cannot be taken, nor the backup undone, whoever holds what.
    const auto othersOutOfReach = [] (const juce::File& f, int flags, mode_t type) {
        struct stat info;

        // Only something of the expected type that is owned by another uid can count; a missing
        // entry, or one of this user's, returns false.
        if (! PrivateFiles::statNoFollow (f, info) || (info.st_mode & S_IFMT) != type || info.st_uid == ::geteuid())
            return false;

        const PrivateFiles::Fd fd (::open (f.getFullPathName().toRawUTF8(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // Only a refusal for permission counts; any other failure to open does not mark the
        // install as another user's.
        return ! fd.isValid() && (errno == EACCES || errno == EPERM);
    };

    if (othersOutOfReach (programFolder.getChildFile (lockFileName), O_RDWR, S_IFREG))
        return true;

    for (const auto& f : programFolder.findChildFiles (juce::File::findDirectories, false, juce::String (folderPrefix) + "*",
                                                       juce::File::FollowSymlinks::no))
        if (othersOutOfReach (f, O_RDONLY | O_DIRECTORY, S_IFDIR))
            return true;

    return false;
}

InstallBackup::Place InstallBackup::placeOf (const juce::File& root, const juce::String& relative)
{
    auto dir = root;
    juce::StringArray parts;
    parts.addTokens (relative, "/", {});
    parts.removeEmptyStrings();
    struct stat info;

    // Every part but the last must be a real folder. For "lib/a.so" with no "lib", the result is
    // folderMissing; a link or a file there gives unsafe.
    for (int i = 0; i < parts.size() - 1; ++i)
    {
        dir = dir.getChildFile (parts[i]);

        if (! PrivateFiles::statNoFollow (dir, info))
            return Place::folderMissing;
        if (! S_ISDIR (info.st_mode))
            return Place::unsafe;
    }

    // Without following links, a link at the target is unsafe and an empty name is missing.
    if (! PrivateFiles::statNoFollow (root.getChildFile (relative), info))
        return Place::missing;

    return S_ISREG (info.st_mode) ? Place::file : Place::unsafe;
}

juce::File InstallBackup::besideFile (const juce::File& target)
{
    return target.getSiblingFile ("." + target.getFileName() + ".new-"
                                  + PrivateFiles::randomName (16));
}

bool InstallBackup::writeNewFile (const juce::File& source, const juce::File& target, mode_t mode,
                                  const std::function<void()>& midway)
{
    PrivateFiles::FdInputStream in (PrivateFiles::openForReading (source));

    if (in.hadError())
        return false;

    bool ok = false;
    {
        PrivateFiles::FdOutputStream out (PrivateFiles::createExclusive (target, 0600));
        // Copied in two parts so that midway runs between them: 1001 bytes go as 500, then the
        // remaining 501.
        const auto half = in.getTotalLength() / 2;
        ok = out.isOk() && out.writeFromInputStream (in, half) == half;

        if (ok && midway)
            midway();

        // The file is created 0600 and gets its final mode only once it is whole, before the sync.
        ok = ok && PrivateFiles::copyAll (in, out) && ::fchmod (out.getFd(), mode) == 0 && out.sync();
    }

    // On any failure the partial file goes, so no half-written copy keeps the name.
    if (! ok)
        target.deleteFile();

    return ok;
}

bool InstallBackup::syncFolder (const juce::File& folder)
{
    PrivateFiles::Fd fd (::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd.isValid() && ::fsync (fd.get()) == 0;
}

bool InstallBackup::syncTree (const juce::File& folder)
{
    bool ok = syncFolder (folder);

    for (const auto& sub : folder.findChildFiles (juce::File::findDirectories, true, "*", juce::File::FollowSymlinks::no))
        ok = syncFolder (sub) && ok;

    return ok;
}

bool InstallBackup::writeNote (const juce::File& backup, const std::vector<Entry>& entries,
                               const std::function<void()>& midway)
{
    juce::String note;
    note << "An update of this program was under way. The program undoes it by itself when it starts.\n"
         << "To undo it by hand, copy every file under \"files\" back to the same place in the folder\n"
         << "that holds this one, delete the files listed as added, then delete this folder.\n\n";

    for (const auto& e : entries)
        note << (e.replaced ? noteReplacedTag : noteAddedTag) << e.relative << "\n";

    // The undo would leave a longer note alone, and with it whatever this install
    // had replaced.
    const auto size = note.getNumBytesAsUTF8();

    if ((juce::int64) size > maximumNoteSize)
        return false;

    // Whole on the disk before it has its name: a note cut short would not list
    // everything to put back.
    const auto written = backup.getChildFile (juce::String (noteName) + ".new");
    {
        PrivateFiles::FdOutputStream out (PrivateFiles::createExclusive (written));
        const auto* bytes = note.toRawUTF8();
        // Split like writeNewFile's copy: 9 bytes go as 4, then 5.
        bool ok = out.isOk() && out.write (bytes, size / 2);

        if (ok && midway)
            midway();

        if (! (ok && out.write (bytes + size / 2, size - size / 2) && out.sync()))
        {
            written.deleteFile();
            return false;
        }
    }

    // The folder sync makes the rename itself reach the disk.
    return renameOver (written, backup.getChildFile (noteName)) && syncFolder (backup);
}

bool InstallBackup::remove (const juce::File& backup)
{
    const auto note = backup.getChildFile (noteName);

    // If the note cannot be deleted and synced, nothing else is deleted and false is returned.
    if (note.existsAsFile() && (! note.deleteFile() || ! syncFolder (backup)))
        return false;

    const bool removed = backup.deleteRecursively();
    // The parent's sync result is ignored; the return reflects deleteRecursively alone.
    syncFolder (backup.getParentDirectory());
    return removed;
}
