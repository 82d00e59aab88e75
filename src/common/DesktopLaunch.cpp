#include "common/DesktopLaunch.h"

#if JUCE_LINUX || JUCE_BSD
 #include <cerrno>
 #include <csignal>
 #include <fcntl.h>
 #include <string>
 #include <sys/resource.h>
 #include <sys/syscall.h>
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

    /** Closes every descriptor from first on; only async-signal-safe calls. */
    void closeFrom (int first, int limit)
    {
       #ifdef SYS_close_range
        if (::syscall (SYS_close_range, (unsigned) first, ~0u, 0u) == 0)
            return;
       #endif

        for (int fd = first; fd < limit; ++fd)
            ::close (fd);
    }

    /** Starts the program detached: a short-lived child starts it in a session of
        its own and exits at once, so the program is never our child and no zombie
        of it stays behind while we run (a browser or an installer outlives the
        call). The program gets standard input, output and error only, and default
        signal handling. True once the program itself is running: a failed exec is
        reported back through a pipe that closes by itself when the exec succeeds. */
    bool run (const juce::StringArray& arguments)
    {
        // An empty argument is no address or path.
        for (auto& argument : arguments)
            if (argument.isEmpty())
                return false;

        const auto program = findOnPath (arguments[0]);

        if (program.isEmpty())
            return false;

        // Everything the children need is made here: between fork and exec only
        // async-signal-safe calls are allowed in a process with threads.
        std::vector<std::string> strings { program.toStdString() };
        for (int i = 1; i < arguments.size(); ++i)
            strings.push_back (arguments[i].toStdString());
        std::vector<char*> argv;
        for (auto& text : strings)
            argv.push_back (text.data());
        argv.push_back (nullptr);

        rlimit files {};
        const int descriptorLimit = ::getrlimit (RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                                        ? (int) juce::jmin ((rlim_t) 65536, files.rlim_cur) : 65536;

        const int devNull = ::open ("/dev/null", O_WRONLY | O_CLOEXEC);
        int status[2];
        if (devNull < 0 || ::pipe2 (status, O_CLOEXEC) != 0)
        {
            if (devNull >= 0)
                ::close (devNull);
            return false;
        }

        const pid_t child = ::fork();
        if (child == 0)
        {
            ::setsid();
            const pid_t started = ::fork();
            if (started == 0)
            {
                // What we ignore or block would otherwise stay so in the program:
                // exec resets handlers, not ignored signals or the mask.
                struct sigaction defaultAction {};
                defaultAction.sa_handler = SIG_DFL;
                sigemptyset (&defaultAction.sa_mask);
                for (int signal = 1; signal < NSIG; ++signal)
                    ::sigaction (signal, &defaultAction, nullptr);

                sigset_t none;
                sigemptyset (&none);
                ::sigprocmask (SIG_SETMASK, &none, nullptr);

                ::dup2 (devNull, STDOUT_FILENO);
                ::dup2 (devNull, STDERR_FILENO);

                // Nothing of ours beyond the standard three: JUCE's message socket
                // and anything else opened without close-on-exec stay with us.
                // The status pipe moves to 3, closing itself on exec.
                if (::dup2 (status[1], 3) < 0 || ::fcntl (3, F_SETFD, FD_CLOEXEC) != 0)
                    ::_exit (127);
                closeFrom (4, descriptorLimit);

                // execv, not execvp: a file that is not a program is refused here
                // rather than read by /bin/sh.
                ::execv (argv[0], argv.data());
                const int error = errno;
                [[maybe_unused]] const auto written = ::write (3, &error, sizeof (error));
                ::_exit (127);
            }
            ::_exit (started > 0 ? 0 : 1);
        }

        ::close (status[1]);
        ::close (devNull);

        bool started = false;
        if (child > 0)
        {
            int childStatus = 0;
            while (::waitpid (child, &childStatus, 0) < 0 && errno == EINTR) {}

            // The pipe ends when the program has been exec'd (nothing written) or
            // has failed to (its error written); both happen right away.
            int error = 0;
            ssize_t n;
            while ((n = ::read (status[0], &error, sizeof (error))) < 0 && errno == EINTR) {}
            started = WIFEXITED (childStatus) && WEXITSTATUS (childStatus) == 0 && n == 0;
        }

        ::close (status[0]);
        return started;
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
    return run ({ opener, url.toString (true) });
}

bool DesktopLaunch::startFile (const juce::File& file)
{
    if (! file.exists())
        return false;

    // Not started when it may not run (no run permission, a folder mounted
    // noexec) or its interpreter is missing.
    if (isProgram (file))
        return run ({ file.getFullPathName() });

    // An installer package, an archive, a document: the desktop's default action.
    return run ({ opener, file.getFullPathName() });
}

bool DesktopLaunch::revealInFileManager (const juce::File& file)
{
    const auto folder = file.isDirectory() ? file : file.getParentDirectory();

    if (! folder.isDirectory())
        return false;

    return run ({ opener, folder.getFullPathName() });
}

#else

// JUCE's calls on these systems hand the text to the system as one item, with no shell.
bool DesktopLaunch::openInBrowser (const juce::URL& url)
{
    return url.launchInDefaultBrowser();
}

bool DesktopLaunch::startFile (const juce::File& file)
{
    return file.startAsProcess();
}

bool DesktopLaunch::revealInFileManager (const juce::File& file)
{
    if (! file.exists())
        return false;

    file.revealToUser();
    return true;
}

#endif
