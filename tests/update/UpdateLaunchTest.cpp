#include <gtest/gtest.h>

#include "support/MessageLoop.h"
#include "ui/HelpLinks.h"
#include "update/UpdateSystemActions.h"
#include "UpdateTestSupport.h"

#if JUCE_LINUX

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <unistd.h>

using namespace testing_support;

namespace
{
    using Arguments = std::vector<std::string>;

    Arguments args (std::initializer_list<juce::String> list)
    {
        Arguments a;
        for (auto& s : list)
            a.push_back (s.toStdString());
        return a;
    }

    /** Our children, alive (false) or zombies (true), from /proc. */
    std::map<int, bool> ourChildren()
    {
        std::map<int, bool> children;
        for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
        {
            std::ifstream stat (entry.getChildFile ("stat").getFullPathName().toStdString());
            std::string line;
            if (! std::getline (stat, line))
                continue;
            // "pid (name) state ppid ...", where the name may hold blanks and parentheses.
            const auto close = line.rfind (')');
            if (close == std::string::npos || close + 4 > line.size())
                continue;
            const char state = line[close + 2];
            const int parent = std::atoi (line.c_str() + close + 4);
            if (parent == (int) ::getpid())
                children[std::atoi (line.c_str())] = state == 'Z';
        }
        return children;
    }

    std::set<int> zombies (const std::map<int, bool>& children)
    {
        std::set<int> result;
        for (auto& [pid, zombie] : children)
            if (zombie)
                result.insert (pid);
        return result;
    }
}

// The desktop's programs are really started here: a stand-in `xdg-open`, first on
// PATH, and a stand-in installer each record the argument vector they were given.
// Addresses and paths hold text that a shell would run; it must arrive as data.
class DesktopLaunchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (bin.createDirectory());
        ASSERT_TRUE (records.createDirectory());
        ASSERT_TRUE (hostileFolder.createDirectory());

        const juce::String recorder =
            "#!/bin/sh\n"
            "out=\"$BRINDLEX_LAUNCH_RECORDS/call-$$\"\n"
            "{ printf '%s\\0' \"$0\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n"
            "sleep \"${BRINDLEX_LAUNCH_LINGER:-0}\"\n";

        for (const auto& script : { xdgOpen, installer })
        {
            ASSERT_TRUE (script.replaceWithText (recorder, false, false, "\n"));
            ASSERT_TRUE (script.setExecutePermission (true));
        }

        ASSERT_TRUE (document.replaceWithText ("not a program"));

        oldPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
        ::setenv ("PATH", (bin.getFullPathName() + ":" + oldPath).toRawUTF8(), 1);
        ::setenv ("BRINDLEX_LAUNCH_RECORDS", records.getFullPathName().toRawUTF8(), 1);
        ::setenv ("PWNED_FILE", pwned.getFullPathName().toRawUTF8(), 1);
    }

    void TearDown() override
    {
        ::setenv ("PATH", oldPath.toRawUTF8(), 1);
        ::unsetenv ("BRINDLEX_LAUNCH_RECORDS");
        ::unsetenv ("PWNED_FILE");
        ::unsetenv ("BRINDLEX_LAUNCH_LINGER");
        root.deleteRecursively();
    }

    /** The argument vector of the next program that ran, $0 first; empty when
        none ran in time. */
    Arguments nextCall()
    {
        juce::File call;
        runUntil ([&] {
            for (const auto& f : records.findChildFiles (juce::File::findFiles, false, "call-*"))
                if (f.getFileExtension() != ".tmp")
                    call = f;
            return call != juce::File();
        }, patience (10000));

        Arguments arguments;
        juce::MemoryBlock bytes;

        if (call.loadFileAsData (bytes))
        {
            const auto* p = static_cast<const char*> (bytes.getData());
            for (size_t start = 0, i = 0; i < bytes.getSize(); ++i)
                if (p[i] == 0)
                {
                    arguments.emplace_back (p + start, i - start);
                    start = i + 1;
                }

            call.deleteFile();
        }

        return arguments;
    }

    /** What the launched stand-in probe inherited (see probe/LaunchProbe.cpp):
        "fds:…", "ignored:…", "blocked:…" and "session:…" lines; empty when none
        reported. */
    juce::StringArray nextState()
    {
        juce::StringArray lines;
        runUntil ([&] { return ! records.findChildFiles (juce::File::findFiles, false, "state-*").isEmpty(); }, patience (10000));

        for (const auto& f : records.findChildFiles (juce::File::findFiles, false, "state-*"))
        {
            if (f.getFileExtension() == ".tmp")
                continue;
            lines.addLines (f.loadFileAsString());
            lines.removeEmptyStrings();
            f.deleteFile();
            break;
        }

        return lines;
    }

    /** A file in the hostile folder with the given bytes, which we may run (as
        the installer's copy is). */
    juce::File makeRunnable (const juce::String& name, const juce::MemoryBlock& bytes, bool runnable = true)
    {
        const auto file = hostileFolder.getChildFile (name);
        EXPECT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
        EXPECT_EQ (::chmod (file.getFullPathName().toRawUTF8(), runnable ? 0700 : 0600), 0);
        return file;
    }

    juce::File root { juce::File::createTempFile ("launch") };
    juce::File bin { root.getChildFile ("bin") };
    juce::File records { root.getChildFile ("records") };
    juce::File pwned { root.getChildFile ("PWNED") };
    juce::File xdgOpen { bin.getChildFile ("xdg-open") };

    // Given to /bin/sh -c, inside double quotes or outside, this creates the file
    // PWNED three times over, and still parses.
    const juce::String hostile { "a$(touch${IFS}$PWNED_FILE)b`touch${IFS}$PWNED_FILE`c\";touch${IFS}$PWNED_FILE;\"d 'e'" };

    juce::File hostileFolder { root.getChildFile ("in " + hostile) };
    juce::File installer { hostileFolder.getChildFile ("BrindlexUpdater_install.run") };
    juce::File document { hostileFolder.getChildFile ("notes " + hostile + ".txt") };
    juce::String oldPath;
};

