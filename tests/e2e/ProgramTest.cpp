#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include "XSession.h"

// Drives the real program (the build on the virtual prop bus) the way a user
// does: its own X server, xdotool clicks, and the flashed bytes read back from
// the simulated props.

namespace
{
   #ifdef BRINDLEX_SIM_APP
    const char* const program = BRINDLEX_SIM_APP;
   #else
    const char* const program = nullptr;
   #endif

    const std::string title = "BrindlexUpdater 1.1.9";
    constexpr unsigned long orange = 0xffa500;
    const int stepX[] = { 40, 220, 400, 580, 760 };

    /** A private configuration folder and prop folder, and the program on its own display. */
    struct Session
    {
        Session()
        {
            root = juce::File::createTempFile ("brindlex-e2e");
            root.createDirectory();
            config = root.getChildFile (".config");   // the program's application-data folder
            props = root.getChildFile ("props");
            config.createDirectory();
            props.createDirectory();
        }

        ~Session()
        {
            for (auto pid : pids)
                xsession::stopProcess (pid);
            root.deleteRecursively();
        }

        pid_t start()
        {
            const pid_t pid = xsession::spawn ({ program },
                { { "DISPLAY", x.displayName() },
                  { "HOME", root.getFullPathName().toStdString() },
                  { "BRINDLEX_PROPSIM_DIR", props.getFullPathName().toStdString() } });
            if (pid > 0)
                pids.push_back (pid);
            return pid;
        }

        /** The program's window once it shows its first painted screen, or 0. */
        Window waitForWindow()
        {
            return x.waitForPaintedWindow (title, stepX[0], 50, orange, 20000);
        }

        /** The step whose header dot is orange, or -1. */
        int currentStep (Window w)
        {
            const auto g = x.geometry (w);
            for (int i = 0; i < 5; ++i)
                if (x.pixel (g.x + stepX[i], g.y + 50) == orange)
                    return i;
            return -1;
        }

        bool waitForStep (Window w, int step, int timeoutMs)
        {
            return xsession::waitUntil ([&] { return currentStep (w) == step; }, timeoutMs);
        }

        /** Clicks a point of the window's content again and again until the step is shown. */
        bool clickUntilStep (Window w, int cx, int cy, int step, int timeoutMs)
        {
            const auto g = x.geometry (w);
            return xsession::waitUntil ([&]
            {
                if (currentStep (w) == step)
                    return true;
                x.click (g.x + cx, g.y + cy);
                return waitForStep (w, step, 500);
            }, timeoutMs, 0);
        }

        void keepScreenshot (const char* name)
        {
            const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (name);
            x.screenshot (file.getFullPathName().toStdString());
            std::cerr << "screenshot: " << file.getFullPathName() << "\n";
        }

        xsession::XServer x;
        juce::File root, config, props;
        std::vector<pid_t> pids;
    };

    void writeFirmware (const juce::File& file, const juce::MemoryBlock& data, int productId, int hwRev)
    {
        juce::DynamicObject::Ptr meta = new juce::DynamicObject();
        meta->setProperty ("usb_vid", 0xC4E9);
        meta->setProperty ("usb_pid", productId);
        meta->setProperty ("fw_rev", 0x0203);
        meta->setProperty ("hw_rev", hwRev);
        meta->setProperty ("fw_date", 1700000000);

        juce::ZipFile::Builder zip;
        zip.addEntry (new juce::MemoryInputStream (data, true), 9, "data", juce::Time::getCurrentTime());
        const auto metaText = juce::JSON::toString (juce::var (meta.get()));
        zip.addEntry (new juce::MemoryInputStream (metaText.toRawUTF8(), metaText.getNumBytesAsUTF8(), true),
                      9, "meta", juce::Time::getCurrentTime());
        file.getParentDirectory().createDirectory();
        juce::FileOutputStream out (file);
        out.setPosition (0);
        out.truncate();
        zip.writeToStream (out, nullptr);
    }
}

class Program : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (program == nullptr)
            GTEST_SKIP() << "the demo build BrindlexUpdaterSim is not part of this build";
        if (! session.x.ok())
            GTEST_SKIP() << "no Xvfb";
    }

    Session session;
};

