#include "ScreenWalk.h"
#include "ui/EndScreen.h"

using namespace ui_test;

namespace
{
    /** Info requests the device has received: each opening of it by the program asks two. */
    int infoRequests (int id)
    {
        int count = 0;
        for (const auto& report : propsim::reports (id))
            count += report.size() > 4 && report[1] == 16 && report[2] == 0 && report[3] == 0 && report[4] == 0;
        return count;
    }
}

// Two Tessely props (C and F) take a local E file accepted with "Yes". During that
// upload the user goes back and asks for tessely-2.1, which is refused. The E upload
// ends "Complete"; "Upload same firmware to more props" then offers the E file, and
// "upload" writes it into both props again.
TEST (UploadAgain, TheSameFirmwareAfterARefusalIsTheImageWritten)
{
    Bus bus;
    bus.manager->setPropType (0);
    Catalogue catalogue ({ { "tessely-2.1", 0x0201, 0x300, 0x1000 } });

    ScreenWalk walk;
    auto& script = walk.scriptDialogs();
    auto& end = walk.at<EndScreen> (4);

    // Slow enough that the user's steps fit into the first upload.
    const std::vector<int> ids { bus.plug (0x1000, 0x300, "P0", 3000), bus.plug (0x1000, 0x600, "P1", 3000) };
    Firmware::Ptr local;
    ASSERT_NO_FATAL_FAILURE (walk.uploadLocalEFile (bus, catalogue, script, local));
    EXPECT_EQ (catalogue.manager->selectedFirmware, local);

    ASSERT_TRUE (click (walk.screens.getPreviousButton()));
    ASSERT_TRUE (pick (walk.firmware.firmwareBox, "tessely-2.1"));
    ASSERT_TRUE (click (walk.firmware.uploadButton));
    ASSERT_EQ (walk.current(), "Upload");
    ASSERT_TRUE (bus.manager->isUploading) << "the upload ended too early for this test";
    EXPECT_TRUE (walk.upload.refused);
    EXPECT_EQ (catalogue.manager->selectedFirmware, local) << "a refused request changes nothing";

    ASSERT_TRUE (testing_support::runUntil ([&] { return walk.current() == "Complete"; }, 60000));
    const auto restartsBefore = propsim::restarts (ids[1], 2);

    ASSERT_TRUE (click (end.uploadMoreButton));
    ASSERT_EQ (walk.current(), "Connect Props");
    ASSERT_TRUE (click (walk.connect.nextButton));
    ASSERT_EQ (walk.current(), "Firmware");
    EXPECT_EQ (walk.firmware.firmwareBox.getText(), "mine (local)");

    ASSERT_TRUE (click (walk.firmware.uploadButton));
    EXPECT_EQ (walk.upload.status, "updating with mine\n- do not disconnect until complete -");
    ASSERT_TRUE (testing_support::runUntil ([&] { return walk.current() == "Complete"; }, 60000));
    EXPECT_EQ (catalogue.manager->selectedFirmware, local);
    for (int id : ids)
    {
        EXPECT_EQ (propsim::flash (id), flashed (*local)) << "prop " << id;
        EXPECT_EQ (propsim::restarts (id, 2), restartsBefore + 1) << "prop " << id << " was written again";
    }
}

// Three Tessely props; one of them fails every upload, so the upload step ends with
// the advice to unplug and plug in again. A prop that is plugged in again, during the
// upload or after it ended, is opened afresh, so "previous" then "upload" flashes it.
TEST (UploadAgain, APropPluggedInAgainIsFlashedByTheNextUpload)
{
    for (const bool duringUpload : { true, false })
    {
        SCOPED_TRACE (duringUpload ? "plugged in again during the upload" : "plugged in again after it ended");
        Bus bus;
        bus.manager->setPropType (0);
        Catalogue catalogue ({ { "tessely-c", 0x0201, 0x300, 0x1000 } });
        const auto image = flashed (*catalogue.byName ("tessely-c"));

        ScreenWalk walk;
        const int healthy = bus.plug (0x1000, 0x300, "P0", 3000);
        const int replugged = bus.plug (0x1000, 0x300, "P1", 3000);
        auto failing = Bus::spec (0x1000, 0x300, "P2");
        failing.failIn = propsim::FailPhase::sendingData;
        propsim::plug (failing);

        ASSERT_TRUE (click (*walk.propType.propButtons[0]));
        ASSERT_EQ (bus.manager->props.size(), 3);
        ASSERT_TRUE (click (walk.connect.nextButton));
        ASSERT_EQ (walk.firmware.firmwareBox.getText(), "tessely-c");
        ASSERT_TRUE (click (walk.firmware.uploadButton));
        ASSERT_EQ (walk.current(), "Upload");
        ASSERT_TRUE (bus.manager->isUploading);

        const int opened = infoRequests (replugged);
        if (duringUpload)
            propsim::replug (replugged);

        ASSERT_TRUE (testing_support::runUntil ([&] { return ! bus.manager->isUploading; }, 60000));
        ASSERT_EQ (walk.upload.status, uploadErrorText);

        // Plugged in again between two scans: no scan ever sees it gone.
        if (! duringUpload)
            propsim::replug (replugged);

        ASSERT_TRUE (click (walk.screens.getPreviousButton()));
        ASSERT_EQ (walk.current(), "Firmware");
        ASSERT_TRUE (testing_support::runUntil ([&] { return infoRequests (replugged) > opened; }, 10000))
            << "the device was never opened again";
        EXPECT_EQ (bus.manager->props.size(), 3) << "one prop per device";

        ASSERT_TRUE (click (walk.firmware.uploadButton));
        ASSERT_EQ (walk.current(), "Upload");
        ASSERT_TRUE (testing_support::runUntil ([&] { return ! bus.manager->isUploading; }, 60000));
        EXPECT_EQ (walk.upload.numSucceeded, 2);
        EXPECT_EQ (walk.upload.numFailed, 1);
        EXPECT_EQ (propsim::flash (healthy), image);
        EXPECT_EQ (propsim::flash (replugged), image);
        EXPECT_EQ (propsim::restarts (replugged, 2), duringUpload ? 1 : 2) << "each upload that flashed it restarts it";
    }
}
