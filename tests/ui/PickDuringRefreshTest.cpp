#include "ScreenWalk.h"

using namespace ui_test;

// On "Firmware" the user picks the second image; catalogue events follow (download
// progress and errors, and a refresh that reloads the list into new records), as they
// do several times a second during a refresh. "upload" writes the picked image.
TEST (PickDuringRefresh, TheProgressOfARefreshKeepsThePickAndUploadWritesIt)
{
    Bus bus;
    bus.manager->setPropType (0);
    Catalogue catalogue ({ { "orv-spin48", 0x0202, 0x300, 0x1001 },
                           { "orv-spin96", 0x0201, 0x300, 0x1001 },
                           { "orv-spin128", 0x0200, 0x300, 0x1001 } });

    ScreenWalk walk;
    const std::vector<int> ids { bus.plug (0x1001, 0x300, "P1"), bus.plug (0x1001, 0x300, "P2") };
    ASSERT_TRUE (click (*walk.propType.propButtons[1]));
    ASSERT_TRUE (click (walk.connect.nextButton));
    ASSERT_EQ (walk.current(), "Firmware");
    ASSERT_EQ (walk.firmware.firmwareBox.getText(), "orv-spin48");

    ASSERT_TRUE (pick (walk.firmware.firmwareBox, "orv-spin96"));
    testing_support::pump (50);

    auto* fm = catalogue.manager;
    for (int i = 0; i < 5; ++i)
        for (int type : { FirmwareManager::FirmwareManagerEvent::downloadProgress,
                          FirmwareManager::FirmwareManagerEvent::downloadError })
            fm->notifier.addMessage (new FirmwareManager::FirmwareManagerEvent (type));

    const auto before = catalogue.byName ("orv-spin96");
    fm->refresh();
    catalogue.waitForRefresh (2);
    ASSERT_NE (catalogue.byName ("orv-spin96"), before) << "the refresh reloaded the list";

    EXPECT_EQ (walk.firmware.firmwareBox.getText(), "orv-spin96");
    ASSERT_TRUE (click (walk.firmware.uploadButton));
    EXPECT_TRUE (testing_support::runUntil ([&] { return walk.current() == "Complete"; }, 20000));
    for (int id : ids)
        EXPECT_EQ (propsim::flash (id), flashed (*catalogue.byName ("orv-spin96"))) << "prop " << id;
}
