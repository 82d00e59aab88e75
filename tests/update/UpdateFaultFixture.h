#pragma once

// The fixture of the self-update's fault tests: a program folder, a misbehaving
// update server, and ways to make the disk refuse writes.

#include <gtest/gtest.h>

#include "support/MessageLoop.h"
#include "support/Screen.h"
#include "update/AppUpdater.h"
#include "update/InstallBackup.h"
#include "update/UpdateDialogWindow.h"
#include "update/UpdatePlatform.h"
#include "DiskStates.h"
#include "RawHttpServer.h"
#include "UpdateTestSupport.h"

#include <linux/capability.h>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace update_test
{
    using namespace testing_support;

    const std::string descriptionPath = "/tarnel/update.json";

    // Generous, for loaded machines, and grown for sanitizer builds: only a failing test waits this long.
    constexpr int waitMs = patience (60000);

    inline void writeLittleEndian32 (juce::uint8* p, juce::uint32 v)
    {
        for (int i = 0; i < 4; ++i)
            p[i] = (juce::uint8) (v >> (8 * i));
    }

    /** Makes the archive's headers announce another unpacked size for the entry. */
    inline void announceSize (juce::MemoryBlock& zip, const juce::String& name, juce::uint32 size)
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

    struct LeftFile
    {
        juce::String relative, oldText, newText;   // an empty oldText: the install added the file
    };

    /** The program's folder as an install that was cut off after replacing its
        files leaves it: each new file in place, each original in the backup, and
        the note. */
    inline juce::File plantInterruptedInstall (const juce::File& root, const std::vector<LeftFile>& files)
    {
        const auto backup = root.getChildFile (juce::String (InstallBackup::folderPrefix) + "left");
        const auto saved = backup.getChildFile (InstallBackup::filesFolderName);
        saved.createDirectory();
        std::vector<InstallBackup::Entry> entries;

        for (const auto& f : files)
        {
            if (f.oldText.isNotEmpty())
            {
                saved.getChildFile (f.relative).getParentDirectory().createDirectory();
                saved.getChildFile (f.relative).replaceWithText (f.oldText);
            }

            root.getChildFile (f.relative).getParentDirectory().createDirectory();
            root.getChildFile (f.relative).replaceWithText (f.newText);
            entries.push_back ({ f.relative, f.oldText.isNotEmpty() });
        }

        EXPECT_TRUE (InstallBackup::writeNote (backup, entries));
        return backup;
    }

    inline juce::StringArray backupsIn (const juce::File& root)
    {
        juce::StringArray names;
        for (auto& f : root.findChildFiles (juce::File::findDirectories, false, "update_backup-*",
                                            juce::File::FollowSymlinks::no))
            names.add (f.getFileName());
        return names;
    }

    /** snapshot() of a program folder without update_temp, which holds nothing of
        the release (an attempt's files, the next check's to remove). */
    inline std::map<std::string, std::string> releaseIn (const juce::File& root)
    {
        auto s = snapshot (root);
        for (auto it = s.begin(); it != s.end();)
            it = it->first.rfind (InstallBackup::tempFolderName, 0) == 0 ? s.erase (it) : std::next (it);
        return s;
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

    /** Offers a release of three files (the program, a readme and a 1 MB library)
        over a folder that holds the old program and an old readme. */
    void offerThreeFileRelease()
    {
        ASSERT_NO_FATAL_FAILURE (offer (false));
        folder.root.getChildFile ("readme.txt").replaceWithText ("old readme");
        publish (makeZip ({ { "readme.txt", textBlock ("new readme") }, { "lib.bin", randomBytes (1000000) },
                            { exeName, textBlock ("new program") } }));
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
        update_test::expectRefused (*recorder, actions, updater->getDialog()->hasDownloadFailed());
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

    /** Presses "Update" and waits until the download's thread is held at that
        point; it goes on once releaseHold is set. */
    void downloadAndHoldAt (AppUpdater::TestPoint at)
    {
        updater->setTestPointHook ([this, at] (AppUpdater::TestPoint point) {
            if (point == at)
                hold (heldAtPoint, releaseHold);
        });

        updater->downloadUpdate();
        ASSERT_TRUE (runUntil ([&] { return heldAtPoint.load(); }, waitMs));
    }

    std::atomic<bool> heldAtPoint { false }, releaseHold { false };

    /** Lets the held download go on, and waits until it has been installed or refused. */
    void releaseAndWait()
    {
        releaseHold = true;
        ASSERT_TRUE (runUntil ([&] { return ended(); }, waitMs));
        pump (50);
    }

    /** The install succeeded, and the program's folder holds exactly its release:
        the program, readme.txt and lib.bin with these contents. */
    void expectInstalledRelease (const juce::String& program, const juce::String& readme, const juce::MemoryBlock& lib)
    {
        EXPECT_FALSE (recorder->has (AppUpdateEvent::downloadError));
        EXPECT_EQ (actions.quitCount(), 1);
        EXPECT_EQ (folder.executable.loadFileAsString(), program);
        EXPECT_EQ (folder.root.getChildFile ("readme.txt").loadFileAsString(), readme);
        juce::MemoryBlock installedLib;
        EXPECT_TRUE (folder.root.getChildFile ("lib.bin").loadFileAsData (installedLib) && installedLib == lib);
        EXPECT_EQ (namesIn (folder.root).joinIntoString (" "), exeName + " lib.bin readme.txt");
    }

    /** What a start of the program at executable does to its folder before it
        shows anything: the update check, here with no update on offer. */
    void startUpAt (const juce::File& executable)
    {
        AppUpdater starting (executable, folder.temp, key.publicKeyLine(), timeoutMs, timeoutMs, updateCap);
        starting.setURLs (juce::URL (server.url ("/none/update.json")), server.url ("/none/app/"), "BrindlexUpdater");
        starting.checkForUpdates();
        ASSERT_TRUE (starting.waitForThreadToExit (waitMs));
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
}