TEST_F (DesktopLaunchTest, AddressesAndPathsArriveAsSingleArgumentsAndRunNothing)
{
    const juce::URL address ("http://127.0.0.1:1/tarnel/app/BrindlexUpdater-linux-x64-9." + hostile + ".zip");
    ASSERT_TRUE (address.toString (true).contains (hostile));

    UpdateSystemActions desktop;

    // "Download Manually"
    EXPECT_TRUE (desktop.launchInBrowser (address));
    EXPECT_EQ (nextCall(), args ({ xdgOpen.getFullPathName(), address.toString (true) }));
    EXPECT_FALSE (pwned.exists());

    // a help article
    HelpLinks::open (address);
    EXPECT_EQ (nextCall(), args ({ xdgOpen.getFullPathName(), address.toString (true) }));
    EXPECT_FALSE (pwned.exists());

    // the installer is run itself, with no arguments
    EXPECT_TRUE (desktop.startFile (installer));
    EXPECT_EQ (nextCall(), args ({ installer.getFullPathName() }));
    EXPECT_FALSE (pwned.exists());

    // a file that is no program is opened by the desktop
    EXPECT_TRUE (desktop.startFile (document));
    EXPECT_EQ (nextCall(), args ({ xdgOpen.getFullPathName(), document.getFullPathName() }));
    EXPECT_FALSE (pwned.exists());

    // the file manager is shown the installer's folder
    desktop.revealInFileManager (installer);
    EXPECT_EQ (nextCall(), args ({ xdgOpen.getFullPathName(), hostileFolder.getFullPathName() }));
    EXPECT_FALSE (pwned.exists());

    // nothing else ran, and the folders hold what they held
    EXPECT_TRUE (records.findChildFiles (juce::File::findFiles, false).isEmpty());
    EXPECT_EQ (hostileFolder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 2);
    EXPECT_EQ (root.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 3);
}

