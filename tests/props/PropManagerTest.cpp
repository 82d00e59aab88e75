/*
 * Exercises PropManager against simulated devices that propsim plugs, unplugs, replugs and
 * scripts: scanning by prop type, restarting type-2 applications, uploading to every listed prop,
 * refusing requests, counting failures and averaging progress. The fixture builds a fresh manager
 * per test and stops its timer, so a scan runs only when a test calls scan() or restarts the
 * timer. ManagerLog is attached as listener and records every manager event in order. Tests read
 * that log, and the simulator's per-device reports, flash contents and open handles, to check what
 * the manager did and what it left alone.
 */
#include "PropTestSupport.h"
#include "props/PropManager.h"

#include <cmath>

using namespace props_test;
using testing_support::runUntil;
using Event = PropManager::PropManagerEvent;

namespace
{
    // Takes the spec by value, so the caller's spec stays unchanged and the copy comes back with
    // only its product string replaced.
    propsim::DeviceSpec withProduct (propsim::DeviceSpec s, const std::wstring& product)
    {
        s.productString = product;
        return s;
    }
}

class PropManagerTest : public ::testing::Test
{
protected:
    // propsim::reset runs before the manager exists, so the new manager's first scan sees only
    // what the test plugs.
    void SetUp() override
    {
        propsim::reset();
        manager = std::make_unique<PropManager>();
        manager->stopTimer();     // scans only when a test asks, unless it restarts the timer
        // Attached straight after construction, so the log holds every record the manager posts
        // from here on.
        manager->notifier.addListener (&log);
    }

    // The manager is destroyed first, while the log it posts to still exists.
    void TearDown() override { manager.reset(); }

    /** Scans once and returns the number of propsChanged records it posted. */
    int scan()
    {
        // Counts only this scan's records: with 2 records already logged and 3 afterwards, it
        // returns 1.
        const auto before = log.count (Event::propsChanged);
        manager->checkDevices();
        return log.count (Event::propsChanged) - before;
    }

    /** Plugs count type-2 bootloader props that answer slowly enough for a test to
        act while they upload, and lists them. */
    std::vector<int> plugAndListSlowProps (int count)
    {
        std::vector<int> ids;
        for (int i = 0; i < count; ++i)
        {
            // Serial numbers run P0, P1, ..., so the listed props can be told apart and are found
            // under those serials.
            auto spec = bootloaderSpec (2, L"P" + std::to_wstring (i));
            // Slows each device's replies so an upload lasts long enough for the test to act while
            // it runs.
            spec.reportDelayUs = 300;
            ids.push_back (propsim::plug (spec));
        }
        scan();
        return ids;
    }

    /** Uploads and pumps until uploadsFinished, then a little longer for stragglers. */
    bool uploadAndWait (const Firmware::Ptr& firmware, const juce::Array<int>& acceptedRevisions = {}, int timeoutMs = 60000)
    {
        // uploadToAll may refuse at once, but a refusal posts no uploadsFinished, so the wait
        // below would then time out and return false.
        manager->uploadToAll (firmware, acceptedRevisions);
        const bool ended = runUntil ([&] { return log.count (Event::uploadsFinished) > 0; }, timeoutMs);
        // Keeps pumping after the end so any late record reaches the log before the test counts
        // records or checks the last ones.
        testing_support::pump (150);
        return ended;
    }

    /** Every uploadProgress before the last one stayed below 1. */
    void expectNoEarlyCompletion() const
    {
        // Skips the last two records, which in a finished upload are the final uploadProgress and
        // uploadsFinished. With fewer than three records the condition is false from the start, so
        // the unsigned index never wraps.
        for (size_t i = 0; i + 2 < log.events.size(); ++i)
        {
            if (log.events[i].type == Event::uploadProgress)
            {
                EXPECT_LT (log.events[i].progress, 1.0f) << "record " << i;
            }
        }
    }

    // Snapshot of how many reports each device has received; comparing two snapshots shows whether
    // the manager sent anything in between.
    static std::vector<size_t> reportCounts (const std::vector<int>& ids)
    {
        std::vector<size_t> counts;
        for (int id : ids)
            counts.push_back (propsim::reports (id).size());
        return counts;
    }

    /** The request just made was refused: reported before uploadToAll returned by one
        uploadRefused record, which is returned, and no device heard of it, then or later. */
    ManagerEvent expectRefused (const std::vector<int>& ids, const std::vector<size_t>& reportsBefore)
    {
        // The caller clears the log just before the request, so the only record allowed is the
        // refusal itself.
        EXPECT_EQ (log.events.size(), 1u);
        if (log.events.empty())
            return {};
        // Copied so the returned record stays valid after later records are appended.
        const auto refusal = log.events[0];
        EXPECT_EQ (refusal.type, Event::uploadRefused);
        EXPECT_TRUE (refusal.reason.startsWith ("Nothing was written: ")) << refusal.reason;
        EXPECT_FALSE (manager->isUploading);

        // Pumps so any record or report the request set off asynchronously would show up before
        // the checks below.
        testing_support::pump (100);
        EXPECT_EQ (log.events.size(), 1u) << "nothing follows";
        EXPECT_EQ (reportCounts (ids), reportsBefore);
        for (size_t i = 0; i < ids.size(); ++i)
        {
            EXPECT_TRUE (propsim::flash (ids[i]).empty()) << "device " << i;
            // Pairs device i with prop i, so callers must pass ids in the order the scan listed
            // the props.
            EXPECT_FALSE (manager->props[(int) i]->isUploading.load());
        }
        return refusal;
    }

    // Declared before the manager, so it is also destroyed after it.
    ManagerLog log;
    std::unique_ptr<PropManager> manager;
};

