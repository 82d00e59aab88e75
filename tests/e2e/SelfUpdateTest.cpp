#include "ProgramSession.h"
#include "firmware/FwimgBuilder.h"

#include <map>

// The program, installed in a folder of its own, finds a newer version on the
// demo server and updates itself when the user presses "Update".

using namespace e2e;

namespace
{
    const std::string dialogTitle = "New version available";

    // The "new version": records that it was started, next to itself.
    const juce::String newVersion = "#!/bin/sh\necho started > \"$(dirname \"$0\")/new-version-started\"\n";

    // Dialog content positions (500 x 400 content).
    constexpr Point updateButton { 330, 380 }, cancelButton { 440, 380 };
    constexpr Area statusLine { 10, 334, 480, 16 }, textArea { 10, 120, 480, 184 };
    constexpr Point progressBarEnd { 10 + 475, 352 + 4 };

    class SelfUpdate : public ProgramTest
    {
    protected:
        void SetUp() override
        {
            ProgramTest::SetUp();
            if (IsSkipped())
                return;

            auto& s = *session;
            install = s.root.getChildFile ("install");
            install.createDirectory();
            installed = install.getChildFile ("BrindlexUpdater");
            ASSERT_TRUE (juce::File (program).copyFileTo (installed));
            ASSERT_TRUE (installed.setExecutePermission (true));

            s.served.getChildFile ("update.json").replaceWithText (R"({
                "version": "1.2.0",
                "changelog": [ "Flashes props faster", "Shows each prop's hardware revision" ]
            })");

            // Beside the program the archive carries release notes that take it over the
            // smallest size an update may have.
            archive = fwtest::zipOf ({ { "BrindlexUpdater", fwtest::bytesOf (newVersion), true },
                                       { "release-notes.bin", fwtest::imageBytes (1000000, 7), false } });
            archiveFile = fwtest::write (s.served.getChildFile ("app/BrindlexUpdater-linux-x64-1.2.0.zip"), archive);
        }

        /** Signs the archive (or another file) with a minisign secret key, as a release is signed. */
        bool sign (const juce::File& secretKey, const juce::File& file = {})
        {
            return session->runTool ({ "minisign", "-S", "-s", secretKey.getFullPathName().toStdString(),
                                       "-m", (file == juce::File() ? archiveFile : file).getFullPathName().toStdString() });
        }

        /** The dialog window once it has painted its empty progress track, or 0. */
        Window waitForDialog()
        {
            auto& x = session->x;
            Window d = 0;
            xsession::waitUntil ([&]
            {
                d = x.findWindow (dialogTitle);
                return d != 0 && x.geometry (d).viewable && contentPixel (d, { 250, 356 }) == 0x111111;
            }, 20000);
            return d;
        }

        /** The dialog's content sits inside the frame that the window draws itself:
            equal borders left, right and below, and the title bar above. */
        Point contentOrigin (Window d)
        {
            const auto g = session->x.geometry (d);
            const int border = (g.width - 500) / 2;
            return { g.x + border, g.y + g.height - border - 400 };
        }

        unsigned long contentPixel (Window d, Point p)
        {
            const auto o = contentOrigin (d);
            return session->x.pixel (o.x + p.x, o.y + p.y);
        }

        void clickInDialog (Window d, Point p)
        {
            const auto o = contentOrigin (d);
            session->x.click (o.x + p.x, o.y + p.y);
        }

        /** Starts the installed program (with env added to its environment), presses
            "Update" in its offer and waits until the dialog shows a failure: the whole
            bar orange-red. */
        void updateUntilFailure (std::map<std::string, std::string> env, const char* shot, pid_t& pid, Window& w,
                                 Window& d)
        {
            auto& s = *session;
            pid = s.start (installed.getFullPathName().toStdString(), std::move (env));
            ASSERT_GT (pid, 0);
            w = s.waitForWindow();
            ASSERT_NE (w, 0u);
            d = waitForDialog();
            s.screenshot ("update-offered");
            ASSERT_NE (d, 0u) << "no update dialog";

            clickInDialog (d, updateButton);

            const bool failed = xsession::waitUntil ([&] { return contentPixel (d, progressBarEnd) == orangeRed; }, 30000);
            s.screenshot (shot);
            ASSERT_TRUE (failed) << "the dialog shows no error";
        }

