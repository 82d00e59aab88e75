#include "common/DesktopLaunch.h"
#include "common/Descriptors.h"

#if JUCE_LINUX || JUCE_BSD
 #include <cerrno>
 #include <csignal>
 #include <cstring>
 #include <ctime>
 #include <fcntl.h>
 #include <poll.h>
 #include <string>
 #include <sys/wait.h>
 #include <unistd.h>
 #include <vector>

namespace
{
    /** The desktop's opener for addresses, documents and folders. */
    constexpr const char* opener = "xdg-open";

    /** The program a bare name stands for, searched on PATH here rather than by
        execvp, which hands a file it cannot run to /bin/sh. Only absolute entries
        count: an empty or relative one names the working folder, where anyone who
        can leave a file would choose what runs. Empty when none. */
    juce::String findOnPath (const juce::String& name)
    {
        if (name.containsChar ('/'))
            return name;

        juce::StringArray folders;
        folders.addTokens (juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/local/bin:/usr/bin:/bin"), ":", {});

        for (auto& folder : folders)
        {
            if (! folder.startsWithChar ('/'))
                continue;

            const auto candidate = folder + "/" + name;

            if (::access (candidate.toRawUTF8(), X_OK) == 0 && juce::File (candidate).existsAsFile())
                return candidate;
        }

        return {};
    }

    /** What the watcher and the program tell through the status pipe. */
    struct Report
    {
        enum Kind : int { execFailed = 1, ended = 2 };
        int kind;
        int value;   // errno, or the wait status
    };

    long long monotonicMs()
    {
        timespec now {};
        ::clock_gettime (CLOCK_MONOTONIC, &now);
        return (long long) now.tv_sec * 1000 + now.tv_nsec / 1000000;
    }

    juce::String signalName (int signal)
    {
       #if defined (__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
        if (const char* abbreviation = ::sigabbrev_np (signal))
            return juce::String (signal) + " (SIG" + abbreviation + ")";
       #endif
        return juce::String (signal);
    }

    /** Why a program did not start, in words for the user. */
    juce::String describe (const juce::String& name, const Report& report)
    {
        if (report.kind == Report::execFailed)
            return name + " could not be run (" + juce::String (std::strerror (report.value)) + ")";

        if (WIFSIGNALED (report.value))
            return name + " was ended at once by signal " + signalName (WTERMSIG (report.value));

        const int status = WEXITSTATUS (report.value);
        juce::String reason = name + " ended at once with status " + juce::String (status);

        // What the shell, env and the dynamic loader say when something is missing.
        if (status == 127)
            reason << " (a program or library it needs is missing here)";
        else if (status == 126)
            reason << " (it may not run here)";

        return reason;
    }

    /** Starts the program detached: a short-lived child starts it in a session of
        its own, watches it for up to watchFor ms and exits, so the program is
        never our child: no zombie of it stays behind while we run, and our end
        does not end it. The program gets standard input, output and error only,
        and default signal handling. Started: the program was exec'd and is still
        running after the watch, or ended within it with status 0. A failed exec
        and the program's end within the watch are reported back through a pipe
        that closes once the exec has succeeded and the watcher has exited. */
    DesktopLaunch::Outcome run (const juce::StringArray& arguments, int watchFor)
    {
        // An empty argument is no address or path.
        for (auto& argument : arguments)
            if (argument.isEmpty())
                return { false, "there is nothing to open" };

        const auto program = findOnPath (arguments[0]);
        const auto name = arguments[0].fromLastOccurrenceOf ("/", false, false);

        if (program.isEmpty())
            return { false, name + " was not found" };

        // Everything the children need is made here: between fork and exec only
        // async-signal-safe calls are allowed in a process with threads.
        std::vector<std::string> strings { program.toStdString() };
        for (int i = 1; i < arguments.size(); ++i)
            strings.push_back (arguments[i].toStdString());
        std::vector<char*> argv;
        for (auto& text : strings)
            argv.push_back (text.data());
        argv.push_back (nullptr);

        const int descriptorLimit = Descriptors::limit();

        const int devNull = ::open ("/dev/null", O_WRONLY | O_CLOEXEC);
        int execPipe[2] = { -1, -1 }, watchPipe[2] = { -1, -1 };
        if (devNull < 0 || ::pipe2 (execPipe, O_CLOEXEC) != 0 || ::pipe2 (watchPipe, O_CLOEXEC) != 0)
        {
            for (const int fd : { devNull, execPipe[0], execPipe[1], watchPipe[0], watchPipe[1] })
                if (fd >= 0)
                    ::close (fd);
            return { false, name + " could not be started" };
        }

        const pid_t child = ::fork();
        if (child == 0)
        {
            ::setsid();

            // The program's end is waited for here, whatever we do with SIGCHLD.
            struct sigaction defaultAction {};
            defaultAction.sa_handler = SIG_DFL;
            sigemptyset (&defaultAction.sa_mask);
            ::sigaction (SIGCHLD, &defaultAction, nullptr);

            const pid_t started = ::fork();
            if (started == 0)
            {
                // What we ignore or block would otherwise stay so in the program:
                // exec resets handlers, not ignored signals or the mask.
                for (int signal = 1; signal < NSIG; ++signal)
                    ::sigaction (signal, &defaultAction, nullptr);

                sigset_t none;
                sigemptyset (&none);
                ::sigprocmask (SIG_SETMASK, &none, nullptr);

                ::dup2 (devNull, STDOUT_FILENO);
                ::dup2 (devNull, STDERR_FILENO);

                // Nothing of ours beyond the standard three: JUCE's message socket
                // and anything else opened without close-on-exec stay with us.
                // The exec pipe moves to 3, closing itself on exec.
                if (::dup2 (execPipe[1], 3) < 0 || ::fcntl (3, F_SETFD, FD_CLOEXEC) != 0)
                    ::_exit (127);
                Descriptors::closeFrom (4, descriptorLimit);

                // execv, not execvp: a file that is not a program is refused here
                // rather than read by /bin/sh.
                ::execv (argv[0], argv.data());
                const Report failed { Report::execFailed, errno };
                [[maybe_unused]] const auto written = ::write (3, &failed, sizeof (failed));
                ::_exit (127);
            }

            ::close (execPipe[1]);

            if (started < 0)
                ::_exit (1);

            // A program that dies at once (a missing interpreter or library, a
            // crash) has been exec'd all the same: only its end tells.
            const auto deadline = monotonicMs() + watchFor;
            while (monotonicMs() < deadline)
            {
                int programStatus = 0;
                const pid_t ended = ::waitpid (started, &programStatus, WNOHANG);

                if (ended == started)
                {
                    const Report report { Report::ended, programStatus };
                    [[maybe_unused]] const auto written = ::write (watchPipe[1], &report, sizeof (report));
                    break;
                }

                if (ended < 0 && errno != EINTR)
                    break;

                const timespec step { 0, 5 * 1000 * 1000 };
                ::nanosleep (&step, nullptr);
            }

            ::_exit (0);
        }

        ::close (execPipe[1]);
        ::close (watchPipe[1]);
        ::close (devNull);

        // The exec pipe ends at once: when the program has been exec'd (nothing
        // written) or has failed to be (its error written).
        Report report {};
        ssize_t n = 0;
        if (child > 0)
            while ((n = ::read (execPipe[0], &report, sizeof (report))) < 0 && errno == EINTR) {}
        ::close (execPipe[0]);

        const bool execFailed = n == (ssize_t) sizeof (report) && report.kind == Report::execFailed;

        // Then the watch: the watch pipe ends when the watcher exits, after the
        // program's end or the watch's. A thread asked to exit stops waiting: the
        // watcher is ended, and the program goes on on its own.
        bool stopped = false, ended = false;

        while (child > 0 && ! execFailed)
        {
            if (juce::Thread::currentThreadShouldExit())
            {
                ::kill (child, SIGKILL);
                stopped = true;
                break;
            }

            pollfd readable { watchPipe[0], POLLIN, 0 };
            if (::poll (&readable, 1, 50) <= 0)
                continue;

            Report watched {};
            while ((n = ::read (watchPipe[0], &watched, sizeof (watched))) < 0 && errno == EINTR) {}

            if (n == (ssize_t) sizeof (watched) && watched.kind == Report::ended)
            {
                report = watched;
                ended = true;
            }

            if (n <= 0)
                break;
        }

        ::close (watchPipe[0]);

        if (child < 0)
            return { false, name + " could not be started" };

        int watcherStatus = 0;
        while (::waitpid (child, &watcherStatus, 0) < 0 && errno == EINTR) {}

        if (stopped)
            return {};

        if (execFailed || (ended && ! (WIFEXITED (report.value) && WEXITSTATUS (report.value) == 0)))
            return { false, describe (name, report) };

        if (! WIFEXITED (watcherStatus) || WEXITSTATUS (watcherStatus) != 0)
            return { false, name + " could not be started" };

        return { true };
    }

    /** Whether the file is a program of a kind the system runs itself: a native
        executable or a "#!" script. Such a file is run or not started at all:
        handed to the desktop's opener as a document it would "succeed" while
        nothing ran, and /bin/sh (a shell-style exec's fallback) would run
        whatever lines anything else holds. */
    bool isProgram (const juce::File& file)
    {
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);

        if (fd < 0)
            return false;

        unsigned char magic[4] = {};
        ssize_t n;
        while ((n = ::read (fd, magic, sizeof (magic))) < 0 && errno == EINTR) {}
        ::close (fd);

        const bool native = n == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
        const bool script = n >= 2 && magic[0] == '#' && magic[1] == '!';

        return (native || script) && file.existsAsFile();
    }
}