// Browsers, help links, installers and file managers outlive the call that starts
// them: the call returns at once (an installer and a file manager after a short
// watch), and none of them stays behind as a zombie child of the program once it
// has ended, for as long as the program runs.
TEST_F (DesktopLaunchTest, LaunchedProgramsNeverBecomeOurZombies)
{
    const auto zombiesBefore = zombies (ourChildren());
    UpdateSystemActions desktop;
    const juce::URL address ("http://127.0.0.1:1/tarnel/app/help");

    // Each stand-in lives on for seconds after it has recorded its call, well
    // past the watch.
    constexpr int lingerSeconds = DesktopLaunch::watchMs / 1000 * 4;
    ::setenv ("BRINDLEX_LAUNCH_LINGER", juce::String (lingerSeconds).toRawUTF8(), 1);

    const std::vector<std::pair<const char*, std::function<void()>>> launches {
        { "browser",      [&] { EXPECT_TRUE (desktop.launchInBrowser (address)); } },
        { "help article", [&] { HelpLinks::open (address); } },
        { "installer",    [&] { EXPECT_TRUE (desktop.startFile (installer)); } },
        { "file manager", [&] { desktop.revealInFileManager (installer); } }
    };

    for (int round = 0; round < 2; ++round)
    {
        for (auto& [what, launch] : launches)
        {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            launch();
            const auto took = juce::Time::getMillisecondCounterHiRes() - start;

            // Far below the program's life: the call did not wait for it.
            EXPECT_LT (took, lingerSeconds * 1000 / 2) << what;
            EXPECT_FALSE (nextCall().empty()) << what;
        }
    }

    // Once none of our children is still alive, whatever is left of them
    // would be a zombie.
    const bool ended = runUntil ([] {
        for (auto& [pid, zombie] : ourChildren())
            if (! zombie)
                return false;
        return true;
    }, (lingerSeconds + 10) * 1000);
    EXPECT_TRUE (ended);
    EXPECT_EQ (zombies (ourChildren()), zombiesBefore);
}

// An installer file is run by the system only when the system runs such files
// itself: a native program or a "#!" script. Anything else (an archive, a
// package) goes to the desktop's default action, and no shell ever reads it:
// /bin/sh would run whatever lines it finds in the file.
TEST_F (DesktopLaunchTest, OnlyNativeProgramsAndScriptsAreRunDirectly)
{
    juce::MemoryBlock native;
    ASSERT_TRUE (juce::File (BRINDLEX_LAUNCH_PROBE).loadFileAsData (native));

    const juce::String shellLines ("\ntouch \"$PWNED_FILE\"\n: ; touch \"$PWNED_FILE\"\n");
    const auto zip = update_test::makeZip ({ { "setup.sh", update_test::textBlock (shellLines) } });
    juce::MemoryBlock deb;
    deb.append ("!<arch>\n", 8);
    const juce::String member ("debian-binary   1700000000  0     0     100644  4         `\n2.0\n" + shellLines);
    deb.append (member.toRawUTF8(), member.getNumBytesAsUTF8());

    enum How { runDirectly, opened, notStarted };

    struct Case
    {
        const char* what;
        juce::File file;
        How how;
    };

    // A program that may not run (no run permission, or a folder mounted noexec:
    // exec refuses both alike) is not started at all. Handed to xdg-open as a
    // document, it "started" while nothing ran, and the update quit.
    const Case cases[] {
        { "native program",                   makeRunnable ("setup.bin", native),                    runDirectly },
        { "#! script",                        installer,                                             runDirectly },
        { "zip archive holding shell lines",  makeRunnable ("BrindlexUpdater_install.zip", zip),     opened },
        { ".deb package",                     makeRunnable ("BrindlexUpdater_install.deb", deb),     opened },
        { "package we may not run",           makeRunnable ("setup-noexec.deb", deb, false),         opened },
        { "native program we may not run",    makeRunnable ("setup-noexec.bin", native, false),      notStarted },
        { "#! script we may not run",         makeRunnable ("setup-noexec.sh", update_test::textBlock ("#!/bin/sh\n"), false),
                                                                                                     notStarted },
    };

    UpdateSystemActions desktop;

    for (auto& c : cases)
    {
        EXPECT_EQ (desktop.startFile (c.file).started, c.how != notStarted) << c.what;

        if (c.how == notStarted)
        {
            pump (200);
            EXPECT_TRUE (records.findChildFiles (juce::File::findFiles, false, "call-*").isEmpty()) << c.what;
        }
        else
        {
            const auto expected = c.how == runDirectly ? args ({ c.file.getFullPathName() })
                                                       : args ({ xdgOpen.getFullPathName(), c.file.getFullPathName() });
            EXPECT_EQ (nextCall(), expected) << c.what;
        }

        // Anything that went through a shell has done so by now.
        pump (200);
        EXPECT_FALSE (pwned.exists()) << c.what;

        // The native program also reported what it inherited; written before its call.
        for (const auto& f : records.findChildFiles (juce::File::findFiles, false, "state-*"))
            f.deleteFile();
    }

    EXPECT_TRUE (records.findChildFiles (juce::File::findFiles, false).isEmpty());
}

