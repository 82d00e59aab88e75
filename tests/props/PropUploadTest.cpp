#include "PropTestSupport.h"

using namespace props_test;
using testing_support::runUntil;

namespace
{
    using Event = Prop::PropEvent;

    struct EndCase
    {
        const char* name;
        std::function<void (propsim::DeviceSpec&)> fault;
        size_t imageSize;
        int ending;
        int stallLimitMs = Prop::defaultStallLimitMs;
        std::vector<std::vector<std::uint8_t>> replies = {};     // answer the first status requests

        /** A device stands still no longer than this without failing; tests shorten it. */
        static constexpr int shortStall = 300;
        /** Longer than a test waits: a case that ends must end for another reason. */
        static constexpr int noStall = 600000;
    };
}

class PropUpload : public ::testing::Test
{
protected:
    void SetUp() override { propsim::reset(); }
};

TEST_F (PropUpload, SuccessfulUploadsLeaveExactlyThePaddedImage)
{
    struct Case { const char* name; int type; size_t size; int initialState; };
    const std::vector<Case> cases {
        { "type 1, multiple of 60",     1, 51240, 0 },
        { "type 1, not a multiple",     1, 6001,  0 },
        { "type 2, full size image",    2, 113664, 0 },
        { "type 2, not a multiple",     2, 7777,  0 },
        { "already in upload mode",     2, 6000,  2 },
    };

    int serial = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto spec = bootloaderSpec (c.type, L"S" + std::to_wstring (++serial));
        spec.initialState = c.initialState;
        Rig rig (spec);
        const auto image = makeImage (c.size, serial);

        const int upload = rig.start (image);
        ASSERT_TRUE (rig.finish (upload));

        expectWellFormed (rig.log.of (upload), Event::uploadFinished);
        EXPECT_EQ (rig.log.of (upload).back().progress, 1.0f);
        EXPECT_EQ (propsim::flash (rig.id), expectedFlash (image));
        EXPECT_EQ (propsim::state (rig.id), 0);       // restarted after completion
        EXPECT_EQ (propsim::restarts (rig.id, 2), 1);
        EXPECT_EQ (countCommands (rig.id, PropCommand::enterUploadMode), c.initialState == 2 ? 0 : 1);
        EXPECT_EQ (rig.prop->uploadResult.load(), Prop::succeeded);
        EXPECT_FALSE (rig.prop->isUploading.load());
        EXPECT_EQ (rig.prop->progress.load(), 1.0f);
    }
}

