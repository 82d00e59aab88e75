#include "ScreenWalk.h"
#include "ui/EndScreen.h"

using namespace ui_test;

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
    ASSERT_TRUE (click (*walk.propType.propButtons[0]));
    ASSERT_EQ (bus.manager->props.size(), 2);
    ASSERT_TRUE (click (walk.connect.nextButton));
    script.nextFile = catalogue.localFile ("mine", 0x500, 0x1000, 30000);
    script.answer = true;
    ASSERT_TRUE (click (walk.firmware.chooseFileButton));
    ASSERT_EQ (walk.firmware.firmwareBox.getText(), "mine (local)");
    const auto local = catalogue.manager->customFirmware;
    ASSERT_NE (local, nullptr);
    ASSERT_TRUE (click (walk.firmware.uploadButton));
    ASSERT_EQ (walk.current(), "Upload");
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
