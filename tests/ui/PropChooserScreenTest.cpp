#include "ScreenFixtures.h"
#include "ui/PropChooserScreen.h"
#include "Pixels.h"

using namespace ui_test;

TEST (PropChooserScreen, PicturesAndCaptionsAt800x500)
{
    Bus bus;
    PropChooserScreen screen;
    screen.setSize (800, 500);
    EXPECT_EQ (screen.getName(), "Prop Type");
    EXPECT_EQ (screen.screenId, 0);

    ASSERT_EQ (screen.propButtons.size(), 2);
    EXPECT_EQ (screen.propButtons[0]->getBounds(), juce::Rectangle<int> (228, 202, 144, 96));
    EXPECT_EQ (screen.propButtons[1]->getBounds(), juce::Rectangle<int> (430, 204, 140, 93));
    EXPECT_EQ (screen.propLabels[0]->getBounds(), juce::Rectangle<int> (250, 308, 100, 20));
    EXPECT_EQ (screen.propLabels[1]->getBounds(), juce::Rectangle<int> (450, 306, 100, 20));
    EXPECT_EQ (screen.propLabels[0]->getText(), "tessely 2.0");
    EXPECT_EQ (screen.propLabels[1]->getText(), "orvane");
    EXPECT_EQ (screen.propLabels[1]->getName(), "Vurn");

    // Outlines in the idle grey around each picture; the instruction in the top strip.
    const auto image = snapshot (screen);
    EXPECT_TRUE (near (image.getPixelAt (228, 250), juce::Colour (0xff555555), 20));
    EXPECT_TRUE (near (image.getPixelAt (569, 250), juce::Colour (0xff555555), 20));
    EXPECT_TRUE (containsColour (image, { 20, 20, 760, 60 }, juce::Colour (0xffd3d3d3), 30));

    // The instruction's area at the start size, and clamped to nothing (never
    // negative) on screens smaller than its margins.
    struct Case { int w, h; juce::Rectangle<int> area; };
    const Case cases[] = {
        { 800, 500, { 20, 20, 760, 60 } },
        { 800,  70, { 20, 20, 760, 30 } },
        { 800,  30, { 20, 20, 760, 0 } },
        {  30, 500, { 20, 20, 0, 60 } },
        {  30,  30, { 20, 20, 0, 0 } },
    };
    for (const auto& c : cases)
    {
        screen.setSize (c.w, c.h);
        EXPECT_EQ (screen.getInstructionArea(), c.area) << c.w << " x " << c.h;
    }
}

TEST (PropChooserScreen, ClickSetsThePropTypeAndDropsEveryProp)
{
    Bus bus;
    PropChooserScreen screen;
    ScreenRecorder recorder;
    screen.addScreenListener (&recorder);

    // Each click starts from what the previous one left: type 1, then 2, then 1
    // again, with a prop of the type in force listed before each click.
    bus.manager->setPropType (1);
    for (int k : { 1, 0, 0 })
    {
        const int before = bus.manager->propType;
        bus.plug (propTypeProductIds[before], 0x300, "C" + std::to_string (k));
        bus.manager->checkDevices();
        ASSERT_FALSE (bus.manager->props.isEmpty());

        screen.buttonClicked (screen.propButtons[k]);
        EXPECT_EQ (bus.manager->propType, k + 1) << "after type " << before;
        EXPECT_TRUE (bus.manager->props.isEmpty()) << "even when the same type is chosen again";
        propsim::reset();
    }
    EXPECT_EQ (recorder.finished.size(), 3u);
}