TEST_F (PropUpload, FailuresAreReportedAsFailures)
{
    using propsim::FailPhase;
    const std::vector<EndCase> cases {
        { "state 10 entering upload mode", [] (auto& s) { s.failIn = FailPhase::enteringUploadMode; }, 6000, Event::uploadFailed },
        { "state 10 while erasing",        [] (auto& s) { s.failIn = FailPhase::erasing; s.eraseBytesPerMs = 50; }, 6000, Event::uploadFailed },
        { "state 10 while sending",        [] (auto& s) { s.failIn = FailPhase::sendingData; s.failAtOffset = 3000; }, 6000, Event::uploadFailed },
        { "20 missing replies spread out", [] (auto& s) { s.dropEveryNthReply = 7; s.maxDroppedReplies = 20; }, 12000, Event::uploadFailed },
        { "19 missing replies are borne",  [] (auto& s) { s.dropEveryNthReply = 7; s.maxDroppedReplies = 19; }, 12000, Event::uploadFinished },
        { "vanishes mid-upload",           [] (auto& s) { s.vanishAtOffset = 3000; }, 6000, Event::uploadFailed },
        // Nothing was sent, so "complete" cannot mean the device holds the image.
        { "complete right after begin",    [] (auto& s) { s.completeAtOnce = true; }, 6000, Event::uploadFailed },

        // A device that stands still fails after the stall limit; one that moves slowly
        // is given all it needs; a request at or past the image's end fails at once.
        { "stuck entering upload mode",    [] (auto& s) { s.stuckIn = FailPhase::enteringUploadMode; }, 6000, Event::uploadFailed, EndCase::shortStall },
        { "stuck erasing",                 [] (auto& s) { s.stuckIn = FailPhase::erasing; }, 6000, Event::uploadFailed, EndCase::shortStall },
        { "asks for one offset forever",   [] (auto& s) { s.stuckIn = FailPhase::sendingData; }, 6000, Event::uploadFailed, EndCase::shortStall },
        { "erases slowly but steadily",    [] (auto& s) { s.eraseBytesPerMs = 4; }, 6000, Event::uploadFinished, EndCase::shortStall },
        { "asks past the end",             [] (auto& s) { s.pastEnd = true; }, 6000, Event::uploadFailed, EndCase::noStall },
        { "asks at the end",               [] (auto&) {}, 6000, Event::uploadFailed, EndCase::noStall,
          { statusReply (0, 2), statusReply (0, 2), statusReply (6000, 4), statusReply (6000, 4) } },

        // Moving without getting anywhere is no progress: each fails once it has gone
        // the limit without a new high. A device that sends slowly is not cut off.
        { "erases forward and back",       [] (auto& s) { s.wander = propsim::Wander::erasing; s.eraseBytesPerMs = 60; }, 6000, Event::uploadFailed, EndCase::shortStall },
        { "erase position grows for ever", [] (auto& s) { s.wander = propsim::Wander::growing; s.eraseBytesPerMs = 1000; }, 6000, Event::uploadFailed, EndCase::shortStall },
        { "asks 0, 60, 0, 60, ...",        [] (auto& s) { s.wander = propsim::Wander::bouncing; }, 6000, Event::uploadFailed, EndCase::shortStall },
        { "starts again after the end",    [] (auto& s) { s.wander = propsim::Wander::sending; }, 6000, Event::uploadFailed, EndCase::shortStall },
        { "sends slowly but steadily",     [] (auto& s) { s.reportDelayUs = 2000; }, 6000, Event::uploadFinished, EndCase::shortStall },
        // Steps half the limit apart, in erasing and between chunks (the device busy in
        // a state that means nothing to the host), and steps past it. The margin is wide
        // because a loaded machine can hold a thread for hundreds of milliseconds.
        { "erases and sends in slow steps",  [] (auto& s) { s.stepMs = 1500; s.eraseBytesPerMs = 0.1; }, 300, Event::uploadFinished, 3000 },
        { "steps further apart than that",   [] (auto& s) { s.stepMs = 4500; s.eraseBytesPerMs = 0.1; }, 300, Event::uploadFailed, 3000 },

        // "Complete" before the device asked for the last chunk cannot be true.
        { "complete after the first chunk",   [] (auto& s) { s.completeAt = 60; }, 6000, Event::uploadFailed, EndCase::noStall },
        { "complete one chunk short",         [] (auto& s) { s.completeAt = 5940; }, 6000, Event::uploadFailed, EndCase::noStall },
        { "complete after the last chunk",    [] (auto& s) { s.completeAt = 6000; }, 6000, Event::uploadFinished, EndCase::noStall },
    };

    int serial = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto spec = bootloaderSpec (2, L"F" + std::to_wstring (++serial));
        c.fault (spec);
        Rig rig (spec);
        propsim::queueReplies (rig.id, c.replies);
        rig.prop->stallLimitMs = c.stallLimitMs;
        const auto image = makeImage (c.imageSize, serial);

        const int upload = rig.start (image);
        const bool ended = rig.finish (upload);
        EXPECT_TRUE (ended);
        if (! ended)
            continue;
        expectWellFormed (rig.log.of (upload), c.ending);

        if (c.ending == Event::uploadFailed)
        {
            EXPECT_EQ (rig.log.of (upload).back().progress, 0.0f);
            EXPECT_EQ (rig.prop->uploadResult.load(), Prop::failed);
            EXPECT_EQ (rig.prop->progress.load(), 0.0f);
            EXPECT_EQ (propsim::restarts (rig.id, 2), 0);
            if (! c.replies.empty())
            {
                EXPECT_EQ (countCommands (rig.id, PropCommand::sendData), 0);
            }
        }
        else
        {
            EXPECT_EQ (propsim::flash (rig.id), expectedFlash (image));
        }
        EXPECT_FALSE (rig.prop->isUploading.load());
    }
}