TEST_F (PropManagerTest, ScanFindsBootloadersOfTheChosenType)
{
    // Product strings differ in case and wording from the plain names used for applications, so
    // the scan's bootloader match has to cope with that variation.
    const int t1 = propsim::plug (withProduct (bootloaderSpec (1, L"A"), L"TESSELY BOOTLOADER"));
    const int t2 = propsim::plug (withProduct (bootloaderSpec (2, L"B"), L"orvane BootLoader v2"));
    auto app1 = bootloaderSpec (1, L"C");
    app1.productString = L"Tessely";
    app1.bootloader = false;
    const int appId = propsim::plug (app1);
    // Same prop type and serial style but another vendor id, so the scan must not list it.
    auto foreign = bootloaderSpec (2, L"D");
    foreign.vendorId = 0x1234;
    propsim::plug (foreign);

    // Type 0 lists every product of the vendor id; a 0x1000 application is never touched.
    EXPECT_EQ (scan(), 1);
    // The fixture's default type lists both bootloader types, yet one scan posts a single
    // propsChanged for the two props it adds.
    ASSERT_EQ (manager->props.size(), 2);
    EXPECT_EQ (manager->props[0]->serialNumber, "A");
    EXPECT_EQ (manager->props[0]->propType, 1);
    EXPECT_EQ (manager->props[1]->propType, 2);
    EXPECT_TRUE (propsim::reports (appId).empty());
    EXPECT_EQ (propsim::openHandles (appId), 0);

    // Known props are not added again, and an unchanged bus posts nothing.
    EXPECT_EQ (scan(), 0);
    EXPECT_EQ (manager->props.size(), 2);

    // Changing the type drops every listed prop at once, before any scan.
    manager->setPropType (2);
    EXPECT_TRUE (manager->props.isEmpty());
    EXPECT_EQ (scan(), 1);
    ASSERT_EQ (manager->props.size(), 1);
    EXPECT_EQ (manager->props[0]->serialNumber, "B");

    // Clears the list but keeps the chosen type, and closes the handles of both earlier props.
    manager->clearProps();
    EXPECT_TRUE (manager->props.isEmpty());
    EXPECT_EQ (manager->propType, 2);
    EXPECT_EQ (propsim::openHandles (t1) + propsim::openHandles (t2), 0);
}

TEST_F (PropManagerTest, ApplicationDevicesOfType2AreRestartedIntoTheBootloader)
{
    // Same vendor and type as a bootloader, but in application mode; restartDelayMs makes the
    // simulated device come back as a bootloader only after 150 ms.
    auto spec = bootloaderSpec (2, L"APP");
    spec.productString = L"Orvane";
    spec.bootloader = false;
    spec.restartDelayMs = 150;
    const int id = propsim::plug (spec);

    // The scan restarts the application but lists nothing and posts nothing, because the device is
    // not a bootloader yet.
    EXPECT_EQ (scan(), 0);
    EXPECT_TRUE (manager->props.isEmpty());
    EXPECT_EQ (propsim::restarts (id, 1), 1);
    ASSERT_FALSE (propsim::reports (id).empty());
    // The exact 65-byte report the restart must send, compared byte for byte with the last report
    // the device received.
    std::vector<std::uint8_t> expected (65, 0);
    expected[1] = 0xFF;
    expected[5] = 1;
    EXPECT_EQ (propsim::reports (id).back(), expected);
    EXPECT_EQ (propsim::openHandles (id), 0);

    // Timer scans now run every 100 ms and find the device once it has come back after its 150 ms
    // delay.
    manager->startTimer (100);
    ASSERT_TRUE (runUntil ([&] { return manager->props.size() == 1; }));
    EXPECT_EQ (manager->props[0]->serialNumber, "APP");
    // Once the device reappears as a bootloader it is listed, not restarted a second time.
    EXPECT_EQ (propsim::restarts (id, 1), 1);
}

TEST_F (PropManagerTest, AType2ApplicationThatStaysIsToldToRestartOnEveryScan)
{
    auto spec = bootloaderSpec (2, L"STAYS");
    spec.productString = L"Orvane";
    spec.bootloader = false;
    // The device stays in application mode whatever it is told, so each scan finds it there again.
    spec.ignoresRestart = true;
    const int id = propsim::plug (spec);

    // Each scan sends exactly one more restart and closes the handle it opened, so after scan n
    // the count is n and no handle stays open.
    for (int n = 1; n <= 3; ++n)
    {
        EXPECT_EQ (scan(), 0) << "scan " << n;
        EXPECT_EQ (propsim::restarts (id, 1), n);
        EXPECT_EQ (propsim::openHandles (id), 0);
    }
    EXPECT_TRUE (manager->props.isEmpty());
    // The device is left plugged in; the manager only fails to list it.
    EXPECT_TRUE (propsim::isPresent (id));
}

TEST_F (PropManagerTest, OneDeviceOnTwoInterfacesIsOneProp)
{
    // The simulated device appears on two interfaces of the bus, but the scan must merge them into
    // one prop.
    auto spec = bootloaderSpec (2);
    spec.interfaces = 2;
    propsim::plug (spec);

    EXPECT_EQ (scan(), 1);
    EXPECT_EQ (manager->props.size(), 1);
}

