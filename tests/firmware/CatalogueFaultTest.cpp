// The catalogue against a server and a disk that misbehave: every refresh must
// end, show the sound state, and leave no file lost or half-written in the folder.

#include "CatalogueRig.h"

#include <gtest/gtest.h>
#include <csignal>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace fwtest;
using testing_support::runUntil;
using testing_support::pump;

namespace
{
    constexpr int loadedEvent   = Event::firmwaresLoaded;
    constexpr int errorEvent    = Event::downloadError;

    // Only a bound for a hang: sanitizer builds on a busy machine run many times slower.
    constexpr int patienceMs = 60000;

    /** Size limits small enough that an endless body reaches them quickly. Short
        time-outs only where a stall is the point; elsewhere generous ones, so that
        a loaded machine (sanitizer runs) cannot turn a slow answer into a failure. */
    FirmwareManager::Limits testLimits (bool stalls = false)
    {
        FirmwareManager::Limits limits;
        limits.listTimeoutMs = stalls ? 1000 : 10000;
        limits.downloadTimeoutMs = stalls ? 1000 : 30000;
        limits.maxListBytes = 1 << 20;
        limits.maxImageBytes = 1 << 20;
        return limits;
    }

    /** Creates the catalogue like Rig::start, with the test's limits. */
    void startWith (Rig& rig, const FirmwareManager::Limits& limits, const juce::String& base = {})
    {
        rig.server.listGate.close();
        rig.manager = std::make_unique<FirmwareManager> (base.isEmpty() ? rig.server.baseURL() : base,
                                                         rig.folder, limits);
        rig.manager->notifier.addListener (&rig.events);
        rig.server.listGate.open();
    }

    juce::String deadServerURL()
    {
        FirmwareServer gone;
        const auto url = gone.baseURL();
        gone.shutdown();
        return url;
    }

