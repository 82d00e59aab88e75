#include "update/UpdateAttempt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{
    /** How long a folder without its lock file counts as one being set up. */
    constexpr juce::int64 setUpGraceMs = 10 * 60 * 1000;

    bool sameFile (const struct stat& a, const struct stat& b)
    {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
}

std::unique_ptr<UpdateAttempt> UpdateAttempt::create (const juce::File& parent, const juce::String& prefix)
{
    // Another copy's clean-up may take a folder between its making and its
    // locking; it is then simply made again.
    for (int tries = 0; tries < 5; ++tries)
    {
        const auto folder = PrivateFiles::createPrivateFolder (parent, prefix);

        if (! folder.isDirectory())
            return nullptr;

        const auto lockFile = folder.getChildFile (lockFileName);
        auto lock = PrivateFiles::createExclusive (lockFile);
        struct stat held, atPath;

        if (lock.isValid() && ::flock (lock.get(), LOCK_EX) == 0 && ::fstat (lock.get(), &held) == 0
            && PrivateFiles::statNoFollow (lockFile, atPath) && sameFile (held, atPath))
            return std::unique_ptr<UpdateAttempt> (new UpdateAttempt (folder, std::move (lock)));

        lock.reset();
        folder.deleteRecursively();
    }

    return nullptr;
}

void UpdateAttempt::remove()
{
    if (folder != juce::File())
        folder.deleteRecursively();
}

void UpdateAttempt::removeStale (const juce::File& folder)
{
    struct stat info;

    // A link in update_temp's place goes, not what it points to.
    if (! PrivateFiles::statNoFollow (folder, info))
        return;

    if (! S_ISDIR (info.st_mode))
    {
        folder.deleteFile();
        return;
    }

    for (const auto& child : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
    {
        struct stat childInfo;

        if (! PrivateFiles::statNoFollow (child, childInfo))
            continue;

        if (! S_ISDIR (childInfo.st_mode))
        {
            child.deleteFile();
            continue;
        }

        PrivateFiles::Fd lock (::open (child.getChildFile (lockFileName).getFullPathName().toRawUTF8(),
                                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC));

        // Only an attempt's folder can be one being set up.
        if (! lock.isValid() && child.getFileName().startsWith (attemptPrefix))
        {
            const auto ageMs = (juce::Time::getCurrentTime().toMilliseconds() - (juce::int64) childInfo.st_mtime * 1000);
            if (ageMs > setUpGraceMs)
                child.deleteRecursively();
            continue;
        }

        if (! lock.isValid())
        {
            child.deleteRecursively();
            continue;
        }

        // Held while the folder goes, so that an attempt that locks it meanwhile
        // finds its lock file gone and starts afresh.
        if (::flock (lock.get(), LOCK_EX | LOCK_NB) == 0)
            child.deleteRecursively();
    }

    ::rmdir (folder.getFullPathName().toRawUTF8());
}
