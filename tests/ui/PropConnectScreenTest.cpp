/*
 * Tests PropConnectScreen against a simulated bus. The Connect fixture gives each test a fresh bus
 * and an 800x500 screen, and show() sets the prop type, plugs props with given revisions and
 * activates the screen, which scans at once. The tests then check the revision-mismatch rule, the
 * exact text buildText composes and how it is painted, the layout with and without the reset text,
 * the article each label opens per type, and that only a prop-list change, not an upload event,
 * alters the next button.
 */
#include "ScreenFixtures.h"
#include "ui/PropConnectScreen.h"
#include "ui/HelpLinks.h"
#include "Pixels.h"
#include <BuildConfig.h>

using namespace ui_test;

namespace
{
    // buildText holds this exact warning only when hwRevMismatch is set.
    const juce::String warning = "different hardware revisions have been detected in the connected props.\n"
                                 "please only connect props of the same revision.\n\n";
    // Separates the opening sentence from the list of connected props.
    const juce::String header = "\n\n-------   CONNECTED PROPS   ----------\n\n";

    struct Connect : ::testing::Test
    {
        Bus bus;
        PropConnectScreen screen;

        // The pixel and layout numbers below are measured at this size.
        void SetUp() override { screen.setSize (800, 500); }

        /** Plugs props with these revisions and shows the screen (clear, scan at once). */
        void show (int type, const std::vector<int>& revisions)
        {
            bus.manager->setPropType (type);
            // Props are named S0, S1, … in plugging order.
            int i = 0;
            for (int rev : revisions)
                bus.plug (propTypeProductIds[type], rev, "S" + std::to_string (i++));
            // Activation clears the list and scans at once, so the props are listed without
            // pumping messages.
            screen.screenActivated();
        }
    };
}

TEST_F (Connect, RevisionRuleForOrvaneAndTessely)
{
    struct Case { int type; std::vector<int> revisions; bool mismatch; };
    const Case cases[] = {
        { 2, { 0, 0x300, 0x300 }, false },   // leading revision 0 is not compared
        { 2, { 0x300, 0 },        true },    // a later 0 counts as different
        { 2, { 0x300, 0x400 },    true },
        { 2, { 0, 0 },            false },
        { 1, { 0x300, 0x400, 0 }, false },   // Tessely props are never compared
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("type " + std::to_string (c.type) + ", " + std::to_string (c.revisions.size()) + " props, first "
                      + std::to_string (c.revisions[0]));
        // All cases share one fixture, so the previous case's simulated props are dropped before
        // plugging this case's.
        propsim::reset();
        show (c.type, c.revisions);
        // Guards the checks below: the scan must have listed every plugged prop.
        ASSERT_EQ (bus.manager->props.size(), (int) c.revisions.size());

        EXPECT_EQ (screen.hwRevMismatch, c.mismatch);
        EXPECT_EQ (screen.nextButton.isEnabled(), ! c.mismatch);
        EXPECT_FALSE (screen.resetLabel.isVisible());

        const auto text = screen.buildText();
        // For example "2 orvane connected:\n", built from the lower-cased display name; it appears
        // only when there is no mismatch.
        const auto countLine = juce::String ((int) c.revisions.size()) + " "
                             + propTypeDisplayNames[c.type].toLowerCase() + " connected:\n";
        EXPECT_EQ (text.contains (warning), c.mismatch);
        EXPECT_EQ (text.contains (countLine), ! c.mismatch);
        // Every prop is listed, after the warning as well.
        for (int i = 0; i < (int) c.revisions.size(); ++i)
            EXPECT_TRUE (text.contains ("[" + juce::String (i) + "] " + bus.manager->props[i]->description)) << i;
        // The text ends on the last description, with no trailing newline.
        EXPECT_TRUE (text.endsWith (bus.manager->props.getLast()->description));
    }
}

