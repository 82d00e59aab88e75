#include <gtest/gtest.h>

#include "common/Deadline.h"
#include "support/MessageLoop.h"
#include "support/Screen.h"
#include "update/AppUpdater.h"
#include "update/UpdateDialogWindow.h"
#include "RawHttpServer.h"
#include "UpdateTestSupport.h"

using namespace testing_support;
using namespace update_test;

// A server that answers and then trickles (a byte every 5 ms, for ever) must
// never hold the window: stopping breaks its request at once, and a request
// gives up after its total deadline. And a verified update, once it installs,
// is left to finish.

namespace
{
    const std::string descriptionPath = "/tarnel/update.json";

    // Only a failing test waits this long.
    constexpr int waitMs = testing_support::patience (60000);

    // What stopping may take while a request is under way.
    constexpr double stopBoundMs = 2000;

    double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }
}

/** An updater with one-second time-outs and the given total deadline, and a
    loopback server. */
class UpdateDeadlineTest : public ::testing::Test
{
protected:
    static constexpr int timeoutMs = 1000;

    // An offer opens the dialog.
    void SetUp() override { ASSERT_TRUE (testing_support::screenForWindows()); }

    ~UpdateDeadlineTest() override
    {
        recorder.reset();
        updater.reset();
        server.stop();
    }

    void check (int deadlineMs = AppUpdater::defaultRequestDeadlineMs)
    {
        updater = std::make_unique<AppUpdater> (folder.executable, folder.temp, key.publicKeyLine(), timeoutMs,
                                                timeoutMs, AppUpdater::maximumUpdateSize, deadlineMs);
        updater->setURLs (juce::URL (server.url (descriptionPath)), server.url ("/tarnel/app/"), "BrindlexUpdater");
        recorder = std::make_unique<EventRecorder> (*updater);
        updater->checkForUpdates();
    }

    /** The check offers 1.2.0, whose archive is served whole; its signature as told. */
    void offer (Fault signatureFault, int deadlineMs = AppUpdater::defaultRequestDeadlineMs)
    {
        server.serve (descriptionPath, R"({"version":"1.2.0","changelog":["new"]})");
        check (deadlineMs);
        ASSERT_TRUE (runUntil ([&] { return updater->getDialog() != nullptr; }, waitMs));

        const auto exe = folder.executable.getFileName();
        archive = makeZip ({ { "lib.bin", randomBytes (1000000) }, { exe, textBlock ("new program") } });
        const auto file = "/tarnel/app/" + updater->getDownloadFileName().toStdString();
        server.serve (file, toStd (archive));
        server.serve (file + ".minisig", key.signFile (archive, updater->getDownloadFileName()).toStdString(),
                      signatureFault);
    }

    /** How long the action takes; a stop that waits for the trickle to end is
        freed after 10 s and then counts as failed. */
    double timed (const std::function<void()>& action)
    {
        // Ends the server's replies then, so a stop that waits for the request to
        // end comes back and fails the test instead of hanging it.
        const Deadline unsticker (10000, [this] { server.stop(); });
        const auto start = nowMs();
        action();
        return nowMs() - start;
    }

    RawHttpServer server;
    ProgramFolder folder;
    SigningKey key;
    FakeSystemActions actions;
    juce::MemoryBlock archive;
    std::unique_ptr<AppUpdater> updater;
    std::unique_ptr<EventRecorder> recorder;
};

//==============================================================================
enum class Stop { shutdownDuringCheck, shutdownDuringSignature, updateAgainDuringSignature };

void PrintTo (Stop s, std::ostream* os)
{
    *os << (s == Stop::shutdownDuringCheck ? "shutdownDuringCheck"
            : s == Stop::shutdownDuringSignature ? "shutdownDuringSignature" : "updateAgainDuringSignature");
}

class UpdateStopTest : public UpdateDeadlineTest,
                       public ::testing::WithParamInterface<Stop>
{
};