// A device plugged in again between two scans, or during an upload, when no scan
// runs, is opened afresh by the next scan; its old handle is dead. Whether the bus
// lists it under a new path or under its old one (Linux hidraw), and on one
// interface or two, there is one prop per device, and a device that stays is never
// opened again.
TEST_F (PropManagerTest, ADevicePluggedInAgainIsOpenedAfresh)
{
    // Each case says whether the replugged device keeps its bus path, how many interfaces it has,
    // and whether the replug happens mid-upload.
    struct Case { bool keepsPath; int interfaces; bool duringUpload; };
    const Case cases[] = {
        { false, 1, false }, { true, 1, false }, { false, 2, false }, { true, 2, false },
        { false, 1, true },  { true, 1, true },  { true, 2, true },
    };
    // Counts reports whose second byte is 16. Each opening accounts for two such reports here, so
    // 2 means one opening across both scans and 4 means exactly one more.
    const auto infoRequests = [] (int id)
    {
        int count = 0;
        for (const auto& report : propsim::reports (id))
            count += report[1] == 16;
        return count;
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "keeps its path " << c.keepsPath << ", interfaces " << c.interfaces
                                         << ", during an upload " << c.duringUpload);
        // Every round starts with an empty prop list, a fresh bus and an empty log, so counts
        // never carry over from an earlier case.
        manager->clearProps();
        propsim::reset();
        log.events.clear();

        auto spec = bootloaderSpec (2, L"A");
        spec.keepsPath = c.keepsPath;
        spec.interfaces = c.interfaces;
        spec.reportDelayUs = 300;
        const int a = propsim::plug (spec);
        const int b = propsim::plug (bootloaderSpec (2, L"B"));
        EXPECT_EQ (scan(), 1);
        ASSERT_EQ (manager->props.size(), 2);
        EXPECT_EQ (scan(), 0);
        // Two scans but one opening: the second scan kept the open prop rather than opening it
        // again.
        EXPECT_EQ (infoRequests (a), 2);

        const auto image = makeImage (12000, 3);
        // More than three progress records means the upload is under way when the device is
        // replugged.
        if (c.duringUpload)
        {
            manager->uploadToAll (makeFirmware (image));
            ASSERT_TRUE (runUntil ([&] { return log.count (Event::uploadProgress) > 3; }));
        }

        // After this the manager's handle to A is dead; with keepsPath the bus lists A again under
        // the very path the manager already knows.
        propsim::replug (a);

        // The upload cannot succeed on A's dead handle, so it ends with one failure (A) and B is
        // still written.
        if (c.duringUpload)
        {
            ASSERT_TRUE (runUntil ([&] { return log.count (Event::uploadsFinished) > 0; }, 60000));
            EXPECT_EQ (log.last (Event::uploadsFinished)->numFailed, 1) << "its old handle is dead";
        }

        // One propsChanged for A being dropped and opened afresh, after which the list holds two
        // props again.
        EXPECT_EQ (scan(), 1);
        ASSERT_EQ (manager->props.size(), 2);
        EXPECT_EQ (infoRequests (a), 4) << "opened once more";
        EXPECT_EQ (propsim::openHandles (a), 1) << "the old handle is closed";
        EXPECT_EQ (infoRequests (b), 2) << "the other device is left alone";
        EXPECT_EQ (scan(), 0);
        EXPECT_EQ (infoRequests (a), 4);

        // A new upload over the reopened handle must write A fully, proving the fresh handle is
        // the one in use.
        log.events.clear();
        ASSERT_TRUE (uploadAndWait (makeFirmware (image)));
        EXPECT_EQ (log.last (Event::uploadsFinished)->numFailed, 0);
        EXPECT_EQ (propsim::flash (a), expectedFlash (image));
    }
}

TEST_F (PropManagerTest, UnpluggingRemovesThePropWithOneEvent)
{
    const int a = propsim::plug (bootloaderSpec (2, L"A"));
    propsim::plug (bootloaderSpec (2, L"B"));
    scan();
    ASSERT_EQ (manager->props.size(), 2);

    // The next scan must notice A is gone, drop it and close its handle.
    propsim::unplug (a);
    EXPECT_EQ (scan(), 1);
    ASSERT_EQ (manager->props.size(), 1);
    EXPECT_EQ (manager->props[0]->serialNumber, "B");
    EXPECT_EQ (manager->getPropWithSerial ("A"), nullptr);
    EXPECT_EQ (propsim::openHandles (a), 0);
    // B stays listed and unchanged, so nothing more is posted.
    EXPECT_EQ (scan(), 0);
}

TEST_F (PropManagerTest, ADeviceThatCannotBeOpenedGivesNoPropButIsTriedEachScan)
{
    auto spec = bootloaderSpec (2);
    // The device is listed by the bus, but every attempt to open it fails.
    spec.refuseOpen = true;
    propsim::plug (spec);

    // Each scan posts a record for the failed attempt and adds no prop, so the device keeps being
    // retried rather than remembered as bad.
    EXPECT_EQ (scan(), 1);
    EXPECT_EQ (scan(), 1);
    EXPECT_TRUE (manager->props.isEmpty());
}

TEST_F (PropManagerTest, NoScanWhileUploading)
{
    // Set directly, with no real upload, to show that the flag alone keeps scans from running.
    manager->isUploading = true;
    propsim::plug (bootloaderSpec (2));
    EXPECT_EQ (scan(), 0);
    EXPECT_TRUE (manager->props.isEmpty());
    // Restored so the manager is idle again before TearDown.
    manager->isUploading = false;
}

TEST_F (PropManagerTest, ClearingPropsMidUploadResumesTheScan)
{
    auto spec = bootloaderSpec (2, L"P0");
    spec.reportDelayUs = 300;
    propsim::plug (spec);
    scan();

    // A 12000-byte image at 300 µs per reply runs long enough for clearProps to land mid-upload.
    manager->uploadToAll (makeFirmware (makeImage (12000, 1)));
    ASSERT_TRUE (runUntil ([&] { return log.count (Event::uploadProgress) > 3; }));
    manager->clearProps();

    // Clearing the props also ends the upload state, which otherwise would keep blocking scans.
    EXPECT_FALSE (manager->isUploading);
    EXPECT_EQ (scan(), 1);
    EXPECT_EQ (manager->props.size(), 1);
}