TEST_F (Connect, ExactTextForTwoOrvanePropsIsWhatIsPainted)
{
    show (2, { 0x300, 0x300 });
    ASSERT_EQ (bus.manager->props.size(), 2);
    const auto& props = bus.manager->props;
    EXPECT_TRUE (props[0]->description.startsWith ("firmware: "));

    // Splits into 7 lines: the opening, an empty line, the header rule, an empty line, the count,
    // then one line per prop, as long as no description holds a newline.
    const juce::String expected = "Connect your orvane prop(s) now" + header + "2 orvane connected:\n"
                                + "[0] " + props[0]->description + "\n[1] " + props[1]->description;
    EXPECT_EQ (screen.buildText(), expected);
    EXPECT_EQ (screen.getTextArea(), juce::Rectangle<int> (0, 10, 800, 290));

    // The painted pixels, measured against the text's lines and the default font
    // alone: light grey, inside the text area, each line centred on its own row
    // from the top, as wide as the font makes that line.
    screen.nextButton.setVisible (false);
    screen.helpLabel.setVisible (false);
    const auto painted = snapshot (screen);
    const juce::Rectangle<int> area (0, 10, 800, 290);

    // Counts pixels with any alpha outside the text area, which must be none.
    int inkOutside = 0;
    for (int y = 0; y < painted.getHeight(); ++y)
        for (int x = 0; x < painted.getWidth(); ++x)
            inkOutside += painted.getPixelAt (x, y).getAlpha() != 0 && ! area.contains (x, y);
    EXPECT_EQ (inkOutside, 0);
    const auto strongest = strongestPixel (painted, area);
    // Antialiased edges are faint, so the most opaque pixel stands for the text colour.
    EXPECT_GT (strongest.getAlpha(), 200);
    EXPECT_TRUE (near (strongest, juce::Colour (0xffd3d3d3), 8)) << strongest.toDisplayString (true);

    const juce::Font font;
    const auto lineHeight = font.getHeight();
    const auto lines = juce::StringArray::fromLines (expected);
    ASSERT_EQ (lines.size(), 7);
    for (int i = 0; i < lines.size(); ++i)
    {
        SCOPED_TRACE (lines[i]);
        const int top = area.getY() + juce::roundToInt (lineHeight * (float) i);
        const int bottom = area.getY() + juce::roundToInt (lineHeight * (float) (i + 1));

        // Starting with left past the right edge and right at -1 means a row with no ink leaves
        // right at -1.
        int left = area.getRight(), right = -1;
        for (int y = top; y < bottom; ++y)
            for (int x = 0; x < area.getRight(); ++x)
                if (painted.getPixelAt (x, y).getAlpha() > 0)
                {
                    left = juce::jmin (left, x);
                    right = juce::jmax (right, x + 1);
                }

        // An empty line must leave its row blank, which checks the row arithmetic as well.
        if (lines[i].isEmpty())
        {
            EXPECT_EQ (right, -1) << "an empty line has ink";
            continue;
        }

        const auto width = font.getStringWidthFloat (lines[i]);
        // Wrapping would move later lines off the rows computed above.
        ASSERT_LT (width, (float) area.getWidth()) << "a line this long would wrap";
        ASSERT_GE (right, 0) << "no ink on the row of line " << i;
        // The ink must be within 3 px of the font's width and centred within 2 px of x = 400.
        EXPECT_NEAR ((float) (right - left), width, 3.0f);
        EXPECT_NEAR ((float) (left + right) * 0.5f, (float) area.getCentreX(), 2.0f);
    }
}

TEST_F (Connect, TesselyWithoutPropsShowsTheHintAndTheResetText)
{
    bus.manager->setPropType (1);
    screen.screenActivated();
    // Without this call the reset label and text would not reflect the empty list.
    screen.updateState();   // no prop event comes when nothing was ever listed

    const auto text = screen.buildText();
    EXPECT_TRUE (text.startsWith ("Connect your tessely(s) now \n\n- when connected you should see it"));
    EXPECT_TRUE (text.contains ("or you can \"save\" P5M10 to connect. (navigate to P5M10 (bright red) and hold for about 7 sec. \n"));
    EXPECT_TRUE (text.endsWith ("\n\nupdating multiple tesselys ? \nyou can use a USB hub to update them all at once!\n"
                                "connect them all via USB, then click the next step button below. \n"
                                "NOTE: saved settingsand favorites are retained after update, \n"
                                "grouping might be lost depending on version, \n"
                                "and favorites might look different due to difference in mode / adjust."));
    EXPECT_FALSE (text.contains ("CONNECTED PROPS"));
    EXPECT_TRUE (screen.resetLabel.isVisible());
    EXPECT_FALSE (screen.nextButton.isEnabled());

    // buildText reads the type at call time, so no rescan is needed for the Orvane text.
    bus.manager->setPropType (2);
    EXPECT_EQ (screen.buildText(), "Connect your orvane prop(s) now\n\nupdating multiple orvane props? \n"
                                   "if they are the same props/use the same firmware, you can use a USB hub to update them all at once. \n"
                                   "connect them all via USB, then click the next step button below");
}

