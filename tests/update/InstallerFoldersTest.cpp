#include "UpdateFaultFixture.h"

#include "update/InstallerFolders.h"
#include "update/UpdateAttempt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>

using namespace testing_support;
using namespace update_test;

// Installer updates leave their folder (the download and the installer's copy)
// in the system's temporary folder: the installer runs from there after the
// program has quit. At the next start, those over a day old that no running
// attempt holds go; nothing else does.

namespace
{
    void setAge (const juce::File& f, int hours)
    {
        const auto when = ::time (nullptr) - hours * 3600;
        const timeval times[2] { { when, 0 }, { when, 0 } };
        ASSERT_EQ (::lutimes (f.getFullPathName().toRawUTF8(), times), 0);
    }
}

TEST_F (UpdateFaultTest, AbandonedInstallerFoldersAreRemovedAtStart)
{
    const auto prefix = InstallerFolders::namePrefix();
    const auto outside = folder.root.getChildFile ("outside");
    ASSERT_TRUE (outside.createDirectory());
    ASSERT_TRUE (outside.getChildFile ("keep.txt").replaceWithText ("keep"));

    struct Case
    {
        const char* what;
        juce::String name;
        int ageHours;
        bool removed;
        enum Kind { attempt, attemptWithoutLock, held, link, file } kind = attempt;
    };

    const Case cases[] {
        { "ended two days ago",               prefix + "aaaaaaaaaaaa", 48, true },
        { "ended two days ago, no lock file", prefix + "bbbbbbbbbbbb", 48, true, Case::attemptWithoutLock },
        { "made by an earlier version",       prefix + "a1b2c3d4e5f6", 30, true },
        { "ended an hour ago",                prefix + "cccccccccccc", 1,  false },
        { "held by a running attempt",        prefix + "dddddddddddd", 48, false, Case::held },
        { "a link to another folder",         prefix + "eeeeeeeeeeee", 48, false, Case::link },
        { "a file",                           prefix + "ffffffffffff", 48, false, Case::file },
        { "another program's folder",         "Other-gggggggggggg",    48, false },
        { "not an attempt's name",            prefix + "settings",     48, false },
    };

    PrivateFiles::Fd heldLock;

    for (auto& c : cases)
    {
        const auto f = folder.temp.getChildFile (c.name);

        if (c.kind == Case::link)
        {
            ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), f.getFullPathName().toRawUTF8()), 0);
        }
        else if (c.kind == Case::file)
        {
            ASSERT_TRUE (f.replaceWithText ("a file"));
        }
        else
        {
            ASSERT_TRUE (f.createDirectory());
            ASSERT_TRUE (f.getChildFile ("BrindlexUpdater-linux-x64-1.2.0.run").replaceWithData ("x", 1));
            ASSERT_TRUE (f.getChildFile ("BrindlexUpdater_install.run").replaceWithData ("x", 1));

            if (c.kind != Case::attemptWithoutLock)
            {
                ASSERT_TRUE (f.getChildFile (UpdateAttempt::lockFileName).create());
            }

            if (c.kind == Case::held)
            {
                heldLock = PrivateFiles::Fd (::open (f.getChildFile (UpdateAttempt::lockFileName)
                                                         .getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC));
                ASSERT_EQ (::flock (heldLock.get(), LOCK_EX), 0);
            }
        }

        ASSERT_NO_FATAL_FAILURE (setAge (f, c.ageHours));
    }

    // The program starts: its one update check.
    server.serve (descriptionPath, R"({"version":"1.0.0"})");
    updater = makeUpdater();
    updater->checkForUpdates();
    ASSERT_TRUE (runUntil ([&] { return ! updater->isThreadRunning(); }, waitMs));

    for (auto& c : cases)
    {
        const auto f = folder.temp.getChildFile (c.name);
        EXPECT_EQ (! (f.exists() || f.isSymbolicLink()), c.removed) << c.what;
    }

    EXPECT_EQ (outside.getChildFile ("keep.txt").loadFileAsString(), "keep");
}

// Root may remove anything: the owner check alone keeps another user's folder
// (their installer, perhaps still to be started by hand) from going with ours.
// Only root can make a folder of another owner here, and only root could
// remove one, so the test needs root (CI runs as root).
TEST_F (UpdateFaultTest, AnotherUsersInstallerFolderStaysEvenForRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: only root can give a folder another owner, or remove one";

    const auto ours = folder.temp.getChildFile (InstallerFolders::namePrefix() + "aaaaaaaaaaaa");
    const auto theirs = folder.temp.getChildFile (InstallerFolders::namePrefix() + "bbbbbbbbbbbb");
    constexpr uid_t otherUser = 12345;

    for (const auto& f : { ours, theirs })
    {
        ASSERT_TRUE (f.createDirectory());
        ASSERT_TRUE (f.getChildFile ("BrindlexUpdater_install.run").replaceWithData ("x", 1));
        ASSERT_TRUE (f.getChildFile (UpdateAttempt::lockFileName).create());
    }

    for (const auto& f : theirs.findChildFiles (juce::File::findFiles, false, "*"))
        ASSERT_EQ (::lchown (f.getFullPathName().toRawUTF8(), otherUser, otherUser), 0);
    ASSERT_EQ (::lchown (theirs.getFullPathName().toRawUTF8(), otherUser, otherUser), 0);

    for (const auto& f : { ours, theirs })
        ASSERT_NO_FATAL_FAILURE (setAge (f, 48));

    server.serve (descriptionPath, R"({"version":"1.0.0"})");
    updater = makeUpdater();
    updater->checkForUpdates();
    ASSERT_TRUE (runUntil ([&] { return ! updater->isThreadRunning(); }, waitMs));

    EXPECT_FALSE (ours.exists()) << "the removal did not run";
    EXPECT_TRUE (theirs.getChildFile ("BrindlexUpdater_install.run").existsAsFile());
}