TEST_F (PropManagerTest, UploadWithoutPropsOrFirmwareIsRefused)
{
    // The upload screen waits for the end of what it started: it must hear one.
    manager->uploadToAll (makeFirmware (makeImage (600)));
    ASSERT_EQ (log.events.size(), 1u);
    EXPECT_EQ (log.events[0].type, Event::uploadRefused);
    EXPECT_EQ (log.events[0].reason, "Nothing was written: no prop is connected.\nGo back and connect your props.");
    EXPECT_FALSE (manager->isUploading);

    // With a prop listed, the refusal below can only come from the missing firmware.
    const int id = propsim::plug (bootloaderSpec (2));
    scan();
    log.events.clear();
    manager->uploadToAll (nullptr);
    const auto refusal = expectRefused ({ id }, reportCounts ({ id }));
    EXPECT_EQ (refusal.reason, "Nothing was written: no firmware is chosen.\nGo back and choose a firmware.");
    // No device received a beginUpload command, so nothing was started on the prop before the
    // refusal.
    EXPECT_EQ (countCommands (id, PropCommand::beginUpload), 0);
}

TEST_F (PropManagerTest, AllPropsSucceed)
{
    std::vector<int> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back (propsim::plug (bootloaderSpec (2, L"P" + std::to_wstring (i))));
    // A single scan lists all three bootloaders.
    scan();
    ASSERT_EQ (manager->props.size(), 3);

    const auto image = makeImage (20000);
    ASSERT_TRUE (uploadAndWait (makeFirmware (image)));

    EXPECT_EQ (log.count (Event::uploadsFinished), 1);
    const auto* done = log.last (Event::uploadsFinished);
    // The final record reports exactly 1.0, which only the end may claim.
    EXPECT_EQ (done->progress, 1.0f);
    EXPECT_EQ (done->numSucceeded, 3);
    EXPECT_EQ (done->numFailed, 0);
    // The record before the final one is the last uploadProgress; expectNoEarlyCompletion relies
    // on that layout.
    EXPECT_EQ (log.events[log.events.size() - 2].type, Event::uploadProgress);
    EXPECT_FALSE (manager->isUploading);
    expectNoEarlyCompletion();

    for (int id : ids)
        EXPECT_EQ (propsim::flash (id), expectedFlash (image));
}

TEST_F (PropManagerTest, FailuresAreCountedAndNothingHangs)
{
    using propsim::FailPhase;
    // Four props each fail in a different way, so every failure path must reach the end of the
    // upload without blocking the others.
    const int good = propsim::plug (bootloaderSpec (2, L"GOOD"));
    auto error = bootloaderSpec (2, L"ERROR");
    error.failIn = FailPhase::sendingData;
    // Fails part-way through sending data, at offset 6000 of the 20000-byte image.
    error.failAtOffset = 6000;
    propsim::plug (error);
    auto silent = bootloaderSpec (2, L"SILENT");
    // Stops answering from its 40th request on, so only a stall limit can end its upload.
    silent.silentFromRequest = 40;
    propsim::plug (silent);
    auto vanishing = bootloaderSpec (2, L"GONE");
    // Disappears from the bus at offset 6000, so its handle dies mid-upload.
    vanishing.vanishAtOffset = 6000;
    propsim::plug (vanishing);
    scan();
    ASSERT_EQ (manager->props.size(), 4);

    const auto image = makeImage (20000);
    ASSERT_TRUE (uploadAndWait (makeFirmware (image)));

    EXPECT_EQ (log.count (Event::uploadsFinished), 1);
    const auto* done = log.last (Event::uploadsFinished);
    // Three failures still lead to a final progress of 1.0 and one uploadsFinished.
    EXPECT_EQ (done->progress, 1.0f);
    EXPECT_EQ (done->numSucceeded, 1);
    EXPECT_EQ (done->numFailed, 3);
    EXPECT_EQ (propsim::flash (good), expectedFlash (image));
    expectNoEarlyCompletion();

    // The scan runs again: the vanished prop goes.
    EXPECT_EQ (scan(), 1);
    // The vanished prop is dropped; the failed but still present ones stay listed.
    EXPECT_EQ (manager->props.size(), 3);
    EXPECT_EQ (manager->getPropWithSerial ("GONE"), nullptr);
}

TEST_F (PropManagerTest, ASecondUploadReplacesTheFirst)
{
    // Three slow props so the first upload is still running when the second is asked for.
    const auto ids = plugAndListSlowProps (3);

    const auto first = makeImage (12000, 1);
    const auto second = makeImage (9000, 2);
    manager->uploadToAll (makeFirmware (first));
    // Waits for more than ten progress records, so the second request lands mid-upload.
    ASSERT_TRUE (runUntil ([&] { return log.count (Event::uploadProgress) > 10; }));
    ASSERT_TRUE (uploadAndWait (makeFirmware (second)));

    // The first upload's cancellations count for nothing.
    EXPECT_EQ (log.count (Event::uploadsFinished), 1);
    EXPECT_EQ (log.last (Event::uploadsFinished)->numSucceeded, 3);
    EXPECT_EQ (log.last (Event::uploadsFinished)->numFailed, 0);
    for (int id : ids)
        EXPECT_EQ (propsim::flash (id), expectedFlash (second));
}

TEST_F (PropManagerTest, ARequestAtTheEndOfTheImageFailsThatPropAtOnce)
{
    // Its replies are scripted below, so this device answers only what the test queues.
    const int broken = propsim::plug (bootloaderSpec (2, L"BROKEN"));
    propsim::plug (bootloaderSpec (2, L"FINE"));
    scan();
    ASSERT_EQ (manager->props.size(), 2);

    // The broken device says it is ready, skips erasing and then keeps asking for the
    // offset just past the image, where no data of it lies.
    const auto image = makeImage (600);
    // Two queued replies for the start, then 400 replies that all point at offset 600, one past
    // the last byte of the 600-byte image.
    std::vector<std::vector<std::uint8_t>> replies { statusReply (0, 2), statusReply (0, 2) };
    for (int i = 0; i < 400; ++i)
        replies.push_back (statusReply (600, 4));
    propsim::queueReplies (broken, replies);

    // Well within the stall limit: this is no stall, the device is plainly wrong.
    manager->uploadToAll (makeFirmware (image));
    // Waiting at most half the stall limit shows the failure came from the bad offset, not from
    // the stall timer.
    ASSERT_TRUE (runUntil ([&] { return log.count (Event::uploadsFinished) > 0; }, Prop::defaultStallLimitMs / 2));
    EXPECT_EQ (log.last (Event::uploadsFinished)->numSucceeded, 1);
    EXPECT_EQ (log.last (Event::uploadsFinished)->numFailed, 1);
    // No data was ever sent to the broken device, since the offset it asked for lies outside the
    // image.
    EXPECT_EQ (countCommands (broken, PropCommand::sendData), 0);
    EXPECT_FALSE (manager->isUploading);
    expectNoEarlyCompletion();
}

