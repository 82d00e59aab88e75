#include "CatalogueRig.h"

#include <gtest/gtest.h>
#include <thread>

using namespace fwtest;
using testing_support::runUntil;
using testing_support::pump;

namespace
{
    constexpr int progressEvent = Event::downloadProgress;
    constexpr int loadedEvent   = Event::firmwaresLoaded;
    constexpr int errorEvent    = Event::downloadError;
}

// Two files present, the third downloaded in two halves: the slots show 1, 1 and a
// fraction while it runs, and the reload runs once, after the last byte.
TEST (FirmwareCatalogue, ThreeFileRefreshDownloadsTheMissingOneAndReloadsOnce)
{
    Rig rig;
    rig.put ("a.fwimg", image (0x0101));
    rig.put ("b.fwimg", image (0x0102));

    FirmwareServer::File c;
    c.body = fwimg (imageBytes (80000, 3), metaJson (0x0103, 0x300, 0x1000), false);
    c.holdAfter = 32768;
    rig.server.hold.close();
    rig.server.setFile ("c.fwimg", c);
    rig.server.setList (listOf ({ "a.fwimg", "b.fwimg", "c.fwimg" }));

    rig.start();

    ASSERT_TRUE (runUntil ([&] { auto s = rig.slots(); return s.size() == 3 && s[2] > 0.0f; }, 15000));
    const float fraction = 32768.0f / (float) c.body.getSize();
    EXPECT_EQ (rig.slots(), (std::vector<float> { 1.0f, 1.0f, fraction }));
    EXPECT_FLOAT_EQ (rig.manager->getDownloadProgress(), (2.0f + fraction) / 3.0f);
    EXPECT_EQ (rig.manager->numToDownload, 3);
    EXPECT_EQ (rig.manager->numDownloaded, 2);
    EXPECT_EQ (rig.events.count (loadedEvent), 0);
    EXPECT_FALSE (rig.manager->hasFirmwares());

    rig.server.hold.open();
    ASSERT_TRUE (rig.waitForEvents (loadedEvent));
    ASSERT_TRUE (rig.settle());

    EXPECT_EQ (rig.events.count (loadedEvent), 1);
    EXPECT_EQ (rig.events.count (errorEvent), 0);
    EXPECT_GE (rig.events.count (progressEvent), 1);
    EXPECT_EQ (rig.manager->numDownloaded, 3);
    EXPECT_FALSE (rig.manager->offline);
    EXPECT_EQ (rig.slots(), (std::vector<float> { 1.0f, 1.0f, 1.0f }));
    EXPECT_EQ (rig.listedNames().joinIntoString (" "), "c b a");
    EXPECT_EQ (rig.server.fileRequests ("a.fwimg") + rig.server.fileRequests ("b.fwimg"), 0);
    EXPECT_EQ (rig.server.fileRequests ("c.fwimg"), 1);

    juce::MemoryBlock written;
    ASSERT_TRUE (rig.folder.getChildFile ("c.fwimg").loadFileAsData (written));
    EXPECT_EQ (written, c.body);
    EXPECT_EQ (rig.folderContents().joinIntoString (" "), "a.fwimg b.fwimg c.fwimg");  // no temporary left
}

TEST (FirmwareCatalogue, ListWhoseFilesAreAllPresentLoadsWithoutDownloading)
{
    Rig rig;
    rig.put ("a.fwimg", image (0x0101));
    rig.put ("b.fwimg", image (0x0201));
    rig.server.setList (listOf ({ "a.fwimg", "b.fwimg" }));

    rig.start();
    ASSERT_TRUE (rig.waitForEvents (loadedEvent));
    ASSERT_TRUE (rig.settle());

    EXPECT_EQ (rig.events.types, (std::vector<int> { loadedEvent }));
    EXPECT_TRUE (rig.server.targets().empty());
    EXPECT_EQ (rig.listedNames().joinIntoString (" "), "b a");
    EXPECT_EQ (rig.manager->getDownloadProgress(), 1.0f);
}

