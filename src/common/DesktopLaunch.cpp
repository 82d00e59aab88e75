#include "common/DesktopLaunch.h"

#if JUCE_LINUX || JUCE_BSD
 #include <cerrno>
 #include <csignal>
 #include <fcntl.h>
 #include <string>
 #include <sys/wait.h>
 #include <unistd.h>
 #include <vector>

namespace
{
    /** The desktop's opener for addresses, documents and folders. */
    constexpr const char* opener = "xdg-open";

    /** Starts the program detached: a short-lived child starts it in a session of
        its own and exits at once, so the program is never our child and no zombie
        of it stays behind while we run (a browser or an installer outlives the
        call). True once the program itself is running: a failed exec is reported
        back through a pipe that closes by itself when the exec succeeds. */
    bool run (const juce::StringArray& arguments)
    {
        // An empty argument is no address or path.
        for (auto& argument : arguments)
            if (argument.isEmpty())
                return false;

        // Everything the children need is made here: between fork and exec only
        // async-signal-safe calls are allowed in a process with threads.
        std::vector<std::string> strings;
        for (auto& argument : arguments)
            strings.push_back (argument.toStdString());
        std::vector<char*> argv;
        for (auto& text : strings)
            argv.push_back (text.data());
        argv.push_back (nullptr);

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
            const pid_t program = ::fork();
            if (program == 0)
            {
                // What we ignore or block would otherwise stay so in the program.
                sigset_t none;
                sigemptyset (&none);
                ::sigprocmask (SIG_SETMASK, &none, nullptr);
                ::signal (SIGPIPE, SIG_DFL);
                ::dup2 (devNull, STDOUT_FILENO);
                ::dup2 (devNull, STDERR_FILENO);
                ::execvp (argv[0], argv.data());
                const int error = errno;
                [[maybe_unused]] const auto written = ::write (status[1], &error, sizeof (error));
                ::_exit (127);
            }
            ::_exit (program > 0 ? 0 : 1);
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

    bool isExecutableFile (const juce::File& file)
    {
        return file.existsAsFile() && ::access (file.getFullPathName().toRawUTF8(), X_OK) == 0;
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

    if (isExecutableFile (file))
        return run ({ file.getFullPathName() });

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