        /** An area of the dialog's content in the coordinates of the window w, as
            waitForText takes it. */
        Area inWindow (Window w, Window d, Area a)
        {
            const auto o = contentOrigin (d);
            const auto g = session->x.geometry (w);
            return { a.x + o.x - g.x, a.y + o.y - g.y, a.width, a.height };
        }

        /** Waits for the update offer of the started program, presses "Update" and
            waits for the old program to quit by itself. */
        void updateAndWaitForQuit (pid_t pid)
        {
            ASSERT_GT (pid, 0);
            const Window d = waitForDialog();
            session->screenshot ("update-offered");
            ASSERT_NE (d, 0u) << "no update dialog";

            clickInDialog (d, updateButton);

            const auto status = xsession::waitForExit (pid, 30000);
            session->screenshot ("after-update");
            ASSERT_TRUE (status.has_value()) << "the old program did not quit";
            session->forget (pid);
            EXPECT_EQ (*status, 0);
        }

        juce::File install, installed, archiveFile;
        juce::MemoryBlock archive;
    };
}

TEST_F (SelfUpdate, SignedArchiveReplacesTheProgramStartsTheNewVersionAndQuits)
{
    auto& s = *session;
    ASSERT_TRUE (sign (juce::File (demoKeyDir).getChildFile ("minisign.key"))) << "no demo key in " << demoKeyDir;
    ASSERT_TRUE (s.startServer (false));

    updateAndWaitForQuit (s.start (installed.getFullPathName().toStdString()));
    if (HasFatalFailure())
        return;

    juce::MemoryBlock now;
    ASSERT_TRUE (installed.loadFileAsData (now));
    EXPECT_TRUE (now == fwtest::bytesOf (newVersion)) << "the installed file is not the archive's program";
    EXPECT_TRUE (xsession::waitUntil ([&] { return install.getChildFile ("new-version-started").exists(); }, 10000))
        << "the new version was not started";
}

namespace
{
    /** Every file and folder under root by relative path, a file as its bytes. */
    std::map<juce::String, juce::String> contentsOf (const juce::File& root)
    {
        std::map<juce::String, juce::String> result;
        for (const auto& f : root.findChildFiles (juce::File::findFilesAndDirectories, true, "*",
                                                  juce::File::FollowSymlinks::no))
            result[f.getRelativePathFrom (root)] = f.isDirectory() ? juce::String ("folder") : f.loadFileAsString();
        return result;
    }
}

// A user in a terminal starts the program by its name, found through PATH, from
// a working folder of their own that holds files of the names the update uses.
TEST_F (SelfUpdate, StartedByNameFromAWorkingFolderUpdatesItsOwnFolderOnly)
{
    auto& s = *session;
    archive = fwtest::zipOf ({ { "BrindlexUpdater", fwtest::bytesOf (newVersion), true },
                               { "readme.txt", fwtest::bytesOf ("the new release's readme"), false },
                               { "release-notes.bin", fwtest::imageBytes (1000000, 7), false } });
    fwtest::write (archiveFile, archive);
    ASSERT_TRUE (sign (juce::File (demoKeyDir).getChildFile ("minisign.key"))) << "no demo key in " << demoKeyDir;
    ASSERT_TRUE (s.startServer (false));

    const auto work = s.root.getChildFile ("work");
    work.getChildFile ("update_temp").createDirectory();
    work.getChildFile ("update_temp").getChildFile ("notes.txt").replaceWithText ("the user's notes");
    work.getChildFile ("readme.txt").replaceWithText ("the user's readme");
    const auto workBefore = contentsOf (work);

    updateAndWaitForQuit (s.startByName ("BrindlexUpdater", install, work));
    if (HasFatalFailure())
        return;

    EXPECT_TRUE (xsession::waitUntil ([&] { return install.getChildFile ("new-version-started").exists(); }, 10000))
        << "the new version was not started from the program's folder";
    EXPECT_EQ (contentsOf (work), workBefore) << "the working folder was changed";

    juce::MemoryBlock now;
    ASSERT_TRUE (installed.loadFileAsData (now));
    EXPECT_TRUE (now == fwtest::bytesOf (newVersion)) << "the installed file is not the archive's program";
    EXPECT_EQ (install.getChildFile ("readme.txt").loadFileAsString(), "the new release's readme");
    EXPECT_EQ (install.getChildFile ("release-notes.bin").getSize(), 1000000);
}