TEST_F (PropManagerTest, ADeviceThatNeverMovesOnFailsAndTheTypeChosenMeanwhileTakesEffect)
{
    using propsim::FailPhase;
    // Each case gives a different way of never finishing; the stall limit must end each one.
    struct Case { const char* name; std::function<void (propsim::DeviceSpec&)> fault; };
    const std::vector<Case> cases {
        { "stuck entering upload mode", [] (auto& s) { s.stuckIn = FailPhase::enteringUploadMode; } },
        { "stuck erasing",              [] (auto& s) { s.stuckIn = FailPhase::erasing; } },
        { "stuck sending",              [] (auto& s) { s.stuckIn = FailPhase::sendingData; } },
        { "asks past the end",          [] (auto& s) { s.pastEnd = true; } },
        { "erases forward and back",    [] (auto& s) { s.wander = propsim::Wander::erasing; s.eraseBytesPerMs = 100; } },
        { "starts again after the end", [] (auto& s) { s.wander = propsim::Wander::sending; } },
    };

    // Timer scans run throughout, so once the upload ends the manager can switch type and scan
    // without the test's help.
    manager->startTimer (100);
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto suffix = std::to_wstring (++n);
        auto spec = bootloaderSpec (2, L"STUCK" + suffix);
        spec.reportDelayUs = 1000;     // slow enough to act while it uploads
        c.fault (spec);
        const int stuck = propsim::plug (spec);
        // Changing type clears the props left from the previous round and switches back to type 2
        // after the last round ended on type 1.
        manager->setPropType (2);
        scan();
        ASSERT_EQ (manager->props.size(), 1);
        // Lowered to 300 ms so the stalled upload fails quickly instead of after the default
        // limit.
        manager->props[0]->stallLimitMs = 300;

        log.events.clear();
        manager->uploadToAll (makeFirmware (makeImage (12000, n)));
        // Waits until the upload has visibly started on the device, either through progress or
        // through an enterUploadMode command.
        ASSERT_TRUE (runUntil ([&] { return manager->props[0]->progress.load() > 0.0f
                                            || countCommands (stuck, PropCommand::enterUploadMode) > 0; }));

        // The user steps back to the prop type and picks the other one: it takes
        // effect when the upload has ended, and the scan then finds the new prop.
        ASSERT_TRUE (manager->isUploading);
        manager->setPropTypeWhenIdle (1);
        // While uploading, the new type is only remembered; the listed type stays 2.
        EXPECT_EQ (manager->propType, 2);
        const auto fresh = L"FRESH" + suffix;
        // Type 1, so only a scan under the new type can list it.
        const int freshId = propsim::plug (bootloaderSpec (1, fresh));

        // The fresh prop alone being listed shows the upload ended, the deferred type was applied,
        // and a timer scan ran afterwards.
        ASSERT_TRUE (runUntil ([&] { return manager->props.size() == 1
                                            && manager->props[0]->serialNumber == juce::String (fresh.c_str()); }));
        ASSERT_NE (log.last (Event::uploadsFinished), nullptr);
        EXPECT_EQ (log.last (Event::uploadsFinished)->numFailed, 1);
        EXPECT_EQ (log.last (Event::uploadsFinished)->numSucceeded, 0);
        EXPECT_EQ (manager->propType, 1);
        EXPECT_FALSE (manager->isUploading);

        // Both devices are removed so the next round starts with only its own stuck device.
        propsim::unplug (stuck);
        propsim::unplug (freshId);
    }
}

// Devices that keep moving but never finish, or claim to be done too early, beside a
// healthy one: each fails within the limit without a restart, the healthy one is
// flashed, and the scan runs again afterwards.
TEST_F (PropManagerTest, DevicesThatNeverReallyFinishFailBesideAHealthyOne)
{
    using propsim::Wander;
    // Each case moves or reports completion in a way that never truly finishes a correct upload.
    struct Case { const char* name; std::function<void (propsim::DeviceSpec&)> fault; };
    const std::vector<Case> cases {
        { "asks 0, 60, 0, 60, ...",             [] (auto& s) { s.wander = Wander::bouncing; } },
        { "walks the image and starts again",   [] (auto& s) { s.wander = Wander::sending; } },
        { "erase position grows for ever",      [] (auto& s) { s.wander = Wander::growing; s.eraseBytesPerMs = 1000; } },
        { "erases forward and back",            [] (auto& s) { s.wander = Wander::erasing; s.eraseBytesPerMs = 100; } },
        { "complete after the first chunk",     [] (auto& s) { s.completeAt = 60; } },
    };
    // Short enough that every faulty case ends well inside the 10 s wait below.
    constexpr int stallLimitMs = 500;

    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        propsim::reset();
        // Each round starts with a fresh bus and no listed props, so exactly the two new devices
        // are listed.
        manager->clearProps();
        const auto suffix = std::to_wstring (++n);
        auto spec = bootloaderSpec (2, L"ODD" + suffix);
        c.fault (spec);
        const int odd = propsim::plug (spec);
        const int healthy = propsim::plug (bootloaderSpec (2, L"HEALTHY" + suffix));
        scan();
        ASSERT_EQ (manager->props.size(), 2);
        for (auto* prop : manager->props)
            prop->stallLimitMs = stallLimitMs;

        log.events.clear();
        const auto image = makeImage (12000, n);
        // Far below the 20 s that any of these held the upload for before.
        ASSERT_TRUE (uploadAndWait (makeFirmware (image), {}, 10000));

        EXPECT_EQ (log.count (Event::uploadsFinished), 1);
        EXPECT_EQ (log.last (Event::uploadsFinished)->numSucceeded, 1);
        EXPECT_EQ (log.last (Event::uploadsFinished)->numFailed, 1);
        // Looked up by serial because the list order does not matter here; spec.serialNumber is
        // the faulty device's serial.
        EXPECT_EQ (manager->getPropWithSerial (juce::String (spec.serialNumber.c_str()))->uploadResult.load(), Prop::failed);
        EXPECT_EQ (propsim::restarts (odd, 2), 0);
        EXPECT_EQ (propsim::flash (healthy), expectedFlash (image));
        EXPECT_FALSE (manager->isUploading);

        // A device plugged after the upload is found by the next scan, so scanning has resumed.
        propsim::plug (bootloaderSpec (2, L"NEXT" + suffix));
        EXPECT_EQ (scan(), 1);
        EXPECT_EQ (manager->props.size(), 3);
    }
}

