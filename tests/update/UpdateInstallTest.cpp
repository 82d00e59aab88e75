/*
 * Exercises the updater's download-and-install path end to end against a loopback HTTP server that
 * serves an update description and the files under /tarnel/app/, recording each file request's
 * target. offer() builds an AppUpdater against a ProgramFolder, runs its check and waits until
 * 1.2.0 is offered; each test then publishes a signed archive or installer, starts the download
 * and inspects the program folder, the recorded events and the FakeSystemActions. The mutex guards
 * description, files and targets, which the test thread and the server's handler threads share,
 * and slowRequests, which the handler reads and decrements under it. fileName() and publish() need
 * offer() to have run first, because the download's name comes from the updater.
 */
#include <gtest/gtest.h>

#include "support/LoopbackServer.h"
#include "support/MessageLoop.h"
#include "support/Screen.h"
#include "update/AppUpdater.h"
#include "update/UpdateDialogWindow.h"
#include "update/UpdatePlatform.h"
#include "UpdateTestSupport.h"

#include <chrono>
#include <map>
#include <thread>

#include <sys/stat.h>

using namespace testing_support;
using namespace update_test;

/** A program folder, a loopback update server and an updater that has been
    offered version 1.2.0 by its check. */
class UpdateInstallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The update dialog is a window, so every test stops here when testing_support finds no
        // screen to open it on.
        ASSERT_TRUE (testing_support::screenForWindows());
        // Runs on the server's thread and reads description under the mutex, so describe() can
        // change the answer between checks.
        server.server.Get ("/tarnel/update.json", [this] (const httplib::Request&, httplib::Response& res) {
            const std::lock_guard<std::mutex> lock (mutex);
            res.set_content (description, "application/json");
        });

        // Records req.target, the address as sent and still percent-escaped, but looks the file up
        // by req.path, the decoded form that publish() stores; an unpublished name, such as a
        // signature never published, answers 404.
        server.server.Get (R"(/tarnel/app/.*)", [this] (const httplib::Request& req, httplib::Response& res) {
            std::string body;
            bool slow = false;
            {
                const std::lock_guard<std::mutex> lock (mutex);
                targets.push_back (req.target);
                const auto it = files.find (req.path);

                if (it == files.end())
                {
                    res.status = 404;
                    return;
                }

                body = it->second;
                // Only archives and installers are throttled, never their .minisig; the count
                // drops under the lock, so with slowRequests = 1 just the first download is slow
                // and a second attempt gets full speed.
                slow = slowRequests > 0 && req.path.find (".minisig") == std::string::npos;
                if (slow)
                    --slowRequests;
            }

            // The content provider is called after this handler has returned, so the body lives in
            // a shared_ptr that each call's lambda copy keeps alive.
            auto shared = std::make_shared<std::string> (std::move (body));
            res.set_content_provider (shared->size(), "application/octet-stream",
                [this, shared, slow] (size_t offset, size_t length, httplib::DataSink& sink) {
                    // Returning false aborts the transfer, which lets TearDown end a throttled
                    // download instead of waiting for it.
                    if (stopping)
                        return false;
                    // A slow transfer hands out at most 8192 bytes per call after a 40 ms sleep; a
                    // 1,000,000-byte body then takes 123 calls, about 4.9 s, long enough for
                    // progress to be reported and the download to be cancelled midway.
                    const auto n = slow ? std::min<size_t> (length, 8192) : length;
                    if (slow)
                        std::this_thread::sleep_for (std::chrono::milliseconds (40));
                    // A failed write, as when the updater drops the connection, is passed back so
                    // the server stops sending.
                    return sink.write (shared->data() + offset, n);
                });
        });

        server.start();
    }

    void TearDown() override
    {
        // Set before the destructor destroys the updater, so any throttled transfer still running
        // gives up at its next chunk.
        stopping = true;
    }

    void describe (const juce::String& json)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        description = json.toStdString();
    }

    // Stores the file under its decoded path, so a request for "Brindlex%20Updater%2B-..." finds
    // "Brindlex Updater+-..."; an empty signature publishes no .minisig at all, which the updater
    // then fetches as a 404.
    void publish (const juce::String& name, const juce::MemoryBlock& data, const juce::String& signature)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        files["/tarnel/app/" + name.toStdString()] = toStd (data);
        if (signature.isNotEmpty())
            files["/tarnel/app/" + name.toStdString() + ".minisig"] = signature.toStdString();
    }

    // Returns a copy so the caller compares without holding the lock while server threads may
    // still append.
    std::vector<std::string> requestTargets()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return targets;
    }

    /** Runs the check against the server; the updater then offers 1.2.0. */
    void offer (bool installer, const juce::String& appName = "BrindlexUpdater",
                const juce::String& trustedKey = {})
    {
        // The closing brace is left off so the installer key can be appended; its value "run" is
        // what gives the download name its ".run" ending, as InstallerIsCopiedAndStarted checks.
        juce::String json (R"({"version":"1.2.0","changelog":["new"])");
        if (installer)
            json << ",\"" << UpdatePlatform::keyPrefix << "Installer\":\"run\"";
        describe (json + "}");

        // An empty trustedKey selects the fixture key's public line, which is why the "no key
        // configured" case passes a single blank instead.
        updater = std::make_unique<AppUpdater> (folder.executable, folder.temp,
                                                trustedKey.isNotEmpty() ? trustedKey : key.publicKeyLine());
        updater->setURLs (juce::URL (server.url ("/tarnel/update.json")), server.url ("/tarnel/app/"), appName);
        // The recorder is attached before the check starts so updateAvailable is captured.
        recorder = std::make_unique<EventRecorder> (*updater);
        updater->checkForUpdates();
        // These assertions are fatal inside a helper, which is why callers wrap offer() in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE (runUntil ([&] { return recorder->has (AppUpdateEvent::updateAvailable); }));
        ASSERT_NE (updater->getDialog(), nullptr);
    }

    juce::String fileName() const { return updater->getDownloadFileName(); }

    /** Presses "Update" and waits until the download has been installed or refused. */
    void downloadAndWait()
    {
        // A quit from the fake system actions marks either an install or an installer start, and
        // downloadError marks a refusal; on timeout the message lists the events seen, the
        // progress count and the last progress value.
        updater->downloadUpdate();
        ASSERT_TRUE (runUntil ([&] {
            return actions.quitCount() > 0 || recorder->has (AppUpdateEvent::downloadError);
        }, 20000)) << ::testing::PrintToString (recorder->typesWithoutProgress()) << " progress " << recorder->countOf (AppUpdateEvent::downloadProgress) << " last " << recorder->last().progress;
        // Lets events queued just after the quit or the error arrive before the test inspects
        // them.
        pump (50);
    }

    void expectNothingInstalled()
    {
        // Besides the shared refusal checks, the old program must keep its content and its run
        // permission.
        expectRefused (*recorder, actions, updater->getDialog()->hasDownloadFailed());
        EXPECT_EQ (folder.executable.loadFileAsString(), "old program");
        EXPECT_TRUE (isExecutable (folder.executable));
    }

    LoopbackServer server;
    ProgramFolder folder;
    SigningKey key;
    FakeSystemActions actions;

    std::mutex mutex;
    std::string description;
    std::map<std::string, std::string> files;
    std::vector<std::string> targets;
    // How many of the next file downloads the server throttles; the handler decrements it once per
    // throttled request.
    int slowRequests = 0;
    // Atomic because the server's provider lambdas read it on their own threads.
    std::atomic<bool> stopping { false };

    std::unique_ptr<AppUpdater> updater;
    std::unique_ptr<EventRecorder> recorder;

    // The recorder was built from *updater, so it goes first and never outlives the updater it
    // listens to.
    void destroyUpdater()
    {
        recorder.reset();
        updater.reset();
    }

