/*
 * Clears installer attempt folders left in the temporary folder. A child goes only when its name
 * is the prefix plus exactly folderNameLength lowercase letters or digits, it is a real folder
 * owned by the effective user, it was last changed more than abandonedAfterMs ago, and no attempt
 * holds its lock file.
 */
#include "update/InstallerFolders.h"

#include "BuildConfig.h"
#include "common/PrivateFiles.h"
#include "update/UpdateAttempt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{
    /** Only names this program's attempts are given: the prefix and the random letters and digits. */
    bool isAttemptName (const juce::String& name)
    {
        const auto prefix = InstallerFolders::namePrefix();
        const auto rest = name.substring (prefix.length());

        return name.startsWith (prefix) && rest.length() == PrivateFiles::folderNameLength
               && rest.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789");
    }
}

juce::String InstallerFolders::namePrefix()
{
    return juce::String (ProjectInfo::projectName) + "-";
}

void InstallerFolders::removeAbandoned (const juce::File& temporaryFolder)
{
    const auto nowMs = juce::Time::getCurrentTime().toMilliseconds();

    for (const auto& child : temporaryFolder.findChildFiles (juce::File::findDirectories, false, namePrefix() + "*",
                                                             juce::File::FollowSymlinks::no))
    {
        struct stat info;

        if (! isAttemptName (child.getFileName()) || ! PrivateFiles::statNoFollow (child, info)
            || ! S_ISDIR (info.st_mode) || info.st_uid != ::geteuid())
            continue;

        // st_mtime is in seconds, hence the factor: a folder last changed 25 hours ago gives
        // 90,000,000 ms, above 86,400,000, and is removed.
        if (nowMs - (juce::int64) info.st_mtime * 1000 <= abandonedAfterMs)
            continue;

        // A missing lock file, or a link in its place, leaves lock invalid and the folder is
        // removed; a lock taken here lasts until lock closes, after the removal.
        PrivateFiles::Fd lock (::open (child.getChildFile (UpdateAttempt::lockFileName).getFullPathName().toRawUTF8(),
                                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC));

        // Held (by a running attempt) while the folder goes, as in update_temp.
        if (lock.isValid() && ::flock (lock.get(), LOCK_EX | LOCK_NB) != 0)
            continue;

        child.deleteRecursively();
    }
}
