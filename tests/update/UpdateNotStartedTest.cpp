#include "UpdateFaultFixture.h"

#include <cstdlib>

using namespace testing_support;
using namespace update_test;

// An update that is verified and in place but that nothing could start (the
// installer, or an archive's new program, and no file manager either) never ends
// in a silent quit: the program stays, the dialog names the file to start by
// hand, and that file stays.

namespace
{
    struct NotStartedCase
    {
        const char* what;
        bool installer;
        bool dialogClosedDuringDownload;
    };

    void PrintTo (const NotStartedCase& c, std::ostream* os) { *os << c.what; }

    /** A test's own PATH that holds no xdg-open, for as long as it lives. */
    struct PathWithoutOpener
    {
        PathWithoutOpener()
        {
            folder.createDirectory();
            ::setenv ("PATH", folder.getFullPathName().toRawUTF8(), 1);
        }

        ~PathWithoutOpener()
        {
            ::setenv ("PATH", saved.toRawUTF8(), 1);
            folder.deleteRecursively();
        }

        juce::String saved { juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin") };
        juce::File folder { juce::File::createTempFile ("nopath") };
    };
}

class UpdateNotStartedTest : public UpdateFaultTest
{
protected:
    /** Presses "Update" (closing the dialog meanwhile, if asked) and waits until
        the program quits, the update is refused, or it could not be started. */
    void updateAndWait (bool closeDialogMeanwhile)
    {
        if (closeDialogMeanwhile)
        {
            ASSERT_NO_FATAL_FAILURE (downloadAndHoldAt (AppUpdater::TestPoint::verified));
            updater->getDialog()->getCancelButton().triggerClick();
            ASSERT_TRUE (runUntil ([&] { return updater->getDialog()->getParentComponent() == nullptr; }, waitMs));
            releaseHold = true;
        }
        else
        {
            updater->downloadUpdate();
        }

        ASSERT_TRUE (runUntil ([&] { return ended() || recorder->has (AppUpdateEvent::updateNotStarted); }, waitMs))
            << ::testing::PrintToString (recorder->typesWithoutProgress());
        pump (100);
    }

    /** The program stays open and its dialog, shown, names the file to start by
        hand; the file is there. Returns that file. */
    juce::File expectNotStartedAndNamed()
    {
        EXPECT_EQ (actions.quitCount(), 0);
        EXPECT_EQ (recorder->typesWithoutProgress(),
                   (std::vector<int> { AppUpdateEvent::updateAvailable, AppUpdateEvent::downloadStarted,
                                       AppUpdateEvent::updateNotStarted }));
        if (! recorder->has (AppUpdateEvent::updateNotStarted))
            return {};

        const juce::File file (recorder->last().file);
        EXPECT_TRUE (file.existsAsFile()) << file.getFullPathName();

        auto* dialog = updater->getDialog();
        EXPECT_NE (dialog->getParentComponent(), nullptr) << "the dialog is not shown";
        EXPECT_EQ (dialog->getStatusLabel().getText(),
                   juce::String (UpdateDialogWindow::notStartedText) + " (its path is above).");
        EXPECT_EQ (dialog->getChangelogEditor().getText(),
                   juce::String (UpdateDialogWindow::notStartedText) + ":\n" + file.getFullPathName() + "\n");
        EXPECT_TRUE (dialog->hasDownloadFailed());
        EXPECT_FALSE (dialog->getUpdateButton().isEnabled());
        EXPECT_FALSE (updater->isInstalling());
        return file;
    }
};

class UpdateNotStartedCaseTest : public UpdateNotStartedTest,
                                 public ::testing::WithParamInterface<NotStartedCase>
{
};

TEST_P (UpdateNotStartedCaseTest, KeepsTheProgramOpenAndNamesTheFile)
{
    const auto& c = GetParam();
    actions.startSucceeds = false;
    actions.revealSucceeds = false;

    ASSERT_NO_FATAL_FAILURE (offer (c.installer));
    const auto installer = randomBytes (1000000, 11);
    publish (c.installer ? installer : archiveWithExecutable());
    ASSERT_NO_FATAL_FAILURE (updateAndWait (c.dialogClosedDuringDownload));

    const auto file = expectNotStartedAndNamed();
    const auto copy = file.getFullPathName();

    // Both were tried: the update, then the file manager.
    EXPECT_EQ (actions.started, juce::StringArray (copy));
    EXPECT_EQ (actions.revealed, juce::StringArray (copy));

    if (c.installer)
    {
        EXPECT_EQ (file.getFileName(), "BrindlexUpdater_install.run");
        EXPECT_EQ (file.getParentDirectory().getParentDirectory(), folder.temp);
        juce::MemoryBlock bytes;
        EXPECT_TRUE (file.loadFileAsData (bytes) && bytes == installer);
        EXPECT_EQ (folder.executable.loadFileAsString(), "old program");
    }
    else
    {
        EXPECT_EQ (file, folder.executable);
        EXPECT_EQ (folder.executable.loadFileAsString(), "new program");
    }

    // "Download Manually" works again; what was installed stays.
    updater->getDialog()->getDownloadManuallyButton().triggerClick();
    EXPECT_TRUE (runUntil ([&] { return updater->getDialog()->getParentComponent() == nullptr; }, waitMs));
    EXPECT_EQ (actions.browsed.size(), 1);
    EXPECT_EQ (actions.quitCount(), 0);

    // The installer's copy outlives the program.
    recorder.reset();
    updater.reset();
    EXPECT_TRUE (juce::File (copy).existsAsFile());
}

INSTANTIATE_TEST_SUITE_P (Cases, UpdateNotStartedCaseTest, ::testing::Values (
    NotStartedCase { "installer", true, false },
    NotStartedCase { "installer, dialog closed during the download", true, true },
    NotStartedCase { "archive", false, false }),
    [] (const auto& param) { return std::to_string (param.index); });

//==============================================================================
// The same with the real launcher, on a PATH without xdg-open (as on a minimal
// desktop): only what really started ends the program.
struct RealLaunchCase
{
    const char* what;
    bool installer;
    juce::MemoryBlock program;   // the installer, or the archive's new program
    bool starts;
};

void PrintTo (const RealLaunchCase& c, std::ostream* os) { *os << c.what; }

class UpdateRealLaunchTest : public UpdateNotStartedTest,
                             public ::testing::WithParamInterface<RealLaunchCase>
{
};

namespace
{
    /** The real launcher; only quitting is recorded instead of done. */
    class RealLauncher : public UpdateSystemActions
    {
    public:
        explicit RealLauncher (FakeSystemActions& q) : quits (q) { UpdateSystemActions::setForTesting (this); }
        ~RealLauncher() override { UpdateSystemActions::setForTesting (nullptr); }
        void quitApplication() override { quits.quitApplication(); }