public:
    // The updater is destroyed in the destructor body, after TearDown has set stopping and before
    // any fixture member such as the folder or the server is destroyed.
    ~UpdateInstallTest() override { destroyUpdater(); }
};

//==============================================================================
TEST_F (UpdateInstallTest, ArchiveReplacesTheProgramAndRestartsIt)
{
    // A blank and a plus in the app name make the download's address need escaping.
    ASSERT_NO_FATAL_FAILURE (offer (false, "Brindlex Updater+"));
    folder.root.getChildFile ("readme.txt").replaceWithText ("old readme");

    const auto zip = archiveWithExecutable ({ { "readme.txt", textBlock ("new readme") },
                                              { "sub/extra.txt", textBlock ("extra") } });
    publish (fileName(), zip, key.signFile (zip, fileName(), "ED"));

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());

    // the name is escaped in the file's address and in its signature's
    const std::string escaped = "/tarnel/app/Brindlex%20Updater%2B-" + std::string (UpdatePlatform::fileTag) + "-1.2.0.zip";
    // Exactly two fetches, the archive then its signature, both under the escaped name; the
    // description's route records nothing.
    EXPECT_EQ (requestTargets(), (std::vector<std::string> { escaped, escaped + ".minisig" }));

    EXPECT_EQ (recorder->typesWithoutProgress(),
               (std::vector<int> { AppUpdateEvent::updateAvailable, AppUpdateEvent::downloadStarted,
                                   AppUpdateEvent::updateInstalled }));
    // downloaded into a private folder of this attempt's own in update_temp
    const juce::File downloaded (recorder->last().file);
    EXPECT_EQ (downloaded.getFileName(), fileName());
    // The attempt folder sits inside update_temp in the program's folder, and update_temp itself
    // is gone once the install is done.
    EXPECT_EQ (downloaded.getParentDirectory().getParentDirectory(), folder.root.getChildFile ("update_temp"));
    EXPECT_TRUE (downloaded.getParentDirectory().getFileName().startsWith ("attempt-"));

    EXPECT_EQ (folder.executable.loadFileAsString(), "new program");
    EXPECT_TRUE (isExecutable (folder.executable));
    EXPECT_EQ (folder.root.getChildFile ("readme.txt").loadFileAsString(), "new readme");
    // lib.bin comes from the archive helper and must arrive whole, all 1,000,000 bytes.
    EXPECT_EQ (folder.root.getChildFile ("lib.bin").getSize(), 1000000);
    EXPECT_FALSE (folder.root.getChildFile ("sub").exists());   // no folders are made in the program's folder
    EXPECT_FALSE (folder.root.getChildFile ("update_temp").exists());

    // The new program is started and revealed from the same path, and the running one quits
    // exactly once.
    EXPECT_EQ (actions.started, juce::StringArray (folder.executable.getFullPathName()));
    EXPECT_EQ (actions.startedContent, juce::StringArray ("new program"));
    EXPECT_EQ (actions.revealed, juce::StringArray (folder.executable.getFullPathName()));
    EXPECT_EQ (actions.quitCount(), 1);

    // updateInstalled closed the dialog's window
    ASSERT_TRUE (runUntil ([&] { return updater->getDialog()->getParentComponent() == nullptr; }));
}

