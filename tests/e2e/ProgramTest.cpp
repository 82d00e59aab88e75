#include "ProgramSession.h"
#include "firmware/FirmwareManager.h"

// Drives the real program (the build on the virtual prop bus, with the demo's
// loopback server) the way a user does: xdotool clicks, the texts on the screen
// read back, and the flashed bytes read from the simulated props.

using namespace e2e;

namespace
{
    juce::MemoryBlock servedImage (Session& s, const juce::String& name)
    {
        auto firmware = FirmwareManager::loadFirmwareFile (s.servedFirmware (name));
        return firmware != nullptr ? padded (firmware->data) : juce::MemoryBlock();
    }

    /** From "Connect Props" listing the props to "Upload": "next step", the image the
        firmware box pre-selects, "upload". */
    void connectChooseAndUpload (Session& s, Window w, const char* connected, const char* connectShot,
                                 const char* preselected)
    {
        EXPECT_TRUE (s.waitForText (w, connectText, connected, 15000)) << s.lastText;
        s.screenshot (connectShot);
        ASSERT_TRUE (s.clickUntilStep (w, nextStepButton, 2, 30000));
        EXPECT_TRUE (s.waitForText (w, firmwareBox, preselected, 20000)) << s.lastText;
        s.screenshot ("firmware-preselected");
        ASSERT_TRUE (s.clickUntilStep (w, uploadButton, 3, 30000));
    }

    /** The window reaches "Complete" and every named prop holds the image. */
    void expectCompleteAndFlashed (Session& s, Window w, const char* completeShot,
                                   std::initializer_list<const char*> props, const juce::MemoryBlock& expected)
    {
        const bool complete = s.waitForStep (w, 4, 60000);
        s.screenshot (complete ? completeShot : "upload-not-complete");
        ASSERT_TRUE (complete);

        for (auto name : props)
            EXPECT_TRUE (s.waitForFlash (name, expected)) << name << " has " << s.flashOf (name).getSize() << " bytes";
    }
}

using Program = ProgramTest;

TEST_F (Program, OpensCentredTitledWindowAndQuitsOnClose)
{
    auto& s = *session;
    const pid_t first = s.start();
    ASSERT_GT (first, 0);
    const Window w = s.waitForWindow();
    ASSERT_NE (w, 0u) << "no window titled " << title;

    const auto g = s.x.geometry (w);
    EXPECT_EQ (g.width, 800);
    EXPECT_EQ (g.height, 600);
    EXPECT_EQ (g.x, (1280 - 800) / 2);
    EXPECT_EQ (g.y, (1024 - 600) / 2);

    // First painted screen: "Prop Type" is the current step; below the header the
    // main background shows.
    ASSERT_TRUE (s.waitForStep (w, 0, 10000));
    EXPECT_EQ (s.x.pixel (g.x + 700, g.y + 150), 0x222222u);

    // A second copy opens its own window; closing the first leaves the second alone.
    const pid_t second = s.start();
    ASSERT_GT (second, 0);
    ASSERT_TRUE (xsession::waitUntil ([&] { return s.x.countWindows (title) == 2; }, 20000));
    s.screenshot ("two-copies");

    EXPECT_EQ (s.close (first, w), 0) << "the close button did not end the program";
    EXPECT_FALSE (xsession::waitForExit (second, 0).has_value()) << "the second copy ended too";
}

TEST_F (Program, FlashesTheNewestCompatibleImageIntoEveryPropThenIntoMoreProps)
{
    auto& s = *session;
    ASSERT_TRUE (s.startServer());
    const auto expected = servedImage (s, "tessely-2.1");
    ASSERT_FALSE (expected.isEmpty());

    for (auto name : { "T1", "T2", "T3" })
        s.plug (name, tesselyProp (name));

    const pid_t pid = s.start();
    ASSERT_GT (pid, 0);
    const Window w = s.waitForWindow();
    ASSERT_NE (w, 0u);

    // Prop Type: the outline under the pointer turns light blue, the other stays grey.
    const auto g = s.x.geometry (w);
    ASSERT_TRUE (s.x.moveMouse (g.x + tesselyPicture.x, g.y + tesselyPicture.y));
    EXPECT_TRUE (xsession::waitUntil ([&] { return s.pixel (w, { 227, 350 }) == 0xadd8e6; }, 5000));
    EXPECT_EQ (s.pixel (w, { 429, 350 }), 0x555555u);
    s.screenshot ("prop-type");
    ASSERT_TRUE (s.clickUntilStep (w, tesselyPicture, 1, 30000));

    // Connect Props lists the three props; the newest image built for their revision
    // is pre-selected (2.3 is newer but for another revision).
    connectChooseAndUpload (s, w, "3 tessely 2.0 connected", "connect-three-props", "tessely-2.1");
    ASSERT_FALSE (HasFatalFailure());
    expectCompleteAndFlashed (s, w, "complete", { "T1", "T2", "T3" }, expected);
    ASSERT_FALSE (HasFatalFailure());

    // The flashed props go; two others come, and get the same image.
    for (auto name : { "T1", "T2", "T3" })
        s.unplug (name);
    for (auto name : { "T4", "T5" })
        s.plug (name, tesselyProp (name));

    ASSERT_TRUE (s.clickUntilStep (w, uploadMoreButton, 1, 30000));
    connectChooseAndUpload (s, w, "2 tessely 2.0 connected", "connect-two-more-props", "tessely-2.1");
    ASSERT_FALSE (HasFatalFailure());
    expectCompleteAndFlashed (s, w, "complete-again", { "T4", "T5" }, expected);
    ASSERT_FALSE (HasFatalFailure());

    EXPECT_EQ (s.close (pid, w), 0);
}

