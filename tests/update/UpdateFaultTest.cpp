/*
 * Drives AppUpdater against a loopback RawHttpServer that misserves the description, the update
 * file or its signature, and against a disk that refuses writes through read-only folders or a
 * file size limit. Most tests call offer() to open the dialog on a 1.2.0 release and then
 * publish() the file and its signature, in that order, because the served paths depend on the
 * updater's download file name. They then start the download, wait until ended(), and check the
 * events, the dialog and the program's folder. Test-point hooks run on the download thread, where
 * they add a disk fault or hold the thread at one point. The last suites delete the updater
 * mid-phase and check that no window, start or quit is left.
 */
#include "UpdateFaultFixture.h"

#include <sstream>

using namespace testing_support;
using namespace update_test;

// Faults of the servers, the disk and shutdown around the self-update.

//==============================================================================
class UpdateCheckFaultTest : public UpdateFaultTest,
                             public ::testing::WithParamInterface<Fault>
{
};

// No event may come for any served fault: the recorder stays empty and no dialog is made.
TEST_P (UpdateCheckFaultTest, ShowsNothingAndEnds)
{
    // Valid in itself: only the way it is served may keep it from being offered.
    const std::string description = R"({"version":"1.2.0","changelog":["a"]})";
    // The fault applies to the serving only; the JSON itself would be offered if served plainly.
    server.serve (descriptionPath, description, GetParam());

    updater = makeUpdater();
    recorder = std::make_unique<EventRecorder> (*updater);
    updater->checkForUpdates();

    // Waits on the check's thread, not on an event, since none should come; pump(50) then delivers
    // anything the thread posted before it ended.
    ASSERT_TRUE (runUntil ([&] { return ! updater->isThreadRunning(); }, waitMs));
    pump (50);

    EXPECT_EQ (recorder->count(), 0);
    EXPECT_EQ (updater->getDialog(), nullptr);

    // A description that never ends is not read into memory to the end.
    if (GetParam() == Fault::huge)
    {
        // bytesSent counts what the server wrote, so staying under 32 MB shows the reader stopped
        // well before the endless body ran out.
        EXPECT_LT (server.bytesSent(), (size_t) 32 * 1024 * 1024);
    }
}

// Each instance is named by faultName of its fault; huge is covered here, while the download suite
// below covers longerThanAnnounced instead.
INSTANTIATE_TEST_SUITE_P (Faults, UpdateCheckFaultTest,
    ::testing::Values (Fault::closeAtOnce, Fault::notFound, Fault::stallBeforeReply, Fault::stallMidBody,
                       Fault::redirectLoop, Fault::cutShort, Fault::huge),
    [] (const auto& param) { return std::string (faultName (param.param)); });

//==============================================================================
class UpdateDownloadFaultTest : public UpdateFaultTest,
                                public ::testing::WithParamInterface<Fault>
{
};

TEST_P (UpdateDownloadFaultTest, IsReportedAndInstallsNothing)
{
    // offer must come first: filePath() and the signature's name use
    // updater->getDownloadFileName(), which needs the updater that offer() makes.
    ASSERT_NO_FATAL_FAILURE (offer (false));
    // The fault hits the update file only; its signature is served whole and matches the data.
    publish (archiveWithExecutable(), GetParam());

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());
    expectNothingInstalled();

    // The error came from the time-out, not from the server giving up at last.
    if (GetParam() == Fault::stallBeforeReply || GetParam() == Fault::stallMidBody)
    {
        EXPECT_EQ (server.stalling(), 1);
    }

    // No more is written than the server announced.
    if (GetParam() == Fault::longerThanAnnounced)
    {
        EXPECT_LE (updater->getTargetFile().getSize(), 1000);
    }
}

