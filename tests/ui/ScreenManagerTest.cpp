#include <gtest/gtest.h>
#include "ui/ScreenManager.h"
#include "ui/PropChooserScreen.h"
#include "ui/PropConnectScreen.h"
#include "ui/FirmwareChooserScreen.h"
#include "ui/UploadScreen.h"
#include "ui/EndScreen.h"
#include "Pixels.h"
#include "ScreenFixtures.h"
#include "support/MessageLoop.h"

namespace
{
    struct CountingScreen : AppScreen
    {
        CountingScreen (const juce::String& name, int id) : AppScreen (name, id) {}
        void screenActivated() override   { ++activations; }
        void finish()                     { notifyScreenFinished(); }
        void askFor (int id)              { notifyGoToScreen (id); }
        int activations = 0;
    };

    // The five steps with their names and ids, as plain screens that count activations.
    struct Sequence
    {
        Sequence()
        {
            std::vector<std::unique_ptr<AppScreen>> list;
            const std::pair<const char*, int> steps[] = { { "Prop Type", 0 }, { "Connect Props", 2 },
                                                          { "Firmware", 1 }, { "Upload", 3 }, { "Complete", 4 } };
            for (auto [name, id] : steps)
            {
                auto s = std::make_unique<CountingScreen> (name, id);
                screens.push_back (s.get());
                list.push_back (std::move (s));
            }
            manager = std::make_unique<ScreenManager> (std::move (list));
            manager->setSize (800, 600);
        }

        int current() const { return manager->getScreens().indexOf (manager->getCurrentScreen()); }
        void show (int position) { manager->setCurrentScreen (screens[(size_t) position]); }

        std::vector<CountingScreen*> screens;
        std::unique_ptr<ScreenManager> manager;
    };

    const juce::Colour green (0xff32cd32), grey (0xff555555), orange (0xffffa500);
    const int stepX[] = { 40, 220, 400, 580, 760 };
}

TEST (ScreenManager, BuildsTheFiveStepsInOrder)
{
    ui_test::Bus bus;
    ui_test::Catalogue catalogue ({});
    ScreenManager manager;
    const auto& screens = manager.getScreens();
    ASSERT_EQ (screens.size(), 5);
    const std::pair<const char*, int> expected[] = { { "Prop Type", 0 }, { "Connect Props", 2 },
                                                     { "Firmware", 1 }, { "Upload", 3 }, { "Complete", 4 } };
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ (screens[i]->getName(), expected[i].first);
        EXPECT_EQ (screens[i]->screenId, expected[i].second);
    }
    EXPECT_EQ (manager.getCurrentScreen(), screens[0]);
    EXPECT_FALSE (manager.getPreviousButton().isVisible());
    EXPECT_EQ (manager.getPreviousButton().getName(), "Previous");
    EXPECT_NE (dynamic_cast<PropChooserScreen*> (screens[0]), nullptr);
    EXPECT_NE (dynamic_cast<PropConnectScreen*> (screens[1]), nullptr);
    EXPECT_NE (dynamic_cast<FirmwareChooserScreen*> (screens[2]), nullptr);
    EXPECT_NE (dynamic_cast<UploadScreen*> (screens[3]), nullptr);
    EXPECT_NE (dynamic_cast<EndScreen*> (screens[4]), nullptr);
}

TEST (ScreenManager, HeaderColoursFollowTheCurrentStep)
{
    Sequence seq;
    for (int c = 0; c < 5; ++c)
    {
        SCOPED_TRACE ("current step " + std::to_string (c));
        seq.show (c);
        const auto image = ui_test::snapshot (*seq.manager);

        for (int i = 0; i < 5; ++i)
        {
            const auto expected = i == c ? orange : (i < c ? green : grey);
            EXPECT_TRUE (ui_test::near (image.getPixelAt (stepX[i], 50), expected)) << "dot " << i;
            EXPECT_EQ (image.getPixelAt (stepX[i], 50).getAlpha(), 255) << "dot " << i;
            // The title: its strongest pixel has the dot's colour.
            EXPECT_TRUE (ui_test::near (ui_test::strongestPixel (image, { stepX[i] - 50, 24, 100, 20 }), expected, 30))
                << "title " << i;
        }

        for (int i = 1; i < 5; ++i)
        {
            const int midX = (stepX[i - 1] + stepX[i]) / 2;
            const auto expected = i <= c ? green : grey;
            const auto line = ui_test::strongestPixel (image, { midX, 48, 1, 4 });
            EXPECT_TRUE (ui_test::near (line, expected, 20)) << "line " << i;
        }

        // Nothing else is painted between the header and the screen.
        EXPECT_EQ (image.getPixelAt (130, 90).getAlpha(), 0);
    }
}