TEST (FirmwareCatalogue, EmptyFilesArrayReloadsTheFolderOnce)
{
    Rig rig;
    rig.put ("a.fwimg", image (0x0101));
    rig.server.setList ("{\"files\":[]}");

    rig.start();
    ASSERT_TRUE (rig.waitForEvents (loadedEvent));
    ASSERT_TRUE (rig.settle());

    EXPECT_EQ (rig.events.types, (std::vector<int> { loadedEvent }));
    EXPECT_EQ (rig.manager->numToDownload, 0);
    EXPECT_TRUE (rig.slots().empty());
    EXPECT_EQ (rig.listedNames().joinIntoString (" "), "a");
}

// Without a "files" array the refresh ends quietly: no reload, no event, still online.
TEST (FirmwareCatalogue, ReplyWithoutFilesArrayChangesNothing)
{
    for (auto reply : { "{}", "{\"clear\":false}", "{\"files\":\"a.fwimg\"}", "{\"files\":{\"a\":1}}" })
    {
        SCOPED_TRACE (reply);
        Rig rig;
        rig.put ("a.fwimg", image (0x0101));
        rig.server.setList (reply);

        rig.start();
        ASSERT_TRUE (runUntil ([&] { return rig.server.listRequests() == 1; }));
        ASSERT_TRUE (rig.settle());

        EXPECT_TRUE (rig.events.types.empty());
        EXPECT_FALSE (rig.manager->hasFirmwares());
        EXPECT_FALSE (rig.manager->offline);
        EXPECT_TRUE (rig.folder.getChildFile ("a.fwimg").existsAsFile());
    }
}

TEST (FirmwareCatalogue, ClearEmptiesTheFolderAndDownloadsEverythingAgain)
{
    Rig rig;
    rig.put ("a.fwimg", image (0x0101));
    rig.put ("old.fwimg", image (0x0100));
    rig.put ("notes.txt", bytesOf ("kept"));
    rig.server.setFile ("a.fwimg", image (0x0101, 0x1000, 0x300, 3000, 9));
    rig.server.setFile ("b.fwimg", image (0x0102));
    rig.server.setList (listOf ({ "a.fwimg", "b.fwimg" }, true));

    rig.start();
    ASSERT_TRUE (rig.waitForEvents (loadedEvent));
    ASSERT_TRUE (rig.settle());

    EXPECT_EQ (rig.server.fileRequests ("a.fwimg"), 1);
    EXPECT_EQ (rig.server.fileRequests ("b.fwimg"), 1);
    EXPECT_EQ (rig.events.count (loadedEvent), 1);
    EXPECT_EQ (rig.listedNames().joinIntoString (" "), "b a");
    EXPECT_EQ (rig.folderContents().joinIntoString (" "), "a.fwimg b.fwimg notes.txt");
    EXPECT_EQ (rig.manager->getFirmwares()[1]->data, imageBytes (3000, 9));
}