INSTANTIATE_TEST_SUITE_P (Faults, UpdateDownloadFaultTest,
    ::testing::Values (Fault::closeAtOnce, Fault::notFound, Fault::stallBeforeReply, Fault::stallMidBody,
                       Fault::redirectLoop, Fault::cutShort, Fault::longerThanAnnounced),
    [] (const auto& param) { return std::string (faultName (param.param)); });

//==============================================================================
class UpdateSignatureFetchFaultTest : public UpdateFaultTest,
                                      public ::testing::WithParamInterface<Fault>
{
};

TEST_P (UpdateSignatureFetchFaultTest, CountsAsAFailedVerification)
{
    ASSERT_NO_FATAL_FAILURE (offer (false));
    // Here the file is served whole, and the fault goes to the signature's path through publish's
    // third argument.
    publish (archiveWithExecutable(), Fault::none, GetParam());

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());
    expectNothingInstalled();
    // At least one request for the signature shows the refusal came at verification, after the
    // file was fetched.
    EXPECT_GE (server.requestsFor (signaturePath()), 1);
}

INSTANTIATE_TEST_SUITE_P (Faults, UpdateSignatureFetchFaultTest,
    ::testing::Values (Fault::closeAtOnce, Fault::notFound, Fault::stallBeforeReply, Fault::stallMidBody,
                       Fault::redirectLoop, Fault::cutShort, Fault::huge),
    [] (const auto& param) { return std::string (faultName (param.param)); });

//==============================================================================
TEST_F (UpdateFaultTest, InstallerWithoutAUsableTemporaryFolderIsReported)
{
    // Two passes in one test; each pass ends by releasing the updater, restoring the folder's mode
    // and recreating the temp folder, so the next offer starts from the fixture's state.
    for (const bool missing : { true, false })
    {
        SCOPED_TRACE (missing ? "missing" : "read-only");
        ASSERT_NO_FATAL_FAILURE (offer (true));
        const auto installer = randomBytes (1000000, 3);
        publish (installer);

        std::unique_ptr<FileModesEnforced> modes;
        std::unique_ptr<ReadOnlyFolder> readOnly;

        if (missing)
        {
            folder.temp.deleteRecursively();
        }
        else
        {
            // The capabilities go first: as root, writes would pass the chmod and refusesWrites
            // would report false.
            modes = std::make_unique<FileModesEnforced>();
            readOnly = std::make_unique<ReadOnlyFolder> (folder.temp);
            // GTEST_SKIP ends the whole test, so the missing pass has already run when this skips.
            if (! readOnly->refusesWrites())
                GTEST_SKIP() << "file modes are not enforced here";
        }

        // Only a short pump follows: the refusal is expected before any request, which the zero
        // count for filePath() then confirms.
        updater->downloadUpdate();
        pump (50);

        // Exactly the offer and then the error: a downloadStarted between them would fail the
        // comparison.
        EXPECT_EQ (recorder->typesWithoutProgress(),
                   (std::vector<int> { AppUpdateEvent::updateAvailable, AppUpdateEvent::downloadError }));
        EXPECT_EQ (server.requestsFor (filePath()), 0);
        expectNothingInstalled();

        // The recorder goes before the updater it was built on, as in the fixture's destructor;
        // readOnly gives back mode 0755 before the temp folder is recreated, and modes is
        // destroyed at the end of the pass.
        recorder.reset();
        updater.reset();
        readOnly.reset();
        folder.temp.createDirectory();
    }
}

TEST_F (UpdateFaultTest, InstallerThatCannotBeCopiedIsReported)
{
    ASSERT_NO_FATAL_FAILURE (offer (true));
    const auto installer = randomBytes (1000000, 3);
    publish (installer);

    // The disk fills once the download is verified: the copy cannot be made whole.
    std::unique_ptr<FileSizeLimit> sizeLimit;
    // The hook runs on the download thread; setting the 500000-byte limit only at verified lets
    // the 1 MB download be written whole, so only the copy fails. FileSizeLimit ignores SIGXFSZ,
    // so the write fails instead of ending the process.
    updater->setTestPointHook ([&sizeLimit] (AppUpdater::TestPoint point) {
        if (point == AppUpdater::TestPoint::verified)
            sizeLimit = std::make_unique<FileSizeLimit> (500000);
    });

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());
    // The limit is process-wide, so it is lifted before the checks read the folder.
    sizeLimit.reset();
    expectNothingInstalled();
}