// Launched programs get standard input, output and error only, and default
// signal handling: nothing we opened without close-on-exec (JUCE's message
// socket pair, for one), and no signal we ignore (SIGPIPE) or block. Each runs
// in a session of its own, so the hang-up of the terminal we were started from
// never reaches an installer that outlives us.
TEST_F (DesktopLaunchTest, LaunchedProgramsInheritNoDescriptorsAndDefaultSignals)
{
    // The probe plays the desktop's opener and the installer.
    ASSERT_TRUE (juce::File (BRINDLEX_LAUNCH_PROBE).copyFileTo (xdgOpen));
    ASSERT_TRUE (xdgOpen.setExecutePermission (true));
    const auto probeInstaller = hostileFolder.getChildFile ("setup.bin");
    ASSERT_TRUE (juce::File (BRINDLEX_LAUNCH_PROBE).copyFileTo (probeInstaller));
    ASSERT_TRUE (probeInstaller.setExecutePermission (true));

    // Ours, and left open across exec.
    const int leaked = ::open ("/dev/null", O_RDONLY);
    ASSERT_GT (leaked, 2);
    ASSERT_EQ (::fcntl (leaked, F_GETFD) & FD_CLOEXEC, 0);

    struct sigaction ignore {}, savedPipe {}, savedUsr2 {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction (SIGPIPE, &ignore, &savedPipe);
    ::sigaction (SIGUSR2, &ignore, &savedUsr2);
    sigset_t blocked, savedMask;
    sigemptyset (&blocked);
    sigaddset (&blocked, SIGUSR1);
    ::pthread_sigmask (SIG_BLOCK, &blocked, &savedMask);

    UpdateSystemActions desktop;
    const std::vector<std::pair<const char*, std::function<bool()>>> launches {
        { "browser",      [&] { return desktop.launchInBrowser (juce::URL ("http://127.0.0.1:1/tarnel/")); } },
        { "installer",    [&] { return desktop.startFile (probeInstaller).started; } },
        { "file manager", [&] { desktop.revealInFileManager (probeInstaller); return true; } }
    };

    for (auto& [what, launch] : launches)
    {
        EXPECT_TRUE (launch()) << what;
        EXPECT_FALSE (nextCall().empty()) << what;

        auto state = nextState();
        const auto session = state[state.size() - 1];
        state.remove (state.size() - 1);
        EXPECT_EQ (state.joinIntoString ("\n").toStdString(), "fds:\nignored:0000000000000000\nblocked:0000000000000000")
            << what;

        ASSERT_TRUE (session.startsWith ("session:")) << what;
        const auto sessionId = session.fromFirstOccurrenceOf (":", false, false).getIntValue();
        EXPECT_GT (sessionId, 0) << what;
        EXPECT_NE (sessionId, (int) ::getsid (0)) << what << ": runs in our session";
    }

    ::pthread_sigmask (SIG_SETMASK, &savedMask, nullptr);
    ::sigaction (SIGUSR2, &savedUsr2, nullptr);
    ::sigaction (SIGPIPE, &savedPipe, nullptr);
    ::close (leaked);
}

// Closing the window during the watch of a start ends the program at once: the
// watch stops when its thread is asked to exit. What was started was exec'd all
// the same and goes on, in a session of its own, never killed with us.
TEST_F (DesktopLaunchTest, AWatchAskedToStopEndsAtOnceAndLeavesTheProgramRunning)
{
    ::setenv ("BRINDLEX_LAUNCH_LINGER", "60", 1);

    struct Launching : juce::Thread
    {
        explicit Launching (const juce::File& f) : juce::Thread ("launching"), file (f) {}
        void run() override { outcome = DesktopLaunch::startFile (file); }

        juce::File file;
        DesktopLaunch::Outcome outcome { true, "not run" };
    } launching (installer);

    // Asked before the watch can have ended, so only the stop can end it early.
    ASSERT_TRUE (launching.startThread());
    launching.signalThreadShouldExit();
    ASSERT_TRUE (launching.waitForThreadToExit (60000));

    // Not counted as started (nor as failed: there is nothing to tell).
    EXPECT_FALSE (launching.outcome.started);
    EXPECT_TRUE (launching.outcome.reason.isEmpty()) << launching.outcome.reason;

    // The program ran, and still runs.
    const auto calls = [&] { return records.findChildFiles (juce::File::findFiles, false, "call-*"); };
    ASSERT_TRUE (runUntil ([&] { return ! calls().isEmpty() && calls()[0].getFileExtension() != ".tmp"; }, 10000));
    const int pid = calls()[0].getFileName().fromFirstOccurrenceOf ("call-", false, false).getIntValue();
    ASSERT_GT (pid, 0);
    pump (DesktopLaunch::watchMs + 500);
    EXPECT_EQ (::kill (pid, 0), 0) << "the started program was ended";

    // It and its sleep, in the group of its own session.
    if (const auto group = ::getpgid (pid); group > 1)
        ::kill (-group, SIGKILL);
}

// A program that cannot be started is reported so (the updater then shows the
// installer in the file manager instead of quitting as if it ran).
TEST_F (DesktopLaunchTest, ProgramsThatCannotStartAreReportedAsNotStarted)
{
    UpdateSystemActions desktop;

    // an installer whose interpreter does not exist
    ASSERT_TRUE (installer.replaceWithText ("#!/nonexistent/interpreter\n"));
    ASSERT_TRUE (installer.setExecutePermission (true));
    EXPECT_FALSE (desktop.startFile (installer));

    // no xdg-open at all
    ::setenv ("PATH", records.getFullPathName().toRawUTF8(), 1);
    EXPECT_FALSE (desktop.launchInBrowser (juce::URL ("http://127.0.0.1:1/tarnel/")));
    EXPECT_FALSE (desktop.startFile (document));

    pump (100);
    EXPECT_TRUE (records.findChildFiles (juce::File::findFiles, false).isEmpty());
}

// The opener is looked up in absolute folders on PATH only: an empty entry (as
// in "/usr/local/bin::/usr/bin") or a relative one names the working folder,
// where whoever can leave a file would choose what runs with the installer's path.
TEST_F (DesktopLaunchTest, TheOpenerNeverComesFromTheWorkingFolder)
{
    const auto work = root.getChildFile ("work");
    const auto empty = root.getChildFile ("empty");
    ASSERT_TRUE (work.getChildFile ("rel").createDirectory());
    ASSERT_TRUE (empty.createDirectory());

    for (const auto& planted : { work.getChildFile ("xdg-open"), work.getChildFile ("rel").getChildFile ("xdg-open") })
    {
        ASSERT_TRUE (xdgOpen.copyFileTo (planted));
        ASSERT_TRUE (planted.setExecutePermission (true));
    }

    struct WorkingFolder
    {
        explicit WorkingFolder (const juce::File& f) { f.setAsCurrentWorkingDirectory(); }
        ~WorkingFolder() { saved.setAsCurrentWorkingDirectory(); }
        juce::File saved { juce::File::getCurrentWorkingDirectory() };
    } inWork (work);

    UpdateSystemActions desktop;
    const juce::URL address ("http://127.0.0.1:1/tarnel/");

    ::setenv ("PATH", (empty.getFullPathName() + "::rel:.:").toRawUTF8(), 1);
    EXPECT_FALSE (desktop.launchInBrowser (address));
    EXPECT_FALSE (desktop.startFile (document));
    EXPECT_FALSE (desktop.revealInFileManager (installer));
    pump (200);
    EXPECT_TRUE (records.findChildFiles (juce::File::findFiles, false).isEmpty());

    // An absolute folder after them is searched as before (the stand-in needs the rest).
    ::setenv ("PATH", (empty.getFullPathName() + "::rel:" + bin.getFullPathName() + ":/usr/bin:/bin").toRawUTF8(), 1);
    EXPECT_TRUE (desktop.launchInBrowser (address));
    EXPECT_EQ (nextCall(), args ({ xdgOpen.getFullPathName(), address.toString (true) }));
}

#endif