TEST_F (PropManagerTest, ALostFinalRecordDoesNotLeaveTheResultHanging)
{
    propsim::plug (bootloaderSpec (2, L"A"));
    propsim::plug (bootloaderSpec (2, L"B"));
    scan();
    ASSERT_EQ (manager->props.size(), 2);

    // None of B's records reach the manager, as if its queue had dropped them all.
    manager->props[1]->notifier.removeListener (manager.get());
    // The manager's timer runs during this upload, and the test expects the correct result even
    // though B's records never reach the manager.
    manager->startTimer (100);

    ASSERT_TRUE (uploadAndWait (makeFirmware (makeImage (6000))));
    EXPECT_EQ (log.count (Event::uploadsFinished), 1);
    EXPECT_EQ (log.last (Event::uploadsFinished)->numSucceeded, 2);
    // B is counted as a success although none of its records arrived.
    EXPECT_EQ (log.last (Event::uploadsFinished)->numFailed, 0);
}

TEST_F (PropManagerTest, ThirtyTwoPropsAtOnce)
{
    std::vector<int> ids;
    // Thirty-two devices on the bus at once, each with its own serial.
    for (int i = 0; i < 32; ++i)
        ids.push_back (propsim::plug (bootloaderSpec (2, L"P" + std::to_wstring (i))));
    scan();
    ASSERT_EQ (manager->props.size(), 32);

    const auto image = makeImage (30000);
    // The upload must finish within uploadAndWait's default 60 s timeout for all 32.
    ASSERT_TRUE (uploadAndWait (makeFirmware (image)));

    EXPECT_EQ (log.count (Event::uploadsFinished), 1);
    EXPECT_EQ (log.last (Event::uploadsFinished)->numSucceeded, 32);
    EXPECT_EQ (log.last (Event::uploadsFinished)->numFailed, 0);
    expectNoEarlyCompletion();
    for (int id : ids)
        EXPECT_EQ (propsim::flash (id), expectedFlash (image));
}

TEST_F (PropManagerTest, AnImageNotEveryPropAcceptsIsWrittenIntoNone)
{
    // The refusal names the first prop the image does not fit (by index, -1: none) and says why.
    struct Case { const char* name; int scanType; std::vector<int> propTypes; int imageType; size_t imageSize;
                  // named is the index of the prop the refusal must name, or -1 for none;
                  // othersToo says whether the reason adds that one more prop does not fit either.
                  int named; juce::String says; bool othersToo = false; };
    const std::vector<Case> cases {
        { "type-1 image, type-2 props",  2, { 2, 2 }, 1, 6000, 0,  "is not made for Orvane props such as the prop with hardware ID ", true },
        { "type-2 image, type-1 prop",   1, { 1 },    2, 6000, 0,  "is not made for Tessely 2.0 props such as the prop with hardware ID " },
        { "image of no prop type",       2, { 2 },    0, 6000, 0,  "is not made for Orvane props" },
        { "empty image",                 2, { 2, 2 }, 2, 0,    -1, "the firmware test holds no data." },
        { "props of both types",         0, { 1, 2 }, 2, 6000, 0,  "is not made for Tessely 2.0 props" },
    };

    int serial = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        propsim::reset();
        // Scan type 0 lists both bootloader types, which is how the mixed case gets a type-1 and a
        // type-2 prop.
        manager->setPropType (c.scanType);
        std::vector<int> ids;
        for (int type : c.propTypes)
            ids.push_back (propsim::plug (bootloaderSpec (type, L"P" + std::to_wstring (++serial))));
        scan();
        ASSERT_EQ (manager->props.size(), (int) ids.size());

        // Taken after the scan, so expectRefused checks that the refused request added no report.
        const auto reportsBefore = reportCounts (ids);
        log.events.clear();

        manager->uploadToAll (makeFirmware (makeImage (c.imageSize, serial), c.imageType));
        const auto reason = expectRefused (ids, reportsBefore).reason;
        EXPECT_TRUE (reason.contains (c.says)) << reason;
        if (c.named >= 0)
        {
            EXPECT_TRUE (reason.contains ("hardware ID " + manager->props[c.named]->serialNumber + ".")) << reason;
        }
        // Checked both ways: the extra line must be present exactly when the case expects it.
        EXPECT_EQ (reason.contains ("\n1 other prop does not fit either."), c.othersToo) << reason;
        const int n = (int) ids.size();

        // Still usable: the scan runs and a fitting image is written.
        propsim::plug (bootloaderSpec (c.propTypes.back(), L"P" + std::to_wstring (++serial)));
        EXPECT_EQ (scan(), 1);
        // Skipped for scan type 0, where the listed props are of both types; otherwise every
        // listed prop, old and new, gets the image.
        if (c.scanType != 0)
        {
            const auto image = makeImage (1200, serial);
            log.events.clear();
            ASSERT_TRUE (uploadAndWait (makeFirmware (image, c.scanType)));
            EXPECT_EQ (log.last (Event::uploadsFinished)->numSucceeded, n + 1);
            for (int id : ids)
                EXPECT_EQ (propsim::flash (id), expectedFlash (image));
        }
    }
}

