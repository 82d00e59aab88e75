#include <gtest/gtest.h>
#include "ui/AppScreen.h"

namespace
{
    struct Recorder : AppScreen::ScreenListener
    {
        Recorder (std::vector<juce::String>& calls, juce::String name) : log (calls), id (std::move (name)) {}
        void screenFinished (AppScreen*) override { log.push_back (id + ":finished"); if (onCall) onCall(); }
        void goToScreen (int screenId) override   { log.push_back (id + ":goto" + juce::String (screenId)); if (onCall) onCall(); }

        std::vector<juce::String>& log;
        juce::String id;
        std::function<void()> onCall;
    };

    struct TestScreen : AppScreen
    {
        TestScreen() : AppScreen ("Test", 7) {}
        void finish()          { notifyScreenFinished(); }
        void askFor (int id)   { notifyGoToScreen (id); }
    };
}

TEST (AppScreen, KeepsNameAndIdAndDoesNothingOnItsOwn)
{
    TestScreen screen;
    EXPECT_EQ (screen.getName(), "Test");
    EXPECT_EQ (screen.screenId, 7);

    // The base paints nothing, has no children, and showing it again changes nothing.
    screen.setSize (60, 40);
    screen.screenActivated();
    EXPECT_EQ (screen.getNumChildComponents(), 0);
    const auto image = screen.createComponentSnapshot (screen.getLocalBounds(), true, 1.0f);
    int painted = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            painted += image.getPixelAt (x, y).getAlpha() != 0;
    EXPECT_EQ (painted, 0);

    // Notifications while nobody listens go nowhere: none is kept for a listener
    // added later, which hears only what comes after it.
    screen.finish();
    screen.askFor (3);
    std::vector<juce::String> log;
    Recorder late (log, "late");
    screen.addScreenListener (&late);
    EXPECT_TRUE (log.empty());

    // A listener that overrides nothing is a valid listener that does nothing.
    AppScreen::ScreenListener plain;
    screen.addScreenListener (&plain);
    screen.finish();
    screen.askFor (4);
    EXPECT_EQ (log, (std::vector<juce::String> { "late:finished", "late:goto4" }));
}

TEST (AppScreen, NotifiesLastAddedFirstAndIgnoresDuplicatesAndNull)
{
    std::vector<juce::String> log;
    Recorder a (log, "a"), b (log, "b");
    TestScreen screen;
    screen.addScreenListener (&a);
    screen.addScreenListener (&b);
    screen.addScreenListener (&a);
    screen.addScreenListener (nullptr);

    screen.finish();
    screen.askFor (2);
    EXPECT_EQ (log, (std::vector<juce::String> { "b:finished", "a:finished", "b:goto2", "a:goto2" }));
}

TEST (AppScreen, ListenerChangesDuringANotification)
{
    std::vector<juce::String> log;
    Recorder a (log, "a"), b (log, "b"), c (log, "c"), late (log, "late");
    TestScreen screen;
    screen.addScreenListener (&a);
    screen.addScreenListener (&b);
    screen.addScreenListener (&c);

    // c (called first) removes b and adds a new listener: b is never called, the
    // newcomer only from the next notification on.
    c.onCall = [&] { screen.removeScreenListener (&b); screen.addScreenListener (&late); c.onCall = nullptr; };
    screen.finish();
    EXPECT_EQ (log, (std::vector<juce::String> { "c:finished", "a:finished" }));

    log.clear();
    // A listener that removes itself is not called again.
    late.onCall = [&] { screen.removeScreenListener (&late); };
    screen.finish();
    screen.finish();
    EXPECT_EQ (log, (std::vector<juce::String> { "late:finished", "c:finished", "a:finished", "c:finished", "a:finished" }));
}