TEST_F (Program, OneFailingPropKeepsTheUploadScreenWithTheErrorWhileTheOthersAreFlashed)
{
    auto& s = *session;
    ASSERT_TRUE (s.startServer());
    const auto expected = servedImage (s, "tessely-2.1");

    s.plug ("T1", tesselyProp ("T1"));
    s.plug ("T2", tesselyProp ("T2"));
    s.plug ("T3", tesselyProp ("T3") + "fail = sending\nfail_at = 12000\n");

    const pid_t pid = s.start();
    ASSERT_GT (pid, 0);
    const Window w = s.waitForWindow();
    ASSERT_NE (w, 0u);
    ASSERT_TRUE (s.clickUntilStep (w, tesselyPicture, 1, 30000));
    connectChooseAndUpload (s, w, "3 tessely 2.0 connected", "connect-three-props", "tessely-2.1");
    ASSERT_FALSE (HasFatalFailure());

    // Every prop has ended once the bar is full, and a failure paints it orange-red.
    const bool ended = xsession::waitUntil ([&] { return s.pixel (w, uploadBarEnd) == orangeRed; }, 60000);
    s.screenshot ("upload-one-errored");
    ASSERT_TRUE (ended);
    EXPECT_TRUE (s.waitForText (w, uploadText, "1 errored", 10000)) << s.lastText;
    EXPECT_TRUE (juce::String (s.lastText).containsIgnoreCase ("2 success")) << s.lastText;
    EXPECT_TRUE (juce::String (s.lastText).containsIgnoreCase ("There were errors during uploading")) << s.lastText;
    EXPECT_EQ (s.currentStep (w), 3) << "the window left \"Upload\" although a prop failed";

    for (auto name : { "T1", "T2" })
        EXPECT_TRUE (s.waitForFlash (name, expected)) << name << " has " << s.flashOf (name).getSize() << " bytes";
    EXPECT_FALSE (s.flashOf ("T3").exists()) << "the failed prop reports a completed upload";

    EXPECT_EQ (s.close (pid, w), 0);
}

TEST_F (Program, RestartsAHotPluggedTypeTwoApplicationIntoItsBootloaderAndFlashesIt)
{
    auto& s = *session;
    ASSERT_TRUE (s.startServer());
    const auto expected = servedImage (s, "orvane-1.4");
    ASSERT_FALSE (expected.isEmpty());

    const pid_t pid = s.start();
    ASSERT_GT (pid, 0);
    const Window w = s.waitForWindow();
    ASSERT_NE (w, 0u);
    ASSERT_TRUE (s.clickUntilStep (w, orvanePicture, 1, 30000));
    EXPECT_TRUE (s.waitForText (w, connectText, "updating multiple orvane props", 15000)) << s.lastText;
    s.screenshot ("connect-no-props");

    // Plugged while the screen shows: a prop running its application, which lists
    // only under its bootloader's name once it has been told to restart.
    s.plug ("O1", "product = 0x1001\nname = Orvane\nmode = application\nbootloader_name = Orvane Bootloader\n"
                  "hwrev = 0x500\nrestart_delay_ms = 300\n");
    connectChooseAndUpload (s, w, "1 orvane connected", "connect-restarted-prop", "orvane-1.4");
    ASSERT_FALSE (HasFatalFailure());
    expectCompleteAndFlashed (s, w, "complete", { "O1" }, expected);
    ASSERT_FALSE (HasFatalFailure());

    EXPECT_EQ (s.close (pid, w), 0);
}
