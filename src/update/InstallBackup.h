#pragma once

#include "common/PrivateFiles.h"

#include <functional>
#include <memory>
#include <vector>

/** What keeps an archive install in the program's folder undoable: the install
    lock, the backup of every file the install replaces with its note, and the
    undoing, at the next start, of an install that a kill or a power loss cut off. */
namespace InstallBackup
{
    /** Held (flock) by the one process that installs into, or undoes an install
        in, a program folder. Made without following links; the holder removes
        the file before it lets go, so none is left behind. */
    class Lock
    {
    public:
        /** The lock, or null when another process holds it or it cannot be made. */
        static std::unique_ptr<Lock> tryTake (const juce::File& programFolder);

        ~Lock();

    private:
        Lock (const juce::File& f, PrivateFiles::Fd d) : file (f), fd (std::move (d)) {}

        juce::File file;
        PrivateFiles::Fd fd;
    };

    inline constexpr const char* lockFileName = "update_install.lock";

    /** Backup folders next to the program are named this + random letters. */
    inline constexpr const char* folderPrefix = "update_backup-";

    /** The folder next to the program that an archive update unpacks into. */
    inline constexpr const char* tempFolderName = "update_temp";

    /** The name the update keeps for itself (the lock, a backup, update_temp) that
        a relative path in the program's folder starts with, or empty. The path must
        have passed UpdateArchive::isSafeEntryName (well-formed UTF-8). A release
        holding one at its top level is not installed, and the undo never touches one. */
    juce::String reservedNameIn (const juce::String& relative);

    /** Whether the lock file or a backup in programFolder was made by another
        user and is out of this process's reach: an install of that user's, under
        way or cut off, that only that user can finish or undo. */
    bool isOtherUsersInstall (const juce::File& programFolder);

    /** In a backup folder: the originals under their relative paths, and the note. */
    inline constexpr const char* filesFolderName = "files";
    inline constexpr const char* noteName = "restore.txt";

    /** The note's lines: a tag, then a path relative to the program's folder. */
    inline constexpr const char* noteReplacedTag = "replaced: ";
    inline constexpr const char* noteAddedTag = "added: ";

    /** A file the install puts in place: replacing an original (kept in the
        backup) or added where nothing was. */
    struct Entry
    {
        juce::String relative;
        bool replaced = false;
    };

    /** What a file's relative path in the program's folder meets on the disk. */
    enum class Place { file, missing, folderMissing, unsafe };

    /** A target an install may write: every folder on the way a real folder (a
        link there would take the write elsewhere), and the target itself a plain
        file or nothing yet. */
    Place placeOf (const juce::File& programFolder, const juce::String& relative);

    /** A new name beside target for the file that will take its place in one rename. */
    juce::File besideFile (const juce::File& target);

    /** Writes source to a new file at target with the given mode, all of it on the
        disk; false (and nothing left) otherwise. midway, when given, is called once
        half of it is written. */
    bool writeNewFile (const juce::File& source, const juce::File& target, mode_t mode,
                       const std::function<void()>& midway = {});

    /** fsync of a folder: a rename or a new name in it survives a power loss. */
    bool syncFolder (const juce::File& folder);

    /** The same for a folder and every folder in it. */
    bool syncTree (const juce::File& folder);

    /** A note longer than this is never read: the undo leaves it, and its backup,
        alone; an install whose note would be longer installs nothing. */
    inline constexpr juce::int64 maximumNoteSize = 1024 * 1024;

    /** Writes the note that makes the backup count; every original must be in
        it, on the disk, already. Until the note is there, the backup means that
        nothing was replaced yet. The note is written whole under another name and
        renamed into place; midway, when given, is called once half of it is written. */
    bool writeNote (const juce::File& backup, const std::vector<Entry>& entries,
                    const std::function<void()>& midway = {});

    /** Removes the backup of an install that is over: its note first, so that a
        removal cut off part-way leaves a backup that means nothing. False when
        the note, or anything else of it, is still there. */
    bool remove (const juce::File& backup);

    /** Undoes every backup in programFolder, each left by an install that nobody
        runs any more (the caller holds the lock): puts back every file listed as
        replaced, removes those listed as added and the half-written files beside
        them, then the backup. Reads nothing of a backup through a link, and no
        note over maximumNoteSize. A backup whose files cannot all be put back
        stays. Stops when the calling thread is asked to exit, leaving the rest for
        the next try. True when no backup is left. eachFile, when given, is called
        after each listed file has been dealt with. */
    bool undoLeft (const juce::File& programFolder, const Lock& held,
                   const std::function<void()>& eachFile = {});

    /** At start: when a backup or a lock file is there and no process holds the
        lock, undoes the backups (undoLeft) and removes the lock file. Does nothing
        while another process installs. */
    void undoInterrupted (const juce::File& programFolder, const std::function<void()>& eachFile = {});
}