TEST_F (UpdateInstallTest, InstallerIsCopiedAndStarted)
{
    ASSERT_NO_FATAL_FAILURE (offer (true));
    EXPECT_EQ (fileName(), juce::String ("BrindlexUpdater-") + UpdatePlatform::fileTag + "-1.2.0.run");

    // 1,000,000 bytes passes the size check; FileOneByteShortOfTheMinimumIsRefused shows 999,999
    // does not.
    const auto installer = randomBytes (1000000, 7);   // exactly the minimum size
    publish (fileName(), installer, key.signFile (installer, fileName(), "Ed"));

    updater->downloadUpdate();
    // downloadUpdate sets this status before any data has arrived.
    EXPECT_EQ (updater->getDialog()->getStatusLabel().getText(), "Downloading update...");

    // closing the dialog does not stop the download
    updater->getDialog()->getCancelButton().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return updater->getDialog()->getParentComponent() == nullptr; }));

    // Only the fake quit or a downloadError ends the wait; closing the dialog must have done
    // neither.
    ASSERT_TRUE (runUntil ([&] { return actions.quitCount() > 0 || recorder->has (AppUpdateEvent::downloadError); }, patience (20000)));

    // Downloaded, copied and started in a private folder of this attempt's own.
    ASSERT_EQ (actions.started.size(), 1);
    const juce::File copy (actions.started[0]);
    const auto privateFolder = copy.getParentDirectory();
    EXPECT_EQ (copy.getFileName(), "BrindlexUpdater_install.run");
    EXPECT_EQ (privateFolder.getParentDirectory(), folder.temp);
    EXPECT_TRUE (privateFolder.getFileName().startsWith ("BrindlexUpdater-"));
    struct stat info {};
    // lstat rather than stat, so the check concerns the folder itself and a symbolic link in its
    // place would not pass.
    ASSERT_EQ (::lstat (privateFolder.getFullPathName().toRawUTF8(), &info), 0);
    // Only the owner may read, write or enter the private folder that holds the installer's copy.
    EXPECT_EQ (info.st_mode & 0777, 0700u);
    EXPECT_TRUE (privateFolder.getChildFile (fileName()).existsAsFile());
    EXPECT_EQ (copy.getSize(), 1000000);
    // A started installer is not also revealed; reveal happens only when starting fails, as the
    // next test shows.
    EXPECT_TRUE (actions.revealed.isEmpty());
    EXPECT_EQ (actions.quitCount(), 1);
    EXPECT_EQ (folder.executable.loadFileAsString(), "old program");
}

