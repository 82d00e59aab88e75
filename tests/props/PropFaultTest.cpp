// Faults injected through the virtual bus into many props at once, into every
// phase of an upload, and into the manager's life. What counts is what the
// devices end up holding, not what the events say.

#include "PropTestSupport.h"

#include <cstdio>
#include <cstdlib>

using namespace props_test;
using testing_support::pump;
using testing_support::runUntil;

namespace
{
    /** A fresh seed per run; BRINDLEX_FAULT_SEED replays one. */
    juce::int64 faultSeed()
    {
        const auto fromEnv = juce::SystemStats::getEnvironmentVariable ("BRINDLEX_FAULT_SEED", {});
        return fromEnv.isNotEmpty() ? fromEnv.getLargeIntValue() : juce::Time::currentTimeMillis();
    }

    juce::String who (const Prop& prop) { return "prop " + prop.serialNumber; }

    /** No uploadProgress record but the last may claim 1.0: only the end may. */
    void expectNoEarlyCompletion (const ManagerLog& log)
    {
        int lastProgress = -1;
        for (int i = 0; i < (int) log.events.size(); ++i)
            if (log.events[(size_t) i].type == ManagerEvent::uploadProgress)
                lastProgress = i;

        for (int i = 0; i < lastProgress; ++i)
        {
            if (log.events[(size_t) i].type == ManagerEvent::uploadProgress)
            {
                EXPECT_LT (log.events[(size_t) i].progress, 1.0f) << "record " << i;
            }
        }
    }
}

