#include "ScreenFixtures.h"
#include "ui/ScreenManager.h"
#include "ui/PropConnectScreen.h"
#include "ui/PropChooserScreen.h"

using namespace ui_test;

// Stepping back to "Connect Props" while props still flash: the props keep
// uploading to the end, a prop type chosen meanwhile takes effect then, and the
// scan resumes.
TEST (BackDuringUpload, PropsFinishAndScanningResumes)
{
    Bus bus;
    Catalogue catalogue ({ { "orvane-fw", 0x0102, 0x300, 0x1001 } });
    auto firmware = catalogue.byName ("orvane-fw");
    ASSERT_NE (firmware, nullptr);

    ScreenManager screens;
    screens.setSize (800, 600);
    auto position = [&] { return screens.getScreens().indexOf (screens.getCurrentScreen()); };

    // Slow props, so the upload is still running when the user steps back.
    bus.manager->setPropType (2);
    const int a = bus.plug (0x1001, 0x300, "B1", 300);
    const int b = bus.plug (0x1001, 0x300, "B2", 300);

    screens.goToScreen (2);                       // "Connect Props": clear and scan
    ASSERT_EQ (bus.manager->props.size(), 2);
    catalogue.manager->selectedFirmware = firmware;
    screens.goToScreen (3);                       // "Upload": starts it
    ASSERT_TRUE (bus.manager->isUploading);

    screens.goToPreviousScreen();                 // "Firmware"
    screens.goToPreviousScreen();                 // "Connect Props"
    ASSERT_EQ (position(), 1);
    auto* connect = dynamic_cast<PropConnectScreen*> (screens.getCurrentScreen());
    ASSERT_NE (connect, nullptr);

    // Nothing was deleted mid-upload; the screen lists the props that flash.
    EXPECT_EQ (bus.manager->props.size(), 2);
    EXPECT_TRUE (connect->buildText().contains ("2 orvane connected:\n"));

    // Further back to "Prop Type" and a click on the other type: the flashing props
    // stay, and the new type waits for the upload to end.
    screens.goToPreviousScreen();
    auto* chooser = dynamic_cast<PropChooserScreen*> (screens.getCurrentScreen());
    ASSERT_NE (chooser, nullptr);
    chooser->buttonClicked (chooser->propButtons[0]);
    EXPECT_EQ (position(), 1);
    EXPECT_EQ (bus.manager->props.size(), 2);
    EXPECT_EQ (bus.manager->propType, 2);

    ASSERT_TRUE (testing_support::runUntil ([&] { return ! bus.manager->isUploading; }, 60000));
    std::vector<std::uint8_t> expected ((const std::uint8_t*) firmware->data.getData(),
                                        (const std::uint8_t*) firmware->data.getData() + firmware->data.getSize());
    expected.resize ((size_t) firmware->paddedSize, 0);
    EXPECT_EQ (propsim::flash (a), expected);
    EXPECT_EQ (propsim::flash (b), expected);
    EXPECT_EQ (position(), 1) << "an upload that ends elsewhere does not move the sequence";

    // Now the chosen type holds, and the scan runs again: a prop of that type
    // plugged in now is listed by the timer.
    EXPECT_TRUE (testing_support::runUntil ([&] { return bus.manager->propType == 1; }, 5000));
    bus.plug (0x1000, 0x300, "T1");
    EXPECT_TRUE (testing_support::runUntil ([&] { return bus.manager->props.size() == 1; }, 5000));
    EXPECT_TRUE (connect->buildText().contains ("1 tessely 2.0 connected:\n"));
}
