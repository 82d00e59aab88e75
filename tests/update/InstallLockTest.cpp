#include <gtest/gtest.h>

#include "support/MessageLoop.h"
#include "update/InstallBackup.h"
#include "DiskStates.h"
#include "LockProbeTally.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace update_test;

// Copies of the program that install at the same moment: the install lock is
// held by one of them at a time. A holder removes the lock file before it lets
// go, so a copy that opened the file just before may lock a file that no longer
// has the name, while a third copy makes and locks a new one.
TEST (InstallLock, CopiesTakingItAtOnceNeverHoldItTogether)
{
    ScratchFolder program, shared;
    const auto tallyFile = shared.folder.getChildFile ("tally");
    ASSERT_TRUE (tallyFile.create());
    ASSERT_EQ (::truncate (tallyFile.getFullPathName().toRawUTF8(), sizeof (LockProbeTally)), 0);

    const int fd = ::open (tallyFile.getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC);
    ASSERT_GE (fd, 0);
    void* mapped = ::mmap (nullptr, sizeof (LockProbeTally), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close (fd);
    ASSERT_NE (mapped, MAP_FAILED);
    auto& tally = *new (mapped) LockProbeTally();

    constexpr int copies = 8;
    constexpr int times = 3000;
    std::vector<pid_t> pids;

    for (int i = 0; i < copies; ++i)
    {
        std::string probe = BRINDLEX_LOCK_PROBE, folder = program.folder.getFullPathName().toStdString(),
                    tallyPath = tallyFile.getFullPathName().toStdString(), count = std::to_string (times);
        char* argv[] = { probe.data(), folder.data(), tallyPath.data(), count.data(), nullptr };
        pid_t pid = 0;
        EXPECT_EQ (::posix_spawn (&pid, probe.c_str(), nullptr, nullptr, argv, environ), 0);
        if (pid > 0)
            pids.push_back (pid);
    }

    // All start together (and none waits for ever, whatever happened).
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) testing_support::patience (60000);
    while (tally.ready.load() < (int) pids.size() && juce::Time::getMillisecondCounter() < deadline)
        ::usleep (1000);
    EXPECT_EQ (tally.ready.load(), copies);
    tally.go = 1;

    for (const auto pid : pids)
    {
        int status = 0;
        ASSERT_EQ (::waitpid (pid, &status, 0), pid);
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;
    }

    EXPECT_GE (tally.taken.load(), times);
    EXPECT_EQ (tally.overlaps.load(), 0) << "of " << tally.taken.load() << " times the lock was taken";
    EXPECT_FALSE (program.folder.getChildFile (InstallBackup::lockFileName).exists());

    ::munmap (mapped, sizeof (LockProbeTally));
}
