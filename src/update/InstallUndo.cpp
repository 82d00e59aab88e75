#include "update/InstallBackup.h"

#include "update/UpdateArchive.h"

#include <cstdio>

// The undo, at the next start, of an install that a kill or a power loss cut off.

namespace
{
    bool renameOver (const juce::File& from, const juce::File& to)
    {
        return std::rename (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0;
    }

    /** The half-written files an install may have left beside target. */
    void removeBesideFiles (const juce::File& target)
    {
        const auto prefix = "." + target.getFileName() + ".new-";

        for (const auto& f : target.getParentDirectory().findChildFiles (juce::File::findFiles, false, "*",
                                                                         juce::File::FollowSymlinks::no))
        {
            struct stat info;

            if (f.getFileName().startsWith (prefix) && PrivateFiles::statNoFollow (f, info) && S_ISREG (info.st_mode))
                f.deleteFile();
        }

        InstallBackup::syncFolder (target.getParentDirectory());
    }

    bool readNote (const juce::File& note, std::vector<InstallBackup::Entry>& entries)
    {
        PrivateFiles::FdInputStream in (PrivateFiles::openForReading (note));

        if (in.hadError())
            return false;

        juce::MemoryOutputStream text;

        if (! PrivateFiles::copyAll (in, text))
            return false;

        juce::StringArray lines;
        lines.addLines (text.toUTF8());

        for (const auto& line : lines)
        {
            InstallBackup::Entry entry;

            if (line.startsWith (InstallBackup::noteReplacedTag))
                entry = { line.fromFirstOccurrenceOf (InstallBackup::noteReplacedTag, false, false), true };
            else if (line.startsWith (InstallBackup::noteAddedTag))
                entry = { line.fromFirstOccurrenceOf (InstallBackup::noteAddedTag, false, false), false };
            else
                continue;

            // Only names that an install could have written.
            if (! UpdateArchive::isSafeEntryName (entry.relative))
                return false;

            entries.push_back (entry);
        }

        return true;
    }

    /** Puts the program's folder back as the backup's note says. */
    bool undo (const juce::File& programFolder, const juce::File& backup)
    {
        const auto note = backup.getChildFile (InstallBackup::noteName);
        struct stat info;

        // Nothing was replaced before the note was written.
        if (! PrivateFiles::statNoFollow (note, info))
            return InstallBackup::remove (backup);

        std::vector<InstallBackup::Entry> entries;

        if (! S_ISREG (info.st_mode) || ! readNote (note, entries))
            return false;

        bool ok = true;

        for (const auto& entry : entries)
        {
            const auto place = InstallBackup::placeOf (programFolder, entry.relative);

            // A link in the way now: nothing is written through it, and the backup stays.
            if (place == InstallBackup::Place::unsafe)
            {
                ok = false;
                continue;
            }

            if (place == InstallBackup::Place::folderMissing)
                continue;

            const auto target = programFolder.getChildFile (entry.relative);
            removeBesideFiles (target);

            if (entry.replaced)
            {
                // Gone from the backup: it was put back already (a rename is whole or nothing).
                const auto saved = backup.getChildFile (InstallBackup::filesFolderName).getChildFile (entry.relative);

                if (PrivateFiles::statNoFollow (saved, info))
                    ok = S_ISREG (info.st_mode) && renameOver (saved, target) && ok;
            }
            else if (place == InstallBackup::Place::file)
            {
                ok = target.deleteFile() && ok;
            }

            InstallBackup::syncFolder (target.getParentDirectory());
        }

        return ok && InstallBackup::remove (backup);
    }
}

//==============================================================================
void InstallBackup::undoInterrupted (const juce::File& programFolder)
{
    const auto findBackups = [&programFolder] {
        juce::Array<juce::File> found;

        for (const auto& f : programFolder.findChildFiles (juce::File::findDirectories, false,
                                                           juce::String (folderPrefix) + "*",
                                                           juce::File::FollowSymlinks::no))
        {
            struct stat info;
            if (PrivateFiles::statNoFollow (f, info) && S_ISDIR (info.st_mode))
                found.add (f);
        }

        return found;
    };

    // Most starts find nothing, and then leave the folder untouched.
    if (findBackups().isEmpty())
        return;

    // Held: an install is under way and the backups are its own.
    const auto lock = Lock::tryTake (programFolder);

    if (lock == nullptr)
        return;

    for (const auto& backup : findBackups())
        undo (programFolder, backup);
}
