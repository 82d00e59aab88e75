#include <gtest/gtest.h>

#include "support/MessageLoop.h"
#include "ui/HelpLinks.h"
#include "update/UpdateSystemActions.h"

#if JUCE_LINUX

#include <cstdlib>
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
            "{ printf '%s\\0' \"$0\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";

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
        }, 10000);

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
// them; none of them may stay behind as a zombie child of the program once it has
// ended, for as long as the program runs.
TEST_F (DesktopLaunchTest, LaunchedProgramsNeverBecomeOurZombies)
{
    const auto zombiesBefore = zombies (ourChildren());
    UpdateSystemActions desktop;
    const juce::URL address ("http://127.0.0.1:1/tarnel/app/help");

    for (int round = 0; round < 2; ++round)
    {
        EXPECT_TRUE (desktop.launchInBrowser (address));
        EXPECT_FALSE (nextCall().empty());
        HelpLinks::open (address);
        EXPECT_FALSE (nextCall().empty());
        EXPECT_TRUE (desktop.startFile (installer));
        EXPECT_FALSE (nextCall().empty());
        desktop.revealInFileManager (installer);
        EXPECT_FALSE (nextCall().empty());
    }

    // Each stand-in ends right after recording; once none of our children is
    // still alive, whatever is left of them would be a zombie.
    const bool ended = runUntil ([] {
        for (auto& [pid, zombie] : ourChildren())
            if (! zombie)
                return false;
        return true;
    }, 10000);
    EXPECT_TRUE (ended);
    EXPECT_EQ (zombies (ourChildren()), zombiesBefore);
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

#endif
