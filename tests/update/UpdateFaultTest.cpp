#include <gtest/gtest.h>

#include "support/MessageLoop.h"
#include "support/Screen.h"
#include "update/AppUpdater.h"
#include "update/UpdateDialogWindow.h"
#include "update/UpdatePlatform.h"
#include "RawHttpServer.h"
#include "UpdateTestSupport.h"

#include <linux/capability.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>

using namespace testing_support;
using namespace update_test;

// Faults of the servers, the disk and shutdown around the self-update.

namespace
{
    const juce::String exeName = juce::String ("BrindlexUpdater")
                                 + juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileExtension();

    const std::string descriptionPath = "/tarnel/update.json";

    // Generous, for loaded machines and sanitizer builds: only a failing test waits this long.
    constexpr int waitMs = 60000;

    std::string toStd (const juce::MemoryBlock& block)
    {
        return std::string (static_cast<const char*> (block.getData()), block.getSize());
    }

    juce::MemoryBlock repeated (const juce::String& text, size_t size)
    {
        juce::MemoryOutputStream out;
        while (out.getDataSize() < size)
            out << text;
        return juce::MemoryBlock (out.getData(), size);
    }

    /** A zip archive whose entries are deflated at the given level (0 stores). */
    juce::MemoryBlock makeZipAt (const std::vector<std::tuple<juce::String, juce::MemoryBlock, int>>& entries)
    {
        juce::ZipFile::Builder builder;
        for (auto& [name, data, level] : entries)
            builder.addEntry (new juce::MemoryInputStream (data, true), level, name, juce::Time (2024, 0, 1, 0, 0));

        juce::MemoryOutputStream out;
        builder.writeToStream (out, nullptr);
        return out.getMemoryBlock();
    }

    void writeLittleEndian32 (juce::uint8* p, juce::uint32 v)
    {
        for (int i = 0; i < 4; ++i)
            p[i] = (juce::uint8) (v >> (8 * i));
    }

    /** Makes the archive's headers announce another unpacked size for the entry. */
    void announceSize (juce::MemoryBlock& zip, const juce::String& name, juce::uint32 size)
    {
        auto* d = static_cast<juce::uint8*> (zip.getData());
        const auto n = zip.getSize();
        const auto wanted = name.toStdString();

        const auto matches = [&] (size_t at, size_t nameLengthAt, size_t nameAt) {
            const auto length = juce::ByteOrder::littleEndianShort (d + at + nameLengthAt);
            return at + nameAt + length <= n && length == wanted.size()
                   && std::memcmp (d + at + nameAt, wanted.data(), length) == 0;
        };

        for (size_t i = 0; i + 46 <= n; ++i)
        {
            const auto signature = juce::ByteOrder::littleEndianInt (d + i);

            if (signature == 0x04034b50 && matches (i, 26, 30))
                writeLittleEndian32 (d + i + 22, size);
            else if (signature == 0x02014b50 && matches (i, 28, 46))
                writeLittleEndian32 (d + i + 24, size);
        }
    }

    /** While it lives, this thread and the threads it starts obey file modes even
        as root, so that a folder without write permission really refuses writes. */
    class FileModesEnforced
    {
    public:
        FileModesEnforced()
        {
            syscall (SYS_capget, &header, saved);
            __user_cap_data_struct reduced[2];
            std::memcpy (reduced, saved, sizeof (saved));

            for (int cap : { CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER })
                reduced[cap / 32].effective &= ~(1u << (cap % 32));

            syscall (SYS_capset, &header, reduced);
        }

        ~FileModesEnforced() { syscall (SYS_capset, &header, saved); }

    private:
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        __user_cap_data_struct saved[2] {};
    };

    /** Takes write permission from a folder and gives it back on destruction. */
    struct ReadOnlyFolder
    {
        explicit ReadOnlyFolder (const juce::File& f) : folder (f) { ::chmod (path(), 0555); }
        ~ReadOnlyFolder() { ::chmod (path(), 0755); }

        /** False when the folder can still be written (a file system that ignores modes). */
        bool refusesWrites() const
        {
            const auto probe = folder.getChildFile ("write-probe");
            if (! probe.create())
                return true;
            probe.deleteFile();
            return false;
        }

        const char* path() const { return folder.getFullPathName().toRawUTF8(); }
        juce::File folder;
    };