    private:
        FakeSystemActions& quits;
    };

    /** Text lines that take a script over the smallest size an update may have. */
    juce::MemoryBlock padded (const juce::String& head)
    {
        juce::MemoryBlock block = textBlock (head);
        block.append (repeated ("# padding\n", 1000000).getData(), 1000000);
        return block;
    }
}

TEST_P (UpdateRealLaunchTest, QuitsOnlyOnceTheUpdateStarted)
{
    const auto& c = GetParam();
    const PathWithoutOpener path;
    const RealLauncher launcher (actions);
    const auto marker = folder.temp.getChildFile ("installer-ran");
    ::setenv ("BRINDLEX_STARTED", marker.getFullPathName().toRawUTF8(), 1);

    ASSERT_NO_FATAL_FAILURE (offer (c.installer));
    publish (c.installer ? c.program
                         : makeZip ({ { "lib.bin", randomBytes (1000000) }, { exeName, c.program } }));
    ASSERT_NO_FATAL_FAILURE (updateAndWait (false));

    if (c.starts)
    {
        EXPECT_TRUE (runUntil ([&] { return marker.exists(); }, waitMs));
        EXPECT_EQ (actions.quitCount(), 1);
        EXPECT_TRUE (recorder->has (AppUpdateEvent::updateInstalled));
        EXPECT_FALSE (recorder->has (AppUpdateEvent::updateNotStarted));
    }
    else
    {
        const auto file = expectNotStartedAndNamed();
        juce::MemoryBlock bytes;
        EXPECT_TRUE (file.loadFileAsData (bytes) && bytes == c.program);
        EXPECT_EQ (file == folder.executable, ! c.installer);
        pump (200);
        EXPECT_FALSE (marker.exists());
    }

    ::unsetenv ("BRINDLEX_STARTED");
}

INSTANTIATE_TEST_SUITE_P (Cases, UpdateRealLaunchTest, ::testing::Values (
    RealLaunchCase { "installer whose interpreter is missing", true, padded ("#!/nonexistent/interpreter\n"), false },
    // As a native installer in a temporary folder mounted noexec: exec refuses it.
    RealLaunchCase { "native installer the system cannot run", true, padded ("\x7f" "ELF\n"), false },
    RealLaunchCase { "package for the desktop's opener", true, padded ("!<arch>\n"), false },
    RealLaunchCase { "archive whose new program's interpreter is missing", false,
                     textBlock ("#!/nonexistent/interpreter\n"), false },
    RealLaunchCase { "installer that runs", true, padded ("#!/bin/sh\n: > \"$BRINDLEX_STARTED\"\nexit 0\n"), true }),
    [] (const auto& param) { return std::to_string (param.index); });
