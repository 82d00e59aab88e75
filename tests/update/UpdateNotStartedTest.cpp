#include "UpdateFaultFixture.h"

#include <cstdlib>

using namespace testing_support;
using namespace update_test;

// An update that is verified but that nothing could start never ends in a silent
// quit. An installer that did not start (and no file manager either): the program
// stays, the dialog names the file to start by hand and why, and that file stays.
// An archive whose new program did not start: the install is undone, the old
// release is back byte for byte, and the dialog says why.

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

        ASSERT_TRUE (runUntil ([&] { return ended() || recorder->has (AppUpdateEvent::updateNotStarted)
                                            || recorder->has (AppUpdateEvent::updateCannotRun); }, waitMs))
            << ::testing::PrintToString (recorder->typesWithoutProgress());
        pump (100);
    }

    /** The program stays open, its dialog shown and in its failed state. */
    void expectStaysOpenWithDialog (int lastEvent)
    {
        EXPECT_EQ (actions.quitCount(), 0);
        EXPECT_EQ (recorder->typesWithoutProgress(),
                   (std::vector<int> { AppUpdateEvent::updateAvailable, AppUpdateEvent::downloadStarted, lastEvent }));

        auto* dialog = updater->getDialog();
        EXPECT_NE (dialog->getParentComponent(), nullptr) << "the dialog is not shown";
        EXPECT_TRUE (dialog->hasDownloadFailed());
        EXPECT_FALSE (dialog->getUpdateButton().isEnabled());
        EXPECT_FALSE (updater->isInstalling());
    }

    /** An archive whose new program did not start: the dialog says so and why,
        and names the program, which is the old one again. */
    void expectCannotRun (const juce::String& reason)
    {
        expectStaysOpenWithDialog (AppUpdateEvent::updateCannotRun);
        if (! recorder->has (AppUpdateEvent::updateCannotRun))
            return;

        EXPECT_EQ (recorder->last().message, reason);
        auto* dialog = updater->getDialog();
        EXPECT_EQ (dialog->getStatusLabel().getText(), juce::String (UpdateDialogWindow::cannotRunStatus));
        EXPECT_EQ (dialog->getChangelogEditor().getText(),
                   juce::String (UpdateDialogWindow::cannotRunText) + ":\n" + reason
                       + "\n\nYour version is in place, as it was:\n" + folder.executable.getFullPathName() + "\n");
    }

    /** The program's folder as it was, byte for byte; update_temp (which the next
        check clears) aside. */
    void expectFolderAsBefore (const std::map<std::string, std::string>& before)
    {
        auto now = snapshot (folder.root);
        for (auto it = now.begin(); it != now.end();)
            it = it->first.rfind ("update_temp", 0) == 0 ? now.erase (it) : std::next (it);
        EXPECT_EQ (now, before);
    }

    /** The program stays open and its dialog, shown, names the file to start by
        hand; the file is there. Returns that file. */
    juce::File expectNotStartedAndNamed (const juce::String& reason)
    {
        expectStaysOpenWithDialog (AppUpdateEvent::updateNotStarted);
        if (! recorder->has (AppUpdateEvent::updateNotStarted))
            return {};

        const juce::File file (recorder->last().file);
        EXPECT_TRUE (file.existsAsFile()) << file.getFullPathName();
        EXPECT_EQ (recorder->last().message, reason);

        auto* dialog = updater->getDialog();
        EXPECT_EQ (dialog->getStatusLabel().getText(),
                   juce::String (UpdateDialogWindow::notStartedText) + " (its path is above).");
        EXPECT_EQ (dialog->getChangelogEditor().getText(),
                   juce::String (UpdateDialogWindow::notStartedText) + ":\n" + file.getFullPathName() + "\n\n"
                       + reason + "\n");
        return file;
    }
};

class UpdateNotStartedCaseTest : public UpdateNotStartedTest,
                                 public ::testing::WithParamInterface<NotStartedCase>
{
};

