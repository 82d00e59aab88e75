#include "UpdateFaultFixture.h"
#include "update/InstallBackup.h"

#include <fcntl.h>
#include <sstream>

using namespace testing_support;
using namespace update_test;

// An install that a kill, a failed put-back or another user left behind: the
// next start, or the next install, puts the old release back whole, or leaves
// the backup alone, and never lays it over a newer release.

namespace
{
    /** Makes every file and folder under root writable again (a test may have taken that away). */
    void makeWritable (const juce::File& root)
    {
        ::chmod (root.getFullPathName().toRawUTF8(), 0755);
        for (auto& f : root.findChildFiles (juce::File::findDirectories, true, "*", juce::File::FollowSymlinks::no))
            ::chmod (f.getFullPathName().toRawUTF8(), 0755);
    }
}

//==============================================================================
// Another copy of the program is at its update dialog while this one's install
// is cut off: by a kill once its note exists, or by a put-back that failed. The
// other copy's "Update" first undoes what was left, then installs its release
// whole; and that release's own start keeps it.
enum class LeftBy { kill, failedPutBack };

void PrintTo (LeftBy l, std::ostream* os) { *os << (l == LeftBy::kill ? "kill" : "failedPutBack"); }

class UpdateLeftBackupTest : public UpdateFaultTest,
                             public ::testing::WithParamInterface<LeftBy>
{
};

TEST_P (UpdateLeftBackupTest, IsUndoneBeforeTheNextInstallAndNeverLaidOverIt)
{
    const auto leftBy = GetParam();
    folder.root.getChildFile ("readme.txt").replaceWithText ("old readme");

    // The copy that will install last waits at its dialog.
    ASSERT_NO_FATAL_FAILURE (offer (false));
    auto first = makeUpdater();
    auto firstRecorder = std::make_unique<EventRecorder> (*first);
    first->checkForUpdates();
    ASSERT_TRUE (runUntil ([&] { return firstRecorder->has (AppUpdateEvent::updateAvailable); }, waitMs));

    publish (makeZip ({ { "readme.txt", textBlock ("first readme") }, { "lib.bin", randomBytes (1000000, 1) },
                        { exeName, textBlock ("first program") } }));

    ScratchFolder states;
    std::unique_ptr<FileModesEnforced> modes;
    std::atomic<int> replaced { 0 };

    if (leftBy == LeftBy::kill)
    {
        first->setTestPointHook ([&] (AppUpdater::TestPoint point) {
            if (point == AppUpdater::TestPoint::replaced && replaced++ == 0)
                hold (heldAtPoint, releaseHold);
        });

        first->downloadUpdate();
        ASSERT_TRUE (runUntil ([&] { return heldAtPoint.load(); }, waitMs));

        // What the disk holds when the first copy is killed here.
        copyTree (folder.root, states.folder);
        firstRecorder.reset();
        first.reset();
        folder.root.deleteRecursively();
        copyTree (states.folder, folder.root);
    }
    else
    {
        // The program's folder refuses writes after the second file is in place:
        // the third cannot be written, nor the first two put back.
        modes = std::make_unique<FileModesEnforced>();
        ReadOnlyFolder probe (folder.temp);
        if (! probe.refusesWrites())
            GTEST_SKIP() << "file modes are not enforced here";

        first->setTestPointHook ([&] (AppUpdater::TestPoint point) {
            if (point == AppUpdater::TestPoint::replaced && ++replaced == 2)
                ::chmod (folder.root.getFullPathName().toRawUTF8(), 0555);
        });

        first->downloadUpdate();
        ASSERT_TRUE (runUntil ([&] { return firstRecorder->has (AppUpdateEvent::downloadError); }, waitMs));
        ::chmod (folder.root.getFullPathName().toRawUTF8(), 0755);
        modes.reset();
        // The first two files stay new: a mixed release, with its backup.
        ASSERT_EQ (folder.root.getChildFile ("readme.txt").loadFileAsString(), "first readme");
    }

    ASSERT_EQ (backupsIn (folder.root).size(), 1);

    const auto secondLib = randomBytes (1000000, 2);
    publish (makeZip ({ { exeName, textBlock ("second program") }, { "lib.bin", secondLib },
                        { "readme.txt", textBlock ("second readme") } }));
    ASSERT_NO_FATAL_FAILURE (downloadAndWait());
    expectInstalledRelease ("second program", "second readme", secondLib);

    // The new version starts, and keeps its release.
    ASSERT_NO_FATAL_FAILURE (startUpAt (folder.executable));
    expectInstalledRelease ("second program", "second readme", secondLib);
}