    /** Files larger than the limit cannot be written while this lives, as on a full disk. */
    struct FileSizeLimit
    {
        explicit FileSizeLimit (rlim_t bytes)
        {
            std::signal (SIGXFSZ, SIG_IGN);
            ::getrlimit (RLIMIT_FSIZE, &saved);
            rlimit limited { bytes, saved.rlim_max };
            ::setrlimit (RLIMIT_FSIZE, &limited);
        }

        ~FileSizeLimit()
        {
            ::setrlimit (RLIMIT_FSIZE, &saved);
            std::signal (SIGXFSZ, SIG_DFL);
        }

        rlimit saved {};
    };
}

//==============================================================================
/** A program folder, a misbehaving loopback update server, and an updater with
    one-second time-outs (the shortest the transport honours). */
class UpdateFaultTest : public ::testing::Test
{
protected:
    static constexpr int timeoutMs = 1000;

    // The offer opens the dialog; and where none may open, only a screen shows it.
    void SetUp() override { ASSERT_TRUE (testing_support::screenForWindows()); }

    ~UpdateFaultTest() override
    {
        recorder.reset();
        updater.reset();
        server.stop();
    }

    std::unique_ptr<AppUpdater> makeUpdater()
    {
        auto u = std::make_unique<AppUpdater> (folder.executable, folder.temp, key.publicKeyLine(), timeoutMs, timeoutMs,
                                               updateCap);
        u->setURLs (juce::URL (server.url (descriptionPath)), server.url ("/tarnel/app/"), "BrindlexUpdater");
        return u;
    }

    /** Runs the check; the updater then offers 1.2.0 in its dialog. */
    void offer (bool installer)
    {
        juce::String json (R"({"version":"1.2.0","changelog":["new"])");
        if (installer)
            json << ",\"" << UpdatePlatform::keyPrefix << "Installer\":\"run\"";
        server.serve (descriptionPath, (json + "}").toStdString());

        updater = makeUpdater();
        recorder = std::make_unique<EventRecorder> (*updater);
        updater->checkForUpdates();
        ASSERT_TRUE (runUntil ([&] { return recorder->has (AppUpdateEvent::updateAvailable); }, waitMs));
        ASSERT_NE (updater->getDialog(), nullptr);
    }

    std::string filePath() const { return "/tarnel/app/" + updater->getDownloadFileName().toStdString(); }
    std::string signaturePath() const { return filePath() + ".minisig"; }

    /** Serves the update file and its signature (made over what is given, unless told otherwise). */
    void publish (const juce::MemoryBlock& data, Fault fileFault = Fault::none, Fault signatureFault = Fault::none)
    {
        server.serve (filePath(), toStd (data), fileFault);
        server.serve (signaturePath(), key.signFile (data, updater->getDownloadFileName()).toStdString(), signatureFault);
    }

    bool ended() const
    {
        return actions.quitCount() > 0 || recorder->has (AppUpdateEvent::downloadError);
    }

    /** Presses "Update" and waits until the download has been installed or refused. */
    void downloadAndWait()
    {
        updater->downloadUpdate();
        ASSERT_TRUE (runUntil ([&] { return ended(); }, waitMs))
            << ::testing::PrintToString (recorder->typesWithoutProgress());
        pump (50);
    }

    /** An archive of at least the minimum size holding a new executable. */
    juce::MemoryBlock archiveWithExecutable() const
    {
        return makeZip ({ { "lib.bin", randomBytes (1000000) }, { exeName, textBlock ("new program") } });
    }

    /** The download was refused and the program's folder holds the old program
        and nothing else. */
    void expectNothingInstalled()
    {
        expectRefused();
        expectOldProgramOnly();
    }

    /** The dialog shows the error; nothing was started or quit. */
    void expectRefused()
    {
        EXPECT_TRUE (recorder->has (AppUpdateEvent::downloadError));
        EXPECT_FALSE (recorder->has (AppUpdateEvent::updateInstalled));
        EXPECT_EQ (actions.quitCount(), 0);
        EXPECT_TRUE (actions.started.isEmpty());
        EXPECT_TRUE (actions.revealed.isEmpty());
        EXPECT_TRUE (updater->getDialog()->hasDownloadFailed());
    }

    /** Holds the download's thread (from a test point) until released, or until
        the download is asked to stop. */
    static void hold (std::atomic<bool>& held, const std::atomic<bool>& release)
    {
        held = true;
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) waitMs;

        while (! release && ! juce::Thread::currentThreadShouldExit() && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep (5);
    }

