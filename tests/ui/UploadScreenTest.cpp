/*
 * Feeds the upload screen hand-built prop manager events through newMessage and checks its text,
 * bar width and colour (the colour read back from pixel snapshots), its status and whether it
 * tells its listener it finished. The fixture declares the bus before the screen, so the prop
 * manager exists when the screen is built. The last test instead shows the screen with two
 * simulated props plugged in and waits for both to hold the selected image.
 */
#include "ScreenFixtures.h"
#include "ui/UploadScreen.h"
#include "Pixels.h"

#include <cmath>

using namespace ui_test;

namespace
{
    using Event = PropManager::PropManagerEvent;

    // Sets only the fields the screen reads from an upload record; all other fields keep their
    // defaults.
    Event record (int type, float progress, int succeeded, int failed)
    {
        Event e;
        e.type = type;
        e.progress = progress;
        e.numSucceeded = succeeded;
        e.numFailed = failed;
        return e;
    }

    const juce::Colour green (0xff32cd32), orange (0xffffa500), orangeRed (0xffff4500), grey (0xffd3d3d3);
    const juce::String errorText = "There were errors during uploading.\nPlease unplug, plug again your prop and try uploading again.";

    struct Upload : ::testing::Test
    {
        Bus bus;
        UploadScreen screen;
        ScreenRecorder recorder;
        void SetUp() override { screen.setSize (800, 500); screen.addScreenListener (&recorder); }
    };
}

TEST_F (Upload, PercentageAndBarWidth)
{
    struct Case { float progress; const char* percent; int width; };
    // The bar is 300 pixels wide from x = 250 and its width truncates progress times 300, so 0.999
    // gives 299.7, shown as 299 and "99%". Values far out of range are pinned to the nearest end,
    // and NaN shows as empty.
    const Case cases[] = { { 0.999f, "99%", 299 }, { 1.0f, "100%", 300 }, { 0.0f, "0%", 0 }, { 0.5f, "50%", 150 },
                           // Out of range: shown at the nearest end, never past it.
                           { 178957.0f, "100%", 300 }, { -178956.0f, "0%", 0 }, { std::nanf (""), "0%", 0 } };
    for (const auto& c : cases)
    {
        screen.newMessage (record (Event::uploadProgress, c.progress, 1, 0));
        EXPECT_TRUE (screen.buildText().endsWith ("\nprogression : " + juce::String (c.percent) + ", 1 success, 0 errored"));
        EXPECT_EQ (screen.getBarWidth(), c.width);

        // The bar ends where its width says: green up to it, light grey after it.
        const auto image = snapshot (screen);
        // Pixels within two of either end of the bar are not checked, so the test only looks at
        // columns that lie clearly inside or clearly outside the filled part.
        if (c.width > 2)
        {
            EXPECT_TRUE (near (image.getPixelAt (250 + c.width - 1, 240), green, 2)) << c.progress;
        }
        if (c.width < 298)
        {
            EXPECT_TRUE (near (image.getPixelAt (250 + c.width, 240), grey, 2)) << c.progress;
        }
    }
}

TEST_F (Upload, BarColoursWithAndWithoutFailures)
{
    struct Case { float progress; int failed; juce::Colour colour; };
    // The cases set the colour rule: green with no failures, orange while failures exist below 1.0
    // (even at 0.999), and orange-red only once progress reaches 1.0 with failures.
    const Case cases[] = {
        { 0.3f, 0, green }, { 1.0f, 0, green },
        { 0.6f, 1, orange }, { 0.999f, 2, orange },
        { 1.0f, 1, orangeRed },
    };
    for (const auto& c : cases)
    {
        screen.newMessage (record (Event::uploadProgress, c.progress, 0, c.failed));
        EXPECT_EQ (screen.getBarColour(), c.colour) << c.progress << " " << c.failed;
        // Column 255 is always inside the filled bar here, because the smallest progress, 0.3,
        // fills 90 pixels.
        EXPECT_TRUE (near (snapshot (screen).getPixelAt (255, 240), c.colour, 2));
    }
}

