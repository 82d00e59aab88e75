/*
 * Tests the update dialog in two settings. The first is a dialog built straight over an updater
 * with no window, driven by posted events and progress calls. It is checked by its layout, texts
 * and colours, and by counting pixels along the middle row of a snapshot of its progress bar. The
 * second is the dialog as the updater opens it in a modal window after a real check against a
 * loopback server, driven by button clicks and checked by the window closing. runUntil and pump
 * run the message loop so that posted clicks and messages land before each assertion.
 */
#include <gtest/gtest.h>

#include "support/LoopbackServer.h"
#include "support/MessageLoop.h"
#include "support/Screen.h"
#include "update/AppUpdater.h"
#include "update/UpdateDialogWindow.h"
#include "UpdateTestSupport.h"

#include <thread>

using namespace testing_support;
using namespace update_test;

namespace
{
    // What the status label shows once a download has failed; three tests compare against it.
    const juce::String errorText = "There was a problem with the auto-update, please download the file manually.";

    // Compares red, green and blue only, each within 2 of the expected value, and ignores alpha,
    // so small shifts in drawn colours still match; for example 0xff30cb30 counts as 0xff32cd32.
    bool near (juce::Colour a, juce::uint32 expected)
    {
        const juce::Colour b (expected);
        return std::abs (a.getRed() - b.getRed()) <= 2 && std::abs (a.getGreen() - b.getGreen()) <= 2
               && std::abs (a.getBlue() - b.getBlue()) <= 2;
    }
}

/** A dialog for a test updater, outside any window. */
class UpdateDialogTest : public ::testing::Test
{
protected:
    // Tests read the dialog's state on the very next line without pumping, which relies on this
    // immediate delivery.
    void post (int type)
    {
        // On the message thread the notifier delivers at once.
        updater.getNotifier().addMessage (new AppUpdateEvent (type, {}));
    }

    /** Pixels of the middle row of the progress bar that are painted in the colour. */
    int barPixels (juce::uint32 colour) { return barPixels (*dialog, colour); }

    // Snapshots the whole dialog at scale 1, so image x matches component x. It then scans the
    // full image width on the bar's centre row, so pixels of the same colour outside the bar would
    // count too.
    static int barPixels (UpdateDialogWindow& d, juce::uint32 colour)
    {
        const auto image = d.createComponentSnapshot (d.getLocalBounds(), true, 1.0f);
        const auto bar = d.getProgressBarBounds();
        int count = 0;
        for (int x = 0; x < image.getWidth(); ++x)
            if (near (image.getPixelAt (x, bar.getCentreY()), colour))
                ++count;
        return count;
    }

    // Declared before the updater, which takes its executable and temp files. The dialog is
    // declared last, so it is destroyed before the updater it refers to.
    ProgramFolder folder;
    FakeSystemActions actions;
    AppUpdater updater { folder.executable, folder.temp, {} };
    std::unique_ptr<UpdateDialogWindow> dialog = std::make_unique<UpdateDialogWindow> (updater, "the prompt", "the log");
};

// The window is 500 wide with 10-pixel margins, giving 480-wide rows. The buttons run right to
// left with 10-pixel gaps: Cancel ends at 490, Update at 380 and Download Manually at 270. The bar
// at 352 to 360 sits between the status label, which ends at 350, and the buttons at 370.
TEST_F (UpdateDialogTest, LayoutAt500By400)
{
    EXPECT_EQ (dialog->getBounds().getWidth(), 500);
    EXPECT_EQ (dialog->getBounds().getHeight(), 400);

    const std::pair<juce::Component*, juce::Rectangle<int>> expected[] = {
        { &dialog->getMessageLabel(), { 10, 10, 480, 100 } },
        { &dialog->getChangelogEditor(), { 10, 120, 480, 184 } },
        { &dialog->getStatusLabel(), { 10, 334, 480, 16 } },
        { &dialog->getDownloadManuallyButton(), { 120, 370, 150, 20 } },
        { &dialog->getUpdateButton(), { 280, 370, 100, 20 } },
        { &dialog->getCancelButton(), { 390, 370, 100, 20 } },
    };

    for (auto& [component, bounds] : expected)
        EXPECT_EQ (component->getBounds(), bounds) << component->getName() << " " << bounds.toString();

    EXPECT_EQ (dialog->getProgressBarBounds(), juce::Rectangle<int> (10, 352, 480, 8));
}