    /** Everything under the rig's root, relative paths, sorted. */
    juce::String treeOf (const Rig& rig)
    {
        juce::StringArray entries;
        for (const auto& f : rig.root.folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*"))
            entries.add (f.getRelativePathFrom (rig.root.folder));
        entries.sort (false);
        return entries.joinIntoString (" ");
    }

    juce::MemoryBlock contentsOf (const juce::File& file)
    {
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        return bytes;
    }

    /** Root passes every permission check, so a read-only folder would not be
        read-only to the test. This lowers the override on the calling thread, and
        so on the catalogue's threads that it starts, until destroyed. */
    struct WithoutPermissionOverride
    {
        WithoutPermissionOverride()  { set (false); }
        ~WithoutPermissionOverride() { set (true); }

        static void set (bool raised)
        {
            __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
            __user_cap_data_struct data[2] {};
            if (syscall (SYS_capget, &header, data) != 0)
                return;

            for (int cap : { CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH })
            {
                auto& word = data[cap / 32];
                const auto bit = 1u << (cap % 32);
                word.effective = raised ? (word.effective | (word.permitted & bit)) : (word.effective & ~bit);
            }

            syscall (SYS_capset, &header, data);
        }
    };
}

//==============================================================================
// Whatever keeps the list from arriving whole, the refresh ends, the folder's
// images are shown and nothing in the folder changes.
TEST (CatalogueFaults, ListRequestThatFailsFallsBackToTheFolder)
{
    struct Case
    {
        const char* what;
        FirmwareServer::File answer;
        bool deadServer;
        bool stalls;
        bool offline;
        int errors;
    };

    const auto list = bytesOf (listOf ({ "a.fwimg" }));
    FirmwareServer::File stalledBody;  stalledBody.body = list;  stalledBody.holdAfter = 5;
    FirmwareServer::File loop;         loop.redirectTo = "/tarnel/firmwares.php";
    FirmwareServer::File oversized;    oversized.body = list;  oversized.extraBytes = 4 << 20;
    FirmwareServer::File endless;      endless.endless = true;
    FirmwareServer::File huge;         huge.body = bytesOf (listOf ({ "a.fwimg" }) + juce::String::repeatedString (" ", 2 << 20));

    const Case cases[] = {
        { "nothing listens on the port",             {},          true,  false, true,  0 },
        { "body stalls past the time-out",           stalledBody, false, true,  true,  1 },
        { "redirects to itself",                     loop,        false, false, true,  0 },
        { "body far past its Content-Length",        oversized,   false, false, false, 0 },  // the announced list is used
        { "endless body",                            endless,     false, false, true,  1 },
        { "announced body over the list limit",      huge,        false, false, true,  1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Rig rig;
        rig.put ("a.fwimg", image (0x0101));
        rig.server.setList (c.answer);
        rig.server.hold.close();

        startWith (rig, testLimits (c.stalls), c.deadServer ? deadServerURL() : juce::String());
        ASSERT_TRUE (rig.waitForEvents (loadedEvent, 1, patienceMs));
        ASSERT_TRUE (rig.settle (patienceMs));

        EXPECT_EQ (rig.manager->offline, c.offline);
        EXPECT_EQ (rig.events.count (loadedEvent), 1);
        EXPECT_EQ (rig.events.count (errorEvent), c.errors);
        EXPECT_EQ (rig.listedNames().joinIntoString (" "), "a");
        EXPECT_EQ (rig.folderContents().joinIntoString (" "), "a.fwimg");
        EXPECT_TRUE (rig.server.targets().empty());
        rig.server.hold.open();
    }
}

// The list request hangs before any answer: the refresh gives up at the time-out
// instead of holding the catalogue thread, so a later refresh can run.
TEST (CatalogueFaults, ListThatNeverAnswersTimesOutAndAllowsTheNextRefresh)
{
    Rig rig;
    rig.put ("a.fwimg", image (0x0101));
    rig.server.setList (listOf ({ "a.fwimg" }));
    rig.server.listGate.close();
    rig.manager = std::make_unique<FirmwareManager> (rig.server.baseURL(), rig.folder, testLimits (true));
    rig.manager->notifier.addListener (&rig.events);

    ASSERT_TRUE (rig.waitForEvents (loadedEvent, 1, patienceMs));
    ASSERT_TRUE (rig.settle (patienceMs));
    EXPECT_TRUE (rig.manager->offline);
    EXPECT_EQ (rig.events.count (errorEvent), 0);
    EXPECT_EQ (rig.listedNames().joinIntoString (" "), "a");

    rig.server.listGate.open();
    rig.manager->refresh();
    ASSERT_TRUE (rig.waitForEvents (loadedEvent, 2, patienceMs));
    EXPECT_FALSE (rig.manager->offline);
    EXPECT_EQ (rig.server.listRequests(), 2);
}

//==============================================================================
// A listed image that cannot be fetched whole: the refresh still ends with one
// reload, the failure is reported, and neither a partial body nor a temporary
// file is left; the image that was already there stays.
TEST (CatalogueFaults, ImageDownloadsThatFailLeaveNothingBehind)
{
    struct Case
    {
        const char* what;
        FirmwareServer::File answer;
        bool refuseAfterList;
        bool stalls;
        int errors;
        const char* listed;
        const char* files;
    };

    const auto b = image (0x0102, 0x1000, 0x300, 60000, 7);
    FirmwareServer::File stalledHeaders; stalledHeaders.body = b;  stalledHeaders.holdAfter = 0;
    FirmwareServer::File stalledBody;    stalledBody.body = b;     stalledBody.holdAfter = 50;  // more would keep curl's speed average up for seconds
    FirmwareServer::File loop;           loop.redirectTo = "/tarnel/firmwares/b.fwimg";
    FirmwareServer::File oversized;      oversized.body = b;       oversized.extraBytes = 8 << 20;
    FirmwareServer::File endless;        endless.endless = true;
    FirmwareServer::File huge;           huge.body = imageBytes (2 << 20);
    FirmwareServer::File good;           good.body = b;

    const Case cases[] = {
        { "server stops listening after the list", good,           true,  false, 1, "a",   "a.fwimg" },
        { "stalls after the headers",              stalledHeaders, false, true,  1, "a",   "a.fwimg" },
        { "stalls in the middle of the body",      stalledBody,    false, true,  1, "a",   "a.fwimg" },
        { "redirects to itself",                   loop,           false, false, 1, "a",   "a.fwimg" },
        { "body far past its Content-Length",      oversized,      false, false, 0, "b a", "a.fwimg b.fwimg" },  // the announced bytes are the image
        { "endless body",                          endless,        false, false, 1, "a",   "a.fwimg" },
        { "announced body over the image limit",   huge,           false, false, 1, "a",   "a.fwimg" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Rig rig;
        rig.put ("a.fwimg", image (0x0101));
        rig.server.setFile ("b.fwimg", c.answer);
        rig.server.setList (listOf ({ "a.fwimg", "b.fwimg" }));
        rig.server.hold.close();

        if (c.refuseAfterList)
        {
            rig.server.listGate.close();
            rig.manager = std::make_unique<FirmwareManager> (rig.server.baseURL(), rig.folder, testLimits());
            rig.manager->notifier.addListener (&rig.events);
            ASSERT_TRUE (runUntil ([&] { return rig.server.listRequests() == 1; }, patienceMs));
            rig.server.http.server.stop();   // new connections are refused; the list is still answered
            rig.server.listGate.open();
        }
        else
        {
            startWith (rig, testLimits (c.stalls));
        }

        ASSERT_TRUE (rig.waitForEvents (loadedEvent, 1, patienceMs));
        ASSERT_TRUE (rig.settle (patienceMs));

        EXPECT_FALSE (rig.manager->offline);
        EXPECT_EQ (rig.events.count (loadedEvent), 1);
        EXPECT_EQ (rig.events.count (errorEvent), c.errors);
        EXPECT_EQ (rig.manager->numDownloaded, 2);
        EXPECT_EQ (rig.listedNames().joinIntoString (" "), c.listed);
        EXPECT_EQ (rig.folderContents().joinIntoString (" "), c.files);

        if (rig.folder.getChildFile ("b.fwimg").existsAsFile())
        {
            EXPECT_EQ (contentsOf (rig.folder.getChildFile ("b.fwimg")), b);
        }
        rig.server.hold.open();
    }
}

// The same name listed twice is one file: whichever download ends last, the folder
// holds it once, whole, and the refresh reloads exactly once.
TEST (CatalogueFaults, SameFileListedTwiceIsStoredOnce)
{
    Rig rig;
    const auto b = image (0x0102, 0x1000, 0x300, 80000, 4);
    rig.server.setFile ("b.fwimg", b);
    rig.server.setList (listOf ({ "b.fwimg", "a.fwimg", "b.fwimg" }));
    rig.server.setFile ("a.fwimg", image (0x0101));

    startWith (rig, testLimits());
    ASSERT_TRUE (rig.waitForEvents (loadedEvent, 1, patienceMs));
    ASSERT_TRUE (rig.settle (patienceMs));

    EXPECT_EQ (rig.events.count (loadedEvent), 1);
    EXPECT_EQ (rig.events.count (errorEvent), 0);
    EXPECT_EQ (rig.manager->numDownloaded, 3);
    EXPECT_EQ (rig.slots(), (std::vector<float> { 1.0f, 1.0f, 1.0f }));
    EXPECT_EQ (rig.listedNames().joinIntoString (" "), "b a");
    EXPECT_EQ (rig.folderContents().joinIntoString (" "), "a.fwimg b.fwimg");
    EXPECT_EQ (contentsOf (rig.folder.getChildFile ("b.fwimg")), b);
}

// The longest name the file system takes is fetched like any other: the download's
// temporary file must fit too.
TEST (CatalogueFaults, NameAtTheFileSystemLimitIsFetched)
{
    Rig rig;
    const auto name = juce::String::repeatedString ("n", 249) + ".fwimg";
    ASSERT_EQ (name.getNumBytesAsUTF8(), 255u);
    rig.server.setFile (name, image (0x0101));
    rig.server.setList (listOf ({ name }));

    startWith (rig, testLimits());
    ASSERT_TRUE (rig.waitForEvents (loadedEvent, 1, patienceMs));
    ASSERT_TRUE (rig.settle (patienceMs));

    EXPECT_EQ (rig.server.fileRequests (name), 1);
    EXPECT_EQ (rig.folderContents().joinIntoString (" "), name);
    EXPECT_EQ (rig.manager->getFirmwares().size(), 1);
}

// A name is an image's identity: a valid local copy is kept when the server's file
// changes (even into garbage), until the server says to clear the folder.
TEST (CatalogueFaults, FileChangedOnTheServerIsKeptUntilTheServerClears)
{
    Rig rig;
    const auto first = image (0x0101, 0x1000, 0x300, 3000, 1);
    const auto second = image (0x0102, 0x1000, 0x300, 3000, 2);
    rig.server.setFile ("a.fwimg", first);
    rig.server.setList (listOf ({ "a.fwimg" }));
    startWith (rig, testLimits());
    ASSERT_TRUE (rig.waitForEvents (loadedEvent, 1, patienceMs));
    ASSERT_TRUE (rig.settle (patienceMs));

    struct Step { const char* what; juce::MemoryBlock onServer; bool clear; juce::MemoryBlock expected; const char* version; int requests; };
    const Step steps[] = {
        { "changed to a newer image",  second,                         false, first,  "1.1", 1 },
        { "changed into garbage",      bytesOf ("<html>oops</html>"),  false, first,  "1.1", 1 },
        { "changed, and clear",        second,                         true,  second, "1.2", 2 },
    };

    int reloads = 1;
    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.what);
        rig.server.setFile ("a.fwimg", s.onServer);
        rig.server.setList (listOf ({ "a.fwimg" }, s.clear));
        rig.manager->refresh();
        ASSERT_TRUE (rig.waitForEvents (loadedEvent, ++reloads, patienceMs));
        ASSERT_TRUE (rig.settle (patienceMs));

        EXPECT_EQ (rig.server.fileRequests ("a.fwimg"), s.requests);
        EXPECT_EQ (contentsOf (rig.folder.getChildFile ("a.fwimg")), s.expected);
        EXPECT_EQ (rig.listedNames().joinIntoString (" "), "a");
        EXPECT_EQ (rig.manager->getFirmwares()[0]->version, s.version);
        EXPECT_EQ (rig.folderContents().joinIntoString (" "), "a.fwimg");
    }
    EXPECT_EQ (rig.events.count (errorEvent), 0);
}

//==============================================================================
// A folder the catalogue may not write to: nothing in it is deleted (not even on
// "clear" or for an invalid image), nothing is fetched, and the valid images show.
TEST (CatalogueFaults, ReadOnlyFolderKeepsItsImagesAndFetchesNothing)
{
    for (bool clear : { false, true })
    {
        SCOPED_TRACE (clear ? "with clear" : "without clear");
        Rig rig;
        rig.put ("a.fwimg", image (0x0101));
        rig.put ("bad.fwimg", bytesOf ("not an image"));
        rig.server.setFile ("b.fwimg", image (0x0102));
        rig.server.setList (listOf ({ "a.fwimg", "b.fwimg", "bad.fwimg" }, clear));

        ASSERT_TRUE (rig.folder.setReadOnly (true));
        {
            WithoutPermissionOverride asUser;
            if (rig.folder.getChildFile ("probe").create().wasOk())
                GTEST_SKIP() << "the folder is writable in spite of its mode";

            startWith (rig, testLimits());
            ASSERT_TRUE (rig.waitForEvents (loadedEvent, 1, patienceMs));
            ASSERT_TRUE (rig.settle (patienceMs));

            EXPECT_FALSE (rig.manager->offline);
            EXPECT_EQ (rig.events.count (loadedEvent), 1);
            EXPECT_EQ (rig.manager->numDownloaded, 3);
            EXPECT_EQ (rig.listedNames().joinIntoString (" "), "a");
            EXPECT_EQ (rig.folderContents().joinIntoString (" "), "a.fwimg bad.fwimg");
            EXPECT_TRUE (rig.server.targets().empty());
            rig.manager.reset();   // its threads end while they still lack the override
        }
        rig.folder.setReadOnly (false);
    }
}

// An image the catalogue cannot open may well be good: it is not listed, but it is
// not deleted either, neither by the reload nor by a refresh whose download fails.
TEST (CatalogueFaults, UnreadableImageIsKept)
{
    for (bool listed : { false, true })
    {
        SCOPED_TRACE (listed ? "listed, and the server has no copy" : "found by the reload");
        Rig rig;
        const auto bytes = image (0x0101);
        const auto a = rig.put ("a.fwimg", bytes);
        rig.put ("b.fwimg", image (0x0102));
        ASSERT_EQ (chmod (a.getFullPathName().toRawUTF8(), 0), 0);
        rig.server.setList (listed ? listOf ({ "a.fwimg" }) : juce::String ("down"), listed ? 200 : 503);
        {
            WithoutPermissionOverride asUser;
            if (juce::FileInputStream (a).openedOk())
                GTEST_SKIP() << "the file is readable in spite of its mode";

            startWith (rig, testLimits());
            ASSERT_TRUE (rig.waitForEvents (loadedEvent, 1, patienceMs));
            ASSERT_TRUE (rig.settle (patienceMs));
            EXPECT_EQ (rig.listedNames().joinIntoString (" "), "b");
            rig.manager.reset();
        }

        EXPECT_EQ (contentsOf (a), bytes);
    }
}

// The disk fills up while an image is written: the download fails like any other,
// and no partial file is left in its place or beside it.
TEST (CatalogueFaults, DiskFullDuringADownloadLeavesNoPartialFile)
{
    Rig rig;
    rig.put ("a.fwimg", image (0x0101));
    rig.server.setFile ("b.fwimg", image (0x0102, 0x1000, 0x300, 300000));
    rig.server.setList (listOf ({ "a.fwimg", "b.fwimg" }));

    // Writes past 100 kB fail as on a full disk (and raise no signal).
    std::signal (SIGXFSZ, SIG_IGN);
    rlimit before {};
    getrlimit (RLIMIT_FSIZE, &before);
    rlimit full = before;
    full.rlim_cur = 100000;
    ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &full), 0);

    startWith (rig, testLimits());
    const bool loaded = rig.waitForEvents (loadedEvent, 1, patienceMs) && rig.settle (patienceMs);
    setrlimit (RLIMIT_FSIZE, &before);
    ASSERT_TRUE (loaded);

    EXPECT_EQ (rig.events.count (errorEvent), 1);
    EXPECT_EQ (rig.events.count (loadedEvent), 1);
    EXPECT_EQ (rig.listedNames().joinIntoString (" "), "a");
    EXPECT_EQ (rig.folderContents().joinIntoString (" "), "a.fwimg");
}

