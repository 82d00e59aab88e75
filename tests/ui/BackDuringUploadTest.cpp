#include "ScreenWalk.h"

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
    const auto expected = flashed (*firmware);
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

// While Orvane props flash, the user steps back to "Prop Type", clicks the Tessely
// picture, goes on through "Connect Props" to "Firmware", and the upload ends with a
// Tessely prop plugged in. The new type then holds and the box follows it: the
// Orvane image is no longer offered, so it never reaches the Tessely prop, and
// "Complete" only ever follows an upload of a Tessely image.
TEST (BackDuringUpload, TypeChosenMeanwhileNeverGetsTheOldTypesImage)
{
    for (const bool catalogueHasTesselyImage : { false, true })
    {
        SCOPED_TRACE (catalogueHasTesselyImage ? "with a Tessely image" : "Orvane image only");
        Bus bus;
        bus.manager->setPropType (0);
        std::vector<FirmwareSpec> images { { "orvane-fw", 0x0102, 0x300, 0x1001 } };
        if (catalogueHasTesselyImage)
            images.push_back ({ "tessely-fw", 0x0101, 0x300, 0x1000 });
        Catalogue catalogue (images);
        const auto orvaneImage = flashed (*catalogue.byName ("orvane-fw"));

        ScreenWalk walk;

        // Orvane, as a user does it; slow props, so the upload still runs later.
        const int orvane = bus.plug (0x1001, 0x300, "O1", 20000);
        ASSERT_TRUE (click (*walk.propType.propButtons[1]));
        ASSERT_EQ (walk.current(), "Connect Props");
        ASSERT_TRUE (click (walk.connect.nextButton));
        ASSERT_EQ (walk.current(), "Firmware");
        ASSERT_EQ (walk.firmware.firmwareBox.getText(), "orvane-fw");
        ASSERT_TRUE (click (walk.firmware.uploadButton));
        ASSERT_EQ (walk.current(), "Upload");
        ASSERT_TRUE (bus.manager->isUploading);

        // Back to "Prop Type" during the upload; the Tessely picture; on to "Firmware".
        for (int step = 0; step < 3; ++step)
            ASSERT_TRUE (click (walk.screens.getPreviousButton()));
        ASSERT_EQ (walk.current(), "Prop Type");
        ASSERT_TRUE (click (*walk.propType.propButtons[0]));
        ASSERT_EQ (walk.current(), "Connect Props");
        ASSERT_TRUE (click (walk.connect.nextButton)) << "the flashing props are still listed";
        ASSERT_EQ (walk.current(), "Firmware");
        ASSERT_TRUE (bus.manager->isUploading) << "the upload ended too early for this test";

        // A Tessely prop is plugged in; the upload ends; the type changes and the
        // scan lists the new prop, all while "Firmware" is shown.
        const int tessely = bus.plug (0x1000, 0x300, "T1");
        ASSERT_TRUE (testing_support::runUntil ([&] { return bus.manager->propType == 1 && bus.manager->props.size() == 1; },
                                                60000));
        EXPECT_EQ (propsim::flash (orvane), orvaneImage);
        ASSERT_EQ (walk.current(), "Firmware");

        for (int i = 0; i < walk.firmware.firmwareBox.getNumItems(); ++i)
            EXPECT_NE (walk.firmware.firmwareBox.getItemText (i), "orvane-fw");
        EXPECT_EQ (walk.firmware.firmwareBox.getNumItems(), catalogueHasTesselyImage ? 1 : 0);

        // "upload", when it can be clicked at all.
        const auto reportsBefore = propsim::reports (tessely).size();
        if (click (walk.firmware.uploadButton))
        {
            ASSERT_TRUE (testing_support::runUntil ([&] { return ! bus.manager->isUploading; }, 60000));
        }
        testing_support::pump (50);

        EXPECT_NE (propsim::flash (tessely), orvaneImage) << "an Orvane image in a Tessely prop";
        if (catalogueHasTesselyImage)
        {
            EXPECT_EQ (propsim::flash (tessely), flashed (*catalogue.byName ("tessely-fw")));
            EXPECT_EQ (walk.current(), "Complete");
        }
        else
        {
            EXPECT_EQ (propsim::reports (tessely).size(), reportsBefore) << "the prop was touched";
            EXPECT_EQ (walk.current(), "Firmware") << "nothing to upload";
            EXPECT_NE (walk.upload.status, uploadErrorText);
        }
    }
}