TEST_F (Upload, ErroredFinishStaysAndCleanFinishMovesOn)
{
    screen.status = "updating with x\n- do not disconnect until complete -";
    screen.newMessage (record (Event::uploadProgress, 1.0f, 1, 1));
    screen.newMessage (record (Event::uploadsFinished, 1.0f, 1, 1));
    // A finish with failures keeps the screen shown and replaces the "updating" status with the
    // re-plug advice.
    EXPECT_TRUE (recorder.finished.empty());
    EXPECT_EQ (screen.status, errorText);
    EXPECT_EQ (screen.buildText(), errorText + "\nprogression : 100%, 1 success, 1 errored");

    // A late done record clears the failure: then the screen finishes.
    screen.newMessage (record (Event::uploadProgress, 1.0f, 2, 0));
    screen.newMessage (record (Event::uploadsFinished, 1.0f, 2, 0));
    // Comparing whole vectors also checks that the screen reported its finish exactly once.
    EXPECT_EQ (recorder.finished, std::vector<AppScreen*> { &screen });

    // A prop-list change is not an upload record.
    screen.newMessage (record (Event::propsChanged, 0.25f, 9, 9));
    // The counts and progress are still those of the last upload record, not 9 and 0.25.
    EXPECT_EQ (screen.numSucceeded, 2);
    EXPECT_EQ (screen.progress, 1.0f);
}

// A refused upload wrote nothing: the screen says why in place of the advice to
// re-plug, with no counts of failed props and no red bar.
TEST_F (Upload, ARefusalSaysWhyInPlaceOfTheErrorText)
{
    const juce::String reason = "Nothing was written: the firmware x is not made for hardware revision D of the prop "
                                "with hardware ID P3.\nGo back and unplug that prop or choose another firmware.";
    // The earlier record leaves two failures; the refusal must reset them to 0, and the text must
    // lose its progression line.
    screen.newMessage (record (Event::uploadProgress, 0.4f, 1, 2));
    Event refusal;
    refusal.type = Event::uploadRefused;
    refusal.reason = reason;
    screen.newMessage (refusal);

    EXPECT_EQ (screen.status, reason);
    EXPECT_EQ (screen.buildText(), reason);
    EXPECT_EQ (screen.numFailed, 0);
    EXPECT_TRUE (recorder.finished.empty());

    const auto image = snapshot (screen);
    // These three columns span the bar from near its start to near its end.
    for (int x : { 255, 400, 545 })
    {
        EXPECT_FALSE (near (image.getPixelAt (x, 240), orangeRed, 40)) << x;
        EXPECT_FALSE (near (image.getPixelAt (x, 240), orange, 40)) << x;
    }

    // Every showing starts afresh: with no prop left it is refused again, at once.
    bus.manager->clearProps();
    screen.screenActivated();
    EXPECT_TRUE (screen.refused);
    EXPECT_TRUE (screen.status.contains ("no prop is connected")) << screen.status;
    EXPECT_FALSE (screen.buildText().contains ("errored"));
}

TEST_F (Upload, ShowingTheScreenUploadsTheSelectedFirmware)
{
    Catalogue catalogue ({ { "orvane-fw", 0x0102, 0x300, 0x1001 } });
    auto firmware = catalogue.byName ("orvane-fw");
    ASSERT_NE (firmware, nullptr);
    catalogue.manager->selectedFirmware = firmware;

    bus.manager->setPropType (2);
    const int a = bus.plug (0x1001, 0x300, "U1");
    const int b = bus.plug (0x1001, 0x300, "U2");
    // Scans at once, so both props are listed before the screen is shown.
    bus.manager->checkDevices();
    ASSERT_EQ (bus.manager->props.size(), 2);

    // Leftovers from an earlier showing that screenActivated must reset.
    screen.numSucceeded = 7;
    screen.refused = true;      // left from an earlier showing
    screen.screenActivated();
    EXPECT_FALSE (screen.refused);
    EXPECT_EQ (screen.status, "updating with orvane-fw\n- do not disconnect until complete -");

    ASSERT_TRUE (testing_support::runUntil ([&] { return ! recorder.finished.empty(); }, 20000));
    EXPECT_EQ (screen.numSucceeded, 2);
    EXPECT_EQ (screen.numFailed, 0);

    // The same expected bytes that the flashed helper builds: the image data padded with zeros to
    // paddedSize.
    std::vector<std::uint8_t> expected ((const std::uint8_t*) firmware->data.getData(),
                                        (const std::uint8_t*) firmware->data.getData() + firmware->data.getSize());
    expected.resize ((size_t) firmware->paddedSize, 0);
    EXPECT_EQ (propsim::flash (a), expected);
    EXPECT_EQ (propsim::flash (b), expected);
}