TEST (PropFault, SixtyFourPropsWithRandomFaultsReportWhatTheirFlashHolds)
{
    const auto seed = faultSeed();
    std::printf ("fault seed %lld (replay with BRINDLEX_FAULT_SEED=%lld)\n", (long long) seed, (long long) seed);
    SCOPED_TRACE ("fault seed " + std::to_string (seed));
    juce::Random random (seed);
    propsim::reset();

    enum Fault { healthy, vanishes, fallsSilent, failsEntering, failsErasing, failsSending,
                 dropsSomeReplies, dropsManyReplies, repliesLate, numFaults };

    const auto image = makeImage (2400 + (size_t) random.nextInt (1200), random.nextInt());
    const int padded = paddedSize (image.getSize());

    struct Device { int id; Fault fault; };
    std::vector<Device> devices;

    for (int i = 0; i < 64; ++i)
    {
        auto spec = bootloaderSpec (2, L"R" + std::to_wstring (i));
        const auto fault = i < 12 ? healthy : (Fault) random.nextInt (numFaults);

        // Any prop may be slow to answer or to erase, or start in upload mode.
        spec.reportDelayUs = random.nextInt (4) == 0 ? random.nextInt (1500) : 0;
        spec.eraseBytesPerMs = 50.0 + random.nextInt (5000);
        spec.initialState = random.nextInt (8) == 0 ? PropDeviceState::readyForUpload : 0;

        switch (fault)
        {
            case vanishes:          spec.vanishAtOffset = random.nextInt (padded); break;
            // From its first info reply on, it would have no revision, and an upload
            // is refused as a whole for such a prop (tested on its own).
            case fallsSilent:       spec.silentFromRequest = 1 + random.nextInt (89); break;
            case failsEntering:     spec.failIn = propsim::FailPhase::enteringUploadMode; spec.initialState = 0; break;
            case failsErasing:      spec.failIn = propsim::FailPhase::erasing; break;
            case failsSending:      spec.failIn = propsim::FailPhase::sendingData; spec.failAtOffset = random.nextInt (padded); break;
            case dropsSomeReplies:  spec.dropEveryNthReply = 2 + random.nextInt (6); spec.maxDroppedReplies = 19; break;
            case dropsManyReplies:  spec.dropEveryNthReply = 2 + random.nextInt (3); spec.maxDroppedReplies = 1000; break;
            case repliesLate:       spec.lateRequest = 2 + random.nextInt (60); spec.lateByMs = Prop::readTimeoutMs + random.nextInt (200); break;
            case healthy:
            case numFaults:         break;
        }

        devices.push_back ({ propsim::plug (spec), fault });
    }

    PropManager manager;
    manager.stopTimer();
    ManagerLog log;
    manager.notifier.addListener (&log);
    manager.checkDevices();
    ASSERT_EQ (manager.props.size(), 64);

    std::vector<EventLog> propLogs (64);
    for (int i = 0; i < 64; ++i)
        manager.props[i]->notifier.addListener (&propLogs[(size_t) i]);

    manager.uploadToAll (makeFirmware (image));
    ASSERT_TRUE (runUntil ([&] { return log.count (ManagerEvent::uploadsFinished) > 0; }, 120000));
    pump (300);     // anything that still trickles in

    EXPECT_EQ (log.count (ManagerEvent::uploadsFinished), 1);
    const auto done = *log.last (ManagerEvent::uploadsFinished);
    EXPECT_EQ (done.progress, 1.0f);
    EXPECT_EQ (done.numSucceeded + done.numFailed, 64);
    EXPECT_FALSE (manager.isUploading);
    expectNoEarlyCompletion (log);

    const auto expected = expectedFlash (image);
    int flashedWell = 0;

    for (int i = 0; i < 64; ++i)
    {
        const auto& prop = *manager.props[i];
        const auto& device = devices[(size_t) i];
        SCOPED_TRACE ((who (prop) + ", fault " + juce::String ((int) device.fault)).toStdString());

        const auto result = prop.uploadResult.load();
        const bool exact = propsim::flash (device.id) == expected;
        EXPECT_FALSE (prop.isUploading.load());
        ASSERT_TRUE (result == Prop::succeeded || result == Prop::failed);
        EXPECT_EQ (manager.propSucceeded[i], result == Prop::succeeded);

        if (result == Prop::succeeded)
        {
            ++flashedWell;
            EXPECT_TRUE (exact);
            EXPECT_EQ (propsim::restarts (device.id, 2), 1);
        }
        else
        {
            // The one failure with a whole image: the device took the last chunk and
            // then stopped answering before it could say so. It is never restarted.
            if (exact)
            {
                EXPECT_EQ (propsim::state (device.id), PropDeviceState::uploadComplete);
            }
            EXPECT_EQ (propsim::restarts (device.id, 2), 0);
        }

        if (device.fault == healthy || device.fault == dropsSomeReplies || device.fault == repliesLate)
        {
            EXPECT_EQ (result, Prop::succeeded);
        }

        // The prop's own last record, when it was delivered, says the same.
        const auto& events = propLogs[(size_t) i].events;
        if (! events.empty() && EventLog::isFinal (events.back()))
        {
            EXPECT_EQ (events.back().type, result == Prop::succeeded ? Prop::PropEvent::uploadFinished
                                                                      : Prop::PropEvent::uploadFailed);
        }
    }

    EXPECT_EQ (done.numSucceeded, flashedWell);
}

TEST (PropFault, TheMessageLoopKeepsTurningWhileManyPropsEraseOrSend)
{
    // Input, timers and the screens all wait for the message thread; props that erase
    // or send side by side must leave it free between their progress steps.
    struct Case { const char* phase; std::function<void (propsim::DeviceSpec&)> setup; size_t imageSize; int busState; };
    const std::vector<Case> cases {
        // The virtual device's states between beginUpload and state 4, and while it takes data.
        { "erasing", [] (auto& s) { s.eraseBytesPerMs = 1; }, 6000, 3 },        // six seconds of erasing
        { "sending", [] (auto& s) { s.reportDelayUs = 500; }, 113664, 4 },      // some four seconds of sending
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.phase);
        propsim::reset();
        std::vector<int> ids;
        for (int i = 0; i < 8; ++i)
        {
            auto spec = bootloaderSpec (2, L"E" + std::to_wstring (i));
            c.setup (spec);
            ids.push_back (propsim::plug (spec));
        }

        PropManager manager;
        manager.stopTimer();
        manager.checkDevices();
        ASSERT_EQ (manager.props.size(), 8);
        manager.uploadToAll (makeFirmware (makeImage (c.imageSize)));

        auto inPhase = [&] (int id) { return propsim::state (id) == c.busState; };
        ASSERT_TRUE (runUntil ([&] { return std::all_of (ids.begin(), ids.end(), inPhase); }, 20000));

        // A free loop turns this often in a fraction of a second.
        int turns = 0;
        ASSERT_TRUE (runUntil ([&] { return ++turns > 50; }, 60000));
        for (size_t i = 0; i < ids.size(); ++i)
            EXPECT_TRUE (inPhase (ids[i])) << "device " << i;
    }
}