    void expectOldProgramOnly()
    {
        EXPECT_EQ (folder.executable.loadFileAsString(), "old program");
        EXPECT_TRUE (isExecutable (folder.executable));

        juce::StringArray names;
        for (auto& f : folder.root.findChildFiles (juce::File::findFilesAndDirectories, false))
            if (f.getFileName() != "update_temp")
                names.add (f.getFileName());
        EXPECT_EQ (names, juce::StringArray (exeName));

        for (auto& f : folder.root.findChildFiles (juce::File::findFiles, true, "oldApp*"))
            ADD_FAILURE() << "left behind: " << f.getFullPathName();
    }

    RawHttpServer server;
    ProgramFolder folder;
    SigningKey key;
    FakeSystemActions actions;

    juce::int64 updateCap = AppUpdater::maximumUpdateSize;
    std::unique_ptr<AppUpdater> updater;
    std::unique_ptr<EventRecorder> recorder;
};

//==============================================================================
class UpdateCheckFaultTest : public UpdateFaultTest,
                             public ::testing::WithParamInterface<Fault>
{
};

TEST_P (UpdateCheckFaultTest, ShowsNothingAndEnds)
{
    // Valid in itself: only the way it is served may keep it from being offered.
    const std::string description = R"({"version":"1.2.0","changelog":["a"]})";
    server.serve (descriptionPath, description, GetParam());

    updater = makeUpdater();
    recorder = std::make_unique<EventRecorder> (*updater);
    updater->checkForUpdates();

    ASSERT_TRUE (runUntil ([&] { return ! updater->isThreadRunning(); }, waitMs));
    pump (50);

    EXPECT_EQ (recorder->count(), 0);
    EXPECT_EQ (updater->getDialog(), nullptr);

    // A description that never ends is not read into memory to the end.
    if (GetParam() == Fault::huge)
    {
        EXPECT_LT (server.bytesSent(), (size_t) 32 * 1024 * 1024);
    }
}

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
    ASSERT_NO_FATAL_FAILURE (offer (false));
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
    publish (archiveWithExecutable(), Fault::none, GetParam());

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());
    expectNothingInstalled();
    EXPECT_GE (server.requestsFor (signaturePath()), 1);
}

INSTANTIATE_TEST_SUITE_P (Faults, UpdateSignatureFetchFaultTest,
    ::testing::Values (Fault::closeAtOnce, Fault::notFound, Fault::stallBeforeReply, Fault::stallMidBody,
                       Fault::redirectLoop, Fault::cutShort, Fault::huge),
    [] (const auto& param) { return std::string (faultName (param.param)); });

//==============================================================================
TEST_F (UpdateFaultTest, InstallerWithoutAUsableTemporaryFolderIsReported)
{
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
            modes = std::make_unique<FileModesEnforced>();
            readOnly = std::make_unique<ReadOnlyFolder> (folder.temp);
            if (! readOnly->refusesWrites())
                GTEST_SKIP() << "file modes are not enforced here";
        }

        updater->downloadUpdate();
        pump (50);

        EXPECT_EQ (recorder->typesWithoutProgress(),
                   (std::vector<int> { AppUpdateEvent::updateAvailable, AppUpdateEvent::downloadError }));
        EXPECT_EQ (server.requestsFor (filePath()), 0);
        expectNothingInstalled();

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

    // Something that is not a file sits where the installer's copy goes.
    folder.temp.getChildFile ("BrindlexUpdater_install.run").getChildFile ("in the way").create();

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());
    expectNothingInstalled();
}

TEST_F (UpdateFaultTest, ReadOnlyProgramFolderKeepsTheOldProgram)
{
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
            FileModesEnforced modes;
            ReadOnlyFolder readOnly (folder.root);
            if (! readOnly.refusesWrites())
                GTEST_SKIP() << "file modes are not enforced here";

            ASSERT_NO_FATAL_FAILURE (downloadAndWait());
            expectNothingInstalled();

            recorder.reset();
            updater.reset();
        }

        updateTemp.deleteRecursively();
    }
}

