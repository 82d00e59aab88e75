#include "update/InstallBackup.h"

#include "update/UpdateArchive.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>

// The undo of an install that a kill or a power loss cut off: everything is
// reached from an open folder, one component at a time and never through a
// link, so that nothing from outside the program's folder or its backup can be
// put into the program's folder. Each folder is listed and synced once.

namespace
{
    using PrivateFiles::Fd;

    constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

    bool stopAsked() { return juce::Thread::currentThreadShouldExit(); }

    /** The names in an open folder, "." and ".." left out; false when it cannot be read. */
    bool listNames (int folder, std::vector<std::string>& names)
    {
        // fdopendir takes over the descriptor it is given.
        const int own = ::openat (folder, ".", folderFlags);
        DIR* dir = own >= 0 ? ::fdopendir (own) : nullptr;

        if (dir == nullptr)
        {
            if (own >= 0)
                ::close (own);
            return false;
        }

        while (const auto* entry = ::readdir (dir))
        {
            const std::string name (entry->d_name);

            if (name != "." && name != "..")
                names.push_back (name);
        }

        ::closedir (dir);
        return true;
    }

    /** What is at a name in an open folder, without following a link. */
    enum class At { nothing, file, other, unknown };

    At whatIsAt (int folder, const std::string& name)
    {
        struct stat info;

        if (::fstatat (folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            return S_ISREG (info.st_mode) ? At::file : At::other;

        return errno == ENOENT ? At::nothing : At::unknown;
    }

    /** A folder below an open one, each component a real folder. Invalid, with
        missing set when a component is not there, when it cannot be opened. */
    Fd openFolderBelow (int folder, const juce::StringArray& parts, bool& missing)
    {
        Fd current (::openat (folder, ".", folderFlags));
        missing = false;

        for (const auto& part : parts)
        {
            if (! current.isValid())
                break;

            const int next = ::openat (current.get(), part.toRawUTF8(), folderFlags);
            missing = next < 0 && errno == ENOENT;
            current = Fd (next);
        }

        return current;
    }

    struct Listed
    {
        std::string name;
        bool replaced = false;
    };

    struct FolderFiles
    {
        juce::StringArray parts;   // the folder's path, component by component
        std::vector<Listed> files;
    };

    /** The note's files, by the folder that holds them. */
    using NoteByFolder = std::map<juce::String, FolderFiles>;

    /** Reads the note: at most maximumNoteSize bytes, never through a link, never
        blocking on something that is not a file. False for a note that is not one
        an install could have written. */
    bool readNote (int backup, NoteByFolder& byFolder)
    {
        Fd fd (::openat (backup, InstallBackup::noteName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info;

        if (! fd.isValid() || ::fstat (fd.get(), &info) != 0 || ! S_ISREG (info.st_mode)
            || info.st_size > InstallBackup::maximumNoteSize)
            return false;

        // Read up to one byte past the limit: a note that grows meanwhile is refused too.
        std::string text ((size_t) InstallBackup::maximumNoteSize + 1, '\0');
        size_t length = 0;

        while (length < text.size())
        {
            const auto n = ::read (fd.get(), text.data() + length, text.size() - length);

            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                break;

            length += (size_t) n;
        }

        if (length > (size_t) InstallBackup::maximumNoteSize)
            return false;

        juce::StringArray lines;
        lines.addLines (juce::String::fromUTF8 (text.data(), (int) length));

        for (const auto& line : lines)
        {
            const bool replaced = line.startsWith (InstallBackup::noteReplacedTag);

            if (! replaced && ! line.startsWith (InstallBackup::noteAddedTag))
                continue;

            const auto relative = line.fromFirstOccurrenceOf (replaced ? InstallBackup::noteReplacedTag
                                                                       : InstallBackup::noteAddedTag, false, false);

            // Only names that an install could have written.
            if (! UpdateArchive::isSafeEntryName (relative))
                return false;

            // No install lists its own files (the lock this undo holds, a backup,
            // update_temp): a line naming one is not followed.
            if (InstallBackup::reservedNameIn (relative).isNotEmpty())
                continue;

            juce::StringArray parts;
            parts.addTokens (relative, "/", {});
            parts.removeEmptyStrings();
            parts.removeString (".");

            if (parts.isEmpty())
                return false;

            const auto name = parts[parts.size() - 1].toStdString();
            parts.remove (parts.size() - 1);
            auto& folder = byFolder[parts.joinIntoString ("/")];
            folder.parts = parts;
            folder.files.push_back ({ name, replaced });
        }

        return true;
    }

    /** The half-written files (".<name>.new-<random>") in a folder, by the name they were to replace. */
    std::map<std::string, std::vector<std::string>> besideFiles (const std::vector<std::string>& names)
    {
        std::map<std::string, std::vector<std::string>> beside;

        for (const auto& n : names)
        {
            const auto mark = n.rfind (".new-");

            if (n.size() > 1 && n[0] == '.' && mark != std::string::npos && mark > 1)
                beside[n.substr (1, mark - 1)].push_back (n);
        }

        return beside;
    }

    /** Puts one folder's listed files back. False when one could not be, or when
        the thread was asked to stop before the last. */
    bool undoFolder (int programRoot, int savedRoot, bool savedRootMissing, const FolderFiles& listed,
                     const std::function<void()>& eachFile)
    {
        const auto& parts = listed.parts;
        bool missing = false;
        const auto folder = openFolderBelow (programRoot, parts, missing);

        // A folder removed since the install began gets nothing back: the install
        // makes no folders, and neither does its undo.
        if (! folder.isValid())
            return missing;

        std::vector<std::string> names;

        if (! listNames (folder.get(), names))
            return false;

        const auto beside = besideFiles (names);

        // Originals that are gone from the backup were put back already (a rename
        // is whole or nothing). "files" or a folder in it that is a link is not missing.
        bool savedMissing = savedRootMissing;
        Fd saved;

        if (savedRoot >= 0)
            saved = openFolderBelow (savedRoot, parts, savedMissing);

        bool ok = true, stopped = false;

        for (const auto& file : listed.files)
        {
            if (stopAsked())
            {
                stopped = true;
                break;
            }

            if (const auto it = beside.find (file.name); it != beside.end())
                for (const auto& b : it->second)
                    if (whatIsAt (folder.get(), b) == At::file)
                        ::unlinkat (folder.get(), b.c_str(), 0);

            const auto target = whatIsAt (folder.get(), file.name);

            // A link or a folder in the way now: nothing is written through it, and the backup stays.
            if (target == At::other || target == At::unknown)
            {
                ok = false;
            }
            else if (! file.replaced)
            {
                ok = (target == At::nothing || ::unlinkat (folder.get(), file.name.c_str(), 0) == 0) && ok;
            }
            else if (! saved.isValid())
            {
                ok = savedMissing && ok;
            }
            else
            {
                const auto original = whatIsAt (saved.get(), file.name);

                if (original == At::file)
                    ok = ::renameat (saved.get(), file.name.c_str(), folder.get(), file.name.c_str()) == 0 && ok;
                else if (original != At::nothing)
                    ok = false;
            }

            if (eachFile)
                eachFile();
        }

        // What was put back stays put back before the note that lists it can go.
        ok = ::fsync (folder.get()) == 0 && ok;
        return ok && ! stopped;
    }

    /** Puts the program's folder back as one backup's note says, then removes the backup. */
    bool undo (int programRoot, const juce::File& programFolder, const std::string& backupName,
               const std::function<void()>& eachFile)
    {
        const auto backupFolder = programFolder.getChildFile (juce::String (backupName));
        const Fd backup (::openat (programRoot, backupName.c_str(), folderFlags));

        if (! backup.isValid())
            return false;

        // Nothing was replaced before the note was written.
        const auto note = whatIsAt (backup.get(), InstallBackup::noteName);

        if (note == At::nothing)
            return InstallBackup::remove (backupFolder);

        NoteByFolder byFolder;

        if (note != At::file || ! readNote (backup.get(), byFolder))
            return false;

        const Fd savedRoot (::openat (backup.get(), InstallBackup::filesFolderName, folderFlags));
        const bool savedMissing = ! savedRoot.isValid() && errno == ENOENT;

        if (! savedRoot.isValid() && ! savedMissing)
            return false;

        bool ok = true;

        for (const auto& [path, listed] : byFolder)
        {
            if (stopAsked())
                return false;

            ok = undoFolder (programRoot, savedRoot.isValid() ? savedRoot.get() : -1, savedMissing, listed, eachFile) && ok;
        }

        // Kept, with every original not yet put back, for the next try.
        return ok && InstallBackup::remove (backupFolder);
    }

    /** The backups in the program's folder (real folders, never links). */
    std::vector<std::string> backupsIn (int programRoot)
    {
        std::vector<std::string> names, backups;
        listNames (programRoot, names);

        for (const auto& n : names)
        {
            struct stat info;

            if (n.rfind (InstallBackup::folderPrefix, 0) == 0
                && ::fstatat (programRoot, n.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR (info.st_mode))
                backups.push_back (n);
        }

        return backups;
    }
}

//==============================================================================
bool InstallBackup::undoLeft (const juce::File& programFolder, const Lock&, const std::function<void()>& eachFile)
{
    const Fd root (::open (programFolder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    if (! root.isValid())
        return false;

    bool ok = true;

    for (const auto& backup : backupsIn (root.get()))
    {
        if (stopAsked())
            return false;

        ok = undo (root.get(), programFolder, backup, eachFile) && ok;
    }

    return ok;
}

void InstallBackup::undoInterrupted (const juce::File& programFolder, const std::function<void()>& eachFile)
{
    // Most starts find nothing, and then leave the folder untouched.
    struct stat info;
    const Fd root (::open (programFolder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    if (! root.isValid()
        || (backupsIn (root.get()).empty() && ::fstatat (root.get(), lockFileName, &info, AT_SYMLINK_NOFOLLOW) != 0))
        return;

    // Held: an install is under way and the backups are its own. Not held: the
    // lock file, if one was left, goes with the lock taken here.
    const auto lock = Lock::tryTake (programFolder);

    if (lock == nullptr)
        return;

    undoLeft (programFolder, *lock, eachFile);
}
