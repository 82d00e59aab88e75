#include "UpdateFaultFixture.h"

#include <fcntl.h>
#include <sstream>

using namespace testing_support;
using namespace update_test;

// The files an install keeps for itself next to the program (its lock, its
// backups, update_temp): a release may not bring them, a note may not name them,
// and those of another user are left to that user, and named.

namespace
{
    /** The dialog shows this reason and this folder or name, and nothing was installed. */
    void expectReason (const EventRecorder& recorder, UpdateDialogWindow& dialog, const juce::String& reason,
                       const juce::String& path)
    {
        ASSERT_TRUE (recorder.has (AppUpdateEvent::downloadError));
        const auto& error = *std::find_if (recorder.events.begin(), recorder.events.end(),
                                           [] (const auto& e) { return e.type == AppUpdateEvent::downloadError; });
        EXPECT_EQ (error.message, reason);
        EXPECT_EQ (error.file, path);
        EXPECT_EQ (dialog.getStatusLabel().getText(), UpdateDialogWindow::refusedText);
        EXPECT_EQ (dialog.getChangelogEditor().getText(), reason + ":\n" + path + "\n");
    }
}

//==============================================================================
// A signed release with one of the install's own names at its top level installs
// nothing and says which name; the same name deeper down is an ordinary file.
struct ReleaseName
{
    const char* name;
    const char* entry;
    const char* refused;   // the name the dialog shows; null: installed
};

void PrintTo (const ReleaseName& r, std::ostream* os) { *os << r.name; }

class UpdateReservedNameTest : public UpdateFaultTest,
                               public ::testing::WithParamInterface<ReleaseName>
{
};

TEST_P (UpdateReservedNameTest, AtTheTopOfAReleaseInstallsNothing)
{
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE (offer (false));
    folder.root.getChildFile ("data").createDirectory();
    publish (archiveWithExecutable ({ { c.entry, textBlock ("from the release") } }));
    const auto before = releaseIn (folder.root);

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());

    if (c.refused == nullptr)
    {
        EXPECT_EQ (actions.quitCount(), 1);
        EXPECT_EQ (folder.root.getChildFile (c.entry).loadFileAsString(), "from the release");
        return;
    }

    expectRefused();
    ASSERT_NO_FATAL_FAILURE (expectReason (*recorder, *updater->getDialog(), UpdateDialogWindow::reservedNameText, c.refused));
    EXPECT_EQ (releaseIn (folder.root), before);
}

INSTANTIATE_TEST_SUITE_P (Names, UpdateReservedNameTest, ::testing::Values (
    ReleaseName { "lock", "update_install.lock", "update_install.lock" },
    ReleaseName { "lockAfterDot", "./update_install.lock", "update_install.lock" },
    ReleaseName { "backupFolder", "update_backup-abc/files/readme.txt", "update_backup-abc" },
    ReleaseName { "backupPrefixAlone", "update_backup-", "update_backup-" },
    ReleaseName { "tempFolder", "update_temp/oldApp", "update_temp" },
    ReleaseName { "tempFolderWithBackslash", "update_temp\\oldApp", "update_temp" },
    ReleaseName { "lockInASubFolder", "data/update_install.lock", nullptr }),
    [] (const auto& param) { return std::string (param.param.name); });

//==============================================================================
// A note that lists the lock as added: the undo at start leaves the lock it holds
// in place, so no second copy can take the lock while it undoes; it undoes the rest.
TEST_F (UpdateFaultTest, NoteNamingTheLockNeverRemovesIt)
{
    const auto root = folder.root;
    const auto lockFile = root.getChildFile (InstallBackup::lockFileName);
    plantInterruptedInstall (root, { { InstallBackup::lockFileName, {}, "left" },
                                     { "readme.txt", "old readme", "new readme" },
                                     { "lib.bin", {}, "new lib" } });

    int files = 0, secondHolders = 0;
    InstallBackup::undoInterrupted (root, [&] {
        ++files;
        secondHolders += InstallBackup::Lock::tryTake (root) != nullptr ? 1 : 0;
    });

    EXPECT_EQ (files, 2);
    EXPECT_EQ (secondHolders, 0);
    EXPECT_EQ (root.getChildFile ("readme.txt").loadFileAsString(), "old readme");
    EXPECT_FALSE (root.getChildFile ("lib.bin").exists());
    EXPECT_TRUE (backupsIn (root).isEmpty());
    EXPECT_FALSE (lockFile.exists());
}

//==============================================================================
// Another user (root, through sudo) left an install in the program's folder: its
// lock file, or its backup. The owner's start leaves it, and "Update" names it.
enum class LeftByOtherUser { lockFile, backup };

void PrintTo (LeftByOtherUser l, std::ostream* os) { *os << (l == LeftByOtherUser::lockFile ? "lockFile" : "backup"); }

class UpdateOtherUsersInstallTest : public UpdateFaultTest,
                                    public ::testing::WithParamInterface<LeftByOtherUser>
{
};

TEST_P (UpdateOtherUsersInstallTest, IsLeftAloneAndNamed)
{
    // Files of another user can only be made as root; this process then gives up
    // the right to open them (FileModesEnforced), as the folder's owner has none.
    if (::geteuid() != 0)
        GTEST_SKIP() << "files of another user can only be made as root";

    constexpr uid_t otherUser = 65534;
    const auto root = folder.root;
    root.getChildFile ("readme.txt").replaceWithText ("old readme");
    juce::File planted;

    if (GetParam() == LeftByOtherUser::lockFile)
    {
        planted = root.getChildFile (InstallBackup::lockFileName);
        ASSERT_TRUE (planted.create());
        ::chmod (planted.getFullPathName().toRawUTF8(), 0600);
        ASSERT_EQ (::chown (planted.getFullPathName().toRawUTF8(), otherUser, otherUser), 0);
    }
    else
    {
        planted = plantInterruptedInstall (root, { { "readme.txt", "old readme", "new readme" } });
        for (auto& f : planted.findChildFiles (juce::File::findFilesAndDirectories, true))
            ASSERT_EQ (::chown (f.getFullPathName().toRawUTF8(), otherUser, otherUser), 0);
        ::chmod (planted.getFullPathName().toRawUTF8(), 0700);
        ASSERT_EQ (::chown (planted.getFullPathName().toRawUTF8(), otherUser, otherUser), 0);
    }

    const auto before = releaseIn (root);

    {
        FileModesEnforced modes;
        if (PrivateFiles::Fd (::open (planted.getFullPathName().toRawUTF8(), O_RDONLY)).isValid())
            GTEST_SKIP() << "file modes are not enforced here";

        ASSERT_NO_FATAL_FAILURE (startUpAt (folder.executable));

        ASSERT_NO_FATAL_FAILURE (offer (false));
        publish (archiveWithExecutable());
        ASSERT_NO_FATAL_FAILURE (downloadAndWait());
    }

    expectRefused();
    ASSERT_NO_FATAL_FAILURE (expectReason (*recorder, *updater->getDialog(), UpdateDialogWindow::otherUsersUpdateText,
                                           root.getFullPathName()));
    EXPECT_EQ (releaseIn (root), before);
}

INSTANTIATE_TEST_SUITE_P (Cases, UpdateOtherUsersInstallTest,
    ::testing::Values (LeftByOtherUser::lockFile, LeftByOtherUser::backup),
    [] (const auto& param) { std::ostringstream s; PrintTo (param.param, &s); return s.str(); });