TEST_F (UpdateInstallTest, InstallerThatCannotStartIsShown)
{
    // With starting refused, the updater reveals the installer's copy instead and still quits
    // once.
    actions.startSucceeds = false;
    ASSERT_NO_FATAL_FAILURE (offer (true));
    const auto installer = randomBytes (1200000, 3);
    publish (fileName(), installer, key.signFile (installer, fileName()));

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());

    ASSERT_EQ (actions.started.size(), 1);
    EXPECT_TRUE (actions.started[0].endsWith ("/BrindlexUpdater_install.run"));
    EXPECT_EQ (actions.revealed, actions.started);
    EXPECT_EQ (actions.quitCount(), 1);
}

TEST_F (UpdateInstallTest, FileOneByteShortOfTheMinimumIsRefused)
{
    ASSERT_NO_FATAL_FAILURE (offer (true));
    // One byte under the 1,000,000-byte minimum, so the download must be refused.
    const auto installer = randomBytes (999999, 7);
    publish (fileName(), installer, key.signFile (installer, fileName()));

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());
    expectNothingInstalled();
}

//==============================================================================
struct SignatureCase
{
    // Shown as the case's label through PrintTo below.
    const char* name;
    // Builds the .minisig text to publish from the fixture key, the archive's bytes and the file
    // name the updater expects.
    std::function<juce::String (const SigningKey& key, const juce::MemoryBlock& data, const juce::String& fileName)> signature;
    // When true, offer() gets a single blank as the trusted key rather than the fixture key's
    // public line.
    bool emptyTrustedKey = false;
};

class UpdateSignatureRefusedTest : public UpdateInstallTest,
                                   public ::testing::WithParamInterface<SignatureCase>
{
};

// Lets gtest print a failing case by its name rather than by its bytes.
void PrintTo (const SignatureCase& c, std::ostream* os) { *os << c.name; }