INSTANTIATE_TEST_SUITE_P (Cases, UpdateLeftBackupTest, ::testing::Values (LeftBy::kill, LeftBy::failedPutBack),
    [] (const auto& param) { std::ostringstream s; PrintTo (param.param, &s); return s.str(); });

//==============================================================================
// Another copy of the program starts while this one installs: its start leaves
// the install under way alone, and the install ends with its whole release.
TEST_F (UpdateFaultTest, StartDuringAnInstallLeavesTheInstallAlone)
{
    ASSERT_NO_FATAL_FAILURE (offerThreeFileRelease());

    ASSERT_NO_FATAL_FAILURE (downloadAndHoldAt (AppUpdater::TestPoint::replaced));
    ASSERT_NO_FATAL_FAILURE (startUpAt (folder.executable));

    ASSERT_NO_FATAL_FAILURE (releaseAndWait());
    expectInstalledRelease ("new program", "new readme", randomBytes (1000000));
}

//==============================================================================
// A backup left behind that cannot be undone (its saved original is a folder):
// the next install changes nothing and reports the error. Saving its own
// originals over the left files would lose the release that backup keeps.
TEST_F (UpdateFaultTest, InstallOverABackupThatCannotBeUndoneChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE (offerThreeFileRelease());
    const auto backup = plantInterruptedInstall (folder.root, { { "readme.txt", "older readme", "old readme" } });
    const auto saved = backup.getChildFile (InstallBackup::filesFolderName).getChildFile ("readme.txt");
    ASSERT_TRUE (saved.deleteFile() && saved.createDirectory());
    const auto before = snapshot (folder.root);

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());

    expectRefused();
    EXPECT_EQ (snapshot (folder.root), before);
}

//==============================================================================
// The install's own put-back fails part-way (the program's folder refuses writes
// once two files are in place): the backup and its note stay, and the next start
// puts back the whole old release.
TEST_F (UpdateFaultTest, InstallWhosePutBackFailsLeavesItsBackupForTheNextStart)
{
    ASSERT_NO_FATAL_FAILURE (offerThreeFileRelease());
    const auto oldRelease = snapshot (folder.root);

    std::atomic<int> replaced { 0 };
    updater->setTestPointHook ([&] (AppUpdater::TestPoint point) {
        if (point == AppUpdater::TestPoint::replaced && ++replaced == 2)
            ::chmod (folder.root.getFullPathName().toRawUTF8(), 0555);
    });

    {
        FileModesEnforced modes;
        ReadOnlyFolder probe (folder.temp);
        if (! probe.refusesWrites())
            GTEST_SKIP() << "file modes are not enforced here";

        ASSERT_NO_FATAL_FAILURE (downloadAndWait());
        ::chmod (folder.root.getFullPathName().toRawUTF8(), 0755);
    }

    ASSERT_EQ (replaced, 2);
    expectRefused();
    ASSERT_EQ (backupsIn (folder.root).size(), 1);
    EXPECT_TRUE (folder.root.getChildFile (backupsIn (folder.root)[0]).getChildFile (InstallBackup::noteName).existsAsFile());

    ASSERT_NO_FATAL_FAILURE (startUpAt (folder.executable));
    EXPECT_EQ (snapshot (folder.root), oldRelease);
}

