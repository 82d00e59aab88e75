#include "update/StartupUndo.h"

#include "common/Descriptors.h"
#include "update/InstallBackup.h"

#if JUCE_LINUX || JUCE_BSD
 #include <cerrno>
 #include <cstdlib>
 #include <string>
 #include <sys/stat.h>
 #include <unistd.h>
 #include <vector>

namespace
{
    /** Set for the restarted program: it never restarts itself again, whatever
        it finds, so a folder that keeps changing cannot make a loop. */
    constexpr const char* restartedMark = "BRINDLEX_RESTARTED_AFTER_UNDO";

    bool sameFile (const struct stat& a, const struct stat& b)
    {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    /** The arguments this process was started with, as the kernel keeps them. */
    std::vector<std::string> ourArguments()
    {
        // Read to its end: /proc gives its files no size.
        std::string bytes;
        const int fd = ::open ("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
        char chunk[4096];
        ssize_t n;

        while (fd >= 0 && ((n = ::read (fd, chunk, sizeof (chunk))) > 0 || (n < 0 && errno == EINTR)))
            if (n > 0)
                bytes.append (chunk, (size_t) n);

        if (fd >= 0)
            ::close (fd);

        std::vector<std::string> arguments;
        const auto* p = bytes.data();

        for (size_t start = 0, i = 0; i < bytes.size(); ++i)
        {
            if (p[i] == 0)
            {
                arguments.emplace_back (p + start, i - start);
                start = i + 1;
            }
        }

        return arguments;
    }
}

void StartupUndo::undoAndRestart (const juce::File& program)
{
    const bool restarted = std::getenv (restartedMark) != nullptr;
    ::unsetenv (restartedMark);

    if (program == juce::File())
        return;

    const auto path = program.getFullPathName().toStdString();
    struct stat running, before, after;

    // Whether the program's path names what runs now; if another copy's update
    // replaced it since, an undo here has nothing to do with us.
    const bool oursBefore = ::stat ("/proc/self/exe", &running) == 0 && ::stat (path.c_str(), &before) == 0
                            && sameFile (running, before);

    InstallBackup::undoInterrupted (program.getParentDirectory());

    if (restarted || ! oursBefore || ::stat (path.c_str(), &after) != 0 || sameFile (running, after))
        return;

    auto arguments = ourArguments();

    if (arguments.empty())
        arguments.push_back (path);

    std::vector<char*> argv;
    for (auto& a : arguments)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    // Nothing we opened goes to the restored program.
    Descriptors::closeFrom (3, Descriptors::limit(), true);
    ::setenv (restartedMark, "1", 1);
    ::execv (path.c_str(), argv.data());

    // Could not be run: this program goes on as it is, over the restored folder.
    ::unsetenv (restartedMark);
}

#else

void StartupUndo::undoAndRestart (const juce::File& program)
{
    if (program != juce::File())
        InstallBackup::undoInterrupted (program.getParentDirectory());
}

#endif