TEST_P (UpdateStopTest, BreaksATricklingRequestAtOnce)
{
    const auto stop = GetParam();

    if (stop == Stop::shutdownDuringCheck)
    {
        server.serve (descriptionPath, R"({"version":"1.2.0"})", Fault::trickle);
        check();
    }
    else
    {
        ASSERT_NO_FATAL_FAILURE (offer (Fault::trickle));
        updater->getDialog()->getUpdateButton().triggerClick();
    }

    ASSERT_TRUE (runUntil ([&] { return server.trickling() > 0; }, waitMs));

    const auto ms = timed ([&] {
        if (stop == Stop::updateAgainDuringSignature)
        {
            // What a click runs, here and now (triggerClick only posts it).
            auto* dialog = updater->getDialog();
            dialog->buttonClicked (&dialog->getUpdateButton());
        }
        else
        {
            recorder.reset();
            updater.reset();
        }
    });

    EXPECT_LT (ms, stopBoundMs);
    EXPECT_EQ (actions.quitCount(), 0);
}

INSTANTIATE_TEST_SUITE_P (Stops, UpdateStopTest,
    ::testing::Values (Stop::shutdownDuringCheck, Stop::shutdownDuringSignature, Stop::updateAgainDuringSignature),
    [] (const auto& param) { std::ostringstream s; PrintTo (param.param, &s); return s.str(); });

//==============================================================================
TEST_F (UpdateDeadlineTest, CheckThatNeverEndsGivesUpAndShowsNothing)
{
    server.serve (descriptionPath, R"({"version":"1.2.0"})", Fault::trickle);
    check (1500);

    ASSERT_TRUE (runUntil ([&] { return ! updater->isThreadRunning(); }, waitMs));
    pump (50);

    EXPECT_EQ (recorder->count(), 0);
    EXPECT_EQ (updater->getDialog(), nullptr);
}

TEST_F (UpdateDeadlineTest, SignatureThatNeverEndsIsAFailedVerification)
{
    ASSERT_NO_FATAL_FAILURE (offer (Fault::trickle, 1500));
    updater->getDialog()->getUpdateButton().triggerClick();

    ASSERT_TRUE (runUntil ([&] { return recorder->has (AppUpdateEvent::downloadError); }, waitMs));
    pump (50);

    EXPECT_TRUE (updater->getDialog()->hasDownloadFailed());
    EXPECT_FALSE (recorder->has (AppUpdateEvent::updateInstalled));
    EXPECT_EQ (actions.quitCount(), 0);
    EXPECT_EQ (folder.executable.loadFileAsString(), "old program");
}

//==============================================================================
// Once verified, the update installs to its end: "Update" and "Download
// Manually" pressed meanwhile do nothing, and no error is shown.
TEST_F (UpdateDeadlineTest, ButtonsPressedWhileInstallingLeaveTheInstallAlone)
{
    ASSERT_NO_FATAL_FAILURE (offer (Fault::none));

    std::atomic<bool> held { false }, release { false };
    updater->setTestPointHook ([&] (AppUpdater::TestPoint point) {
        if (point != AppUpdater::TestPoint::installing)
            return;
        held = true;
        while (! release && ! juce::Thread::currentThreadShouldExit())
            juce::Thread::sleep (5);
    });

    auto* dialog = updater->getDialog();
    dialog->getUpdateButton().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return held.load(); }, waitMs));

    dialog->getUpdateButton().triggerClick();
    dialog->getDownloadManuallyButton().triggerClick();
    pump (50);
    release = true;

    ASSERT_TRUE (runUntil ([&] { return actions.quitCount() > 0 || recorder->has (AppUpdateEvent::downloadError); },
                           waitMs));
    pump (100);

    EXPECT_EQ (recorder->typesWithoutProgress(),
               (std::vector<int> { AppUpdateEvent::updateAvailable, AppUpdateEvent::downloadStarted,
                                   AppUpdateEvent::updateInstalled }));
    EXPECT_FALSE (dialog->hasDownloadFailed());
    EXPECT_EQ (dialog->getStatusLabel().getText(), "Downloading update...");
    EXPECT_TRUE (actions.browsed.isEmpty());
    EXPECT_EQ (actions.quitCount(), 1);
    EXPECT_EQ (folder.executable.loadFileAsString(), "new program");
}
