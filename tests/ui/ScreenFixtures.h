#pragma once

// Shared pieces of the screen tests: a catalogue on a loopback server and a temp
// folder, installed as the program's catalogue; props on the virtual bus.

#include <gtest/gtest.h>
#include "support/LoopbackServer.h"
#include "support/MessageLoop.h"
#include "../firmware/FwimgBuilder.h"
#include "firmware/FirmwareManager.h"
#include "props/PropManager.h"
#include "ui/AppScreen.h"
#include "ui/Dialogs.h"
#include "ui/HelpLinks.h"
#include <PropSim.h>
#include <atomic>

namespace ui_test
{
    /** Makes the object the one that getInstance returns; test processes only. */
    template <typename Manager>
    Manager* install (Manager* manager)
    {
        Manager::singletonHolder.instance.store (manager);
        return manager;
    }

    struct FirmwareSpec { juce::String name; int fwRev, hwRev, pid; bool noData = false; };

    /** The catalogue: images written into its folder, a server that answers the list
        with an empty "files" array (or fails), then the first refresh awaited. */
    struct Catalogue : QueuedNotifier<FirmwareManager::FirmwareManagerEvent>::Listener
    {
        explicit Catalogue (const std::vector<FirmwareSpec>& images, bool serverFails = false)
        {
            // Each image its own bytes, so a flash tells which one a prop got.
            int seed = 1;
            for (const auto& image : images)
            {
                fwtest::write (folder / ("catalogue/" + image.name + ".fwimg"),
                               fwtest::fwimg (fwtest::imageBytes (image.noData ? 0 : 1000 + (size_t) seed * 7, seed),
                                              fwtest::metaJson (image.fwRev, image.hwRev, image.pid)));
                ++seed;
            }

            server.server.Get ("/tarnel/firmwares.php", [this, serverFails] (const httplib::Request&, httplib::Response& res)
            {
                ++listRequests;
                if (serverFails)
                    res.status = 500;
                else
                    res.set_content ("{\"files\":[]}", "application/json");
            });
            server.start();

            manager = install (new FirmwareManager (server.url ("/tarnel/"), folder / "catalogue"));
            manager->notifier.addListener (this);
            waitForRefresh (1);
        }

        ~Catalogue() override
        {
            if (auto* m = FirmwareManager::getInstanceWithoutCreating())
            {
                m->notifier.removeListener (this);
                FirmwareManager::deleteInstance();
            }
        }

        void newMessage (const FirmwareManager::FirmwareManagerEvent& e) override
        {
            if (e.type == FirmwareManager::FirmwareManagerEvent::firmwaresLoaded)
                ++loads;
        }

        /** Waits until the server has answered that many list requests and the refresh has ended. */
        void waitForRefresh (int requests)
        {
            EXPECT_TRUE (testing_support::runUntil ([&] { return listRequests >= requests && ! manager->isThreadRunning(); },
                                                    10000));
            testing_support::pump (30);   // let the queued events out
        }

        Firmware::Ptr byName (const juce::String& name) const
        {
            for (auto* f : manager->getFirmwares())
                if (f->name == name)
                    return f;
            return nullptr;
        }

        /** A file outside the catalogue's folder, for "Choose local file". */
        juce::File localFile (const juce::String& name, int hwRev, int pid, size_t dataSize = 777)
        {
            return fwtest::write (folder / ("picked/" + name + ".fwimg"),
                                  fwtest::fwimg (fwtest::imageBytes (dataSize), fwtest::metaJson (0x0101, hwRev, pid)));
        }

        fwtest::TempFolder folder;
        testing_support::LoopbackServer server;
        FirmwareManager* manager = nullptr;
        std::atomic<int> listRequests { 0 };
        int loads = 0;
    };

    /** Props on the virtual bus for the prop manager of this process. */
    struct Bus
    {
        Bus()  { propsim::reset(); manager = PropManager::getInstance(); }
        ~Bus() { propsim::reset(); }

        static propsim::DeviceSpec spec (int productId, int hwRev, const std::string& serial, int reportDelayUs = 0)
        {
            propsim::DeviceSpec spec;
            spec.productId = (std::uint16_t) productId;
            spec.hwRev = (std::uint16_t) hwRev;
            spec.serialNumber = std::wstring (serial.begin(), serial.end());
            spec.productString = spec.bootloaderProductString = productId == 0x1000 ? L"Tessely Bootloader" : L"Orvane Bootloader";
            spec.reportDelayUs = reportDelayUs;
            return spec;
        }