TEST_F (UpdateDialogTest, OfferedState)
{
    EXPECT_EQ (dialog->getMessageLabel().getText(), "the prompt");
    EXPECT_EQ (dialog->getChangelogEditor().getText(), "the log");
    EXPECT_TRUE (dialog->getChangelogEditor().isReadOnly());
    EXPECT_TRUE (dialog->getChangelogEditor().isMultiLine());
    EXPECT_EQ (dialog->getChangelogEditor().findColour (juce::TextEditor::backgroundColourId), juce::Colour (0xff3c3c3c));
    EXPECT_EQ (dialog->getStatusLabel().getText(), "Click \"Update\" to continue...");
    EXPECT_EQ (dialog->getStatusLabel().findColour (juce::Label::textColourId), juce::Colour (0xffd3d3d3));

    for (auto* b : { &dialog->getUpdateButton(), &dialog->getCancelButton(), &dialog->getDownloadManuallyButton() })
        EXPECT_TRUE (b->isEnabled());

    EXPECT_EQ (dialog->getUpdateButton().getButtonText(), "Update");
    EXPECT_EQ (dialog->getCancelButton().getButtonText(), "Cancel");
    EXPECT_EQ (dialog->getDownloadManuallyButton().getButtonText(), "Download Manually");

    // only the dark track
    EXPECT_EQ (barPixels (0xff32cd32), 0);
    // 480 is the full bar width, so the whole bar row is track.
    EXPECT_EQ (barPixels (0xff111111), 480);
}

TEST_F (UpdateDialogTest, BarFollowsTheProgress)
{
    // Fill is downloaded over total times 480: 50 of 100 gives 240, 100 gives the full 480, and a
    // negative amount gives 0. Going from 100 back to 0 shows that the bar also shrinks.
    const std::pair<juce::int64, int> cases[] = { { 50, 240 }, { 100, 480 }, { 0, 0 }, { -50, 0 } };

    for (auto [downloaded, width] : cases)
    {
        updater.progress (nullptr, downloaded, 100);
        EXPECT_EQ (barPixels (0xff32cd32), width) << downloaded;
    }

    // the server gave no length: a negative fraction, no fill
    updater.progress (nullptr, 5000, -1);
    EXPECT_EQ (barPixels (0xff32cd32), 0);
}

// The offer opens a real window. An installed event arriving in the offered state leaves that
// state as it was.
TEST_F (UpdateDialogTest, EventsChangeTheState)
{
    ASSERT_TRUE (screenForWindows());   // the offer opens the updater's own window
    post (AppUpdateEvent::updateAvailable);
    post (AppUpdateEvent::updateInstalled);
    EXPECT_EQ (dialog->getStatusLabel().getText(), "Click \"Update\" to continue...");
    EXPECT_TRUE (dialog->getUpdateButton().isEnabled());

    post (AppUpdateEvent::downloadStarted);
    EXPECT_EQ (dialog->getStatusLabel().getText(), "Downloading update...");
    EXPECT_EQ (dialog->getStatusLabel().findColour (juce::Label::textColourId), juce::Colour (0xffd3d3d3));

    updater.progress (nullptr, 25, 100);
    // 25 of 100 times 480 is 120.
    EXPECT_EQ (barPixels (0xff32cd32), 120);

    post (AppUpdateEvent::downloadError);
    EXPECT_EQ (dialog->getStatusLabel().getText(), errorText);
    EXPECT_EQ (dialog->getStatusLabel().findColour (juce::Label::textColourId), juce::Colour (0xffff4500));
    EXPECT_FALSE (dialog->getUpdateButton().isEnabled());
    EXPECT_TRUE (dialog->getCancelButton().isEnabled());
    EXPECT_TRUE (dialog->getDownloadManuallyButton().isEnabled());
    // On failure the whole bar takes the error colour, the same colour as the status text, and the
    // green fill is gone.
    EXPECT_EQ (barPixels (0xffff4500), 480);
    EXPECT_EQ (barPixels (0xff32cd32), 0);

    // failed is final
    updater.progress (nullptr, 50, 100);
    post (AppUpdateEvent::downloadStarted);
    EXPECT_EQ (barPixels (0xffff4500), 480);
    EXPECT_FALSE (dialog->getUpdateButton().isEnabled());
}

TEST_F (UpdateDialogTest, ErrorAfterAFloodOfProgressReportsStillArrives)
{
    // A worker that reports progress much faster than the message thread runs,
    // then fails: the failure must not be dropped from the full queue.
    std::thread worker ([this] {
        for (int i = 0; i < 200; ++i)
            updater.progress (nullptr, i, 200);
        updater.finished (nullptr, false);
    });
    // Joining first means all 200 progress reports and the failure are queued before the message
    // loop delivers any of them, so the failure sits behind the flood.
    worker.join();

    ASSERT_TRUE (runUntil ([&] { return dialog->hasDownloadFailed(); }));
    EXPECT_EQ (dialog->getStatusLabel().getText(), errorText);
}

TEST_F (UpdateDialogTest, OutlivingItsUpdaterIsHarmless)
{
    // The dialog is built over an updater that is already half-way, and that updater is then
    // destroyed before the dialog.
    auto other = std::make_unique<AppUpdater> (folder.executable, folder.temp, juce::String());
    other->progress (nullptr, 50, 100);
    auto orphan = std::make_unique<UpdateDialogWindow> (*other, "p", "c");
    other.reset();

    // With no updater there is nothing to start or open, and no progress to show:
    // the dead updater's half-way mark is not read.
    orphan->getUpdateButton().triggerClick();
    orphan->getDownloadManuallyButton().triggerClick();
    pump (50);

    // The label is unchanged, so the click started no download.
    EXPECT_EQ (orphan->getStatusLabel().getText(), "Click \"Update\" to continue...");
    EXPECT_TRUE (actions.browsed.isEmpty());
    EXPECT_EQ (barPixels (*orphan, 0xff32cd32), 0);
    EXPECT_EQ (barPixels (*orphan, 0xff111111), 480);
    orphan.reset();
}