TEST_P (UpdateSignatureRefusedTest, NothingIsInstalledStartedOrQuit)
{
    const auto& c = GetParam();
    // A blank key stands for no key configured; an empty one would let offer() fall back to the
    // fixture key.
    ASSERT_NO_FATAL_FAILURE (offer (false, "BrindlexUpdater", c.emptyTrustedKey ? juce::String (" ") : juce::String()));
    const auto zip = archiveWithExecutable();
    publish (fileName(), zip, c.signature (key, zip, fileName()));

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());
    expectNothingInstalled();
    EXPECT_EQ (updater->getDialog()->getStatusLabel().getText(),
               "There was a problem with the auto-update, please download the file manually.");
}

// Cases are named by index, since their names hold blanks that gtest does not accept in test
// names.
INSTANTIATE_TEST_SUITE_P (Cases, UpdateSignatureRefusedTest, ::testing::Values (
    SignatureCase { "missing", [] (const SigningKey&, const juce::MemoryBlock&, const juce::String&) {
        // An empty signature means no .minisig is published, so its request answers 404.
        return juce::String(); } },
    SignatureCase { "other file", [] (const SigningKey& k, const juce::MemoryBlock&, const juce::String& name) {
        // A valid signature by the trusted key, but over 1,000 other bytes.
        return k.signFile (randomBytes (1000, 9), name); } },
    SignatureCase { "other key", [] (const SigningKey&, const juce::MemoryBlock& d, const juce::String& name) {
        // A fresh SigningKey signs the right bytes under the right name, but it is not the key the
        // updater trusts.
        return SigningKey().signFile (d, name); } },
    SignatureCase { "garbage", [] (const SigningKey&, const juce::MemoryBlock&, const juce::String&) {
        // Has the shape of a signature file while neither of its payload lines decodes.
        return juce::String ("untrusted comment: x\nnot base64\ntrusted comment: y\nnope\n"); } },
    SignatureCase { "no key configured", [] (const SigningKey& k, const juce::MemoryBlock& d, const juce::String& name) {
        return k.signFile (d, name); }, true },
    // an older release, genuinely signed, served under the newer release's name
    SignatureCase { "another version's file", [] (const SigningKey& k, const juce::MemoryBlock& d, const juce::String&) {
        return k.signFile (d, juce::String ("BrindlexUpdater-") + UpdatePlatform::fileTag + "-1.1.0.zip"); } }),
    [] (const auto& param) { return std::to_string (param.index); });

//==============================================================================
TEST_F (UpdateInstallTest, EntriesThatLeaveTheFolderAreSkipped)
{
    ASSERT_NO_FATAL_FAILURE (offer (false));
    // Names a sibling of the program folder after the folder itself, so the escape target is
    // unique to this run.
    const auto outside = folder.root.getParentDirectory().getChildFile ("brindlex-escaped-" + folder.root.getFileName());
    const auto absolute = folder.temp.getChildFile ("absolute.txt");

    // the bad entries come first: skipping them must not stop the unpacking
    const auto zip = archiveWithExecutable ({ { "../" + outside.getFileName(), textBlock ("escaped") },
                                              { "sub/../../" + outside.getFileName(), textBlock ("escaped") },
                                              { absolute.getFullPathName(), textBlock ("absolute") },
                                              { "~/" + outside.getFileName(), textBlock ("home") } });
    publish (fileName(), zip, key.signFile (zip, fileName()));

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());

    EXPECT_FALSE (outside.exists());
    // Removes the file in case it escaped, so a failure leaves nothing behind next to the program
    // folder.
    outside.deleteFile();
    EXPECT_FALSE (absolute.exists());
    // juce::File expands a leading "~" to the home folder, so this is where the third bad entry
    // would land.
    EXPECT_FALSE (juce::File ("~/" + outside.getFileName()).exists());
    EXPECT_EQ (folder.executable.loadFileAsString(), "new program");
    EXPECT_EQ (actions.quitCount(), 1);
}

