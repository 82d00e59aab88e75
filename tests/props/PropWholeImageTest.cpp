// What counts as a flashed prop: the device asked for every chunk of the image and
// then reported it complete. Going over the image again is no stall; standing still,
// working without bound and erasing back and forth are failures.

#include "PropTestSupport.h"

using namespace props_test;
using testing_support::runUntil;
using Event = PropManager::PropManagerEvent;

namespace
{
    // The demo's props: the whole type-2 image at 1.5 ms per report.
    constexpr size_t demoImageSize = 113664;
    constexpr int demoReportDelayUs = 1500;

    struct Behaviour
    {
        const char* name;
        std::function<void (propsim::DeviceSpec&)> setup;
        bool flashed;
        /** When set, the data reports the device gets: none where the image has no bytes. */
        int dataReports = -1;
    };
}

TEST (PropWholeImage, EveryDeviceBehaviourEndsAsItMustBesideAHealthyProp)
{
    using propsim::FailPhase;
    using propsim::Wander;
    const int padded = paddedSize (demoImageSize);
    const int lastChunk = padded - Prop::chunkSize;
    // The chunks a device asks for before half the image.
    const int firstHalf = (padded / 2 + Prop::chunkSize - 1) / Prop::chunkSize;

    const std::vector<Behaviour> behaviours {
        { "healthy",                        [] (auto&) {}, true },
        { "a check pass (passes = 2)",      [] (auto& s) { s.passes = 2; }, true },
        { "passes = 3",                     [] (auto& s) { s.passes = 3; }, true },
        { "again from 0 near the end",      [=] (auto& s) { s.againAt = lastChunk - 600; }, true },
        { "last chunk first, then the rest",[] (auto& s) { s.lastFirst = true; }, true },
        // At 2 ms per report one pass over the image takes longer than the stall limit.
        { "a check pass at 2 ms per report",[] (auto& s) { s.passes = 2; s.reportDelayUs = 2000; }, true },
        { "again from 0 near the end, 2 ms",[=] (auto& s) { s.againAt = lastChunk - 600; s.reportDelayUs = 2000; }, true },

        { "passes = 4",                     [] (auto& s) { s.passes = 4; }, false },
        { "skips a range in the middle",    [] (auto& s) { s.skipFrom = 30000; s.skipTo = 59999; }, false },
        // Asks for the last chunk alone and reports complete.
        { "skips all but the last chunk",   [=] (auto& s) { s.skipFrom = 0; s.skipTo = lastChunk - 1; }, false },
        { "complete half-way",              [=] (auto& s) { s.completeAt = padded / 2; }, false },
        { "asks past the end",              [] (auto& s) { s.pastEnd = true; }, false, firstHalf },
        { "asks before the start",          [] (auto& s) { s.beforeStart = true; }, false, firstHalf },
        { "stuck entering upload mode",     [] (auto& s) { s.stuckIn = FailPhase::enteringUploadMode; }, false },
        { "stuck erasing",                  [] (auto& s) { s.stuckIn = FailPhase::erasing; s.eraseBytesPerMs = 100; }, false },
        { "stuck sending",                  [] (auto& s) { s.stuckIn = FailPhase::sendingData; }, false },
        { "erases forward and back",        [] (auto& s) { s.wander = Wander::erasing; s.eraseBytesPerMs = 100; }, false },
        { "erase position grows for ever",  [] (auto& s) { s.wander = Wander::growing; s.eraseBytesPerMs = 1000; }, false },
        { "walks the image for ever",       [] (auto& s) { s.wander = Wander::sending; }, false },
        { "asks 0, 60, 0, 60, ...",         [] (auto& s) { s.wander = Wander::bouncing; }, false },
    };

    propsim::reset();
    std::vector<int> ids;
    for (size_t i = 0; i < behaviours.size(); ++i)
    {
        auto spec = bootloaderSpec (2, L"B" + std::to_wstring (i));
        spec.reportDelayUs = demoReportDelayUs;
        behaviours[i].setup (spec);
        ids.push_back (propsim::plug (spec));
    }

    PropManager manager;
    manager.stopTimer();
    ManagerLog log;
    manager.notifier.addListener (&log);
    manager.checkDevices();
    ASSERT_EQ (manager.props.size(), (int) ids.size());

    // All side by side, at the real stall limit: the slowest rows take about 30 s
    // (three passes at 1.5 ms per report, two at 2 ms).
    const auto image = makeImage (demoImageSize);
    manager.uploadToAll (makeFirmware (image));
    ASSERT_TRUE (runUntil ([&] { return log.count (Event::uploadsFinished) > 0; }, 240000));

    const auto expected = expectedFlash (image);
    int flashed = 0;
    for (size_t i = 0; i < behaviours.size(); ++i)
    {
        const auto& b = behaviours[i];
        SCOPED_TRACE (b.name);
        const auto& prop = *manager.props[(int) i];
        EXPECT_EQ (prop.uploadResult.load(), b.flashed ? Prop::succeeded : Prop::failed);
        EXPECT_EQ (manager.propSucceeded[(int) i], b.flashed);
        // Restarted only with the whole image; a failed one stays in its bootloader.
        EXPECT_EQ (propsim::restarts (ids[i], 2), b.flashed ? 1 : 0);
        if (b.dataReports >= 0)
        {
            EXPECT_EQ (countCommands (ids[i], PropCommand::sendData), b.dataReports);
        }
        if (b.flashed)
        {
            EXPECT_EQ (propsim::flash (ids[i]), expected);
            ++flashed;
        }
    }

    const auto* done = log.last (Event::uploadsFinished);
    EXPECT_EQ (done->numSucceeded, flashed);
    EXPECT_EQ (done->numFailed, (int) behaviours.size() - flashed);
    EXPECT_FALSE (manager.isUploading);
}