// Should the upload step ever be reached with an image the props cannot take (of
// another prop type, or without data), no prop is touched and the upload screen
// says why, never "Complete".
TEST (BackDuringUpload, UploadOfAnImageThePropsCannotTakeShowsTheError)
{
    struct Case { const char* why; FirmwareSpec image; const char* says; };
    const Case cases[] = {
        { "an Orvane image", { "orvane-fw", 0x0102, 0x300, 0x1001 },
          "Nothing was written: the firmware orvane-fw is not made for Tessely 2.0 props such as the prop with hardware ID T1." },
        { "a Tessely image without data", { "empty-fw", 0x0102, 0x300, 0x1000, true },
          "Nothing was written: the firmware empty-fw holds no data." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.why);
        Bus bus;
        Catalogue catalogue ({ c.image });
        ScreenManager screens;
        screens.setSize (800, 600);
        auto& upload = *dynamic_cast<UploadScreen*> (screens.getScreens()[3]);

        bus.manager->setPropType (1);
        const int tessely = bus.plug (0x1000, 0x300, "T1");
        bus.manager->checkDevices();
        ASSERT_EQ (bus.manager->props.size(), 1);

        const auto reportsBefore = propsim::reports (tessely).size();
        catalogue.manager->selectedFirmware = catalogue.byName (c.image.name);
        ASSERT_NE (catalogue.manager->selectedFirmware, nullptr);
        screens.goToScreen (3);
        ASSERT_TRUE (testing_support::runUntil ([&] { return ! bus.manager->isUploading; }, 10000))
            << "the refused upload never ended; the scan would stay suspended";
        testing_support::pump (50);

        EXPECT_EQ (screens.getCurrentScreen()->getName(), "Upload");
        EXPECT_TRUE (upload.refused);
        EXPECT_TRUE (upload.status.startsWith (c.says)) << upload.status;
        EXPECT_EQ (upload.numFailed, 0);
        EXPECT_EQ (upload.numSucceeded, 0);
        EXPECT_EQ (propsim::reports (tessely).size(), reportsBefore) << "the prop was touched";
    }
}

// Two Tessely props (C and F) take a local E file accepted with "Yes". At about 60 %
// the user goes back, picks a catalogue image made for C and presses "upload": that
// request is refused and stops nothing. Every text "Upload" shows meanwhile is true,
// and the upload under way ends as it would have: "Complete" with the whole file in
// both props, or, when a prop fails on its own, the usual error text and counts.
TEST (BackDuringUpload, ARefusedUploadLetsTheUploadUnderWayEnd)
{
    for (const bool secondPropFails : { false, true })
    {
        SCOPED_TRACE (secondPropFails ? "the F prop fails near the end" : "both props healthy");
        Bus bus;
        bus.manager->setPropType (0);
        Catalogue catalogue ({ { "tessely-2.1", 0x0201, 0x300, 0x1000 } });

        ScreenWalk walk;
        auto& script = walk.scriptDialogs();

        // Slow enough that the user's steps fit into the upload.
        const int c = bus.plug (0x1000, 0x300, "P0", 3000);
        auto spec = Bus::spec (0x1000, 0x600, "P1", 3000);
        if (secondPropFails)
        {
            spec.failIn = propsim::FailPhase::sendingData;
            spec.failAtOffset = 27000;
        }
        const int f = propsim::plug (spec);

        Firmware::Ptr local;
        ASSERT_NO_FATAL_FAILURE (walk.uploadLocalEFile (bus, catalogue, script, local));
        ASSERT_TRUE (testing_support::runUntil ([&] { return walk.upload.progress >= 0.6f; }, 30000));

        ASSERT_TRUE (click (walk.screens.getPreviousButton()));
        ASSERT_TRUE (pick (walk.firmware.firmwareBox, "tessely-2.1"));
        ASSERT_TRUE (click (walk.firmware.uploadButton));
        ASSERT_EQ (walk.current(), "Upload");
        ASSERT_TRUE (bus.manager->isUploading) << "the upload ended too early for this test";

        // Until that upload ends: this request's refusal, over the progress of the
        // upload that goes on, which never goes back.
        const juce::String refusal =
            "Nothing was written by this request: the firmware tessely-2.1 is not made for hardware revision F of the "
            "prop with hardware ID P1.\nThe upload of the firmware mine, started earlier, goes on: do not disconnect "
            "until complete.\nOnce it has ended, go back and unplug that prop or choose another firmware.\nprogression : ";
        int lastPercent = 60, samples = 0;
        const bool ended = testing_support::runUntil ([&]
        {
            if (! bus.manager->isUploading)
                return true;

            const auto text = walk.upload.buildText();
            EXPECT_TRUE (text.startsWith (refusal)) << text;
            const auto line = text.fromFirstOccurrenceOf (refusal, false, false);
            const int percent = line.getIntValue();
            const int succeeded = line.fromFirstOccurrenceOf ("%, ", false, false).getIntValue();
            const int failed = line.fromFirstOccurrenceOf (" success, ", false, false).getIntValue();
            EXPECT_EQ (line, juce::String (percent) + "%, " + juce::String (succeeded) + " success, "
                                 + juce::String (failed) + " errored");
            EXPECT_GE (percent, lastPercent) << line;
            EXPECT_LT (percent, 100) << line;
            EXPECT_LE (succeeded + failed, 1) << line;
            EXPECT_LE (failed, secondPropFails ? 1 : 0) << line;
            lastPercent = percent;
            ++samples;
            return false;
        }, 60000);
        ASSERT_TRUE (ended);
        EXPECT_GT (samples, 0);

        testing_support::pump (100);
        EXPECT_EQ (propsim::flash (c), flashed (*local));
        if (secondPropFails)
        {
            EXPECT_EQ (walk.current(), "Upload");
            EXPECT_FALSE (walk.upload.refused) << "the outcome, shown as for any upload";
            EXPECT_EQ (walk.upload.buildText(), uploadErrorText + juce::String ("\nprogression : 100%, 1 success, 1 errored"));
            EXPECT_NE (propsim::flash (f), flashed (*local));
        }
        else
        {
            EXPECT_EQ (walk.current(), "Complete");
            EXPECT_EQ (walk.upload.numSucceeded, 2);
            EXPECT_EQ (walk.upload.numFailed, 0);
            EXPECT_EQ (propsim::flash (f), flashed (*local));
        }
    }
}