TEST_F (UpdateFaultTest, ReadOnlyProgramFolderKeepsTheOldProgram)
{
    // The second pass creates update_temp before the root turns read-only, so that folder stays
    // writable inside it.
    for (const bool tempFolderLeft : { false, true })
    {
        SCOPED_TRACE (tempFolderLeft ? "update_temp left writable" : "no update_temp");
        ASSERT_NO_FATAL_FAILURE (offer (false));
        publish (archiveWithExecutable());

        // An earlier run may have left update_temp behind, writable in a folder that is not.
        const auto updateTemp = folder.root.getChildFile ("update_temp");
        if (tempFolderLeft)
            updateTemp.createDirectory();

        {
            // This scope ends before updateTemp.deleteRecursively, which needs the root writable
            // and the capabilities back.
            FileModesEnforced modes;
            ReadOnlyFolder readOnly (folder.root);
            if (! readOnly.refusesWrites())
                GTEST_SKIP() << "file modes are not enforced here";

            // The updater and recorder are reset inside the scope, so each pass offers through a
            // fresh updater.
            ASSERT_NO_FATAL_FAILURE (downloadAndWait());
            expectNothingInstalled();

            recorder.reset();
            updater.reset();
        }

        updateTemp.deleteRecursively();
    }
}

// Archives that cannot be unpacked whole: nothing of them is installed, and
// nothing of them is left.
TEST_F (UpdateFaultTest, ArchiveThatCannotBeUnpackedWholeInstallsNothing)
{
    // "new program " is 12 characters, so content is 1,200,000 bytes.
    const auto content = repeated ("new program ", 100000);

    // The new executable comes first: what was unpacked before the bad entry must not be installed either.
    const auto withAnnouncedSize = [content] (juce::uint32 announced) {
        auto zip = makeZipAt ({ { exeName, content, 9 }, { "lib.bin", randomBytes (1000000), 0 },
                                { "data.bin", content, 9 } });
        // announceSize rewrites data.bin's unpacked size in both its local header and its central
        // directory entry, so the two agree with each other but not with the data.
        announceSize (zip, "data.bin", announced);
        return zip;
    };

    struct Case { const char* name; juce::MemoryBlock zip; rlim_t fileSizeLimit; };

    // Cutting 100 bytes from the end drops the archive's trailing directory; publish signs these
    // cut bytes, so verification passes.
    const auto whole = archiveWithExecutable();

    const Case cases[] = {
        { "entry shorter than announced", withAnnouncedSize (12u), 0 },
        { "entry longer than announced", withAnnouncedSize (200000u), 0 },
        // small to download, 3 MB unpacked: the disk "fills" at 2 MB
        { "disk full while unpacking", makeZipAt ({ { "lib.bin", randomBytes (1000000), 0 },
                                                    { exeName, repeated ("new program ", 3000000), 9 } }), 2000000 },
        // signed as it is served: only its shape is wrong
        { "cut short, without its directory", juce::MemoryBlock (whole.getData(), whole.getSize() - 100), 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_NO_FATAL_FAILURE (offer (false));
        // Keeps each archive below the 2,000,000-byte limit of the disk-full case, so the download
        // itself can still be written whole.
        ASSERT_LT (c.zip.getSize(), (size_t) 1500000);
        publish (c.zip);

        {
            // The limit lives in this inner block, so it is lifted before the folder and
            // update_temp are checked.
            std::unique_ptr<FileSizeLimit> limit;
            if (c.fileSizeLimit > 0)
                limit = std::make_unique<FileSizeLimit> (c.fileSizeLimit);

            ASSERT_NO_FATAL_FAILURE (downloadAndWait());
        }

        expectNothingInstalled();
        // update_temp must be gone, not just emptied: whatever was unpacked before the failure is
        // removed too.
        EXPECT_FALSE (folder.root.getChildFile ("update_temp").exists());

        recorder.reset();
        updater.reset();
    }
}

TEST_F (UpdateFaultTest, UpdateFileOverTheSizeCapIsRefusedAndNothingOfItIsKept)
{
    const auto zip = archiveWithExecutable();

    struct Case { const char* name; Fault fault; juce::int64 cap; };

    // The second cap is one byte below the archive's size, so the announced length exceeds it by
    // exactly one byte.
    for (const auto& c : { Case { "endless body", Fault::huge, 2 * 1024 * 1024 },
                           Case { "announced over the cap", Fault::none, (juce::int64) zip.getSize() - 1 } })
    {
        SCOPED_TRACE (c.name);
        // makeUpdater reads updateCap inside offer(), so the cap must be set before it.
        updateCap = c.cap;
        ASSERT_NO_FATAL_FAILURE (offer (false));
        publish (zip, c.fault);
        // bytesSent counts over the server's whole life, so only the difference measures this
        // download.
        const auto sentBefore = server.bytesSent();

        ASSERT_NO_FATAL_FAILURE (downloadAndWait());
        expectNothingInstalled();

        // Neither the file nor a piece of it is left, and the endless body was not read to its end.
        EXPECT_TRUE (folder.root.getChildFile ("update_temp").findChildFiles (juce::File::findFilesAndDirectories, true).isEmpty());
        // 16 MB against a 2 MB cap: the endless body was dropped soon after the cap, not read on.
        EXPECT_LT (server.bytesSent() - sentBefore, (size_t) 16 * 1024 * 1024);

        recorder.reset();
        updater.reset();
    }
}

//==============================================================================
// An archive install that fails after it has begun leaves every file of the
// program's folder as it was.

enum class InstallFault { folderInTheWay, readOnlySubFolder, noRoomForThePutBackCopy, diskFullWhileCopying };

// gtest finds this PrintTo through argument lookup to print the parameter; the name generator at
// the end reuses it through a string stream.
void PrintTo (InstallFault f, std::ostream* os)
{
    switch (f)
    {
        case InstallFault::folderInTheWay:          *os << "folderInTheWay"; return;
        case InstallFault::readOnlySubFolder:       *os << "readOnlySubFolder"; return;
        case InstallFault::noRoomForThePutBackCopy: *os << "noRoomForThePutBackCopy"; return;
        case InstallFault::diskFullWhileCopying:    *os << "diskFullWhileCopying"; return;
    }
}

class UpdateInstallFaultTest : public UpdateFaultTest,
                               public ::testing::WithParamInterface<InstallFault>
{
};

TEST_P (UpdateInstallFaultTest, LeavesTheProgramFolderByteForByteAsItWas)
{
    const auto fault = GetParam();
    ASSERT_NO_FATAL_FAILURE (offer (false));

    const auto root = folder.root;
    root.getChildFile ("readme.txt").replaceWithText ("old readme");
    root.getChildFile ("data").createDirectory();
    root.getChildFile ("data").getChildFile ("x.txt").replaceWithText ("old x");

    // A folder named lib.bin, with a file in it, stands where the archive puts a file lib.bin.
    if (fault == InstallFault::folderInTheWay)
    {
        root.getChildFile ("lib.bin").createDirectory();
        root.getChildFile ("lib.bin").getChildFile ("keep.txt").replaceWithText ("keep");
    }

    // The readme becomes 3,000,000 bytes, larger than the 2,000,000-byte limit set below, so no
    // whole copy of the original can be written.
    if (fault == InstallFault::noRoomForThePutBackCopy)
        root.getChildFile ("readme.txt").replaceWithData (repeated ("old readme ", 3000000).getData(), 3000000);

    // The new program first, a new file, replaced files, and data/x.txt last: the
    // install has changed the program's folder before it reaches the end.
    std::vector<std::tuple<juce::String, juce::MemoryBlock, int>> entries {
        { exeName, textBlock ("new program"), 0 },
        { "lib.bin", randomBytes (1000000), 0 },
        { "readme.txt", textBlock ("new readme"), 0 } };

    // big.bin is inserted before data/x.txt, so the disk fills after earlier files have been
    // replaced.
    if (fault == InstallFault::diskFullWhileCopying)
        entries.push_back ({ "big.bin", repeated ("new data ", 3000000), 9 });

    entries.push_back ({ "data/x.txt", textBlock ("new x"), 0 });
    publish (makeZipAt (entries));

    // The snapshot is taken after every file change of the setup and before any fault, so the
    // comparison covers the folder in the way and the large readme.
    const auto before = snapshot (root);

    std::unique_ptr<FileModesEnforced> modes;
    std::unique_ptr<ReadOnlyFolder> readOnly;
    std::unique_ptr<FileSizeLimit> sizeLimit;

    // data becomes read-only, so data/x.txt, the last entry, cannot be replaced after the earlier
    // ones were.
    if (fault == InstallFault::readOnlySubFolder)
    {
        modes = std::make_unique<FileModesEnforced>();
        readOnly = std::make_unique<ReadOnlyFolder> (root.getChildFile ("data"));
        if (! readOnly->refusesWrites())
            GTEST_SKIP() << "file modes are not enforced here";
    }

    if (fault == InstallFault::noRoomForThePutBackCopy)
        sizeLimit = std::make_unique<FileSizeLimit> (2000000);

    // The disk fills once the archive is unpacked and the install copies.
    if (fault == InstallFault::diskFullWhileCopying)
        updater->setTestPointHook ([&sizeLimit] (AppUpdater::TestPoint point) {
            if (point == AppUpdater::TestPoint::installing)
                sizeLimit = std::make_unique<FileSizeLimit> (2000000);
        });

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());
    // The limit and the mode are restored before the snapshot; the capabilities stay reduced until
    // the test ends.
    sizeLimit.reset();
    readOnly.reset();

    expectRefused();
    EXPECT_EQ (snapshot (root), before);
}