// Every prop gets only an image made for its hardware revision, checked when the
// upload starts, for props plugged in after the image was chosen too. The one
// exception is a local file the user accepted for the revisions present then.
// Anything else refuses the whole request.
TEST_F (PropManagerTest, EveryPropGetsOnlyAnImageMadeForItsRevision)
{
    // Hardware revisions compared against the image's revision; none marks a case with no prop
    // plugged later.
    const int C = 0x300, D = 0x400, E = 0x500, none = -1;
    struct Case
    {
        const char* name;
        int type;
        std::vector<int> revisions;     // listed when the image is chosen
        int imageRevision;
        std::vector<int> accepted;      // a local file accepted for these; empty: a catalogue image
        int pluggedLater;               // a prop of this revision plugged in after the choice
        bool written;                   // into every prop; otherwise into none
        juce::String says = {};         // when refused: why, about the last prop listed
    };
    const std::vector<Case> cases {
        { "Orvane C, C; image C",                              vurn,    { C, C }, C, {},    none, true },
        { "Orvane C, C; image C; D plugged",                   vurn,    { C, C }, C, {},    D,    false, "is not made for hardware revision D of" },
        { "Orvane C, revision not set; image C",               vurn,    { C, 0 }, C, {},    none, false, "did not report its hardware revision" },
        // 0 only says the prop never told its revision: no "Yes" covers it.
        { "Orvane C, revision not set; local D accepted for C and 0", vurn, { C, 0 }, D, { C, 0 }, none, false, "did not report its hardware revision" },
        { "Tessely C, C; image C; D plugged",                  tessely, { C, C }, C, {},    D,    true },
        { "Tessely C, C; image C; E plugged",                  tessely, { C, C }, C, {},    E,    false, "is not made for hardware revision E of" },
        { "Orvane C; local D not accepted",                    vurn,    { C },    D, {},    none, false, "is not made for hardware revision C of" },
        { "Orvane C; local D accepted for C",                  vurn,    { C },    D, { C }, none, true },
        { "Orvane C; local D accepted for C; D plugged",       vurn,    { C },    D, { C }, D,    true },
        { "Orvane C; local D accepted for C; E plugged",       vurn,    { C },    D, { C }, E,    false, "is not made for hardware revision E of" },
        { "Tessely C, C; local E accepted for C; D plugged",   tessely, { C, C }, E, { C }, D,    false, "is not made for hardware revision D of" },
    };

    int serial = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        propsim::reset();
        manager->setPropType (c.type);

        std::vector<int> ids;
        // Scans after each plug so props are listed in plug order, matching ids.
        auto plugProp = [&] (int revision)
        {
            auto spec = bootloaderSpec (c.type, L"R" + std::to_wstring (++serial));
            spec.hwRev = (std::uint16_t) revision;
            ids.push_back (propsim::plug (spec));
            scan();
        };

        for (int revision : c.revisions)
            plugProp (revision);
        const auto image = makeImage (1200, serial);
        // The image is chosen here, before any later prop is plugged.
        const auto firmware = makeFirmware (image, c.type, c.imageRevision);
        // The accepted revisions from the case, copied into the array type uploadToAll takes.
        const juce::Array<int> accepted (c.accepted.data(), (int) c.accepted.size());

        // Plugged after the choice, so the revision check must happen when the upload starts.
        if (c.pluggedLater != none)
            plugProp (c.pluggedLater);
        ASSERT_EQ (manager->props.size(), (int) ids.size());

        const auto reportsBefore = reportCounts (ids);
        log.events.clear();

        if (c.written)
        {
            ASSERT_TRUE (uploadAndWait (firmware, accepted));
            EXPECT_EQ (log.last (Event::uploadsFinished)->numSucceeded, (int) ids.size());
            for (int id : ids)
                EXPECT_EQ (propsim::flash (id), expectedFlash (image));
        }
        else
        {
            manager->uploadToAll (firmware, accepted);
            const auto reason = expectRefused (ids, reportsBefore).reason;
            EXPECT_TRUE (reason.contains (c.says)) << reason;
            // The refusal names the last prop listed, which is the later-plugged one when there is
            // one; the name may be followed by a period or a space.
            const auto named = "the prop with hardware ID " + manager->props.getLast()->serialNumber;
            EXPECT_TRUE (reason.contains (named + ".") || reason.contains (named + " ")) << reason;
        }
    }
}