TEST_F (PropUpload, AStoppedUploadIsCancelledNotFinished)
{
    // Each case holds the device in one phase long enough to stop it there.
    struct Case { const char* name; std::function<void (propsim::DeviceSpec&)> setup; std::function<bool (Rig&)> inPhase; };
    const std::vector<Case> cases {
        { "entering upload mode",
          [] (auto& s) { s.silentFromRequest = 2; },
          [] (Rig& r) { return countCommands (r.id, PropCommand::enterUploadMode) > 0; } },
        { "erasing",
          [] (auto& s) { s.eraseBytesPerMs = 1; },
          [] (Rig& r) { return r.prop->progress.load() > 0.0f; } },
        { "sending data",
          [] (auto& s) { s.reportDelayUs = 1000; },
          [] (Rig& r) { return r.prop->progress.load() > 0.6f; } },
    };

    int serial = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto spec = bootloaderSpec (2, L"C" + std::to_wstring (++serial));
        c.setup (spec);
        Rig rig (spec);
        const auto image = makeImage (12000, serial);

        const int upload = rig.start (image);
        ASSERT_TRUE (runUntil ([&] { return c.inPhase (rig); }, 20000));

        rig.prop->signalThreadShouldExit();
        ASSERT_TRUE (rig.finish (upload));
        rig.prop->waitForThreadToExit (-1);

        expectWellFormed (rig.log.of (upload), Event::uploadCancelled);
        EXPECT_EQ (rig.prop->uploadResult.load(), Prop::cancelled);
        EXPECT_FALSE (rig.prop->isUploading.load());
        // A device with a partial image is not told to leave its bootloader.
        EXPECT_EQ (propsim::restarts (rig.id, 2), 0);
    }
}

TEST_F (PropUpload, ANewUploadSupersedesTheRunningOne)
{
    auto spec = bootloaderSpec (2);
    spec.reportDelayUs = 1000;
    Rig rig (spec);
    const auto first = makeImage (12000, 1);
    const auto second = makeImage (9000, 2);

    const int firstUpload = rig.start (first);
    ASSERT_TRUE (runUntil ([&] { return rig.prop->progress.load() > 0.6f; }, 20000));

    const int secondUpload = rig.start (second);
    EXPECT_NE (firstUpload, secondUpload);
    ASSERT_TRUE (rig.finish (secondUpload));
    ASSERT_TRUE (rig.finish (firstUpload));

    // The old run ended as cancelled before the new one posted anything.
    expectWellFormed (rig.log.of (firstUpload), Event::uploadCancelled);
    expectWellFormed (rig.log.of (secondUpload), Event::uploadFinished);

    size_t lastOfFirst = 0, firstOfSecond = rig.log.events.size();
    for (size_t i = 0; i < rig.log.events.size(); ++i)
    {
        if (rig.log.events[i].uploadId == firstUpload)
            lastOfFirst = i;
        else if (firstOfSecond == rig.log.events.size())
            firstOfSecond = i;
    }
    EXPECT_LT (lastOfFirst, firstOfSecond);

    EXPECT_EQ (propsim::flash (rig.id), expectedFlash (second));
    EXPECT_EQ (propsim::restarts (rig.id, 2), 1);
}

TEST_F (PropUpload, DeletingAPropMidUploadStopsItAndClosesTheDevice)
{
    auto spec = bootloaderSpec (2);
    spec.reportDelayUs = 1000;
    Rig rig (spec);
    const auto image = makeImage (12000);

    rig.start (image);
    ASSERT_TRUE (runUntil ([&] { return rig.prop->progress.load() > 0.6f; }, 20000));
    EXPECT_EQ (propsim::openHandles (rig.id), 1);

    rig.prop.reset();
    EXPECT_EQ (propsim::openHandles (rig.id), 0);
    EXPECT_EQ (propsim::restarts (rig.id, 2), 0);
}