INSTANTIATE_TEST_SUITE_P (Faults, UpdateInstallFaultTest,
    ::testing::Values (InstallFault::folderInTheWay, InstallFault::readOnlySubFolder,
                       InstallFault::noRoomForThePutBackCopy, InstallFault::diskFullWhileCopying),
    [] (const auto& param) { std::ostringstream s; PrintTo (param.param, &s); return s.str(); });

//==============================================================================
// A second "Update" while the first attempt fetches or checks its signature
// (after its download has finished): the first attempt reports nothing, and the
// dialog shows the second one's outcome only.

enum class SignatureWork { fetch, check };

void PrintTo (SignatureWork w, std::ostream* os) { *os << (w == SignatureWork::fetch ? "fetch" : "check"); }

class UpdatePressedAgainTest : public UpdateFaultTest,
                               public ::testing::WithParamInterface<SignatureWork>
{
};

TEST_P (UpdatePressedAgainTest, DuringTheSignatureWorkShowsOnlyTheSecondOutcome)
{
    const auto work = GetParam();
    ASSERT_NO_FATAL_FAILURE (offer (false));
    const auto zip = archiveWithExecutable();

    // The first attempt's signature never comes, or is wrong: had that attempt
    // gone on, it would have failed.
    server.serve (filePath(), toStd (zip));
    // fetch: the valid signature stalls before its reply; check: a signature arrives but is made
    // over other bytes.
    if (work == SignatureWork::fetch)
        server.serve (signaturePath(), key.signFile (zip, updater->getDownloadFileName()).toStdString(), Fault::stallBeforeReply);
    else
        server.serve (signaturePath(), key.signFile (randomBytes (1000, 9), updater->getDownloadFileName()).toStdString());

    std::atomic<bool> held { false }, release { false };
    std::atomic<int> checks { 0 };
    // checks++ == 0 holds only the first arrival at verified; the second attempt passes that point
    // without waiting.
    updater->setTestPointHook ([&] (AppUpdater::TestPoint point) {
        if (work == SignatureWork::check && point == AppUpdater::TestPoint::verified && checks++ == 0)
            hold (held, release);
    });

    updater->getDialog()->getUpdateButton().triggerClick();
    // The second click waits until the first attempt is in its signature work: stalled at the
    // server, or held in the hook.
    ASSERT_TRUE (runUntil ([&] { return work == SignatureWork::fetch ? server.stalling() > 0 : held.load(); }, waitMs));

    // Both paths are served anew, whole and correctly signed, for the second attempt only.
    publish (zip);
    updater->getDialog()->getUpdateButton().triggerClick();

    ASSERT_TRUE (runUntil ([&] { return ended(); }, waitMs));
    pump (100);

    // Two downloadStarted events and one updateInstalled, with no downloadError left over from the
    // first attempt.
    EXPECT_EQ (recorder->typesWithoutProgress(),
               (std::vector<int> { AppUpdateEvent::updateAvailable, AppUpdateEvent::downloadStarted,
                                   AppUpdateEvent::downloadStarted, AppUpdateEvent::updateInstalled }));
    EXPECT_FALSE (updater->getDialog()->hasDownloadFailed());
    EXPECT_EQ (actions.quitCount(), 1);
    EXPECT_EQ (folder.executable.loadFileAsString(), "new program");
}