bool DesktopLaunch::openInBrowser (const juce::URL& url)
{
    return run ({ opener, url.toString (true) }, 0).started;
}

DesktopLaunch::Outcome DesktopLaunch::startFile (const juce::File& file)
{
    if (! file.exists())
        return { false, file.getFileName() + " is not there" };

    // Not started when it may not run (no run permission, a folder mounted
    // noexec) or its interpreter is missing.
    if (isProgram (file))
        return run ({ file.getFullPathName() }, watchMs);

    // An installer package, an archive, a document: the desktop's default action.
    return run ({ opener, file.getFullPathName() }, watchMs);
}

bool DesktopLaunch::revealInFileManager (const juce::File& file)
{
    const auto folder = file.isDirectory() ? file : file.getParentDirectory();

    if (! folder.isDirectory())
        return false;

    return run ({ opener, folder.getFullPathName() }, watchMs).started;
}

#else

// JUCE's calls on these systems hand the text to the system as one item, with no shell.
bool DesktopLaunch::openInBrowser (const juce::URL& url)
{
    return url.launchInDefaultBrowser();
}

DesktopLaunch::Outcome DesktopLaunch::startFile (const juce::File& file)
{
    return { file.startAsProcess(), file.getFileName() + " could not be started" };
}

bool DesktopLaunch::revealInFileManager (const juce::File& file)
{
    if (! file.exists())
        return false;

    file.revealToUser();
    return true;
}

#endif