TEST_P (UpdateNotStartedCaseTest, KeepsTheProgramOpenAndSaysWhy)
{
    const auto& c = GetParam();
    actions.startSucceeds = false;
    actions.revealSucceeds = false;

    ASSERT_NO_FATAL_FAILURE (offer (c.installer));
    const auto before = snapshot (folder.root);
    const auto installer = randomBytes (1000000, 11);
    publish (c.installer ? installer : archiveWithExecutable());
    ASSERT_NO_FATAL_FAILURE (updateAndWait (c.dialogClosedDuringDownload));

    juce::String copy;

    if (c.installer)
    {
        // Both were tried: the update, then the file manager.
        const auto file = expectNotStartedAndNamed (actions.notStartedReason);
        copy = file.getFullPathName();
        EXPECT_EQ (actions.started, juce::StringArray (copy));
        EXPECT_EQ (actions.revealed, juce::StringArray (copy));
        EXPECT_EQ (file.getFileName(), "BrindlexUpdater_install.run");
        EXPECT_EQ (file.getParentDirectory().getParentDirectory(), folder.temp);
        juce::MemoryBlock bytes;
        EXPECT_TRUE (file.loadFileAsData (bytes) && bytes == installer);
        EXPECT_EQ (folder.executable.loadFileAsString(), "old program");
    }
    else
    {
        // The new program was started and did not run: it is not shown, and the
        // old release is back.
        expectCannotRun (actions.notStartedReason);
        EXPECT_EQ (actions.started, juce::StringArray (folder.executable.getFullPathName()));
        EXPECT_EQ (actions.startedContent, juce::StringArray ("new program"));
        EXPECT_TRUE (actions.revealed.isEmpty());
        expectFolderAsBefore (before);
    }

    // "Download Manually" works again.
    updater->getDialog()->getDownloadManuallyButton().triggerClick();
    EXPECT_TRUE (runUntil ([&] { return updater->getDialog()->getParentComponent() == nullptr; }, waitMs));
    EXPECT_EQ (actions.browsed.size(), 1);
    EXPECT_EQ (actions.quitCount(), 0);

    // The installer's copy outlives the program.
    recorder.reset();
    updater.reset();
    if (c.installer)
    {
        EXPECT_TRUE (juce::File (copy).existsAsFile());
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, UpdateNotStartedCaseTest, ::testing::Values (
    NotStartedCase { "installer", true, false },
    NotStartedCase { "installer, dialog closed during the download", true, true },
    NotStartedCase { "archive", false, false }),
    [] (const auto& param) { return std::to_string (param.index); });

//==============================================================================
// The same with the real launcher, on a PATH without xdg-open (as on a minimal
// desktop): a program that dies at once has not started, whatever exec said; only
// what really runs (or ends with status 0) ends the program. Where it does not,
// "Download Manually" cannot open a browser either, and shows the address.
struct RealLaunchCase
{
    const char* what;
    bool installer;
    juce::MemoryBlock program;   // the installer, or the archive's new program
    const char* reason;          // why it did not start: a part of what the dialog says; null: it starts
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

    /** Takes a program over the smallest size an update may have (lines a script
        ignores; bytes past its end for a native program). */
    juce::MemoryBlock padded (juce::MemoryBlock block)
    {
        block.append (repeated ("# padding\n", 1000000).getData(), 1000000);
        return block;
    }

    juce::MemoryBlock fileBytes (const char* path)
    {
        juce::MemoryBlock block;
        juce::File (path).loadFileAsData (block);
        return block;
    }

    // Each dies at once, in its own way.
    const juce::String missingInterpreter ("#!/usr/bin/env brindlex-missing-interpreter\n");
    const juce::String exits127 ("#!/bin/sh\nexit 127\n");
    const juce::String killedBySignal ("#!/bin/sh\nkill -KILL $$\n");

    // Each runs: it records that it ran; one ends with status 0, one outlasts the watch.
    const juce::String endsWell ("#!/bin/sh\n: > \"$BRINDLEX_STARTED\"\nexit 0\n");
    const juce::String keepsRunning ("#!/bin/sh\n: > \"$BRINDLEX_STARTED\"\nexec /bin/sleep 5\n");
}

TEST_P (UpdateRealLaunchTest, QuitsOnlyOnceTheUpdateRuns)
{
    const auto& c = GetParam();
    const PathWithoutOpener path;
    const RealLauncher launcher (actions);
    const auto marker = folder.temp.getChildFile ("program-ran");
    ::setenv ("BRINDLEX_STARTED", marker.getFullPathName().toRawUTF8(), 1);

    ASSERT_NO_FATAL_FAILURE (offer (c.installer));
    const auto before = snapshot (folder.root);
    publish (c.installer ? padded (c.program)
                         : makeZip ({ { "lib.bin", randomBytes (1000000) }, { exeName, c.program } }));
    ASSERT_NO_FATAL_FAILURE (updateAndWait (false));

    if (c.reason == nullptr)
    {
        EXPECT_TRUE (runUntil ([&] { return marker.exists(); }, waitMs));
        EXPECT_EQ (actions.quitCount(), 1);
        EXPECT_TRUE (recorder->has (AppUpdateEvent::updateInstalled));
        EXPECT_FALSE (recorder->has (AppUpdateEvent::updateNotStarted));
        EXPECT_FALSE (recorder->has (AppUpdateEvent::updateCannotRun));
        ::unsetenv ("BRINDLEX_STARTED");
        return;
    }

    const auto event = c.installer ? AppUpdateEvent::updateNotStarted : AppUpdateEvent::updateCannotRun;
    ASSERT_TRUE (recorder->has (event)) << ::testing::PrintToString (recorder->typesWithoutProgress());
    const auto reason = recorder->last().message;
    EXPECT_TRUE (reason.contains (c.reason)) << reason;

    if (c.installer)
    {
        const auto file = expectNotStartedAndNamed (reason);
        juce::MemoryBlock bytes;
        EXPECT_TRUE (file.loadFileAsData (bytes) && bytes == padded (c.program));
    }
    else
    {
        expectCannotRun (reason);
        expectFolderAsBefore (before);
    }

    // No browser can be opened here either: the dialog stays and shows the
    // address to open by hand, above what it showed.
    auto* dialog = updater->getDialog();
    const auto shown = dialog->getChangelogEditor().getText();
    dialog->getDownloadManuallyButton().triggerClick();
    pump (100);
    EXPECT_NE (dialog->getParentComponent(), nullptr) << "the dialog was closed";
    EXPECT_EQ (dialog->getChangelogEditor().getText(),
               juce::String (UpdateDialogWindow::openByHandText) + ":\n" + server.url (filePath()) + "\n\n" + shown);
    EXPECT_EQ (dialog->getStatusLabel().getText(), juce::String (UpdateDialogWindow::openByHandStatus));
    EXPECT_TRUE (dialog->getChangelogEditor().isReadOnly());

    EXPECT_EQ (actions.quitCount(), 0);
    EXPECT_FALSE (marker.exists());
    ::unsetenv ("BRINDLEX_STARTED");
}

INSTANTIATE_TEST_SUITE_P (Cases, UpdateRealLaunchTest, ::testing::Values (
    RealLaunchCase { "installer whose interpreter is missing", true, textBlock ("#!/nonexistent/interpreter\n"),
                     "could not be run" },
    // As a native installer in a temporary folder mounted noexec: exec refuses it.
    RealLaunchCase { "native installer the system cannot run", true, textBlock ("\x7f" "ELF\n"), "could not be run" },
    RealLaunchCase { "package for the desktop's opener", true, textBlock ("!<arch>\n"), "xdg-open was not found" },
    RealLaunchCase { "installer run by env, whose interpreter is missing", true, textBlock (missingInterpreter), "status 127" },
    RealLaunchCase { "installer that needs a library the machine lacks", true, fileBytes (BRINDLEX_NEEDS_ABSENT_LIBRARY),
                     "status 127" },
    RealLaunchCase { "installer that exits with 127", true, textBlock (exits127), "status 127" },
    RealLaunchCase { "installer killed by a signal", true, textBlock (killedBySignal), "signal 9" },
    RealLaunchCase { "installer that runs", true, textBlock (endsWell), nullptr },
    RealLaunchCase { "archive whose new program's interpreter is missing", false,
                     textBlock ("#!/nonexistent/interpreter\n"), "could not be run" },
    RealLaunchCase { "archive whose program is run by env, whose interpreter is missing", false,
                     textBlock (missingInterpreter), "status 127" },
    RealLaunchCase { "archive whose program needs a library the machine lacks", false,
                     fileBytes (BRINDLEX_NEEDS_ABSENT_LIBRARY), "status 127" },
    RealLaunchCase { "archive whose program exits with 127", false, textBlock (exits127), "status 127" },
    RealLaunchCase { "archive whose program is killed by a signal", false, textBlock (killedBySignal), "signal 9" },
    RealLaunchCase { "archive whose program ends with status 0", false, textBlock (endsWell), nullptr },
    RealLaunchCase { "archive whose program keeps running", false, textBlock (keepsRunning), nullptr }),
    [] (const auto& param) { return std::to_string (param.index); });