TEST_F (UpdateFaultTest, ArchiveEntryThatDoesNotMatchItsAnnouncedSizeInstallsNothing)
{
    const auto content = repeated ("new program ", 100000);

    for (const juce::uint32 announced : { 12u, 200000u })
    {
        SCOPED_TRACE (announced);
        ASSERT_NO_FATAL_FAILURE (offer (false));

        // The new executable comes first: what was unpacked before the bad entry must not be installed either.
        auto zip = makeZipAt ({ { exeName, content, 9 }, { "lib.bin", randomBytes (1000000), 0 },
                                { "data.bin", content, 9 } });
        announceSize (zip, "data.bin", announced);
        publish (zip);

        ASSERT_NO_FATAL_FAILURE (downloadAndWait());
        expectNothingInstalled();
        EXPECT_FALSE (folder.root.getChildFile ("update_temp").exists());

        recorder.reset();
        updater.reset();
    }
}

TEST_F (UpdateFaultTest, DiskFullWhileUnpackingInstallsNothing)
{
    ASSERT_NO_FATAL_FAILURE (offer (false));

    // Small to download, 3 MB unpacked: the disk "fills" at 2 MB.
    const auto zip = makeZipAt ({ { "lib.bin", randomBytes (1000000), 0 },
                                  { exeName, repeated ("new program ", 3000000), 9 } });
    ASSERT_LT (zip.getSize(), (size_t) 1500000);
    publish (zip);

    FileSizeLimit limit (2000000);
    ASSERT_NO_FATAL_FAILURE (downloadAndWait());
    expectNothingInstalled();
}

TEST_F (UpdateFaultTest, ArchiveCutShortInstallsNothing)
{
    ASSERT_NO_FATAL_FAILURE (offer (false));
    const auto whole = archiveWithExecutable();
    const juce::MemoryBlock cut (whole.getData(), whole.getSize() - 100);   // without its directory
    publish (cut);   // signed as it is served: only its shape is wrong

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());
    expectNothingInstalled();
}

TEST_F (UpdateFaultTest, UpdateFileOverTheSizeCapIsRefusedAndNothingOfItIsKept)
{
    const auto zip = archiveWithExecutable();

    struct Case { const char* name; Fault fault; juce::int64 cap; };

    for (const auto& c : { Case { "endless body", Fault::huge, 2 * 1024 * 1024 },
                           Case { "announced over the cap", Fault::none, (juce::int64) zip.getSize() - 1 } })
    {
        SCOPED_TRACE (c.name);
        updateCap = c.cap;
        ASSERT_NO_FATAL_FAILURE (offer (false));
        publish (zip, c.fault);
        const auto sentBefore = server.bytesSent();

        ASSERT_NO_FATAL_FAILURE (downloadAndWait());
        expectNothingInstalled();

        // Neither the file nor a piece of it is left, and the endless body was not read to its end.
        EXPECT_TRUE (folder.root.getChildFile ("update_temp").findChildFiles (juce::File::findFilesAndDirectories, true).isEmpty());
        EXPECT_LT (server.bytesSent() - sentBefore, (size_t) 16 * 1024 * 1024);

        recorder.reset();
        updater.reset();
    }
}

//==============================================================================
// An archive install that fails after it has begun leaves every file of the
// program's folder as it was.

enum class InstallFault { folderInTheWay, readOnlySubFolder, noRoomForThePutBackCopy, diskFullWhileCopying };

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

    if (fault == InstallFault::folderInTheWay)
    {
        root.getChildFile ("lib.bin").createDirectory();
        root.getChildFile ("lib.bin").getChildFile ("keep.txt").replaceWithText ("keep");
    }

    if (fault == InstallFault::noRoomForThePutBackCopy)
        root.getChildFile ("readme.txt").replaceWithData (repeated ("old readme ", 3000000).getData(), 3000000);

    // The new program first, a new file, replaced files, and data/x.txt last: the
    // install has changed the program's folder before it reaches the end.
    std::vector<std::tuple<juce::String, juce::MemoryBlock, int>> entries {
        { exeName, textBlock ("new program"), 0 },
        { "lib.bin", randomBytes (1000000), 0 },
        { "readme.txt", textBlock ("new readme"), 0 } };

    if (fault == InstallFault::diskFullWhileCopying)
        entries.push_back ({ "big.bin", repeated ("new data ", 3000000), 9 });

    entries.push_back ({ "data/x.txt", textBlock ("new x"), 0 });
    publish (makeZipAt (entries));

    const auto before = snapshot (root);

    std::unique_ptr<FileModesEnforced> modes;
    std::unique_ptr<ReadOnlyFolder> readOnly;
    std::unique_ptr<FileSizeLimit> sizeLimit;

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
    sizeLimit.reset();
    readOnly.reset();

    expectRefused();
    EXPECT_EQ (snapshot (root), before);
}