TEST (PropWholeImage, TheSamePropTakesUploadAfterUpload)
{
    // Nothing the watch learnt about one upload may count in the next: not the time of
    // its last step, not its requests, not the chunks it asked for, not its erase
    // position. Each upload here asks for twice the image's chunks and the pause
    // between uploads is longer than the stall limit.
    propsim::reset();
    auto spec = bootloaderSpec (2);
    spec.passes = 2;
    spec.eraseBytesPerMs = 300;
    Rig rig (spec);
    constexpr int stallLimitMs = 300;
    rig.prop->stallLimitMs = stallLimitMs;
    const auto image = makeImage (6000);

    // What the device answers while entering upload mode, as it would, so that the
    // scripted answers after it fall into the erase phase.
    const std::vector<std::vector<std::uint8_t>> entering { statusReply (0, 0), statusReply (0, 0), statusReply (0, 2) };

    for (int n = 1; n <= 3; ++n)
    {
        SCOPED_TRACE ("upload " + std::to_string (n));
        if (n > 1)
        {
            // An erase position that goes back three times, the most that is borne.
            auto replies = entering;
            for (int i = 0; i < 3; ++i)
            {
                replies.push_back (statusReply (60, 3));
                replies.push_back (statusReply (0, 3));
            }
            propsim::queueReplies (rig.id, replies);
        }

        const int upload = rig.start (image);
        ASSERT_TRUE (rig.finish (upload));
        expectWellFormed (rig.log.of (upload), Prop::PropEvent::uploadFinished);
        EXPECT_EQ (propsim::flash (rig.id), expectedFlash (image));
        EXPECT_EQ (propsim::restarts (rig.id, 2), n);
        testing_support::pump (2 * stallLimitMs);
    }

    // Now it asks for the first chunk and claims the image complete: the chunks of the
    // earlier uploads count for nothing.
    auto replies = entering;
    replies.push_back (statusReply (0, PropDeviceState::acceptingData));
    replies.push_back (statusReply (0, PropDeviceState::acceptingData));
    replies.push_back (statusReply (60, PropDeviceState::uploadComplete));
    propsim::queueReplies (rig.id, replies);

    const int upload = rig.start (image);
    ASSERT_TRUE (rig.finish (upload));
    expectWellFormed (rig.log.of (upload), Prop::PropEvent::uploadFailed);
    EXPECT_EQ (propsim::restarts (rig.id, 2), 3);
}