namespace
{
    /** Runs in a child process: quits the message loop in the middle of an upload and
        exits 0 when the upload still comes to its end on its own. */
    [[noreturn]] void uploadOnceTheProgramQuits()
    {
        propsim::reset();
        auto spec = bootloaderSpec (2);
        spec.reportDelayUs = 200;
        Rig rig (spec);
        const auto image = makeImage (12000);
        rig.start (image);

        if (! runUntil ([&] { return rig.prop->progress.load() > 0.6f; }, 20000))
            std::_Exit (2);

        // As the application quits: the loop ends and no lock can be had from now on.
        juce::MessageManager::getInstance()->stopDispatchLoop();
        pump (50);

        const auto deadline = juce::Time::getMillisecondCounterHiRes() + 10000;
        while (rig.prop->uploadResult.load() == Prop::notEnded && juce::Time::getMillisecondCounterHiRes() < deadline)
            juce::Thread::sleep (5);

        std::_Exit (rig.prop->uploadResult.load() == Prop::succeeded && propsim::flash (rig.id) == expectedFlash (image) ? 0 : 1);
    }
}

TEST (PropFault, AnUploadDoesNotSpinOnTheLockOnceTheProgramQuits)
{
    // The child quits its message loop, which a process cannot undo.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (uploadOnceTheProgramQuits(), ::testing::ExitedWithCode (0), "");
}

//==============================================================================
// Shutdown while props are busy: the manager goes as the application's shutdown
// deletes it, and nothing of it may live on.

namespace
{
    struct ShutdownCase
    {
        const char* name;
        std::function<void (propsim::DeviceSpec&, int index)> setup;
        bool upload;
        /** True once every busy device is where the case wants it. */
        std::function<bool (PropManager&, const std::vector<int>& ids)> inPhase;
    };

    void PrintTo (const ShutdownCase& c, std::ostream* os) { *os << c.name; }

    bool allProps (PropManager& m, const std::function<bool (Prop&)>& f)
    {
        for (auto* p : m.props)
            if (! f (*p))
                return false;
        return ! m.props.isEmpty();
    }

    const ShutdownCase shutdownCases[] = {
        { "EnteringUploadMode",
          [] (auto& s, int) { s.silentFromRequest = 2; },
          true,
          [] (PropManager&, const std::vector<int>& ids)
          {
              for (int id : ids)
                  if (countCommands (id, PropCommand::enterUploadMode) == 0)
                      return false;
              return true;
          } },
        { "Erasing",
          [] (auto& s, int) { s.eraseBytesPerMs = 1; },
          true,
          [] (PropManager& m, const std::vector<int>&) { return allProps (m, [] (Prop& p) { return p.progress.load() > 0.0f; }); } },
        { "SendingData",
          [] (auto& s, int) { s.reportDelayUs = 1000; },
          true,
          [] (PropManager& m, const std::vector<int>&) { return allProps (m, [] (Prop& p) { return p.progress.load() > 0.6f; }); } },
        { "RestartingAfterTheUpload",
          [] (auto& s, int) { s.slowCommand = PropCommand::restart; s.slowCommandMs = 1500; },
          true,
          [] (PropManager&, const std::vector<int>& ids)
          {
              for (int id : ids)
                  if (propsim::state (id) != PropDeviceState::uploadComplete || propsim::writesUnderWay (id) == 0)
                      return false;
              return true;
          } },
        { "FindingProps",
          // Half run their application and are being restarted into the bootloader;
          // the others answer their info requests late, which holds up each scan.
          [] (auto& s, int index)
          {
              if (index % 2 == 0)
              {
                  s.bootloader = false;
                  s.productString = L"Orvane";
                  s.restartDelayMs = 250;
              }
              else
              {
                  s.lateRequest = 0;
                  s.lateByMs = Prop::readTimeoutMs + 20;
              }
          },
          false,
          [] (PropManager& m, const std::vector<int>& ids)
          {
              return m.props.size() >= 2 && propsim::restarts (ids[0], 1) > 0 && propsim::restarts (ids[2], 1) > 0;
          } },
    };

