#include <gtest/gtest.h>

#include "support/MessageLoop.h"
#include "ui/HelpLinks.h"
#include "update/UpdateSystemActions.h"

#if JUCE_LINUX

#include <cstdlib>
#include <string>
#include <vector>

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

#endif
