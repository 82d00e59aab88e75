#include "ScreenWalk.h"

using namespace ui_test;

// Two revision-C props pass "Connect Props"; on "Firmware" the user has an image in the
// box (from the catalogue, or a local file accepted with "Yes" for revision C) and a
// prop of another revision is plugged in. Each prop gets only an image made for its
// revision: an Orvane prop of another revision disables "upload", as "Connect Props"
// would; otherwise an image some prop is not made for writes nothing and the upload
// step says which prop and revision it does not fit; an image every prop is made for
// (or a local file accepted for its revision) reaches "Complete".
TEST (PropPluggedOnFirmware, EveryPropGetsOnlyAnImageMadeForItsRevision)
{
    enum Outcome { uploadDisabled, uploadRefused, complete };
    struct Case
    {
        const char* name;
        int propButton, productId;   // the picture clicked on "Prop Type"
        int localFileRevision;       // 0: the catalogue's image
        int pluggedRevision;
        juce::String boxText;
        Outcome outcome;
    };
    const Case cases[] = {
        { "Orvane; catalogue C; D plugged",          1, 0x1001, 0,     0x400, "orv-c",             uploadDisabled },
        { "Tessely; catalogue C; E plugged",         0, 0x1000, 0,     0x500, "tess-c",            uploadRefused },
        { "Tessely; local E accepted; D plugged",    0, 0x1000, 0x500, 0x400, "tess-e (local)",    uploadRefused },
        { "Tessely; catalogue C; D plugged",         0, 0x1000, 0,     0x400, "tess-c",            complete },
        { "Tessely; local E accepted; C plugged",    0, 0x1000, 0x500, 0x300, "tess-e (local)",    complete },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Bus bus;
        bus.manager->setPropType (0);
        Catalogue catalogue ({ { "tess-c", 0x0105, 0x300, 0x1000 }, { "orv-c", 0x0201, 0x300, 0x1001 } });

        ScreenWalk walk;
        auto& script = walk.scriptDialogs();
        script.answer = true;

        std::vector<int> ids { bus.plug (c.productId, 0x300, "P1"), bus.plug (c.productId, 0x300, "P2") };
        ASSERT_TRUE (click (*walk.propType.propButtons[c.propButton]));
        ASSERT_TRUE (click (walk.connect.nextButton));
        ASSERT_EQ (walk.current(), "Firmware");

        if (c.localFileRevision != 0)
        {
            script.nextFile = catalogue.localFile ("tess-e", c.localFileRevision, c.productId);
            ASSERT_TRUE (click (walk.firmware.chooseFileButton));
            ASSERT_EQ (script.shown.size(), 1) << "the revision question";
        }
        ASSERT_EQ (walk.firmware.firmwareBox.getText(), c.boxText);

        ids.push_back (bus.plug (c.productId, c.pluggedRevision, "P3"));
        ASSERT_TRUE (testing_support::runUntil ([&] { return bus.manager->props.size() == 3; }, 5000));
        EXPECT_EQ (walk.firmware.firmwareBox.getText(), c.boxText);

        std::vector<size_t> reportsBefore;
        for (int id : ids)
            reportsBefore.push_back (propsim::reports (id).size());

        EXPECT_EQ (click (walk.firmware.uploadButton), c.outcome != uploadDisabled);
        testing_support::runUntil ([&] { return walk.current() == "Complete" || walk.upload.refused; }, 20000);
        testing_support::pump (50);

        if (c.outcome == complete)
        {
            EXPECT_EQ (walk.current(), "Complete");
            const auto image = c.localFileRevision != 0 ? catalogue.manager->customFirmware : catalogue.byName ("tess-c");
            ASSERT_NE (image, nullptr);
            for (int id : ids)
                EXPECT_EQ (propsim::flash (id), flashed (*image));
            continue;
        }

        EXPECT_EQ (walk.current(), c.outcome == uploadDisabled ? "Firmware" : "Upload");
        if (c.outcome == uploadRefused)
        {
            // It names the prop that does not fit and its revision.
            EXPECT_TRUE (walk.upload.refused);
            EXPECT_TRUE (walk.upload.status.contains ("hardware revision " + Firmware::getHwRevName (c.pluggedRevision)
                                                      + " of the prop with hardware ID P3.")) << walk.upload.status;
            EXPECT_EQ (walk.upload.numFailed, 0);
        }
        for (size_t i = 0; i < ids.size(); ++i)
        {
            EXPECT_EQ (propsim::reports (ids[i]).size(), reportsBefore[i]) << "prop " << i << " was touched";
            EXPECT_TRUE (propsim::flash (ids[i]).empty()) << "prop " << i;
        }
    }
}

// A local file chosen, then every prop unplugged: "upload" is disabled (it used to
// lead to an upload that waited for props for ever) until a prop is back.
TEST (PropsUnpluggedOnFirmware, UploadIsDisabledWhileNoPropIsConnected)
{
    Bus bus;
    bus.manager->setPropType (0);
    Catalogue catalogue ({ { "orv-c", 0x0201, 0x300, 0x1001 } });

    ScreenWalk walk;
    auto& script = walk.scriptDialogs();

    const int first = bus.plug (0x1001, 0x300, "P1");
    const int second = bus.plug (0x1001, 0x300, "P2");
    ASSERT_TRUE (click (*walk.propType.propButtons[1]));
    ASSERT_TRUE (click (walk.connect.nextButton));
    script.nextFile = catalogue.localFile ("mine", 0x300, 0x1001);
    ASSERT_TRUE (click (walk.firmware.chooseFileButton));
    ASSERT_EQ (walk.firmware.firmwareBox.getText(), "mine (local)");
    ASSERT_TRUE (walk.firmware.uploadButton.isEnabled());

    propsim::unplug (first);
    propsim::unplug (second);
    ASSERT_TRUE (testing_support::runUntil ([&] { return bus.manager->props.isEmpty(); }, 5000));
    testing_support::pump (50);
    EXPECT_EQ (walk.firmware.firmwareBox.getText(), "mine (local)") << "the local file is still offered";
    EXPECT_FALSE (walk.firmware.uploadButton.isEnabled());
    EXPECT_FALSE (click (walk.firmware.uploadButton));
    EXPECT_EQ (walk.current(), "Firmware");

    const int back = bus.plug (0x1001, 0x300, "P3");
    ASSERT_TRUE (testing_support::runUntil ([&] { return walk.firmware.uploadButton.isEnabled(); }, 5000));
    ASSERT_TRUE (click (walk.firmware.uploadButton));
    EXPECT_TRUE (testing_support::runUntil ([&] { return walk.current() == "Complete"; }, 20000));
    EXPECT_EQ (propsim::flash (back), flashed (*catalogue.manager->customFirmware));
}