//==============================================================================
// The last step of an install, removing its backup once the new program has
// started, fails (here: the backup's folder refuses writes, as when the removal
// is cut off): the dialog shows the error, the program does not quit, and the
// next start puts back the whole old release.
TEST_F (UpdateFaultTest, InstallWhoseBackupCannotBeRemovedReportsTheError)
{
    ASSERT_NO_FATAL_FAILURE (offerThreeFileRelease());
    const auto oldRelease = snapshot (folder.root);

    juce::File backup;
    std::atomic<int> replaced { 0 };
    updater->setTestPointHook ([&] (AppUpdater::TestPoint point) {
        if (point == AppUpdater::TestPoint::replaced && ++replaced == 3)
        {
            backup = folder.root.findChildFiles (juce::File::findDirectories, false, "update_backup-*")[0];
            ::chmod (backup.getFullPathName().toRawUTF8(), 0555);
        }
    });

    {
        FileModesEnforced modes;
        ReadOnlyFolder probe (folder.temp);
        if (! probe.refusesWrites())
            GTEST_SKIP() << "file modes are not enforced here";

        ASSERT_NO_FATAL_FAILURE (downloadAndWait());
    }

    ASSERT_EQ (replaced, 3);
    makeWritable (backup);
    EXPECT_TRUE (recorder->has (AppUpdateEvent::downloadError));
    EXPECT_FALSE (recorder->has (AppUpdateEvent::updateInstalled));
    EXPECT_EQ (actions.quitCount(), 0);
    EXPECT_EQ (actions.started, juce::StringArray (folder.executable.getFullPathName()));
    EXPECT_TRUE (actions.revealed.isEmpty());
    EXPECT_TRUE (updater->getDialog()->hasDownloadFailed());

    ASSERT_NO_FATAL_FAILURE (startUpAt (folder.executable));
    EXPECT_EQ (snapshot (folder.root), oldRelease);
}

//==============================================================================
// A put-back that fails (a folder that refuses writes) keeps the backup with
// every original not yet put back; once the folder takes writes again, the next
// start puts back the whole old release.
TEST_F (UpdateFaultTest, BackupWhosePutBackFailsIsKeptForTheNextStart)
{
    const auto root = folder.root;
    folder.executable.replaceWithText ("new program");
    plantInterruptedInstall (root, { { "readme.txt", "old readme", "new readme" },
                                     { "data/x.txt", "old x", "new x" },
                                     { "lib.bin", {}, "new lib" } });
    const auto backup = backupsIn (root);

    {
        FileModesEnforced modes;
        ReadOnlyFolder readOnly (root.getChildFile ("data"));
        if (! readOnly.refusesWrites())
            GTEST_SKIP() << "file modes are not enforced here";

        ASSERT_NO_FATAL_FAILURE (startUpAt (folder.executable));
    }

    EXPECT_EQ (backupsIn (root), backup);
    EXPECT_EQ (root.getChildFile ("data/x.txt").loadFileAsString(), "new x");

    ASSERT_NO_FATAL_FAILURE (startUpAt (folder.executable));
    EXPECT_EQ (root.getChildFile ("readme.txt").loadFileAsString(), "old readme");
    EXPECT_EQ (root.getChildFile ("data/x.txt").loadFileAsString(), "old x");
    EXPECT_FALSE (root.getChildFile ("lib.bin").exists());
    EXPECT_TRUE (backupsIn (root).isEmpty());
}

//==============================================================================
// Links planted inside a backup (by another user who can write to the program's
// folder, or a backup copied badly): nothing is read through them, nothing from
// outside is moved into the program's folder, and the backup stays.
struct PlantedLink
{
    const char* name;
    const char* linkInBackup;   // relative to the backup folder
    const char* linkTarget;     // relative to the outside folder
    const char* listed;         // the file the note says was replaced
};

void PrintTo (const PlantedLink& p, std::ostream* os) { *os << p.name; }

class UpdateBackupLinkTest : public UpdateFaultTest,
                             public ::testing::WithParamInterface<PlantedLink>
{
};

TEST_P (UpdateBackupLinkTest, NothingFromOutsideIsMovedIn)
{
    const auto& c = GetParam();
    const auto root = folder.root;
    ScratchFolder outside;
    outside.folder.getChildFile ("readme.txt").replaceWithText ("outside");
    outside.folder.getChildFile ("data").createDirectory();
    outside.folder.getChildFile ("data/x.txt").replaceWithText ("outside");

    // Listed as replaced, with no original of its own: only the link offers one.
    const auto backup = plantInterruptedInstall (root, { { c.listed, "old", "new" } });
    const auto link = backup.getChildFile (c.linkInBackup);
    ASSERT_TRUE (link.deleteRecursively());
    ASSERT_EQ (::symlink (outside.folder.getChildFile (c.linkTarget).getFullPathName().toRawUTF8(),
                          link.getFullPathName().toRawUTF8()), 0);

    const auto outsideBefore = snapshot (outside.folder);
    const auto programBefore = snapshot (root);

    ASSERT_NO_FATAL_FAILURE (startUpAt (folder.executable));

    EXPECT_EQ (snapshot (outside.folder), outsideBefore);
    EXPECT_EQ (snapshot (root), programBefore);
}