TEST (ScreenManager, ArrowBoundsAndVisibility)
{
    Sequence seq;
    EXPECT_EQ (seq.manager->getPreviousButton().getBounds(), juce::Rectangle<int> (40, 340, 20, 20));
    EXPECT_EQ (seq.screens[0]->getBounds(), juce::Rectangle<int> (0, 100, 800, 500));

    const bool visible[] = { false, true, true, true, false };
    for (int p = 0; p < 5; ++p)
    {
        seq.show (p);
        EXPECT_EQ (seq.manager->getPreviousButton().isVisible(), visible[p]) << "position " << p;
        EXPECT_EQ (seq.screens[(size_t) p]->getBounds(), juce::Rectangle<int> (0, 100, 800, 500));
        EXPECT_TRUE (seq.screens[(size_t) p]->isVisible());
        EXPECT_EQ (seq.screens[(size_t) p]->getParentComponent(), seq.manager.get());
        // Only the current screen is a child; the arrow stays above it.
        EXPECT_EQ (seq.manager->getNumChildComponents(), 2);
        EXPECT_EQ (seq.manager->getChildComponent (1), &seq.manager->getPreviousButton());
    }
}

TEST (ScreenManager, SmallSizes)
{
    Sequence seq;
    seq.show (1);

    struct Case { int w, h; juce::Rectangle<int> screen, arrow; };
    const Case cases[] = {
        { 800, 60, { 0, 60, 800, 0 }, { 40, 50, 20, 20 } },   // header takes all: arrow at height - 10
        { 80, 300, { 0, 100, 80, 200 }, { 30, 190, 20, 20 } }, // narrow: arrow x = (width - 20) / 2
        { 0, 0, { 0, 0, 0, 0 }, { -10, -10, 20, 20 } },
    };
    for (const auto& c : cases)
    {
        seq.manager->setSize (c.w, c.h);
        EXPECT_EQ (seq.screens[1]->getBounds(), c.screen) << c.w << "x" << c.h;
        EXPECT_EQ (seq.manager->getPreviousButton().getBounds(), c.arrow) << c.w << "x" << c.h;
    }

    // With a width of 80 or less every dot sits at x = 40.
    seq.manager->setSize (80, 100);
    const auto image = ui_test::snapshot (*seq.manager);
    EXPECT_TRUE (ui_test::near (image.getPixelAt (40, 50), grey)) << "the last (grey) dot covers the others";
    EXPECT_EQ (image.getPixelAt (60, 50).getAlpha(), 0);
}

TEST (ScreenManager, Transitions)
{
    Sequence seq;
    auto& s = seq.screens;
    EXPECT_EQ (s[0]->activations, 1);

    s[0]->finish();
    EXPECT_EQ (seq.current(), 1);
    EXPECT_EQ (s[1]->activations, 1);

    // A screen that is not current cannot move the sequence.
    s[3]->finish();
    s[0]->finish();
    EXPECT_EQ (seq.current(), 1);

    s[1]->finish();
    s[2]->finish();
    EXPECT_EQ (seq.current(), 3);

    // Back from "Upload" (a real click) re-activates "Firmware"; the upload ending
    // afterwards changes nothing.
    seq.manager->getPreviousButton().triggerClick();
    ASSERT_TRUE (testing_support::runUntil ([&] { return seq.current() == 2; }));
    EXPECT_EQ (s[2]->activations, 2);
    s[3]->finish();
    EXPECT_EQ (seq.current(), 2);

    // Unknown ids and the current screen's own id change nothing and activate nothing.
    seq.manager->goToScreen (99);
    seq.manager->goToScreen (-1);
    seq.manager->goToScreen (1);
    EXPECT_EQ (seq.current(), 2);
    EXPECT_EQ (s[2]->activations, 2);

    s[2]->finish();
    s[3]->finish();
    EXPECT_EQ (seq.current(), 4);
    EXPECT_FALSE (seq.manager->getPreviousButton().isVisible());

    // "Complete" asks for id 2: "Connect Props", at position 1.
    s[4]->askFor (2);
    EXPECT_EQ (seq.current(), 1);
    EXPECT_EQ (s[1]->activations, 2);
    EXPECT_TRUE (seq.manager->getPreviousButton().isVisible());

    // Any screen may ask, shown or not; id 1 is "Firmware" at position 2.
    s[4]->askFor (1);
    EXPECT_EQ (seq.current(), 2);

    // From the last screen, finishing wraps to the first and hides the arrow.
    seq.show (4);
    s[4]->finish();
    EXPECT_EQ (seq.current(), 0);
    EXPECT_FALSE (seq.manager->getPreviousButton().isVisible());

    // Back on the first screen does nothing; setting the current screen again neither.
    const int before = s[0]->activations;
    seq.manager->goToPreviousScreen();
    seq.manager->setCurrentScreen (s[0]);
    EXPECT_EQ (s[0]->activations, before);

    // Null means the first screen; another button is ignored.
    seq.show (3);
    seq.manager->setCurrentScreen (nullptr);
    EXPECT_EQ (seq.current(), 0);
    juce::TextButton other;
    seq.manager->buttonClicked (&other);
    EXPECT_EQ (seq.current(), 0);
    EXPECT_FALSE (seq.manager->keyPressed (juce::KeyPress ('a')));
}