INSTANTIATE_TEST_SUITE_P (Faults, UpdateInstallFaultTest,
    ::testing::Values (InstallFault::folderInTheWay, InstallFault::readOnlySubFolder,
                       InstallFault::noRoomForThePutBackCopy, InstallFault::diskFullWhileCopying),
    [] (const auto& param) { std::ostringstream s; PrintTo (param.param, &s); return s.str(); });

// Another running copy of the program clears update_temp at the start of its
// check; the install's put-back copy must not be there.
TEST_F (UpdateFaultTest, PutBackCopySurvivesAnotherRunningCopysCheck)
{
    ASSERT_NO_FATAL_FAILURE (offer (false));
    folder.root.getChildFile ("readme.txt").replaceWithText ("old readme");
    publish (makeZip ({ { exeName, textBlock ("new program") }, { "lib.bin", randomBytes (1000000) },
                        { "readme.txt", textBlock ("new readme") } }));
    const auto before = snapshot (folder.root);

    std::atomic<bool> held { false }, release { false };
    updater->setTestPointHook ([&] (AppUpdater::TestPoint point) {
        if (point == AppUpdater::TestPoint::installing)
            hold (held, release);
    });

    updater->downloadUpdate();
    ASSERT_TRUE (runUntil ([&] { return held.load(); }, waitMs));
    EXPECT_FALSE (folder.executable.exists());   // moved aside: the install is under way

    {
        auto other = makeUpdater();
        other->checkForUpdates();
        ASSERT_TRUE (runUntil ([&] { return ! other->isThreadRunning(); }, waitMs));
    }

    EXPECT_FALSE (folder.root.getChildFile ("update_temp").exists());
    release = true;

    // With its unpacked files gone the install fails, and puts everything back.
    ASSERT_TRUE (runUntil ([&] { return ended(); }, waitMs));
    pump (50);
    expectRefused();
    EXPECT_EQ (snapshot (folder.root), before);
}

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
    if (work == SignatureWork::fetch)
        server.serve (signaturePath(), key.signFile (zip, updater->getDownloadFileName()).toStdString(), Fault::stallBeforeReply);
    else
        server.serve (signaturePath(), key.signFile (randomBytes (1000, 9), updater->getDownloadFileName()).toStdString());

    std::atomic<bool> held { false }, release { false };
    std::atomic<int> checks { 0 };
    updater->setTestPointHook ([&] (AppUpdater::TestPoint point) {
        if (work == SignatureWork::check && point == AppUpdater::TestPoint::verified && checks++ == 0)
            hold (held, release);
    });

    updater->getDialog()->getUpdateButton().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return work == SignatureWork::fetch ? server.stalling() > 0 : held.load(); }, waitMs));

    publish (zip);
    updater->getDialog()->getUpdateButton().triggerClick();

    ASSERT_TRUE (runUntil ([&] { return ended(); }, waitMs));
    pump (100);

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
            case Phase::downloadRunning: return server.stalling() > 0 && recorder->has (AppUpdateEvent::downloadProgress);
            case Phase::signatureFetch:  return server.stalling() > 0;
            case Phase::install:         return held.load();
        }
        return false;
    }, waitMs));

    EXPECT_GT (juce::TopLevelWindow::getNumTopLevelWindows(), 0);

    recorder.reset();
    updater.reset();
    pump (200);

    EXPECT_EQ (actions.quitCount(), 0);
    EXPECT_TRUE (actions.started.isEmpty());
    EXPECT_TRUE (actions.revealed.isEmpty());
    EXPECT_EQ (juce::TopLevelWindow::getNumTopLevelWindows(), 0);

    // Installed whole or not at all.
    const auto program = folder.executable.loadFileAsString();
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

    AppUpdater::deleteInstance();
    pump (100);

    EXPECT_EQ (AppUpdater::getInstance(), nullptr);
    EXPECT_EQ (juce::TopLevelWindow::getNumTopLevelWindows(), 0);
}

INSTANTIATE_TEST_SUITE_P (Phases, UpdateSingletonShutdownTest,
    ::testing::Values (EarlyPhase::checkPending, EarlyPhase::offerQueued, EarlyPhase::dialogOpen),
    [] (const auto& param) { std::ostringstream s; PrintTo (param.param, &s); return s.str(); });