    struct PropManagerShutdown : public ::testing::TestWithParam<ShutdownCase> {};
}

TEST_P (PropManagerShutdown, LeavesNothingBehind)
{
    const auto& c = GetParam();
    propsim::reset();

    std::vector<int> ids;
    for (int i = 0; i < 4; ++i)
    {
        auto spec = bootloaderSpec (2, L"B" + std::to_wstring (i));
        c.setup (spec, i);
        ids.push_back (propsim::plug (spec));
    }
    const int healthy = propsim::plug (bootloaderSpec (2, L"HEALTHY"));

    // The application's instance, scanning on its own timer.
    auto* manager = PropManager::getInstance();
    ASSERT_NE (manager, nullptr);
    ManagerLog log;
    manager->notifier.addListener (&log);

    const auto image = makeImage (12000);
    if (c.upload)
    {
        ASSERT_TRUE (runUntil ([&] { return manager->props.size() == 5; }));
        manager->uploadToAll (makeFirmware (image));
    }

    ASSERT_TRUE (runUntil ([&] { return c.inPhase (*manager, ids); }, 20000));

    PropManager::deleteInstance();
    EXPECT_EQ (PropManager::getInstanceWithoutCreating(), nullptr);

    const auto eventsAtDeletion = log.events.size();
    std::vector<size_t> reportsAtDeletion;
    for (int id : ids)
        reportsAtDeletion.push_back (propsim::reports (id).size());

    // Whatever was still queued or pending must find nothing to call.
    pump (600);

    EXPECT_EQ (log.events.size(), eventsAtDeletion);
    for (size_t i = 0; i < ids.size(); ++i)
    {
        EXPECT_EQ (propsim::openHandles (ids[i]), 0) << "device " << i;
        EXPECT_EQ (propsim::reports (ids[i]).size(), reportsAtDeletion[i]) << "device " << i;
    }
    EXPECT_EQ (propsim::openHandles (healthy), 0);

    // An upload cut short never counts as a success.
    for (const auto& e : log.events)
        EXPECT_NE (e.type, ManagerEvent::uploadsFinished);

    if (std::string (c.name) == "RestartingAfterTheUpload")
    {
        // The device had the whole image: the restart under way still reached it.
        for (int id : ids)
        {
            EXPECT_EQ (propsim::flash (id), expectedFlash (image));
            EXPECT_EQ (propsim::restarts (id, 2), 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P (EveryPhase, PropManagerShutdown, ::testing::ValuesIn (shutdownCases),
                          [] (const auto& param) { return std::string (param.param.name); });

namespace
{
    /** Props of one kind, listed by a manager whose upload has got each of them past
        "enter upload mode", each busy with a request from then on. */
    struct BusyProps
    {
        BusyProps (int count, const std::function<void (int, propsim::DeviceSpec&)>& shape,
                   int stallLimitMs = Prop::defaultStallLimitMs)
        {
            propsim::reset();
            for (int i = 0; i < count; ++i)
            {
                auto spec = bootloaderSpec (2, L"Q" + std::to_wstring (i));
                shape (i, spec);
                ids.push_back (propsim::plug (spec));
            }

            manager = std::make_unique<PropManager>();
            manager->stopTimer();
            manager->checkDevices();
            EXPECT_EQ (manager->props.size(), count);
            for (auto* prop : manager->props)
                prop->stallLimitMs = stallLimitMs;
            manager->uploadToAll (makeFirmware (makeImage (6000)));
            EXPECT_TRUE (runUntil ([&]
            {
                for (int id : ids)
                    if (countCommands (id, PropCommand::enterUploadMode) == 0)
                        return false;
                return true;
            }, 20000));
        }

        std::vector<int> ids;
        std::unique_ptr<PropManager> manager;
    };
}

TEST (PropFault, UnansweringPropsStopTogetherWhenTheManagerGoes)
{
    // Each silent prop is inside a read that runs to its time-out; stopping them one
    // after the other would keep the last ones asking while the first are waited for.
    BusyProps silent (16, [] (int, propsim::DeviceSpec& spec) { spec.silentFromRequest = 2; });
    const auto& ids = silent.ids;

    std::vector<size_t> before;
    for (int id : ids)
        before.push_back (propsim::reports (id).size());

    silent.manager.reset();

    // At most the request under way when the stop came (and one that raced the
    // count above), nothing after it.
    for (size_t i = 0; i < ids.size(); ++i)
    {
        EXPECT_LE (propsim::reports (ids[i]).size(), before[i] + 2) << "device " << i;
        EXPECT_EQ (propsim::openHandles (ids[i]), 0);
    }
}

TEST (PropFault, ANewUploadStopsBusyPropsTogether)
{
    // Each device takes 200 to 245 ms, nearly a read time-out, to take a status
    // request, and never enters upload mode, so each prop keeps asking (the phase in
    // which a prop waits for nothing else) and, asked to stop, ends within about one
    // request. The next "upload" stops the running uploads on the message thread:
    // one prop after the other, 128 props hold it 11 s (their stall limit is set
    // past that, so none fails by itself first); all asked at once, for about one
    // request. The devices'
    // times differ so that their requests do not run in step, as on a real bus.
    // (Silent props show it less: each fails by itself within 5 s.)
    BusyProps slow (128, [] (int i, propsim::DeviceSpec& spec)
    {
        spec.stuckIn = propsim::FailPhase::enteringUploadMode;
        spec.slowCommand = PropCommand::getStatus;
        spec.slowCommandMs = 200 + (i * 7) % 46;
    }, 60000);

    const auto started = juce::Time::getMillisecondCounterHiRes();
    slow.manager->uploadToAll (makeFirmware (makeImage (6000, 2)));
    const auto heldMs = juce::Time::getMillisecondCounterHiRes() - started;

    // Under TSan on a loaded machine the stop together took up to 6.4 s.
    EXPECT_LT (heldMs, 9000.0);
    EXPECT_TRUE (slow.manager->isUploading);
    for (auto* prop : slow.manager->props)
        EXPECT_TRUE (prop->isThreadRunning()) << "the new upload runs on " << who (*prop);
}

//==============================================================================

TEST (PropFault, UnplugAndReplugDuringAnUploadFailsThatPropOnly)
{
    propsim::reset();
    auto spec = bootloaderSpec (2, L"A");
    spec.reportDelayUs = 500;
    const int a = propsim::plug (spec);
    spec.serialNumber = L"B";
    const int b = propsim::plug (spec);

    PropManager manager;
    manager.stopTimer();
    ManagerLog log;
    manager.notifier.addListener (&log);
    manager.checkDevices();
    ASSERT_EQ (manager.props.size(), 2);

    const auto image = makeImage (12000);
    manager.uploadToAll (makeFirmware (image));
    ASSERT_TRUE (runUntil ([&] { return manager.props[0]->progress.load() > 0.6f; }));

    // Back on the bus before the upload notices: the prop's handle is dead all the same.
    propsim::unplug (a);
    propsim::replug (a);

    ASSERT_TRUE (runUntil ([&] { return log.count (ManagerEvent::uploadsFinished) > 0; }, 30000));
    EXPECT_EQ (log.last (ManagerEvent::uploadsFinished)->numSucceeded, 1);
    EXPECT_EQ (log.last (ManagerEvent::uploadsFinished)->numFailed, 1);
    EXPECT_EQ (manager.props[0]->uploadResult.load(), Prop::failed);
    EXPECT_NE (propsim::flash (a), expectedFlash (image));
    EXPECT_EQ (propsim::flash (b), expectedFlash (image));

    // What the upload screen asks for: unplug, plug in again, upload again.
    manager.startTimer (100);
    propsim::unplug (a);
    ASSERT_TRUE (runUntil ([&] { return manager.props.size() == 1; }));
    EXPECT_EQ (propsim::openHandles (a), 0);
    propsim::replug (a);
    ASSERT_TRUE (runUntil ([&] { return manager.props.size() == 2; }));

    manager.uploadToAll (makeFirmware (image));
    ASSERT_TRUE (runUntil ([&] { return log.count (ManagerEvent::uploadsFinished) > 1; }, 30000));
    EXPECT_EQ (log.last (ManagerEvent::uploadsFinished)->numSucceeded, 2);
    EXPECT_EQ (propsim::flash (a), expectedFlash (image));
}

TEST (PropFault, ShortOrMalformedRepliesAtEachStepAreRiddenOut)
{
    using Bytes = std::vector<std::uint8_t>;
    auto garbled = statusReply (0, 0x55);
    for (size_t i = 9; i < garbled.size(); ++i)
        garbled[i] = (std::uint8_t) (0x80 + i);     // no zero byte, not UTF-8

    // Replies that mean nothing to the host: empty, cut short, all ones, an unknown state.
    const std::vector<Bytes> bad { {}, { 0x00 }, Bytes (6, 0x33), Bytes (64, 0xFF), garbled };

    struct Case
    {
        const char* step;
        std::function<void (propsim::DeviceSpec&)> setup;
        size_t imageSize;
        std::vector<Bytes> before;                      // queued before the upload starts
        std::function<bool (Rig&)> inStep;              // then the bad replies, once this holds
    };

    // Two plain answers to the first requests, then the bad ones while it waits for state 2.
    std::vector<Bytes> whileEntering { statusReply (0, 0), statusReply (0, 0) };
    whileEntering.insert (whileEntering.end(), bad.begin(), bad.end());

    const std::vector<Case> cases {
        { "first status requests", [] (auto&) {}, 1200, bad, nullptr },
        { "entering upload mode",  [] (auto&) {}, 1200, whileEntering, nullptr },
        { "erasing",               [] (auto& s) { s.eraseBytesPerMs = 2; }, 1200, {},
          [] (Rig& r) { return r.prop->progress.load() > 0.0f; } },
        { "sending data",          [] (auto& s) { s.reportDelayUs = 500; }, 6000, {},
          [] (Rig& r) { return r.prop->progress.load() > 0.6f; } },
    };

    propsim::reset();
    int serial = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.step);
        auto spec = bootloaderSpec (2, L"M" + std::to_wstring (++serial));
        c.setup (spec);
        Rig rig (spec);
        const auto image = makeImage (c.imageSize, serial);

        propsim::queueReplies (rig.id, c.before);

        const int upload = rig.start (image);
        if (c.inStep)
        {
            ASSERT_TRUE (runUntil ([&] { return c.inStep (rig); }, 20000));
            propsim::queueReplies (rig.id, bad);
        }

        ASSERT_TRUE (rig.finish (upload));
        expectWellFormed (rig.log.of (upload), Prop::PropEvent::uploadFinished);
        EXPECT_EQ (propsim::flash (rig.id), expectedFlash (image));
        EXPECT_EQ (propsim::restarts (rig.id, 2), 1);
    }
}
