#pragma once

// What the end-to-end tests share: the demo build of the program on its own X
// server with a private home folder and prop folder, the demo's loopback server,
// screenshots of every step, and reading the window's texts back with OCR.

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include "XSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <iostream>

namespace e2e
{
   #ifdef BRINDLEX_SIM_APP
    inline const char* const program = BRINDLEX_SIM_APP;
    inline const char* const demoServer = BRINDLEX_DEMO_SERVER;
    inline constexpr int demoPort = BRINDLEX_DEMO_PORT;
    inline const char* const demoKeyDir = BRINDLEX_DEMO_KEY_DIR;
   #else
    inline const char* const program = nullptr;
    inline const char* const demoServer = nullptr;
    inline constexpr int demoPort = 0;
    inline const char* const demoKeyDir = "";
   #endif

    inline const std::string title = "BrindlexUpdater 1.1.9";
    inline constexpr unsigned long orange = 0xffa500;
    inline constexpr unsigned long orangeRed = 0xff4500;
    inline constexpr int stepX[] = { 40, 220, 400, 580, 760 };

    // Where the screens put what the tests click and read, in window coordinates
    // (the screens start 100 pixels down, below the step header).
    struct Point { int x, y; };
    inline constexpr Point tesselyPicture { 300, 350 }, orvanePicture { 500, 350 };
    inline constexpr Point nextStepButton { 400, 565 };   // inside it with and without the reset text
    inline constexpr Point uploadButton { 400, 450 };
    inline constexpr Point uploadMoreButton { 500, 550 };
    struct Area { int x, y, width, height; };
    inline constexpr Area connectText { 0, 110, 800, 290 };
    // Inside the box's outline: with the outline in the crop, OCR misses some names.
    inline constexpr Area firmwareBox { 178, 318, 444, 24 };
    inline constexpr Area uploadText { 200, 240, 400, 85 };   // the text overflows its 300 x 40 box
    inline constexpr Point uploadBarEnd { 250 + 298, 330 + 10 };

    /** A socket connected to the port on loopback, or -1. */
    inline int connectToLoopback (int port)
    {
        const int s = socket (AF_INET, SOCK_STREAM, 0);
        if (s < 0)
            return -1;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        if (connect (s, (sockaddr*) &address, sizeof (address)) == 0)
            return s;
        close (s);
        return -1;
    }

    inline bool portAcceptsConnections (int port)
    {
        const int s = connectToLoopback (port);
        if (s >= 0)
            close (s);
        return s >= 0;
    }

    /** The image bytes as a prop's flash holds them: padded with zeros to a multiple of 60. */
    inline juce::MemoryBlock padded (juce::MemoryBlock image)
    {
        image.setSize ((image.getSize() + 59) / 60 * 60, true);
        return image;
    }

    inline juce::String tesselyProp (const juce::String& serial)
    {
        return "product = 0x1000\nname = Tessely Bootloader\nhwrev = 0x300\nserial = " + serial + "\n";
    }

    /** A private home, prop folder and server folder, the program on its own display, and
        a screenshot folder for the running test. Every process it starts ends with it. */
    class Session
    {
    public:
        Session()
        {
            root = juce::File::createTempFile ("brindlex-e2e");
            root.createDirectory();
            home = root.getChildFile ("home");
            props = root.getChildFile ("props");
            served = root.getChildFile ("served");
            for (auto& f : { home, props, served })
                f.createDirectory();

            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            shots = juce::File (BRINDLEX_SCREENSHOT_DIR)
                        .getChildFile (juce::String (info->test_suite_name()) + "." + info->name());
            shots.deleteRecursively();
            shots.createDirectory();
        }

        ~Session()
        {
            for (auto pid : pids)
                xsession::stopProcess (pid);
            stopServer();

            const bool failed = ::testing::Test::HasFailure();
            if (failed)
            {
                std::cerr << "screenshots of the steps:\n";
                for (const auto& f : shots.findChildFiles (juce::File::findFiles, false, "*.png"))
                    std::cerr << "  " << f.getFullPathName() << "\n";
            }
            else if (juce::SystemStats::getEnvironmentVariable ("BRINDLEX_KEEP_SCREENSHOTS", {}) != "1")
            {
                shots.deleteRecursively();
            }

            root.deleteRecursively();
        }

        bool ready() const { return x.ok(); }

        /** Starts the program (or a copy of it) with the session's home and prop folder,
            and any other environment variables and arguments given. */
        pid_t start (const std::string& executable = program, std::map<std::string, std::string> env = {},
                     const std::vector<std::string>& arguments = {})
        {
            env["DISPLAY"] = x.displayName();
            env["HOME"] = home.getFullPathName().toStdString();
            env["BRINDLEX_PROPSIM_DIR"] = props.getFullPathName().toStdString();
            std::vector<std::string> argv { executable };
            argv.insert (argv.end(), arguments.begin(), arguments.end());
            const pid_t pid = xsession::spawn (argv, env);
            if (pid > 0)
                pids.push_back (pid);
            return pid;
        }

        /** Starts the program as a user does from a terminal: by its bare name, found
            through PATH in pathFolder, from workingFolder. */
        pid_t startByName (const juce::String& name, const juce::File& pathFolder, const juce::File& workingFolder)
        {
            const auto path = pathFolder.getFullPathName() + ":"
                              + juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin");
            const pid_t pid = xsession::spawn ({ "/usr/bin/env", name.toStdString() },
                { { "DISPLAY", x.displayName() },
                  { "HOME", home.getFullPathName().toStdString() },
                  { "BRINDLEX_PROPSIM_DIR", props.getFullPathName().toStdString() },
                  { "PATH", path.toStdString() } },
                workingFolder.getFullPathName().toStdString());
            if (pid > 0)
                pids.push_back (pid);
            return pid;
        }