INSTANTIATE_TEST_SUITE_P (Phases, UpdatePressedAgainTest,
    ::testing::Values (SignatureWork::fetch, SignatureWork::check),
    [] (const auto& param) { std::ostringstream s; PrintTo (param.param, &s); return s.str(); });

//==============================================================================
// Shutdown in the middle of every phase: no crash, nothing started or quit,
// the program whole, and no window left.

enum class Phase { downloadRunning, signatureFetch, install };

std::string phaseName (Phase p)
{
    switch (p)
    {
        case Phase::downloadRunning: return "downloadRunning";
        case Phase::signatureFetch:  return "signatureFetch";
        case Phase::install:         return "install";
    }
    return "?";
}

void PrintTo (Phase p, std::ostream* os) { *os << phaseName (p); }

class UpdateShutdownTest : public UpdateFaultTest,
                           public ::testing::WithParamInterface<Phase>
{
};

TEST_P (UpdateShutdownTest, LeavesAWholeProgramAndNoWindow)
{
    ASSERT_NO_FATAL_FAILURE (offer (false));
    const auto phase = GetParam();
    publish (archiveWithExecutable(),
             phase == Phase::downloadRunning ? Fault::stallMidBody : Fault::none,
             phase == Phase::signatureFetch ? Fault::stallBeforeReply : Fault::none);

    // The install is held mid-way until the shutdown asks its thread to stop: left
    // to run, it could finish and quit before the shutdown comes.
    std::atomic<bool> held { false };
    // release is never set, so the hold ends only when the thread is asked to exit or waitMs has
    // passed.
    const std::atomic<bool> release { false };

    if (phase == Phase::install)
        updater->setTestPointHook ([&] (AppUpdater::TestPoint point) {
            if (point == AppUpdater::TestPoint::installing)
                hold (held, release);
        });

    updater->downloadUpdate();

    ASSERT_TRUE (runUntil ([&] {
        switch (phase)
        {
            // A progress event is required as well, so some of the body has arrived before the
            // stall.
            case Phase::downloadRunning: return server.stalling() > 0 && recorder->has (AppUpdateEvent::downloadProgress);
            case Phase::signatureFetch:  return server.stalling() > 0;
            case Phase::install:         return held.load();
        }
        return false;
    }, waitMs));

    // A window exists before the shutdown, so the zero count afterwards means it was closed.
    EXPECT_GT (juce::TopLevelWindow::getNumTopLevelWindows(), 0);

    recorder.reset();
    // Deleting the updater is the shutdown; pump(200) then delivers anything its threads posted.
    updater.reset();
    pump (200);

    EXPECT_EQ (actions.quitCount(), 0);
    EXPECT_TRUE (actions.started.isEmpty());
    EXPECT_TRUE (actions.revealed.isEmpty());
    EXPECT_EQ (juce::TopLevelWindow::getNumTopLevelWindows(), 0);

    // Installed whole or not at all.
    const auto program = folder.executable.loadFileAsString();
    // Only the install phase may have finished whole before the shutdown reached it.
    EXPECT_TRUE (program == "old program" || (phase == Phase::install && program == "new program")) << program;
    EXPECT_TRUE (isExecutable (folder.executable));
}