//==============================================================================
/** The dialog as the updater shows it, in its window, after a real check. */
class UpdateDialogWindowTest : public ::testing::Test
{
protected:
    // The server answers only the description. The download address points to port 1 on loopback,
    // where nothing answers, so an Update click fails to connect.
    void SetUp() override
    {
        ASSERT_TRUE (screenForWindows());
        server.server.Get ("/tarnel/update.json", [] (const httplib::Request&, httplib::Response& res) {
            res.set_content (R"({"version":"1.2.0","changelog":["a"]})", "application/json");
        });
        server.start();

        updater = std::make_unique<AppUpdater> (folder.executable, folder.temp, juce::String());
        updater->setURLs (juce::URL (server.url ("/tarnel/update.json")), "http://127.0.0.1:1/app", "Brindlex Updater");
        updater->checkForUpdates();
        ASSERT_TRUE (runUntil ([&] { return updater->getDialog() != nullptr; }));
        dialog = updater->getDialog();
        // The updater puts the dialog inside a DialogWindow; the cast fails, and the test stops,
        // if its top level is anything else.
        window = dynamic_cast<juce::DialogWindow*> (dialog->getTopLevelComponent());
        ASSERT_NE (window, nullptr);
    }

    // Closing removes the content from the window but does not delete it, since the updater keeps
    // the dialog, so losing its parent is the sign that the window closed.
    bool windowClosed() { return dialog->getParentComponent() == nullptr; }

    LoopbackServer server;
    ProgramFolder folder;
    FakeSystemActions actions;
    std::unique_ptr<AppUpdater> updater;
    UpdateDialogWindow* dialog = nullptr;
    juce::DialogWindow* window = nullptr;
};

TEST_F (UpdateDialogWindowTest, WindowAsTheUpdaterLaunchesIt)
{
    EXPECT_EQ (window->getName(), "New version available");
    // launched with 0x00555555; JUCE makes it opaque where windows cannot be see-through
    EXPECT_EQ (window->getBackgroundColour().withAlpha (1.0f), juce::Colour (0xff555555));
    EXPECT_TRUE (window->isShowing());
    EXPECT_TRUE (window->isCurrentlyModal());
    EXPECT_FALSE (window->isUsingNativeTitleBar());
    EXPECT_TRUE (window->isResizable());
    EXPECT_EQ (window->getContentComponent(), dialog);
    EXPECT_EQ (dialog->getWidth(), 500);
}

TEST_F (UpdateDialogWindowTest, DownloadManuallyOpensTheFileAddressAndCloses)
{
    dialog->getDownloadManuallyButton().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return windowClosed(); }));

    // joined as they are, the name not escaped
    EXPECT_EQ (actions.browsed, juce::StringArray ("http://127.0.0.1:1/app/" + updater->getDownloadFileName()));
    // The name begins with the third argument given to setURLs, spaces kept.
    EXPECT_TRUE (updater->getDownloadFileName().startsWith ("Brindlex Updater-"));
    EXPECT_EQ (updater->getDialog(), dialog);   // the updater still owns the content
}

TEST_F (UpdateDialogWindowTest, CancelClosesTheWindowOnly)
{
    dialog->getCancelButton().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return windowClosed(); }));
    EXPECT_TRUE (actions.browsed.isEmpty());
    EXPECT_EQ (updater->getDialog(), dialog);
}

TEST_F (UpdateDialogWindowTest, UpdateThatCannotConnectShowsTheError)
{
    dialog->getUpdateButton().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return dialog->hasDownloadFailed(); }));
    EXPECT_EQ (dialog->getStatusLabel().getText(), errorText);
    EXPECT_FALSE (dialog->getUpdateButton().isEnabled());
    // A failed download leaves the window open so that the error can be read.
    EXPECT_FALSE (windowClosed());
}

TEST_F (UpdateDialogWindowTest, InstalledEventClosesTheWindow)
{
    updater->getNotifier().addMessage (new AppUpdateEvent (AppUpdateEvent::updateInstalled, "/x"));
    ASSERT_TRUE (runUntil ([&] { return windowClosed(); }));

    // once closed, a second one changes nothing
    updater->getNotifier().addMessage (new AppUpdateEvent (AppUpdateEvent::updateInstalled, "/x"));
    pump (20);
    // A closed window leaves the dialog owned by the updater, so later events reach a dialog that
    // is still alive.
    EXPECT_EQ (updater->getDialog(), dialog);
}

TEST_F (UpdateDialogWindowTest, DeletingTheUpdaterTakesDialogAndWindow)
{
    // A SafePointer becomes null when its component is deleted, so the window can be checked after
    // the reset without keeping a dangling pointer. Pumping lets a deletion that is posted, not
    // immediate, count too.
    juce::Component::SafePointer<juce::Component> safeWindow (window);
    updater.reset();
    pump (50);
    EXPECT_EQ (safeWindow.getComponent(), nullptr);
}