TEST_F (Program, OpensCentredTitledWindowAndQuitsOnClose)
{
    const pid_t first = session.start();
    ASSERT_GT (first, 0);
    const Window w = session.waitForWindow();
    ASSERT_NE (w, 0u) << "no window titled " << title;

    const auto g = session.x.geometry (w);
    EXPECT_EQ (g.width, 800);
    EXPECT_EQ (g.height, 600);
    EXPECT_EQ (g.x, (1280 - 800) / 2);
    EXPECT_EQ (g.y, (1024 - 600) / 2);

    // First painted screen: "Prop Type" is the current step; below the header the
    // main background shows.
    ASSERT_TRUE (session.waitForStep (w, 0, 10000));
    EXPECT_EQ (session.x.pixel (g.x + 700, g.y + 150), 0x222222u);

    // A second copy opens its own window; closing the first leaves the second alone.
    const pid_t second = session.start();
    ASSERT_GT (second, 0);
    ASSERT_TRUE (xsession::waitUntil ([&] { return session.x.countWindows (title) == 2; }, 20000));

    session.x.requestClose (w);
    const auto status = xsession::waitForExit (first, 15000);
    ASSERT_TRUE (status.has_value()) << "the close button did not end the program";
    EXPECT_EQ (*status, 0);
    EXPECT_FALSE (xsession::waitForExit (second, 0).has_value()) << "the second copy ended too";
    session.pids = { second };
}

TEST_F (Program, FlashesEveryPropFromPropTypeToComplete)
{
    // One Orvane image in the local catalogue; the server is not reachable, so the
    // catalogue shows the local images.
    juce::MemoryBlock image;
    juce::Random random (42);
    for (int i = 0; i < 5003; ++i)
    {
        const auto byte = (juce::uint8) random.nextInt (256);
        image.append (&byte, 1);
    }
    writeFirmware (session.config.getChildFile ("BrindlexFirmwares/orvane-e2e.fwimg"), image, 0x1001, 0x300);

    for (auto serial : { "E2E-A", "E2E-B" })
        session.props.getChildFile (juce::String (serial) + ".prop")
            .replaceWithText (juce::String ("product = 0x1001\nname = Orvane Bootloader\nhwrev = 0x300\nserial = ")
                              + serial + "\n");

    const pid_t pid = session.start();
    ASSERT_GT (pid, 0);
    const Window w = session.waitForWindow();
    ASSERT_NE (w, 0u);
    ASSERT_TRUE (session.waitForStep (w, 0, 10000));

    // Prop Type: the outline under the pointer turns light blue, the other stays grey.
    const auto g = session.x.geometry (w);
    ASSERT_TRUE (session.x.moveMouse (g.x + 300, g.y + 100 + 250));
    EXPECT_TRUE (xsession::waitUntil ([&] { return session.x.pixel (g.x + 227, g.y + 100 + 250) == 0xadd8e6; }, 5000));
    EXPECT_EQ (session.x.pixel (g.x + 429, g.y + 100 + 250), 0x555555u);

    // The right-hand picture is the Orvane.
    const bool reachedConnect = session.clickUntilStep (w, 500, 100 + 250, 1, 10000);
    if (! reachedConnect) session.keepScreenshot ("e2e-prop-type.png");
    ASSERT_TRUE (reachedConnect);

    // Connect Props: "next step" is enabled once the props are listed.
    const bool reachedFirmware = session.clickUntilStep (w, 400, 100 + 465, 2, 15000);
    if (! reachedFirmware) session.keepScreenshot ("e2e-connect.png");
    ASSERT_TRUE (reachedFirmware);

    // Firmware: "upload" shows once the catalogue has loaded; the image is pre-selected.
    const bool reachedUpload = session.clickUntilStep (w, 400, 100 + 350, 3, 20000);
    if (! reachedUpload) session.keepScreenshot ("e2e-firmware.png");
    ASSERT_TRUE (reachedUpload);

    const bool complete = session.waitForStep (w, 4, 60000);
    if (! complete) session.keepScreenshot ("e2e-upload.png");
    ASSERT_TRUE (complete);

    // Each prop holds the image, padded with zeros to a multiple of 60.
    juce::MemoryBlock expected (image);
    expected.setSize ((image.getSize() + 59) / 60 * 60, true);
    for (auto serial : { "E2E-A", "E2E-B" })
    {
        const auto flash = session.props.getChildFile (juce::String (serial) + ".flash");
        ASSERT_TRUE (xsession::waitUntil ([&] { return flash.getSize() == (juce::int64) expected.getSize(); }, 5000))
            << serial << " has " << flash.getSize() << " bytes";
        juce::MemoryBlock flashed;
        flash.loadFileAsData (flashed);
        EXPECT_TRUE (flashed == expected) << serial;
    }

    session.x.requestClose (w);
    const auto status = xsession::waitForExit (pid, 15000);
    ASSERT_TRUE (status.has_value());
    EXPECT_EQ (*status, 0);
    session.pids.clear();
}