// Entry names are the archive's bytes as they are; a malformed UTF-8 name once
// made the name check run past the end of the name and crash the installer.
TEST_F (UpdateInstallTest, EntryWithMalformedUtf8NameIsSkipped)
{
    ASSERT_NO_FATAL_FAILURE (offer (false));

    const juce::String marker ("qqMALFORMEDqq");
    auto zip = archiveWithExecutable ({ { marker + "/lib.so", textBlock ("lib") } });

    // The name's bytes become EC 'i' 'b' AF, then plain letters: two bytes that
    // start or continue nothing.
    const char replacement[] = "\xECib\xAFxxxxxxxxx";
    auto* bytes = static_cast<char*> (zip.getData());
    int patchedNames = 0;
    // Every occurrence is patched: the name appears once in the local header and once in the
    // central directory.
    for (size_t i = 0; i + (size_t) marker.length() <= zip.getSize(); ++i)
        if (memcmp (bytes + i, marker.toRawUTF8(), (size_t) marker.length()) == 0)
        {
            memcpy (bytes + i, replacement, (size_t) marker.length());
            ++patchedNames;
        }
    // A count other than two means the archive helper stored the name differently and the patch
    // would not test the intended case.
    ASSERT_EQ (patchedNames, 2);   // local header and central directory

    publish (fileName(), zip, key.signFile (zip, fileName()));
    ASSERT_NO_FATAL_FAILURE (downloadAndWait());

    EXPECT_EQ (folder.executable.loadFileAsString(), "new program");
    EXPECT_EQ (actions.quitCount(), 1);
}

TEST_F (UpdateInstallTest, ArchiveWithoutExecutableKeepsTheOldProgram)
{
    ASSERT_NO_FATAL_FAILURE (offer (false));
    folder.root.getChildFile ("readme.txt").replaceWithText ("old readme");
    // makeZip rather than archiveWithExecutable, so the archive holds no program to install.
    const auto zip = makeZip ({ { "lib.bin", randomBytes (1000000) }, { "readme.txt", textBlock ("new readme") } });
    publish (fileName(), zip, key.signFile (zip, fileName()));
    // Afterwards the folder must match this snapshot entry for entry, so nothing from the archive
    // was unpacked.
    const auto before = snapshot (folder.root);

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());

    expectNothingInstalled();
    EXPECT_EQ (folder.root.getChildFile ("readme.txt").loadFileAsString(), "old readme");
    EXPECT_EQ (snapshot (folder.root), before);
}

TEST_F (UpdateInstallTest, OldProgramNameTakesTheFirstFreeNumber)
{
    const auto dir = folder.root.getChildFile ("update_temp");
    const auto ext = folder.executable.getFileExtension();
    // With no file in the way, the plain name is chosen; each existing one moves the choice to the
    // next number, from (2) upwards.
    EXPECT_EQ (AppUpdater::getOldAppFile (dir, ext), dir.getChildFile ("oldApp" + ext));
    dir.getChildFile ("oldApp" + ext).create();
    EXPECT_EQ (AppUpdater::getOldAppFile (dir, ext), dir.getChildFile ("oldApp(2)" + ext));
    dir.getChildFile ("oldApp(2)" + ext).create();
    EXPECT_EQ (AppUpdater::getOldAppFile (dir, ext), dir.getChildFile ("oldApp(3)" + ext));
}