INSTANTIATE_TEST_SUITE_P (Cases, UpdateBackupLinkTest, ::testing::Values (
    PlantedLink { "filesIsALink", "files", "", "readme.txt" },
    PlantedLink { "folderUnderFilesIsALink", "files/data", "data", "data/x.txt" },
    PlantedLink { "savedFileIsALink", "files/readme.txt", "readme.txt", "readme.txt" }),
    [] (const auto& param) { return std::string (param.param.name); });

//==============================================================================
// A note over 1 MiB is never read (a 16 GiB sparse one included): nothing is
// undone and nothing deleted. One of exactly 1 MiB is undone.
TEST_F (UpdateFaultTest, NoteOverOneMebibyteIsLeftAloneWithItsBackup)
{
    struct Case { const char* name; juce::int64 size; bool undone; };

    for (const auto& c : { Case { "exactly 1 MiB", InstallBackup::maximumNoteSize, true },
                           Case { "one byte more", InstallBackup::maximumNoteSize + 1, false },
                           Case { "16 GiB, sparse", (juce::int64) 16 << 30, false } })
    {
        SCOPED_TRACE (c.name);
        const auto root = folder.root;
        const auto backup = plantInterruptedInstall (root, { { "readme.txt", "old readme", "new readme" } });

        // Blank lines after the real ones, up to the size; a sparse file holds nothing on the disk.
        const auto note = backup.getChildFile (InstallBackup::noteName);
        const int fd = ::open (note.getFullPathName().toRawUTF8(), O_WRONLY | O_APPEND);
        ASSERT_GE (fd, 0);
        const std::string blank (1 << 16, '\n');
        while (c.size <= InstallBackup::maximumNoteSize + 1 && note.getSize() + (juce::int64) blank.size() <= c.size)
            ASSERT_EQ (::write (fd, blank.data(), blank.size()), (ssize_t) blank.size());
        ASSERT_EQ (::ftruncate (fd, (off_t) c.size), 0);
        ::close (fd);

        ASSERT_NO_FATAL_FAILURE (startUpAt (folder.executable));

        const auto saved = backup.getChildFile (InstallBackup::filesFolderName).getChildFile ("readme.txt");
        EXPECT_EQ (root.getChildFile ("readme.txt").loadFileAsString(), c.undone ? "old readme" : "new readme");
        EXPECT_EQ (saved.existsAsFile(), ! c.undone);
        EXPECT_EQ (note.existsAsFile() ? note.getSize() : -1, c.undone ? -1 : c.size);

        backup.deleteRecursively();
    }
}