// The folder vanishes while images download into it, and a file takes its place:
// the downloads fail and leave no temporary anywhere, the user's file is never
// touched, and once the path is free again a refresh makes the folder anew.
TEST (CatalogueFaults, FolderReplacedByAFileDuringARefresh)
{
    Rig rig;
    rig.put ("a.fwimg", image (0x0101));
    FirmwareServer::File held;
    held.body = fwimg (imageBytes (80000, 3), metaJson (0x0102, 0x300, 0x1000), false);
    held.holdAfter = 32768;
    rig.server.setFile ("b.fwimg", held);
    rig.server.setFile ("c.fwimg", held);
    rig.server.setList (listOf ({ "a.fwimg", "b.fwimg", "c.fwimg" }));
    rig.server.hold.close();

    startWith (rig, testLimits());
    ASSERT_TRUE (runUntil ([&] { auto s = rig.slots(); return s.size() == 3 && s[1] > 0.0f && s[2] > 0.0f; }, patienceMs));

    ASSERT_TRUE (rig.folder.deleteRecursively());
    ASSERT_TRUE (rig.folder.replaceWithText ("the user's notes"));
    rig.server.hold.open();

    ASSERT_TRUE (rig.waitForEvents (loadedEvent, 1, patienceMs));
    ASSERT_TRUE (rig.settle (patienceMs));
    EXPECT_GE (rig.events.count (errorEvent), 1);
    EXPECT_EQ (rig.events.count (loadedEvent), 1);
    EXPECT_EQ (rig.manager->numDownloaded, 3);
    EXPECT_FALSE (rig.manager->hasFirmwares());
    EXPECT_EQ (treeOf (rig), "BrindlexFirmwares");
    EXPECT_EQ (rig.folder.loadFileAsString(), "the user's notes");

    // The path is still a file: nothing can be fetched, and the file stays.
    rig.manager->refresh();
    ASSERT_TRUE (rig.waitForEvents (loadedEvent, 2, patienceMs));
    ASSERT_TRUE (rig.settle (patienceMs));
    EXPECT_EQ (treeOf (rig), "BrindlexFirmwares");
    EXPECT_EQ (rig.folder.loadFileAsString(), "the user's notes");

    // Gone altogether: the next refresh creates the folder and fills it again.
    ASSERT_TRUE (rig.folder.deleteFile());
    rig.server.setFile ("a.fwimg", image (0x0101));
    rig.manager->refresh();
    ASSERT_TRUE (rig.waitForEvents (loadedEvent, 3, patienceMs));
    ASSERT_TRUE (rig.settle (patienceMs));
    EXPECT_EQ (rig.listedNames().joinIntoString (" "), "b c a");
    EXPECT_EQ (rig.folderContents().joinIntoString (" "), "a.fwimg b.fwimg c.fwimg");
}