//==============================================================================
// The connection opens on the download's thread: the dialog shows the download
// at once, then the error.
TEST_F (UpdateInstallTest, UnreachableDownloadShowsTheError)
{
    ASSERT_NO_FATAL_FAILURE (offer (true));
    // Port 1 on loopback refuses the connection; the description address and the app name stay as
    // in the offer.
    updater->setURLs (juce::URL (server.url ("/tarnel/update.json")), "http://127.0.0.1:1/app/", "BrindlexUpdater");

    updater->downloadUpdate();
    EXPECT_EQ (updater->getDialog()->getStatusLabel().getText(), "Downloading update...");
    ASSERT_TRUE (runUntil ([&] { return recorder->has (AppUpdateEvent::downloadError); }, patience (20000)));
    pump (50);

    EXPECT_EQ (recorder->typesWithoutProgress(),
               (std::vector<int> { AppUpdateEvent::updateAvailable, AppUpdateEvent::downloadStarted,
                                   AppUpdateEvent::downloadError }));
    // After the error the Update button stays disabled.
    EXPECT_FALSE (updater->getDialog()->getUpdateButton().isEnabled());
    EXPECT_EQ (actions.quitCount(), 0);
    EXPECT_TRUE (actions.started.isEmpty());
}

TEST_F (UpdateInstallTest, SecondUpdateCancelsTheFirstDownload)
{
    ASSERT_NO_FATAL_FAILURE (offer (false));
    const auto zip = archiveWithExecutable();
    publish (fileName(), zip, key.signFile (zip, fileName()));
    // The first download is throttled so the second click arrives while it is still running.
    slowRequests = 1;

    updater->getDialog()->getUpdateButton().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return recorder->has (AppUpdateEvent::downloadProgress); }));

    // The second press must cancel the first download without reporting a downloadError.
    updater->getDialog()->getUpdateButton().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return actions.quitCount() > 0 || recorder->has (AppUpdateEvent::downloadError); }, patience (20000)));
    pump (100);

    // Both presses start a download, but only one install and one quit follow.
    EXPECT_EQ (recorder->countOf (AppUpdateEvent::downloadStarted), 2);
    EXPECT_EQ (recorder->countOf (AppUpdateEvent::downloadError), 0);
    EXPECT_EQ (recorder->countOf (AppUpdateEvent::updateInstalled), 1);
    EXPECT_EQ (actions.quitCount(), 1);
    EXPECT_EQ (folder.executable.loadFileAsString(), "new program");
}

TEST_F (UpdateInstallTest, DeletingTheUpdaterStopsARunningDownload)
{
    ASSERT_NO_FATAL_FAILURE (offer (false));
    const auto zip = archiveWithExecutable();
    publish (fileName(), zip, key.signFile (zip, fileName()));
    // Throttled, so the updater is destroyed mid-download.
    slowRequests = 1;

    updater->downloadUpdate();
    ASSERT_TRUE (runUntil ([&] { return recorder->has (AppUpdateEvent::downloadProgress); }));

    destroyUpdater();
    // Gives any stray callback from the stopped download time to arrive before the checks.
    pump (300);

    EXPECT_EQ (actions.quitCount(), 0);
    EXPECT_TRUE (actions.started.isEmpty());
    EXPECT_EQ (folder.executable.loadFileAsString(), "old program");
}

TEST_F (UpdateInstallTest, DeletingTheUpdaterWhileItWaitsForTheMessageThreadQuitsNothing)
{
    ASSERT_NO_FATAL_FAILURE (offer (false));
    const auto zip = archiveWithExecutable();
    publish (fileName(), zip, key.signFile (zip, fileName()));

    // From here the message loop is not run, so the worker blocks when it needs the message
    // thread.
    updater->downloadUpdate();

    // Without running the message loop: the worker installs, starts and watches
    // the new program (off the message thread, so that may or may not have
    // happened yet), then waits for the message-thread lock, which it can only
    // get by giving up when stopped.
    const auto deadline = juce::Time::getMillisecondCounter() + 20000;
    // Polls the file itself rather than pumping messages, which would let the worker through to
    // its quit.
    while (folder.executable.loadFileAsString() != "new program" && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (5);
    ASSERT_EQ (folder.executable.loadFileAsString(), "new program");

    // Destroying the updater stops the blocked worker, which must then give up without asking to
    // quit.
    destroyUpdater();
    pump (100);

    EXPECT_EQ (actions.quitCount(), 0);
}