TEST_F (PropUpload, ProgressRisesThroughErasingAndSending)
{
    auto spec = bootloaderSpec (1);
    spec.eraseBytesPerMs = 20;         // 300 ms of erasing, several times the least time between posts
    Rig rig (spec);
    const auto image = makeImage (6000);

    const int upload = rig.start (image);
    ASSERT_TRUE (rig.finish (upload));
    const auto events = rig.log.of (upload);

    bool sawErase = false, sawData = false;
    for (size_t i = 1; i + 1 < events.size(); ++i)
    {
        EXPECT_GE (events[i].progress, events[i - 1].progress);
        // A type-1 prop erasing 6000 bytes reaches at most 6000 * 0.5 / 51200.
        if (events[i].progress > 0.0f && events[i].progress <= 6000.0f * 0.5f / 51200.0f)
            sawErase = true;
        if (events[i].progress > 0.5f)
            sawData = true;
    }
    EXPECT_TRUE (sawErase);
    EXPECT_TRUE (sawData);
}

TEST_F (PropUpload, ProgressIsPostedWhenTheBarMovesAndItsLastStepBeforeTheEnd)
{
    // Every post takes the message-thread lock, and props posting on every pass keep
    // clicks and keys from being read. A healthy device that answers at once, erasing
    // 60,000 bytes at 30 bytes a millisecond: hundreds of erase passes, each moving the
    // bar by a fraction of a pixel, then 1000 chunks, 100 of them with a progress step.
    // The last step comes with the 1000th chunk, at the offset of the last chunk.
    const auto image = makeImage (60000);
    const float lastStep = 0.5f + 59940.0f * 0.5f / 60000.0f;

    struct Case { const char* name; int intervalMs; };
    const std::vector<Case> cases {
        { "a pixel's move, at once",        0 },
        { "no post within the interval",    3600000 },
    };

    int serial = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto spec = bootloaderSpec (2, L"G" + std::to_wstring (++serial));
        spec.eraseBytesPerMs = 30;
        Rig rig (spec);
        rig.prop->progressIntervalMs = c.intervalMs;

        const int upload = rig.start (image);
        ASSERT_TRUE (rig.finish (upload));
        const auto events = rig.log.of (upload);
        expectWellFormed (events, Event::uploadFinished);
        EXPECT_EQ (propsim::flash (rig.id), expectedFlash (image));

        // The first record and the last step go out whatever the gate says.
        ASSERT_GE (events.size(), 3u);
        EXPECT_FLOAT_EQ (events[events.size() - 2].progress, lastStep);

        if (c.intervalMs == 0)
        {
            // Progress rises from 0 to 1: at most one post per pixel of the way.
            const auto posts = events.size() - 2;   // the first record and the ending aside
            EXPECT_LE (posts, (size_t) (1.0f / ProgressGate::minStep) + 1);
            int smallMoves = 0;
            for (size_t i = 1; i + 2 < events.size(); ++i)
                smallMoves += events[i].progress - events[i - 1].progress < ProgressGate::minStep ? 1 : 0;
            EXPECT_EQ (smallMoves, 0) << "posts that moved the bar by less than a pixel";
        }
        else
        {
            EXPECT_EQ (events.size(), 3u) << "the first record, the last step, the ending";
        }
    }
}

