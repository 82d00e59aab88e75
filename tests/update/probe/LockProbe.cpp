// One of several processes that take a program folder's install lock over and
// over, as copies of the program installing at once would.
//
//   lock_probe <program folder> <shared file> <times>
//
// The shared file holds a LockProbeTally, mapped by every copy: a copy waits until
// `go` is set, then tries the lock again and again until the copies have taken it
// that many times in all; while it holds it, it counts itself among the holders
// and notes every time it was not the only one.

#include "update/InstallBackup.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "LockProbeTally.h"

int main (int argc, char* argv[])
{
    if (argc != 4)
        return 2;

    const juce::File folder (juce::String::fromUTF8 (argv[1]));
    const int times = std::atoi (argv[3]);
    const int fd = ::open (argv[2], O_RDWR | O_CLOEXEC);

    if (fd < 0)
        return 2;

    void* mapped = ::mmap (nullptr, sizeof (LockProbeTally), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close (fd);

    if (mapped == MAP_FAILED)
        return 2;

    auto& tally = *static_cast<LockProbeTally*> (mapped);

    ++tally.ready;

    while (tally.go.load() == 0)
        ::usleep (100);

    // Bounded, should the lock never be free.
    for (long tries = 0; tally.taken.load() < times && tries < (long) times * 10000; ++tries)
    {
        const auto lock = InstallBackup::Lock::tryTake (folder);

        if (lock == nullptr)
            continue;

        ++tally.taken;

        if (tally.holders.fetch_add (1) != 0)
            ++tally.overlaps;

        // Long enough for a second holder, if there is one, to arrive meanwhile;
        // spun, since a yield could hand the processor to anything on the machine.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds (20);
        while (std::chrono::steady_clock::now() < until)
            ;

        tally.holders.fetch_sub (1);
    }

    ::munmap (mapped, sizeof (LockProbeTally));
    return 0;
}
