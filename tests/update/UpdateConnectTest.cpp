#include "UpdateFaultFixture.h"

using namespace testing_support;
using namespace update_test;

// The update file's connection opens on the download's thread, within a limit
// over all its redirects: a slow server never holds the window.

namespace
{
    double now() { return juce::Time::getMillisecondCounterHiRes(); }
}

class UpdateConnectTest : public UpdateFaultTest
{
protected:
    /** Offers 1.2.0 through an updater with the given limits. */
    void offerWith (int requestTimeoutMs, int downloadTimeoutMs, int requestDeadlineMs)
    {
        server.serve (descriptionPath, R"({"version":"1.2.0","changelog":["new"]})");

        updater = std::make_unique<AppUpdater> (folder.executable, folder.temp, key.publicKeyLine(), requestTimeoutMs,
                                                downloadTimeoutMs, AppUpdater::maximumUpdateSize, requestDeadlineMs);
        updater->setURLs (juce::URL (server.url (descriptionPath)), server.url ("/tarnel/app/"), "BrindlexUpdater");
        recorder = std::make_unique<EventRecorder> (*updater);
        updater->checkForUpdates();
        ASSERT_TRUE (runUntil ([&] { return recorder->has (AppUpdateEvent::updateAvailable); }, waitMs));
        ASSERT_NE (updater->getDialog(), nullptr);
    }
};

// Each request of the update file is answered after 4.5 s, just inside the
// time-out, with a redirect, five times over: the program's own limits.
TEST_F (UpdateConnectTest, SlowRedirectsNeverHoldTheWindow)
{
    ASSERT_NO_FATAL_FAILURE (offerWith (AppUpdater::defaultRequestTimeoutMs, AppUpdater::defaultDownloadTimeoutMs,
                                        AppUpdater::defaultRequestDeadlineMs));
    server.setRedirectDelay (4500);
    server.serve (filePath(), "never sent", Fault::slowRedirect);

    const auto pressed = now();
    updater->downloadUpdate();
    EXPECT_LT (now() - pressed, 2000.0);

    // The dialog says so at once.
    EXPECT_TRUE (recorder->has (AppUpdateEvent::downloadStarted));
    EXPECT_EQ (updater->getDialog()->getStatusLabel().getText(), "Downloading update...");

    // Well into the redirects: the window closes.
    ASSERT_TRUE (runUntil ([&] { return server.requestsFor (filePath()) >= 2; }, waitMs));

    recorder.reset();
    const auto closing = now();
    updater.reset();
    EXPECT_LT (now() - closing, 2000.0);
}

// A connection that is still being redirected when its limit is up fails, and
// the dialog shows the error. Hops of 0.8 s: the limit of 2.5 s allows four
// requests; without it, all six (the first and five redirects) are made.
TEST_F (UpdateConnectTest, ConnectionThatOutlastsItsLimitShowsTheError)
{
    ASSERT_NO_FATAL_FAILURE (offerWith (2000, 2000, 2500));
    server.setRedirectDelay (800);
    server.serve (filePath(), "never sent", Fault::slowRedirect);

    updater->downloadUpdate();
    EXPECT_EQ (updater->getDialog()->getStatusLabel().getText(), "Downloading update...");

    ASSERT_TRUE (runUntil ([&] { return recorder->has (AppUpdateEvent::downloadError); }, waitMs));
    pump (50);

    EXPECT_LE (server.requestsFor (filePath()), 4);
    EXPECT_TRUE (updater->getDialog()->hasDownloadFailed());
    EXPECT_EQ (recorder->typesWithoutProgress(),
               (std::vector<int> { AppUpdateEvent::updateAvailable, AppUpdateEvent::downloadStarted,
                                   AppUpdateEvent::downloadError }));
    EXPECT_EQ (actions.quitCount(), 0);
    EXPECT_TRUE (actions.started.isEmpty());
}