TEST_F (PropUpload, ImagesThePropDoesNotAcceptAreNeverWritten)
{
    struct Case { const char* name; int propType; int imageType; size_t imageSize; };
    const std::vector<Case> cases {
        { "type-1 image, type-2 prop",  2, 1, 6000 },
        { "type-2 image, type-1 prop",  1, 2, 6000 },
        { "image of no prop type",      2, 0, 6000 },
        { "empty image",                2, 2, 0 },
    };

    int serial = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig (bootloaderSpec (c.propType, L"W" + std::to_wstring (++serial)));
        const auto reportsBefore = propsim::reports (rig.id).size();
        const auto image = makeImage (c.imageSize, serial);

        rig.prop->uploadFirmware (&image, paddedSize (image.getSize()), c.imageType);
        const int upload = rig.prop->uploadId.load();
        ASSERT_TRUE (rig.finish (upload));
        rig.prop->waitForThreadToExit (-1);

        expectWellFormed (rig.log.of (upload), Event::uploadFailed);
        EXPECT_EQ (rig.prop->uploadResult.load(), Prop::failed);
        EXPECT_FALSE (rig.prop->isUploading.load());
        EXPECT_EQ (propsim::reports (rig.id).size(), reportsBefore) << "no report reached the device";
        EXPECT_TRUE (propsim::flash (rig.id).empty());
    }
}

TEST_F (PropUpload, EraseProgressIsHalfThePositionOverTheEraseSizeAndAtMostOneHalf)
{
    // The device is ready at once, then answers the erase phase with these positions
    // (state 3: erasing) before its own replies take over and the upload runs to its end.
    struct Case { const char* name; int type; std::vector<int> positions; std::vector<float> expected; };
    const std::vector<Case> cases {
        // A step that does not move the bar is not posted again.
        { "type 1",                  1, { 12800, 25600, 51200, 60000 }, { 0.125f, 0.25f, 0.5f } },
        { "type 2",                  2, { 28416, 56832, 113664, 200000 }, { 0.125f, 0.25f, 0.5f } },
        { "no step at 0 or below",   1, { 0, -60, 25600, 0, -1 }, { 0.25f } },
    };

    // 1200 bytes are 20 chunks; the data phase reports after the 10th and the 20th,
    // with the position the device asked for before each of them.
    const auto image = makeImage (1200);
    const std::vector<float> dataSteps { 0.5f + 540.0f * 0.5f / 1200.0f, 0.5f + 1140.0f * 0.5f / 1200.0f };

    int serial = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto spec = bootloaderSpec (c.type, L"E" + std::to_wstring (++serial));
        spec.initialState = PropDeviceState::readyForUpload;
        Rig rig (spec);

        std::vector<std::vector<std::uint8_t>> replies { statusReply (0, 2), statusReply (0, 2) };
        for (int p : c.positions)
            replies.push_back (statusReply (p, 3));
        propsim::queueReplies (rig.id, replies);

        rig.prop->progressIntervalMs = 0;    // every step that moves the bar is posted
        const int upload = rig.start (image);
        ASSERT_TRUE (rig.finish (upload));
        const auto events = rig.log.of (upload);
        expectWellFormed (events, Event::uploadFinished);

        std::vector<float> progress;
        for (size_t i = 1; i + 1 < events.size(); ++i)
            progress.push_back (events[i].progress);

        auto expected = c.expected;
        expected.insert (expected.end(), dataSteps.begin(), dataSteps.end());
        EXPECT_EQ (progress, expected);
        EXPECT_EQ (propsim::flash (rig.id), expectedFlash (image));
    }
}

TEST_F (PropUpload, ProgressStaysWithinZeroAndOneWhateverTheDevicePositions)
{
    // After erasing, the device sits in a state that takes no data at positions far
    // beyond either end of a 6000-byte image, then fails.
    Rig rig (bootloaderSpec (2));
    propsim::queueReplies (rig.id, { statusReply (0, 2), statusReply (0, 2), statusReply (0, 4),
                                     statusReply (0x7FFFFFF0, 5), statusReply (-0x7FFFFFF0, 5), statusReply (0, 10) });

    rig.prop->progressIntervalMs = 0;
    const int upload = rig.start (makeImage (6000));
    ASSERT_TRUE (rig.finish (upload));
    const auto events = rig.log.of (upload);
    expectWellFormed (events, Event::uploadFailed);

    // Both progress steps were taken, each at its end of the range.
    ASSERT_EQ (events.size(), 4u);
    EXPECT_EQ (events[1].progress, 1.0f);
    EXPECT_EQ (events[2].progress, 0.0f);
}