// An update was cut off after the program's file had been replaced: the folder
// holds the new program and a backup of the old one. Its start undoes that before
// any window, and since the undo put its own file back, the restored program runs
// in its place (same process, same arguments) and offers the update at once.
TEST_F (SelfUpdate, AStartThatPutsItsOwnFileBackRunsTheRestoredProgram)
{
    auto& s = *session;
    ASSERT_TRUE (s.startServer (false));

    // The old release: a copy of the program elsewhere, reached through a script
    // that records who runs it, and with what, before it hands over.
    const auto oldRelease = s.root.getChildFile ("old-release").getChildFile ("BrindlexUpdater");
    ASSERT_TRUE (oldRelease.getParentDirectory().createDirectory());
    ASSERT_TRUE (juce::File (program).copyFileTo (oldRelease));
    ASSERT_TRUE (oldRelease.setExecutePermission (true));
    const auto record = install.getChildFile ("restored-program-ran");
    const juce::String oldProgram = "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$@\" > '" + record.getFullPathName()
                                    + "'\nexec '" + oldRelease.getFullPathName() + "' \"$@\"\n";

    const auto backup = install.getChildFile ("update_backup-cutoff");
    const auto saved = backup.getChildFile ("files").getChildFile ("BrindlexUpdater");
    ASSERT_TRUE (saved.getParentDirectory().createDirectory());
    ASSERT_TRUE (saved.replaceWithText (oldProgram, false, false, "\n"));
    ASSERT_TRUE (saved.setExecutePermission (true));
    ASSERT_TRUE (backup.getChildFile ("restore.txt").replaceWithText ("replaced: BrindlexUpdater\n"));

    const pid_t pid = s.start (installed.getFullPathName().toStdString(), {}, { "--first", "second argument" });
    ASSERT_GT (pid, 0);

    EXPECT_TRUE (xsession::waitUntil ([&] { return record.existsAsFile(); }, 20000)) << "the restored program did not run";
    juce::StringArray lines;
    lines.addLines (record.loadFileAsString());
    lines.removeEmptyStrings();
    const juce::StringArray expected { juce::String (pid), "--first", "second argument" };
    EXPECT_EQ (lines, expected);

    // The folder holds the old release again, and that release offers the update.
    EXPECT_EQ (installed.loadFileAsString(), oldProgram);
    EXPECT_FALSE (backup.exists());
    const Window w = s.waitForWindow();
    ASSERT_NE (w, 0u);
    const Window d = waitForDialog();
    s.screenshot ("restored-program-offers-the-update");
    ASSERT_NE (d, 0u) << "the update is not offered";

    clickInDialog (d, cancelButton);
    EXPECT_TRUE (xsession::waitUntil ([&] { return s.x.findWindow (dialogTitle) == 0; }, 10000));
    EXPECT_EQ (s.close (pid, w), 0);
}