        int plug (int productId, int hwRev, const std::string& serial, int reportDelayUs = 0)
        {
            return propsim::plug (spec (productId, hwRev, serial, reportDelayUs));
        }

        PropManager* manager = nullptr;
    };

    /** The file chooser and boxes of the firmware step, scripted. */
    struct ScriptedDialogs : Dialogs
    {
        void chooseFirmwareFile (std::function<void (const juce::File&)> done) override   { done (nextFile); }
        void showWarning (const juce::String& t, const juce::String& m, std::function<void()> done) override
        {
            shown.add (t + "|" + m);
            done();
        }
        void askYesNo (const juce::String& t, const juce::String& m, std::function<void (bool)> done) override
        {
            shown.add (t + "|" + m);
            done (answer);
        }

        juce::File nextFile;
        bool answer = true;
        juce::StringArray shown;
    };

    /** Records what a screen reports to the screen manager. */
    struct ScreenRecorder : AppScreen::ScreenListener
    {
        void screenFinished (AppScreen* s) override { finished.push_back (s); }
        void goToScreen (int id) override           { ids.push_back (id); }
        std::vector<AppScreen*> finished;
        std::vector<int> ids;
    };

    /** A user's click: only a visible, enabled button takes it, and it arrives the
        way JUCE delivers clicks. Returns whether the button was clicked. */
    inline bool click (juce::Button& button)
    {
        if (! button.isVisible() || ! button.isEnabled())
            return false;

        struct Heard : juce::Button::Listener
        {
            void buttonClicked (juce::Button*) override { heard = true; }
            bool heard = false;
        } heard;

        button.addListener (&heard);
        button.triggerClick();
        const bool clicked = testing_support::runUntil ([&] { return heard.heard; }, 5000);
        button.removeListener (&heard);
        return clicked;
    }

    /** A user's pick in a combo box: its popup is opened as a click opens it, and
        the item is pressed in the popup (through the item's accessibility action,
        which is what a click on it runs). Returns whether the box shows the item. */
    inline bool pick (juce::ComboBox& box, const juce::String& itemText)
    {
        if (! box.isVisible() || ! box.isEnabled())
            return false;

        std::function<juce::AccessibilityHandler* (juce::Component&)> findItem = [&] (juce::Component& c)
            -> juce::AccessibilityHandler*
        {
            if (auto* handler = c.getAccessibilityHandler())
                if (handler->getRole() == juce::AccessibilityRole::menuItem && handler->getTitle() == itemText)
                    return handler;

            for (auto* child : c.getChildren())
                if (auto* found = findItem (*child))
                    return found;

            return nullptr;
        };

        box.showPopup();
        juce::AccessibilityHandler* item = nullptr;
        testing_support::runUntil ([&]
        {
            auto& desktop = juce::Desktop::getInstance();
            for (int i = 0; i < desktop.getNumComponents() && item == nullptr; ++i)
                item = findItem (*desktop.getComponent (i));
            return item != nullptr;
        }, 5000);

        if (item == nullptr || ! item->getActions().invoke (juce::AccessibilityActionType::press))
        {
            juce::PopupMenu::dismissAllActiveMenus();
            return false;
        }

        return testing_support::runUntil ([&] { return box.getText() == itemText; }, 5000);
    }

    /** What a prop must hold after taking the image: its bytes padded with zeros. */
    inline std::vector<std::uint8_t> flashed (const Firmware& firmware)
    {
        std::vector<std::uint8_t> bytes ((const std::uint8_t*) firmware.data.getData(),
                                         (const std::uint8_t*) firmware.data.getData() + firmware.data.getSize());
        bytes.resize ((size_t) firmware.paddedSize, 0);
        return bytes;
    }

    /** Catches the help articles the screens open. */
    struct OpenedLinks
    {
        OpenedLinks()  { HelpLinks::setOpenerForTests ([this] (const juce::URL& u) { urls.add (u.toString (false)); }); }
        ~OpenedLinks() { HelpLinks::setOpenerForTests ({}); }
        juce::StringArray urls;
    };

    /** A press of the left button on a child component, as the screen hears it. */
    inline juce::MouseEvent pressOn (juce::Component& child, juce::Component& listener)
    {
        const auto now = juce::Time::getCurrentTime();
        const juce::Point<float> pos (2.0f, 2.0f);
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), pos,
                                 juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                                 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &child, &listener, now, pos, now, 1, false);
    }
}
