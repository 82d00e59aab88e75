/*
 * Tests the final screen's fixed name and id, the placement of its two buttons at several sizes,
 * and its painted text. It also checks that each button reports to registered listeners in its own
 * way: one button finishes the screen, the other asks to go to screen 2.
 */
#include <gtest/gtest.h>
#include "ui/EndScreen.h"
#include "Pixels.h"

namespace
{
    // Records every listener callback in order, so a test can check both which callback fired and
    // how many times.
    struct Recorder : AppScreen::ScreenListener
    {
        void screenFinished (AppScreen* s) override   { finished.push_back (s); }
        void goToScreen (int id) override             { ids.push_back (id); }
        std::vector<AppScreen*> finished;
        std::vector<int> ids;
    };
}

TEST (EndScreen, ButtonBounds)
{
    EndScreen screen;
    EXPECT_EQ (screen.getName(), "Complete");
    EXPECT_EQ (screen.screenId, 4);

    struct Case { int w, h; juce::Rectangle<int> again, more; };
    // The left edges of the two buttons are always 170 px apart. On short screens the 40 px
    // buttons sit centred vertically, at (60-40)/2 = 10 and (100-40)/2 = 30.
    const Case cases[] = {
        { 800, 500, { 240, 430, 120, 40 }, { 410, 430, 180, 40 } },
        { 800, 60,  { 240, 10, 120, 40 },  { 410, 10, 180, 40 } },   // band shrinks to the whole height
        { 101, 100, { -110, 30, 120, 40 }, { 60, 30, 180, 40 } },
    };
    for (const auto& c : cases)
    {
        screen.setSize (c.w, c.h);
        EXPECT_EQ (screen.startAgainButton.getBounds(), c.again) << c.w << "x" << c.h;
        EXPECT_EQ (screen.uploadMoreButton.getBounds(), c.more) << c.w << "x" << c.h;
    }
    EXPECT_EQ (screen.startAgainButton.getButtonText(), "Start again");
    EXPECT_EQ (screen.uploadMoreButton.getName(), "Upload same firmware to more props");
    EXPECT_TRUE (screen.startAgainButton.isVisible() && screen.uploadMoreButton.isVisible());
}

TEST (EndScreen, ButtonsReportToTheListeners)
{
    EndScreen screen;
    Recorder r;
    screen.addScreenListener (&r);

    screen.buttonClicked (&screen.startAgainButton);
    EXPECT_EQ (r.finished, std::vector<AppScreen*> { &screen });
    EXPECT_TRUE (r.ids.empty());

    screen.buttonClicked (&screen.uploadMoreButton);
    EXPECT_EQ (r.ids, std::vector<int> { 2 });

    juce::TextButton other;
    // A button the screen does not own produces no callback, so both counts stay at one.
    screen.buttonClicked (&other);
    EXPECT_EQ (r.finished.size(), 1u);
    EXPECT_EQ (r.ids.size(), 1u);
}

TEST (EndScreen, PaintsTheSuccessTextInLightGrey)
{
    EndScreen screen;
    screen.setSize (800, 500);
    // The buttons are hidden so that only the painted text can produce the pixels checked below.
    screen.startAgainButton.setVisible (false);
    screen.uploadMoreButton.setVisible (false);
    const auto image = ui_test::snapshot (screen);
    // Two centred lines around the middle, nothing at the top.
    EXPECT_TRUE (ui_test::near (ui_test::strongestPixel (image, { 300, 220, 200, 60 }), juce::Colour (0xffd3d3d3), 30));
    // An alpha of 0 at the strongest pixel means nothing was painted in the top band.
    EXPECT_EQ (ui_test::strongestPixel (image, { 0, 0, 800, 150 }).getAlpha(), 0);
}