TEST_F (SelfUpdate, WronglySignedArchiveShowsTheErrorAndChangesNothing)
{
    auto& s = *session;
    const auto otherKey = s.root.getChildFile ("other.key");
    ASSERT_TRUE (s.runTool ({ "minisign", "-G", "-W", "-p", s.root.getChildFile ("other.pub").getFullPathName().toStdString(),
                              "-s", otherKey.getFullPathName().toStdString() }));
    ASSERT_TRUE (sign (otherKey));
    ASSERT_TRUE (s.startServer (false));

    juce::MemoryBlock before;
    ASSERT_TRUE (installed.loadFileAsData (before));

    // A failed update paints the whole bar orange-red and says so in the status line.
    pid_t pid = 0;
    Window w = 0, d = 0;
    ASSERT_NO_FATAL_FAILURE (updateUntilFailure ({}, "update-refused", pid, w, d));
    EXPECT_TRUE (s.waitForText (w, inWindow (w, d, statusLine),
                                "There was a problem with the auto-update", 10000)) << s.lastText;

    EXPECT_FALSE (xsession::waitForExit (pid, 0).has_value()) << "the program quit";
    juce::MemoryBlock after;
    ASSERT_TRUE (installed.loadFileAsData (after));
    EXPECT_TRUE (after == before) << "the installed program was changed";
    EXPECT_FALSE (install.getChildFile ("new-version-started").exists());

    // The user closes the dialog and goes on with the program as it was.
    clickInDialog (d, cancelButton);
    EXPECT_TRUE (xsession::waitUntil ([&] { return s.x.findWindow (dialogTitle) == 0; }, 10000));
    ASSERT_TRUE (s.clickUntilStep (w, tesselyPicture, 1, 30000));
    s.screenshot ("program-goes-on");
    EXPECT_EQ (s.close (pid, w), 0);
}

// An installer update on a desktop without xdg-open (as this build machine is),
// whose installer cannot run: its "#!" names an interpreter that is not there.
// Nothing starts, so the program must not quit: it stays, its dialog names the
// installer's copy, and the copy stays for the user to start by hand.
TEST_F (SelfUpdate, InstallerThatCannotStartKeepsTheProgramOpenAndNamesIt)
{
    auto& s = *session;
    s.served.getChildFile ("update.json").replaceWithText (R"({
        "version": "1.2.0", "linuxInstaller": "run", "changelog": [ "Flashes props faster" ]
    })");

    juce::MemoryOutputStream script;
    script << "#!/nonexistent/interpreter\n";
    while (script.getDataSize() < 1000000)
        script << "# padding to the smallest size an update may have\n";
    const auto installer = fwtest::write (s.served.getChildFile ("app/BrindlexUpdater-linux-x64-1.2.0.run"),
                                          script.getMemoryBlock());
    ASSERT_TRUE (sign (juce::File (demoKeyDir).getChildFile ("minisign.key"), installer));
    ASSERT_TRUE (s.startServer (false));

    // A temporary folder of the test's own, and a PATH without xdg-open.
    const auto temp = s.root.getChildFile ("tmp"), bin = s.root.getChildFile ("bin");
    ASSERT_TRUE (temp.createDirectory());
    ASSERT_TRUE (bin.createDirectory());
    pid_t pid = 0;
    Window w = 0, d = 0;
    ASSERT_NO_FATAL_FAILURE (updateUntilFailure ({ { "TMPDIR", temp.getFullPathName().toStdString() },
                                                   { "PATH", bin.getFullPathName().toStdString() } },
                                                 "update-not-started", pid, w, d));
    EXPECT_FALSE (xsession::waitForExit (pid, 2000).has_value()) << "the program quit";

    EXPECT_TRUE (s.waitForText (w, inWindow (w, d, statusLine), "could not be started", 10000)) << s.lastText;
    EXPECT_TRUE (s.waitForText (w, inWindow (w, d, textArea), "install.run", 10000)) << s.lastText;

    // The verified copy is where the dialog says, and outlives the program.
    const auto copies = temp.findChildFiles (juce::File::findFiles, true, "BrindlexUpdater_install.run");
    ASSERT_EQ (copies.size(), 1);
    juce::MemoryBlock copied;
    ASSERT_TRUE (copies[0].loadFileAsData (copied));
    EXPECT_TRUE (copied == script.getMemoryBlock());

    EXPECT_EQ (s.close (pid, w), 0);
    EXPECT_TRUE (copies[0].existsAsFile());
}