// A request that cannot be carried out stops nothing: the upload under way goes on to
// its end and is counted as usual. The refusal says that this request wrote nothing and
// that the earlier upload goes on, and that upload's progress follows it at once.
TEST_F (PropManagerTest, ARefusedRequestLetsTheUploadUnderWayGoOn)
{
    // Two slow props so the running upload is still going when each refused request arrives.
    const auto ids = plugAndListSlowProps (2);

    // Sets the firmware's name, which appears in the refusal text.
    auto withName = [] (Firmware::Ptr f, const char* name) { f->name = name; return f; };
    struct Case { const char* name; Firmware::Ptr request; juce::String why; };
    const Case cases[] = {
        { "no firmware", nullptr, "no firmware is chosen.\n" },
        { "an image without data", withName (makeFirmware (juce::MemoryBlock()), "empty"), "the firmware empty holds no data.\n" },
        { "a Tessely image", withName (makeFirmware (makeImage (600), tessely), "tess"),
          "the firmware tess is not made for Orvane props such as the prop with hardware ID P0.\n1 other prop does not fit either.\n" },
        { "an image for revision C", withName (makeFirmware (makeImage (600), vurn, 0x300), "orv-c"),
          "the firmware orv-c is not made for hardware revision E of the prop with hardware ID P0.\n1 other prop does not fit either.\n" },
    };

    int round = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each round a new image into the same props, so every flash below is this round's.
        const auto image = makeImage (24000, ++round);
        log.events.clear();
        manager->uploadToAll (withName (makeFirmware (image), "running"));
        // Every prop, since the progress that follows the refusal is their average.
        ASSERT_TRUE (runUntil ([&] {
            return std::all_of (manager->props.begin(), manager->props.end(),
                                [] (Prop* p) { return p->progress.load() > 0.6f; });
        }, 20000));

        const auto eventsBefore = log.events.size();
        // Every request here is refused while the earlier upload keeps running.
        manager->uploadToAll (c.request);

        // At least two records: the refusal, then the running upload's current progress.
        ASSERT_GE (log.events.size(), eventsBefore + 2);
        const auto refusal = log.events[eventsBefore];
        EXPECT_EQ (refusal.type, Event::uploadRefused);
        EXPECT_TRUE (refusal.uploadGoesOn);
        EXPECT_TRUE (refusal.reason.startsWith ("Nothing was written by this request: " + c.why)) << refusal.reason;
        EXPECT_TRUE (refusal.reason.contains ("\nThe upload of the firmware running, started earlier, goes on: do not disconnect until complete."
                                              "\nOnce it has ended, go back and "))
            << refusal.reason;

        // At once, the progress of the upload that goes on, where it stands.
        const auto now = log.events[eventsBefore + 1];
        EXPECT_EQ (now.type, Event::uploadProgress);
        EXPECT_GT (now.progress, 0.6f);
        EXPECT_TRUE (manager->isUploading);
        // Every prop's upload thread is still alive after the refusal.
        for (auto* prop : manager->props)
            EXPECT_TRUE (prop->isThreadRunning());

        // The upload ends as if nothing had been asked meanwhile.
        ASSERT_TRUE (runUntil ([&] { return log.count (Event::uploadsFinished) > 0; }, 20000));
        testing_support::pump (100);
        // Exactly one uploadsFinished, so the refused request left no second end record.
        EXPECT_EQ (log.count (Event::uploadsFinished), 1);
        EXPECT_EQ (log.last (Event::uploadsFinished)->numSucceeded, 2);
        EXPECT_EQ (log.last (Event::uploadsFinished)->numFailed, 0);
        EXPECT_FALSE (manager->isUploading);
        for (int id : ids)
            EXPECT_EQ (propsim::flash (id), expectedFlash (image)) << "device " << id;
    }

    propsim::plug (bootloaderSpec (2, L"LATE"));
    // After all rounds the manager is idle, so a new device is found.
    EXPECT_EQ (scan(), 1) << "the scan runs again";
}

TEST_F (PropManagerTest, OverallProgressAveragesRunningPropsWithEndedOnesAsOne)
{
    propsim::plug (bootloaderSpec (2, L"A"));
    propsim::plug (bootloaderSpec (2, L"B"));
    scan();
    ASSERT_EQ (manager->props.size(), 2);

    // Per prop: -1 not ended yet (counts at its progress), 0 ended in failure, 1 ended well.
    struct Case { const char* name; int ended[2]; float progress[2]; float overall; int succeeded, failed; bool finished; };
    // First case: (1 + 0.5) / 2 = 0.75. Third case: (0.25 + 0.5) / 2 = 0.375.
    const std::vector<Case> cases {
        { "first done, second at 0.5",    {  1, -1 }, { 0.0f, 0.5f },  0.75f,  1, 0, false },
        { "first failed, second at 0.5",  {  0, -1 }, { 0.0f, 0.5f },  0.75f,  0, 1, false },
        { "both running",                 { -1, -1 }, { 0.25f, 0.5f }, 0.375f, 0, 0, false },
        // Running props at 1.0 have not ended: only the end may claim 1.0.
        { "both running at 1.0",          { -1, -1 }, { 1.0f, 1.0f },  std::nextafter (1.0f, 0.0f), 0, 0, false },
        { "one failed, one done",         {  0,  1 }, { 0.0f, 0.0f },  1.0f,   1, 1, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        log.events.clear();
        // The state is set by hand, so updateUploadProgress is tested without a real upload.
        manager->isUploading = true;
        manager->propSucceeded.clearQuick();
        manager->propFinished.clearQuick();

        for (int i = 0; i < 2; ++i)
        {
            // propFinished and propSucceeded run parallel to props: index i describes prop i.
            manager->propFinished.add (c.ended[i] >= 0);
            manager->propSucceeded.add (c.ended[i] == 1);
            manager->props[i]->progress = c.progress[i];
        }

        manager->updateUploadProgress();

        // When every prop has ended, the call posts a final uploadProgress and then
        // uploadsFinished; otherwise only one uploadProgress.
        ASSERT_EQ (log.events.size(), c.finished ? 2u : 1u);
        for (const auto& e : log.events)
        {
            // Both records carry the same overall progress and counts.
            EXPECT_EQ (e.progress, c.overall);
            EXPECT_EQ (e.numSucceeded, c.succeeded);
            EXPECT_EQ (e.numFailed, c.failed);
        }
        EXPECT_EQ (log.events.back().type, c.finished ? Event::uploadsFinished : Event::uploadProgress);
        // isUploading is cleared exactly when the final record is posted.
        EXPECT_EQ (manager->isUploading, ! c.finished);
    }
}

TEST (PropManagerSingleton, IsNeverCreatedTwice)
{
    // Outside the fixture, so this uses the shared instance rather than a manager built by SetUp.
    auto* first = PropManager::getInstance();
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (PropManager::getInstance(), first);

    PropManager::deleteInstance();
    EXPECT_EQ (PropManager::getInstanceWithoutCreating(), nullptr);
    // After deleteInstance, getInstance returns nullptr rather than creating a second instance.
    EXPECT_EQ (PropManager::getInstance(), nullptr);
}
