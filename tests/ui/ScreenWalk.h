#pragma once

// The window's screen sequence with each screen at hand, for walks through it with
// real clicks.

#include "ScreenFixtures.h"
#include "ui/ScreenManager.h"
#include "ui/PropChooserScreen.h"
#include "ui/PropConnectScreen.h"
#include "ui/FirmwareChooserScreen.h"
#include "ui/UploadScreen.h"

namespace ui_test
{
    inline const char* const uploadErrorText =
        "There were errors during uploading.\nPlease unplug, plug again your prop and try uploading again.";

    /** Build it after the catalogue and the bus: the screens register with both. */
    struct ScreenWalk
    {
        ScreenWalk() { screens.setSize (800, 600); }

        juce::String current() const { return screens.getCurrentScreen()->getName(); }

        template <typename Screen>
        Screen& at (int position) { return *dynamic_cast<Screen*> (screens.getScreens()[position]); }

        /** Puts a script in place of the firmware step's file chooser and boxes. */
        ScriptedDialogs& scriptDialogs()
        {
            auto dialogs = std::make_unique<ScriptedDialogs>();
            auto& script = *dialogs;
            firmware.setDialogs (std::move (dialogs));
            return script;
        }

        /** With two Tessely props on the bus: the prop type, "next step", a local
            revision-E file taken with "Yes", and "upload". The file lands in local. */
        void uploadLocalEFile (Bus& bus, Catalogue& catalogue, ScriptedDialogs& script, Firmware::Ptr& local)
        {
            ASSERT_TRUE (click (*propType.propButtons[0]));
            ASSERT_EQ (bus.manager->props.size(), 2);
            ASSERT_TRUE (click (connect.nextButton));
            script.nextFile = catalogue.localFile ("mine", 0x500, 0x1000, 30000);
            script.answer = true;
            ASSERT_TRUE (click (firmware.chooseFileButton));
            ASSERT_EQ (firmware.firmwareBox.getText(), "mine (local)");
            local = catalogue.manager->customFirmware;
            ASSERT_NE (local.get(), nullptr);
            ASSERT_TRUE (click (firmware.uploadButton));
            ASSERT_EQ (current(), "Upload");
        }

        ScreenManager screens;
        PropChooserScreen& propType     = at<PropChooserScreen> (0);
        PropConnectScreen& connect      = at<PropConnectScreen> (1);
        FirmwareChooserScreen& firmware = at<FirmwareChooserScreen> (2);
        UploadScreen& upload            = at<UploadScreen> (3);
    };
}