//==============================================================================
// Shutdown at any point of a refresh returns, leaves every valid image and no
// temporary file, and delivers nothing afterwards.
TEST (CatalogueFaults, ShutdownInEveryPhaseLeavesTheFolderWhole)
{
    enum Phase { listPending, downloadsConnecting, downloadsMidBody, reloadOnCatalogueThread, reloadOnDownloadThread };
    const std::pair<Phase, const char*> phases[] = {
        { listPending,             "list request pending" },
        { downloadsConnecting,     "downloads waiting for their body" },
        { downloadsMidBody,        "downloads half written" },
        { reloadOnCatalogueThread, "reload after a failed list" },
        { reloadOnDownloadThread,  "reload after the last download" },
    };

    for (const auto& [phase, what] : phases)
    {
        SCOPED_TRACE (what);
        Rig rig;
        juce::StringArray present;
        for (int i = 0; i < 150; ++i)
        {
            present.add ("p" + juce::String (i).paddedLeft ('0', 3) + ".fwimg");
            rig.put (present[i], image (0x0100 + i % 200, 0x1000, 0x300, 30000, i));
        }

        FirmwareServer::File late;
        late.body = fwimg (imageBytes (80000, 99), metaJson (0x0300, 0x300, 0x1000), false);
        late.holdAfter = phase == downloadsConnecting ? 0 : 32768;
        juce::StringArray listed (present);
        for (int i = 0; i < 4; ++i)
        {
            listed.add ("new" + juce::String (i) + ".fwimg");
            rig.server.setFile (listed[listed.size() - 1], late);
        }
        rig.server.setList (phase == reloadOnCatalogueThread ? juce::String ("down") : listOf (listed),
                            phase == reloadOnCatalogueThread ? 503 : 200);
        rig.server.hold.close();

        if (phase == listPending)
        {
            rig.server.listGate.close();
            rig.manager = std::make_unique<FirmwareManager> (rig.server.baseURL(), rig.folder);
            rig.manager->notifier.addListener (&rig.events);
        }
        else
        {
            rig.start();
        }

        switch (phase)
        {
            case listPending:
                ASSERT_TRUE (runUntil ([&] { return rig.server.listRequests() == 1; }, patienceMs));
                break;
            case downloadsConnecting:
            case downloadsMidBody:
                ASSERT_TRUE (runUntil ([&] { return (int) rig.server.targets().size() == 4; }, patienceMs));
                break;
            case reloadOnCatalogueThread:
                ASSERT_TRUE (runUntil ([&] { return rig.server.listRequests() == 1; }, patienceMs));
                break;
            case reloadOnDownloadThread:
                ASSERT_TRUE (runUntil ([&] { return rig.manager->numDownloaded == 150
                                                    && (int) rig.server.targets().size() == 4; }, patienceMs));
                rig.server.hold.open();
                ASSERT_TRUE (runUntil ([&] { return rig.manager->numDownloaded == 154; }, patienceMs));
                break;
        }

        const auto eventsBefore = rig.events.types.size();
        rig.manager.reset();
        rig.server.hold.open();
        rig.server.listGate.open();
        pump (50);

        EXPECT_EQ (rig.events.types.size(), eventsBefore);
        auto contents = rig.folderContents();
        contents.removeString ("new0.fwimg"); contents.removeString ("new1.fwimg");
        contents.removeString ("new2.fwimg"); contents.removeString ("new3.fwimg");
        EXPECT_EQ (contents, present);
        for (const auto& name : rig.folderContents())
            EXPECT_NE (FirmwareManager::loadFirmwareFile (rig.folder.getChildFile (name)), nullptr) << name;
    }
}