TEST_F (Connect, LayoutWithAndWithoutTheResetText)
{
    // With nothing listed the reset label is shown, which puts the next button at y 450; once a
    // prop is listed it moves up to 440.
    screen.updateState();
    EXPECT_EQ (screen.helpLabel.getBounds(), juce::Rectangle<int> (0, 400, 800, 20));
    EXPECT_EQ (screen.resetLabel.getBounds(), juce::Rectangle<int> (0, 420, 800, 20));
    EXPECT_EQ (screen.nextButton.getBounds(), juce::Rectangle<int> (350, 450, 100, 40));

    show (2, { 0x300 });
    EXPECT_FALSE (screen.resetLabel.isVisible());
    EXPECT_EQ (screen.nextButton.getBounds(), juce::Rectangle<int> (350, 440, 100, 40));

    // Small sizes never give negative sizes to the labels.
    screen.setSize (300, 30);
    EXPECT_EQ (screen.helpLabel.getBounds(), juce::Rectangle<int> (0, 0, 300, 20));
    // At 300x30 the button is centred: x = (300 - 100) / 2 = 100, y = 20 + (10 - 40) / 2 = 5,
    // while the text area's height is clamped to 0.
    EXPECT_EQ (screen.nextButton.getBounds(), juce::Rectangle<int> (100, 20 + (10 - 40) / 2, 100, 40));
    EXPECT_EQ (screen.getTextArea(), juce::Rectangle<int> (0, 10, 300, 0));
}

TEST_F (Connect, HelpAndResetTextsOpenTheArticlesOfTheType)
{
    // Records every URL the screen asks to open, instead of opening it.
    OpenedLinks links;
    struct Case { int type; juce::Component* target; const char* url; };
    const Case cases[] = {
        { 1, &screen.helpLabel,  BuildConfig::helpType1UpdateURL },
        { 1, &screen.resetLabel, BuildConfig::helpType1SecondURL },
        { 2, &screen.helpLabel,  BuildConfig::helpType2UpdateURL },
        { 2, &screen.resetLabel, BuildConfig::helpType2SecondURL },
        { 0, &screen.resetLabel, BuildConfig::helpType1SecondURL },
    };
    for (const auto& c : cases)
    {
        bus.manager->setPropType (c.type);
        links.urls.clear();
        // pressOn builds a press on the target in the screen's coordinates, as if routed through
        // the screen.
        screen.mouseDown (pressOn (*c.target, screen));
        EXPECT_EQ (links.urls, juce::StringArray (c.url)) << c.type;
    }

    links.urls.clear();
    // Presses on blank space or on the button must open no link.
    screen.mouseDown (pressOn (screen, screen));
    screen.mouseDown (pressOn (screen.nextButton, screen));
    EXPECT_TRUE (links.urls.isEmpty());
}

TEST_F (Connect, NextStepFinishesAndUploadEventsChangeNothing)
{
    ScreenRecorder recorder;
    screen.addScreenListener (&recorder);
    show (2, { 0x300 });
    ASSERT_TRUE (screen.nextButton.isEnabled());

    // Upload records do not touch the state: unplug, and only a prop-list change
    // would disable the button.
    propsim::reset();
    // Upload events arrive while the prop is already unplugged, so a screen that rescanned on them
    // would disable the button.
    for (int type : { (int) PropManager::PropManagerEvent::uploadProgress, (int) PropManager::PropManagerEvent::uploadsFinished })
    {
        PropManager::PropManagerEvent e;
        e.type = type;
        screen.newMessage (e);
    }
    EXPECT_TRUE (screen.nextButton.isEnabled());

    screen.buttonClicked (&screen.nextButton);
    // Finishing is reported once, for this screen only.
    EXPECT_EQ (recorder.finished, std::vector<AppScreen*> { &screen });

    // The scan notices the unplugged prop and the screen follows.
    bus.manager->checkDevices();
    EXPECT_FALSE (screen.nextButton.isEnabled());
    EXPECT_TRUE (screen.resetLabel.isVisible());
}