        /** Ends the program by its close button, as a user would; its exit status, or -1. */
        int close (pid_t pid, Window w)
        {
            x.requestClose (w);
            const auto status = xsession::waitForExit (pid, 15000);
            if (status)
                forget (pid);
            return status.value_or (-1);
        }

        void forget (pid_t pid) { pids.erase (std::remove (pids.begin(), pids.end(), pid), pids.end()); }

        /** The demo's samples in the served folder, then the demo server on its fixed port. */
        bool startServer (bool withSamples = true)
        {
            if (withSamples && ! runTool ({ demoServer, "samples", served.getFullPathName().toStdString() }))
                return false;

            // Another run of these tests may still hold the port for a moment.
            const bool free = xsession::waitUntil ([] { return ! portAcceptsConnections (demoPort); }, 30000, 100);
            if (! free)
                return false;

            serverPid = xsession::spawn ({ demoServer, "serve", served.getFullPathName().toStdString(),
                                           std::to_string (demoPort) }, {});
            return serverPid > 0
                && xsession::waitUntil ([] { return portAcceptsConnections (demoPort); }, 10000);
        }

        void stopServer()
        {
            xsession::stopProcess (serverPid);
            serverPid = -1;
        }

        juce::File servedFirmware (const juce::String& name) const
        {
            return served.getChildFile ("firmwares").getChildFile (name + ".fwimg");
        }

        void plug (const juce::String& name, const juce::String& description)
        {
            props.getChildFile (name + ".prop").replaceWithText (description);
        }

        void unplug (const juce::String& name) { props.getChildFile (name + ".prop").deleteFile(); }

        juce::File flashOf (const juce::String& name) const { return props.getChildFile (name + ".flash"); }

        /** True once the prop's flash file holds exactly these bytes. */
        bool waitForFlash (const juce::String& name, const juce::MemoryBlock& expected, int timeoutMs = 5000)
        {
            const auto file = flashOf (name);
            return xsession::waitUntil ([&]
            {
                juce::MemoryBlock flashed;
                return file.getSize() == (juce::int64) expected.getSize() && file.loadFileAsData (flashed)
                    && flashed == expected;
            }, timeoutMs);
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

        /** Clicks a point of the window again and again until the step is shown (a button
            may become enabled a moment after the screen appears). */
        bool clickUntilStep (Window w, Point p, int step, int timeoutMs)
        {
            const auto g = x.geometry (w);
            return xsession::waitUntil ([&]
            {
                if (currentStep (w) == step)
                    return true;
                x.click (g.x + p.x, g.y + p.y);
                return waitForStep (w, step, 500);
            }, timeoutMs, 0);
        }

        unsigned long pixel (Window w, Point p)
        {
            const auto g = x.geometry (w);
            return x.pixel (g.x + p.x, g.y + p.y);
        }

        /** The text shown in an area of the window, read by OCR. */
        std::string readText (Window w, Area a)
        {
            const auto g = x.geometry (w);
            const auto image = root.getChildFile ("ocr.png").getFullPathName().toStdString();
            const auto crop = std::to_string (a.width) + "x" + std::to_string (a.height) + "+"
                            + std::to_string (g.x + a.x) + "+" + std::to_string (g.y + a.y);

            // Light text on a dark ground, a little small for OCR: enlarge and invert it.
            if (! runTool ({ "import", "-window", "root", "-crop", crop, "+repage", "-resize", "300%",
                             "-negate", image }, { { "DISPLAY", x.displayName() } }))
                return {};

            std::string text;
            // One thread: tesseract spreads a small image over every core, and on a busy
            // machine that makes it slower, not faster.
            const std::string command = "OMP_THREAD_LIMIT=1 tesseract '" + image + "' stdout --psm 6 2>/dev/null";
            if (FILE* out = popen (command.c_str(), "r"))
            {
                char buffer[512];
                while (fgets (buffer, sizeof (buffer), out) != nullptr)
                    text += buffer;
                pclose (out);
            }
            return text;
        }

        /** True once the area shows the text (upper and lower case alike); lastText keeps
            what was read last, for the failure message. */
        bool waitForText (Window w, Area a, const juce::String& wanted, int timeoutMs)
        {
            return xsession::waitUntil ([&]
            {
                lastText = readText (w, a);
                return juce::String (lastText).containsIgnoreCase (wanted);
            }, timeoutMs, 100);
        }

        /** Saves the screen as the next numbered step of the test. */
        void screenshot (const std::string& step)
        {
            const auto name = juce::String (++shotCount).paddedLeft ('0', 2) + "-" + step + ".png";
            x.screenshot (shots.getChildFile (name).getFullPathName().toStdString());
        }

        bool runTool (const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {})
        {
            const pid_t pid = xsession::spawn (argv, env);
            const auto status = pid > 0 ? xsession::waitForExit (pid, 30000) : std::nullopt;
            if (pid > 0 && ! status)
                xsession::stopProcess (pid);
            return status && *status == 0;
        }

        xsession::XServer x;
        juce::File root, home, props, served, shots;
        std::vector<pid_t> pids;
        pid_t serverPid = -1;
        std::string lastText;

    private:
        int shotCount = 0;
    };

    /** Skips when the demo build is not configured; a private X server that cannot
        be started or opened fails the test, as everything else does. */
    class ProgramTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            if (program == nullptr)
                GTEST_SKIP() << "the demo build BrindlexUpdaterSim is not part of this build";
            session = std::make_unique<Session>();
            ASSERT_TRUE (session->ready()) << "cannot start or open a private X server (Xvfb -displayfd): "
                                              "is the xvfb package installed?";
        }

        void TearDown() override { session.reset(); }

        std::unique_ptr<Session> session;
    };
}