// A release whose note would be over the limit installs nothing: a kill part-way
// would leave a backup that no start undoes.
TEST_F (UpdateFaultTest, ReleaseWhoseNoteWouldBeOverTheLimitInstallsNothing)
{
    ASSERT_NO_FATAL_FAILURE (offer (false));

    // As few entries as pass the limit: paths near the longest the system takes, in
    // folders the program's folder has (no folders are made there). Sixteen chains
    // of folders that differ in their first letter keep the names apart early, so
    // the install spends its time on the note and not on comparing long names.
    constexpr int chains = 16, depth = 15, files = 285;
    std::vector<juce::File> deep;
    std::vector<juce::String> relative;

    for (int c = 0; c < chains; ++c)
    {
        auto folderOfChain = folder.root;
        juce::String path;

        for (int d = 0; d < depth; ++d)
        {
            const auto letter = juce::String::charToString ((juce::juce_wchar) ((d == 0 ? 'a' + c : 'a' + d)));
            const auto part = juce::String::repeatedString (letter, 250);
            folderOfChain = folderOfChain.getChildFile (part);
            path << part << "/";
        }

        ASSERT_TRUE (folderOfChain.createDirectory());
        deep.push_back (folderOfChain);
        relative.push_back (path);
    }

    // The names alone make the archive larger than the smallest update (no filler needed).
    std::vector<std::pair<juce::String, juce::MemoryBlock>> entries;
    juce::int64 listed = 0;

    for (int i = 0; i < files; ++i)
    {
        entries.push_back ({ relative[(size_t) (i % chains)] + "file" + juce::String (i) + ".txt", textBlock ("new") });
        listed += entries.back().first.getNumBytesAsUTF8();
    }

    ASSERT_GT (listed, InstallBackup::maximumNoteSize);
    entries.push_back ({ exeName, textBlock ("new program") });
    const auto zip = makeZip (entries);
    ASSERT_GE (zip.getSize(), (size_t) 1000000);
    publish (zip);

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());

    expectRefused();
    EXPECT_EQ (folder.executable.loadFileAsString(), "old program");
    for (const auto& d : deep)
        EXPECT_TRUE (d.findChildFiles (juce::File::findFiles, false).isEmpty());
    EXPECT_TRUE (backupsIn (folder.root).isEmpty());
}

//==============================================================================
// A kill before any backup exists (while unpacking) leaves the lock file: the
// next start removes it, unless a running install holds it.
TEST_F (UpdateFaultTest, LockFileThatNobodyHoldsIsRemovedAtStart)
{
    const auto lockFile = folder.root.getChildFile (InstallBackup::lockFileName);

    for (const bool held : { false, true })
    {
        SCOPED_TRACE (held ? "held" : "left");
        ASSERT_TRUE (lockFile.create());

        std::unique_ptr<InstallBackup::Lock> lock;
        if (held)
        {
            ASSERT_NE (lock = InstallBackup::Lock::tryTake (folder.root), nullptr);
        }

        ASSERT_NO_FATAL_FAILURE (startUpAt (folder.executable));
        EXPECT_EQ (lockFile.existsAsFile(), held);

        lock.reset();
        EXPECT_FALSE (lockFile.existsAsFile());
    }
}

//==============================================================================
// The window is closed while the start-up undoes a long install on a slow disk
// (here each file takes 10 ms; 2000 of them): the updater, and so the program,
// ends at once, and the next start finishes the undo.
TEST_F (UpdateFaultTest, ClosingTheWindowDuringALongUndoEndsTheProgram)
{
    std::vector<LeftFile> files;
    for (int i = 0; i < 2000; ++i)
        files.push_back ({ "file" + juce::String (i), i % 2 == 0 ? juce::String ("old") : juce::String(), "new" });
    plantInterruptedInstall (folder.root, files);

    std::atomic<int> undone { 0 };
    auto starting = std::make_unique<AppUpdater> (folder.executable, folder.temp, key.publicKeyLine(), timeoutMs,
                                                  timeoutMs, updateCap);
    starting->setURLs (juce::URL (server.url ("/none/update.json")), server.url ("/none/app/"), "BrindlexUpdater");
    starting->setTestPointHook ([&undone] (AppUpdater::TestPoint point) {
        if (point == AppUpdater::TestPoint::undoing)
        {
            ++undone;
            juce::Thread::sleep (10);
        }
    });
    starting->checkForUpdates();
    ASSERT_TRUE (runUntil ([&] { return undone > 0; }, waitMs));

    // What the application does when its window closes.
    const auto closed = juce::Time::getMillisecondCounterHiRes();
    starting.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - closed, 5000.0);

    EXPECT_LT (undone.load(), 2000);
    EXPECT_EQ (backupsIn (folder.root).size(), 1);

    ASSERT_NO_FATAL_FAILURE (startUpAt (folder.executable));
    EXPECT_EQ (namesIn (folder.root).joinIntoString (" "),
               (exeName + " " + [&] {
                   juce::StringArray old;
                   for (int i = 0; i < 2000; i += 2)
                       old.add ("file" + juce::String (i));
                   old.sort (false);
                   return old.joinIntoString (" ");
               }()).trim());
}