INSTANTIATE_TEST_SUITE_P (Phases, UpdateShutdownTest,
    ::testing::Values (Phase::downloadRunning, Phase::signatureFetch, Phase::install),
    [] (const auto& param) { return phaseName (param.param); });

// The process's own updater, deleted as the application deletes it at shutdown.
enum class EarlyPhase { checkPending, offerQueued, dialogOpen };

void PrintTo (EarlyPhase p, std::ostream* os)
{
    *os << (p == EarlyPhase::checkPending ? "checkPending" : p == EarlyPhase::offerQueued ? "offerQueued" : "dialogOpen");
}

class UpdateSingletonShutdownTest : public ::testing::TestWithParam<EarlyPhase>
{
protected:
    void SetUp() override { ASSERT_TRUE (testing_support::screenForWindows()); }
};

TEST_P (UpdateSingletonShutdownTest, LeavesNoUpdaterAndNoWindow)
{
    const auto phase = GetParam();
    RawHttpServer server;
    server.serve (descriptionPath, R"({"version":"1.2.0"})",
                  phase == EarlyPhase::checkPending ? Fault::stallBeforeReply : Fault::none);

    // The process-wide instance is used without the fixture's folder, key or time-outs.
    auto* updater = AppUpdater::getInstance();
    ASSERT_NE (updater, nullptr);
    updater->setURLs (juce::URL (server.url (descriptionPath)), server.url ("/tarnel/app/"), "BrindlexUpdater");
    updater->checkForUpdates();

    switch (phase)
    {
        case EarlyPhase::checkPending:
            ASSERT_TRUE (runUntil ([&] { return server.stalling() > 0; }, waitMs));
            break;

        case EarlyPhase::offerQueued:
            // The check has posted its offer, but the message loop has not run to deliver it.
            for (int i = 0; i < 1000 && updater->isThreadRunning(); ++i)
                juce::Thread::sleep (10);
            ASSERT_FALSE (updater->isThreadRunning());
            ASSERT_EQ (updater->getDialog(), nullptr);
            break;

        case EarlyPhase::dialogOpen:
            ASSERT_TRUE (runUntil ([&] { return updater->getDialog() != nullptr && updater->getDialog()->isShowing(); }, waitMs));
            break;
    }

    // pump(100) after the deletion gives a queued offer the chance to open a dialog, which the
    // window count must then show did not happen.
    AppUpdater::deleteInstance();
    pump (100);

    EXPECT_EQ (AppUpdater::getInstance(), nullptr);
    EXPECT_EQ (juce::TopLevelWindow::getNumTopLevelWindows(), 0);
}

INSTANTIATE_TEST_SUITE_P (Phases, UpdateSingletonShutdownTest,
    ::testing::Values (EarlyPhase::checkPending, EarlyPhase::offerQueued, EarlyPhase::dialogOpen),
    [] (const auto& param) { std::ostringstream s; PrintTo (param.param, &s); return s.str(); });