// The last file to end fails: downloadError, then the reload. Nothing of the failed
// body is left in the folder. (A non-200 answer counts as a failed download.)
TEST (FirmwareCatalogue, FailingLastDownloadReportsErrorThenReloads)
{
    struct Case { const char* what; FirmwareServer::File answer; int errors; };

    FirmwareServer::File notFound;    notFound.status = 404;  notFound.body = bytesOf ("<html>no</html>");
    FirmwareServer::File serverError; serverError.status = 500; serverError.body = image (0x0105);
    FirmwareServer::File cut;         cut.body = image (0x0105, 0x1000, 0x300, 60000); cut.cutAfter = 20000;
    FirmwareServer::File garbage;     garbage.body = bytesOf ("200 OK but not an image");

    const Case cases[] = {
        { "404", notFound, 1 },
        { "500 with an image body", serverError, 1 },
        { "body cut short", cut, 1 },
        { "200 with an invalid body (removed by the reload)", garbage, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Rig rig;
        rig.put ("a.fwimg", image (0x0101));
        rig.server.setFile ("b.fwimg", c.answer);
        rig.server.setList (listOf ({ "a.fwimg", "b.fwimg" }));

        rig.start();
        ASSERT_TRUE (rig.waitForEvents (loadedEvent));
        ASSERT_TRUE (rig.settle());

        EXPECT_EQ (rig.events.count (errorEvent), c.errors);
        EXPECT_EQ (rig.events.count (loadedEvent), 1);
        if (c.errors > 0)
        {
            EXPECT_LT (rig.events.indexOf (errorEvent), rig.events.indexOf (loadedEvent));
        }
        EXPECT_EQ (rig.manager->numDownloaded, 2);
        EXPECT_FALSE (rig.manager->offline);
        EXPECT_EQ (rig.listedNames().joinIntoString (" "), "a");
        EXPECT_EQ (rig.folderContents().joinIntoString (" "), "a.fwimg");
    }
}

// Whatever goes wrong with the list itself, the folder's valid images are shown
// and its invalid ones removed.
TEST (FirmwareCatalogue, FailedListRequestsFallBackToTheLocalImages)
{
    struct Case { const char* what; int status; juce::String body; size_t cutAfter; int hops; bool offline; int errors; };
    const Case cases[] = {
        { "status 404",                   404, "{\"files\":[]}", SIZE_MAX, 0, true, 0 },
        { "status 500",                   500, "oops", SIZE_MAX, 0, true, 0 },
        { "200 cut short",                200, listOf ({ "a.fwimg" }) + juce::String::repeatedString (" ", 5000), 100, 0, true, 1 },
        { "200 not JSON",                 200, "<html>maintenance</html>", SIZE_MAX, 0, true, 0 },
        { "200 JSON array",               200, "[\"a.fwimg\"]", SIZE_MAX, 0, true, 0 },
        { "200 nested absurdly deep",     200, juce::String::repeatedString ("[", 300000), SIZE_MAX, 0, true, 0 },
        { "200 name with a NUL byte",     200, "{\"files\":[\"a\\u0000.fwimg\"]}", SIZE_MAX, 0, true, 0 },
        { "five redirects are followed",  200, "{\"files\":[]}", SIZE_MAX, 5, false, 0 },
        { "six redirects are too many",   200, "{\"files\":[]}", SIZE_MAX, 6, true, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Rig rig;
        rig.put ("a.fwimg", image (0x0101));
        rig.put ("junk.fwimg", bytesOf ("not an archive"));
        rig.server.setList (c.body, c.status, c.cutAfter);

        rig.start (c.hops > 0 ? rig.server.hopURL (c.hops) : juce::String());
        ASSERT_TRUE (rig.waitForEvents (loadedEvent));
        ASSERT_TRUE (rig.settle());

        EXPECT_EQ (rig.manager->offline, c.offline);
        EXPECT_EQ (rig.events.count (errorEvent), c.errors);
        if (c.errors > 0)
        {
            EXPECT_LT (rig.events.indexOf (errorEvent), rig.events.indexOf (loadedEvent));
        }
        EXPECT_EQ (rig.events.count (loadedEvent), 1);
        EXPECT_EQ (rig.listedNames().joinIntoString (" "), "a");
        EXPECT_EQ (rig.folderContents().joinIntoString (" "), "a.fwimg");
    }
}

TEST (FirmwareCatalogue, UnreachableServerShowsTheLocalImages)
{
    Rig rig;
    rig.put ("a.fwimg", image (0x0101));
    rig.put ("b.fwimg", image (0x0300, 0x1001));
    const auto deadURL = rig.server.baseURL();
    rig.server.shutdown();

    rig.manager = std::make_unique<FirmwareManager> (deadURL, rig.folder);
    ASSERT_TRUE (runUntil ([&] { return rig.manager->hasFirmwares(); }, 15000));
    ASSERT_TRUE (rig.settle());

    EXPECT_TRUE (rig.manager->offline);
    EXPECT_EQ (rig.listedNames().joinIntoString (" "), "b a");
}

// Listed names that are not plain file names are never fetched, count as done, and
// nothing is written or deleted outside the folder.
TEST (FirmwareCatalogue, NamesThatAreNotPlainFileNamesNeverLeaveTheFolder)
{
    Rig rig;
    const auto outside = write (rig.root / "outside.fwimg", bytesOf ("the user's own file"));
    const juce::StringArray listed { "../escape.fwimg", "..", ".", "", "sub/inner.fwimg", "..\\win.fwimg",
                                     "C:drive.fwimg", "/abs.fwimg", "../outside.fwimg", "good.fwimg" };

    for (const auto& name : listed)
        rig.server.setFile (name, image (0x0101));
    rig.server.setFile ("escape.fwimg", image (0x0101));
    rig.server.setList (listOf (listed));

    rig.start();
    ASSERT_TRUE (rig.waitForEvents (loadedEvent));
    ASSERT_TRUE (rig.settle());

    EXPECT_EQ (rig.server.targets(), (std::vector<std::string> { "/tarnel/firmwares/good.fwimg" }));
    EXPECT_EQ (rig.manager->numDownloaded, listed.size());
    EXPECT_EQ (rig.slots(), std::vector<float> ((size_t) listed.size(), 1.0f));
    EXPECT_EQ (rig.events.count (loadedEvent), 1);
    EXPECT_EQ (rig.folderContents().joinIntoString (" "), "good.fwimg");

    juce::StringArray rootEntries;
    for (const auto& f : rig.root.folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*"))
        rootEntries.add (f.getRelativePathFrom (rig.root.folder));
    rootEntries.sort (false);
    EXPECT_EQ (rootEntries.joinIntoString (" "), "BrindlexFirmwares BrindlexFirmwares/good.fwimg outside.fwimg");
    EXPECT_EQ (outside.loadFileAsString(), "the user's own file");
}

TEST (FirmwareCatalogue, NamesAreEscapedInTheDownloadAddress)
{
    Rig rig;
    const juce::String name = juce::CharPointer_UTF8 ("Spin 64 \xc3\xbc+(1)'s.fwimg");
    rig.server.setFile (name, image (0x0101));
    rig.server.setList (listOf ({ name }));

    rig.start();
    ASSERT_TRUE (rig.waitForEvents (loadedEvent));
    ASSERT_TRUE (rig.settle());

    EXPECT_EQ (rig.server.targets(), (std::vector<std::string> { "/tarnel/firmwares/Spin%2064%20%C3%BC%2B(1)'s.fwimg" }));
    EXPECT_EQ (rig.listedNames(), juce::StringArray (name.upToLastOccurrenceOf (".", false, false)));
}

TEST (FirmwareCatalogue, InvalidLocalCopiesAreReplacedAndStrayOnesRemoved)
{
    Rig rig;
    rig.put ("a.fwimg", bytesOf ("truncated download"));
    rig.put ("stray.fwimg", zipOf ({ { "meta", bytesOf ("{}") } }));
    rig.put ("notes.txt", bytesOf ("kept"));
    rig.put ("sub/deep.fwimg", bytesOf ("not looked at"));
    rig.server.setFile ("a.fwimg", image (0x0104));
    rig.server.setList (listOf ({ "a.fwimg" }));

    rig.start();
    ASSERT_TRUE (rig.waitForEvents (loadedEvent));
    ASSERT_TRUE (rig.settle());

    EXPECT_EQ (rig.server.fileRequests ("a.fwimg"), 1);
    EXPECT_EQ (rig.listedNames().joinIntoString (" "), "a");
    EXPECT_EQ (rig.manager->getFirmwares()[0]->version, "1.4");
    EXPECT_EQ (rig.folderContents().joinIntoString (" "), "a.fwimg notes.txt sub");
    EXPECT_TRUE (rig.folder.getChildFile ("sub/deep.fwimg").existsAsFile());
}

TEST (FirmwareCatalogue, RefreshWhileARefreshRunsDoesNothing)
{
    Rig rig;
    ASSERT_TRUE (rig.startWithEmptyList());

    rig.server.listGate.close();   // only once the first request has passed it
    rig.manager->refresh();
    ASSERT_TRUE (runUntil ([&] { return rig.server.listRequests() == 2; }));
    rig.manager->refresh();
    rig.manager->refresh();
    rig.server.listGate.open();

    ASSERT_TRUE (rig.waitForEvents (loadedEvent, 2));
    ASSERT_TRUE (rig.settle());
    EXPECT_EQ (rig.server.listRequests(), 2);
    EXPECT_EQ (rig.events.count (loadedEvent), 2);

    rig.manager->refresh();
    ASSERT_TRUE (rig.waitForEvents (loadedEvent, 3));
    EXPECT_EQ (rig.server.listRequests(), 3);
}

// The catalogue refreshes itself every hour, the first time an hour after it
// started; each tick asks the server for the list again.
TEST (FirmwareCatalogue, HourlyTimerRefreshesTheCatalogue)
{
    Rig rig;
    ASSERT_TRUE (rig.startWithEmptyList());
    EXPECT_TRUE (rig.manager->isTimerRunning());
    EXPECT_EQ (rig.manager->getTimerInterval(), 3600000);
    EXPECT_EQ (rig.server.listRequests(), 1);

    // The same timer, ticking sooner: every tick is one more refresh.
    rig.manager->startTimer (50);
    ASSERT_TRUE (runUntil ([&] { return rig.server.listRequests() >= 3; }, 15000));
    rig.manager->stopTimer();
    ASSERT_TRUE (rig.settle());
    EXPECT_EQ (rig.events.count (loadedEvent), rig.server.listRequests());
}

// A download of an earlier refresh that ends during a later one neither counts
// toward it nor writes into its slots, and it does not trigger a second reload. The
// later refresh, which lists the same file, does not take the half-written copy for
// an invalid image: the earlier download writes beside it, not into it.
TEST (FirmwareCatalogue, DownloadsOfAnEarlierRefreshDoNotCountTowardTheNext)
{
    Rig rig;
    FirmwareServer::File slow;
    slow.body = fwimg (imageBytes (80000, 5), metaJson (0x0109, 0x300, 0x1000), false);
    slow.holdAfter = 32768;
    rig.server.hold.close();
    rig.server.setFile ("slow.fwimg", slow);
    rig.server.setFile ("quick.fwimg", image (0x0102));
    rig.server.setList (listOf ({ "slow.fwimg" }));

    rig.start();
    ASSERT_TRUE (runUntil ([&] { auto s = rig.slots(); return s.size() == 1 && s[0] > 0.0f; }, 15000));
    ASSERT_TRUE (runUntil ([&] { return ! rig.manager->isThreadRunning(); }));

    rig.server.setList (listOf ({ "quick.fwimg", "slow.fwimg" }));
    rig.manager->refresh();
    ASSERT_TRUE (runUntil ([&] { auto s = rig.slots(); return s.size() == 2 && rig.manager->numDownloaded == 1 && s[1] > 0.0f; }, 15000));
    EXPECT_EQ (rig.slots()[0], 1.0f);
    EXPECT_EQ (rig.events.count (loadedEvent), 0);
    EXPECT_EQ (rig.server.fileRequests ("slow.fwimg"), 2);

    rig.server.hold.open();
    ASSERT_TRUE (rig.waitForEvents (loadedEvent));
    ASSERT_TRUE (rig.settle());

    EXPECT_EQ (rig.events.count (loadedEvent), 1);
    EXPECT_EQ (rig.events.count (errorEvent), 0);
    EXPECT_EQ (rig.manager->numToDownload, 2);
    EXPECT_EQ (rig.manager->numDownloaded, 2);
    EXPECT_EQ (rig.slots(), (std::vector<float> { 1.0f, 1.0f }));
    EXPECT_EQ (rig.listedNames().joinIntoString (" "), "slow quick");
    EXPECT_EQ (rig.manager->getFirmwares()[0]->data, imageBytes (80000, 5));
    EXPECT_EQ (rig.folderContents().joinIntoString (" "), "quick.fwimg slow.fwimg");
}

// Without a Content-Length there is no fraction: the slot stays at 0 until the
// download has ended, then it is full.
TEST (FirmwareCatalogue, DownloadOfUnknownLengthKeepsItsSlotUntilItEnds)
{
    Rig rig;
    FirmwareServer::File chunked;
    chunked.body = fwimg (imageBytes (80000, 6), metaJson (0x0101, 0x300, 0x1000), false);
    chunked.chunked = true;
    chunked.holdAfter = 40000;
    rig.server.hold.close();
    rig.server.setFile ("c.fwimg", chunked);
    rig.server.setList (listOf ({ "c.fwimg" }));

    rig.start();
    ASSERT_TRUE (rig.waitForEvents (progressEvent));
    EXPECT_EQ (rig.slots(), (std::vector<float> { 0.0f }));

    rig.server.hold.open();
    ASSERT_TRUE (rig.waitForEvents (loadedEvent));
    ASSERT_TRUE (rig.settle());
    EXPECT_EQ (rig.slots(), (std::vector<float> { 1.0f }));
    EXPECT_EQ (rig.events.count (errorEvent), 0);
    EXPECT_EQ (rig.listedNames().joinIntoString (" "), "c");
}

// A record keeps its bytes while the selection or an upload holds it, even after a
// reload dropped it from the list and its file is gone.
TEST (FirmwareCatalogue, RecordsStayValidWhileHeldAcrossReloadsAndCustomChanges)
{
    Rig rig;
    rig.put ("a.fwimg", image (0x0101, 0x1000, 0x300, 50000, 11));
    rig.server.setList ("{\"files\":[]}");
    rig.start();
    ASSERT_TRUE (rig.waitForEvents (loadedEvent));
    ASSERT_TRUE (rig.settle());

    rig.manager->selectedFirmware = rig.manager->getFirmwares()[0];
    Firmware::Ptr upload = rig.manager->selectedFirmware;   // what a running upload holds
    const auto expected = imageBytes (50000, 11);
    const void* bytesAddress = upload->data.getData();

    // An "upload" that keeps reading the bytes in place while the catalogue changes.
    std::atomic<bool> uploading { true }, intact { true };
    std::thread reader ([&]
    {
        while (uploading)
            if (memcmp (bytesAddress, expected.getData(), expected.getSize()) != 0)
                intact = false;
    });

    rig.server.setFile ("b.fwimg", image (0x0200, 0x1000));
    rig.server.setList (listOf ({ "b.fwimg" }, true));
    rig.manager->refresh();
    ASSERT_TRUE (rig.waitForEvents (loadedEvent, 2));

    const auto outside = write (rig.root / "mine1.fwimg", image (0x0301, 0x1000));
    ASSERT_TRUE (rig.manager->setCustomFirmware (outside, 1));
    Firmware::Ptr heldCustom = rig.manager->customFirmware;
    ASSERT_TRUE (rig.manager->setCustomFirmware (write (rig.root / "mine2.fwimg", image (0x0302, 0x1000)), 1));

    uploading = false;
    reader.join();

    EXPECT_TRUE (intact);
    EXPECT_EQ (rig.listedNames().joinIntoString (" "), "b");
    EXPECT_FALSE (rig.folder.getChildFile ("a.fwimg").existsAsFile());
    EXPECT_EQ (rig.manager->selectedFirmware.get(), upload.get());
    EXPECT_EQ (upload->data, expected);
    EXPECT_EQ (heldCustom->version, "3.1");
    EXPECT_EQ (rig.manager->customFirmware->version, "3.2");
}

TEST (FirmwareCatalogue, FirmwaresForTypeAndCustomFirmware)
{
    Rig rig;
    rig.put ("t1-old.fwimg", image (0x0101, 0x1000));
    rig.put ("t1-new.fwimg", image (0x0103, 0x1000, 0x400));
    rig.put ("t2.fwimg", image (0x0100, 0x1001));
    rig.put ("t0.fwimg", image (0x0200, 0));
    rig.put ("tx.fwimg", image (0x0200, 0x1002));
    rig.server.setList ("nope", 404);
    rig.start();
    ASSERT_TRUE (rig.waitForEvents (loadedEvent));

    auto namesFor = [&] (PropType t) { return rig.names (rig.manager->getFirmwaresForType (t)).joinIntoString (" "); };

    EXPECT_EQ (namesFor (0), "");
    EXPECT_EQ (namesFor (1), "t1-new t1-old");
    EXPECT_EQ (namesFor (2), "t2");

    const auto otherType = write (rig.root / "type2.fwimg", image (0x0500, 0x1001));
    const auto invalid = write (rig.root / "broken.fwimg", bytesOf ("not a firmware"));
    const auto mine = write (rig.root / "mine.fwimg", image (0x0001, 0x1000, 0x700));

    EXPECT_FALSE (rig.manager->setCustomFirmware (otherType, 1));
    EXPECT_FALSE (rig.manager->setCustomFirmware (invalid, 1));
    EXPECT_EQ (rig.manager->customFirmware, nullptr);
    EXPECT_EQ (invalid.loadFileAsString(), "not a firmware");

    ASSERT_TRUE (rig.manager->setCustomFirmware (mine, 1));
    EXPECT_EQ (namesFor (1), "t1-new t1-old mine");   // last, whatever its version
    EXPECT_EQ (namesFor (2), "t2");

    EXPECT_FALSE (rig.manager->setCustomFirmware (invalid, 1));
    EXPECT_EQ (rig.manager->customFirmware->name, "mine");

    ASSERT_TRUE (rig.manager->setCustomFirmware (otherType, 2));
    EXPECT_EQ (namesFor (1), "t1-new t1-old");
    EXPECT_EQ (namesFor (2), "t2 type2");
    EXPECT_TRUE (mine.existsAsFile() && otherType.existsAsFile() && invalid.existsAsFile());
}

// Deleting the catalogue while its downloads and its list request hang: it returns,
// no callback arrives afterwards (the address sanitizer build checks this), and no
// partial file is left behind.
TEST (FirmwareCatalogue, ShutdownWhileDownloadsRun)
{
    Rig rig;
    juce::StringArray names;
    for (int i = 0; i < 8; ++i)
    {
        FirmwareServer::File f;
        f.body = fwimg (imageBytes (80000, 20 + i), metaJson (0x0100 + i, 0x300, 0x1000), false);
        f.holdAfter = 32768;
        names.add ("f" + juce::String (i) + ".fwimg");
        rig.server.setFile (names[i], f);
    }
    rig.server.hold.close();
    rig.server.setList (listOf (names));

    rig.start();
    ASSERT_TRUE (runUntil ([&]
    {
        auto s = rig.slots();
        return s.size() == 8 && std::all_of (s.begin(), s.end(), [] (float v) { return v > 0.0f; });
    }, 15000));

    rig.manager.reset();
    EXPECT_EQ (rig.folderContents().joinIntoString (" "), "");

    rig.server.hold.open();
    pump (200);

    // And while the list request itself hangs.
    rig.server.listGate.close();
    rig.manager = std::make_unique<FirmwareManager> (rig.server.baseURL(), rig.folder);
    ASSERT_TRUE (runUntil ([&] { return rig.server.listRequests() == 2; }));
    rig.manager.reset();
    rig.server.listGate.open();
    pump (100);
}

TEST (FirmwareCatalogue, ClearLocalFirmwaresDeletesOnlyImagesDirectlyInTheFolder)
{
    Rig rig;
    rig.server.setList ("nope", 404);
    rig.start();
    ASSERT_TRUE (rig.waitForEvents (loadedEvent));

    rig.put ("a.fwimg", image (0x0101));
    rig.put ("b.fwimg", bytesOf ("invalid"));
    rig.put ("keep.txt", bytesOf ("x"));
    rig.put ("sub/c.fwimg", image (0x0101));
    rig.manager->clearLocalFirmwares();

    EXPECT_EQ (rig.folderContents().joinIntoString (" "), "keep.txt sub");
    EXPECT_TRUE (rig.folder.getChildFile ("sub/c.fwimg").existsAsFile());
}

// The application's catalogue is created once per process and never again after
// deletion; it lives in the user's application-data folder (here a temporary HOME).
TEST (FirmwareCatalogue, SingletonIsNeverCreatedTwice)
{
    TempFolder home;
    setenv ("HOME", home.folder.getFullPathName().toRawUTF8(), 1);

    auto* first = FirmwareManager::getInstance();
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (FirmwareManager::getInstance(), first);
    EXPECT_EQ (first->firmwaresFolder, home / ".config/BrindlexFirmwares");
    EXPECT_TRUE (first->firmwaresFolder.isDirectory());
    EXPECT_TRUE (first->serverURL.endsWith ("/tarnel/"));

    FirmwareManager::deleteInstance();
    EXPECT_EQ (FirmwareManager::getInstanceWithoutCreating(), nullptr);
    EXPECT_EQ (FirmwareManager::getInstance(), nullptr);
}

// Sixty downloads end while the message thread is busy elsewhere: their progress
// and error reports must not fill the event queue, or the firmwaresLoaded that
// ends the refresh is dropped and the screen never sees the new list.
TEST (FirmwareCatalogue, BurstOfDownloadEventsCannotCrowdOutTheReload)
{
    Rig rig;
    FirmwareServer::File missing;
    missing.status = 404;
    juce::StringArray names;
    for (int i = 0; i < 60; ++i)
    {
        names.add ("fw" + juce::String (i) + ".fwimg");
        if (i % 3 == 0)
            rig.server.setFile (names[i], missing);
        else
            rig.server.setFile (names[i], image (0x0100 + i, 0x1000, 0x300, 40000, i));
    }
    rig.server.setList (listOf (names));
    rig.start();

    // Wait without running the message loop, so every event stays queued.
    const auto deadline = juce::Time::getMillisecondCounter() + 30000;
    while (rig.manager->getFirmwares().size() < 40 && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (5);
    ASSERT_EQ (rig.manager->getFirmwares().size(), 40);

    ASSERT_TRUE (rig.waitForEvents (loadedEvent));
    EXPECT_EQ (rig.events.count (loadedEvent), 1);
    EXPECT_GE (rig.events.count (errorEvent), 1);
}

// A screen reads the values while a progress event is delivered; a download that
// reports again right after that read must reach it with a new event, or the
// screen keeps showing the old percentage. The screen registers after the
// catalogue's own listener, as the real ones do.
TEST (FirmwareCatalogue, ProgressReportedDuringDeliveryReachesTheScreen)
{
    Rig rig;
    FirmwareServer::File held;
    held.body = image (0x0101, 0x1000, 0x300, 80000, 7);
    held.holdAfter = held.body.getSize() / 2;
    rig.server.hold.close();
    rig.server.setFile ("held.fwimg", held);
    rig.server.setList (listOf ({ "held.fwimg" }));

    struct Screen : QueuedNotifier<Event>::Listener
    {
        explicit Screen (FirmwareManager& m) : manager (m) {}

        void newMessage (const Event& e) override
        {
            if (e.type != Event::downloadProgress)
                return;

            shown = manager.getDownloadProgress();

            // The download thread reports while the screen is still in its call.
            if (std::exchange (armed, false))
                std::thread ([this]
                {
                    const juce::ScopedLock sl (manager.getLock());
                    for (auto* task : manager.downloadTasks)
                        manager.progress (task, 3, 4);
                }).join();
        }

        FirmwareManager& manager;
        bool armed = false;
        float shown = -1.0f;
    };

    rig.start();
    Screen screen (*rig.manager);
    rig.manager->notifier.addListener (&screen);

    // The download stops halfway and stays there; the screen shows where.
    ASSERT_TRUE (runUntil ([&]
    {
        const auto progress = rig.manager->getDownloadProgress();
        return progress > 0.0f && screen.shown == progress;
    }, 15000));
    pump (50);

    // One more report from the download's thread starts a delivery; during it a
    // second report arrives.
    screen.armed = true;
    std::thread ([&]
    {
        const juce::ScopedLock sl (rig.manager->getLock());
        for (auto* task : rig.manager->downloadTasks)
            rig.manager->progress (task, 1, 2);
    }).join();

    EXPECT_TRUE (runUntil ([&] { return ! screen.armed && screen.shown == 0.75f; }, 5000))
        << "the screen still shows " << screen.shown;
    EXPECT_EQ (rig.manager->getDownloadProgress(), 0.75f);
}
