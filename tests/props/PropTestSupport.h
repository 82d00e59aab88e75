#pragma once

#include "props/Prop.h"
#include "props/PropManager.h"
#include "support/MessageLoop.h"

#include <PropSim.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace props_test
{
    /** Records every event a prop delivers, on the message thread. */
    struct EventLog : public QueuedNotifier<Prop::PropEvent>::Listener
    {
        void newMessage (const Prop::PropEvent& e) override { events.push_back (e); }

        /** The events of one upload (by its id). */
        std::vector<Prop::PropEvent> of (int uploadId) const
        {
            std::vector<Prop::PropEvent> result;
            for (const auto& e : events)
                if (e.uploadId == uploadId)
                    result.push_back (e);
            return result;
        }

        static bool isFinal (const Prop::PropEvent& e) { return e.type != Prop::PropEvent::uploadProgress; }

        bool hasFinal (int uploadId) const
        {
            for (const auto& e : events)
                if (e.uploadId == uploadId && isFinal (e))
                    return true;
            return false;
        }

        std::vector<Prop::PropEvent> events;
    };

    /** A device spec for a type-1 or type-2 bootloader with the given serial number. */
    inline propsim::DeviceSpec bootloaderSpec (int type, const std::wstring& serial = L"S1")
    {
        propsim::DeviceSpec s;
        s.productId = (std::uint16_t) propTypeProductIds[type];
        s.productString = type == 1 ? L"Tessely Bootloader" : L"Orvane Bootloader";
        s.serialNumber = serial;
        return s;
    }

    /** Opens the device as the manager would and makes a Prop of it. */
    inline std::unique_ptr<Prop> openProp (const propsim::DeviceSpec& s)
    {
        auto* handle = hid_open (s.vendorId, s.productId, s.serialNumber.c_str());
        EXPECT_NE (handle, nullptr);
        return std::make_unique<Prop> (juce::String (s.productString.c_str()), juce::String (s.serialNumber.c_str()), handle,
                                       s.productId == 0x1000 ? 1 : 2, s.vendorId, s.productId, s.serialNumber.c_str());
    }

    /** Image bytes that differ from erased flash (0xFF) and from the zero padding. */
    inline juce::MemoryBlock makeImage (size_t size, int seed = 1)
    {
        juce::MemoryBlock block (size);
        juce::Random random (seed);
        for (size_t i = 0; i < size; ++i)
            block[i] = (char) (1 + random.nextInt (254));
        return block;
    }

    inline int paddedSize (size_t size)
    {
        return (int) ((size + 59) / 60 * 60);
    }

    /** The image followed by zeros up to the padded size: what a flashed device must hold. */
    inline std::vector<std::uint8_t> expectedFlash (const juce::MemoryBlock& image)
    {
        std::vector<std::uint8_t> result ((size_t) paddedSize (image.getSize()), 0);
        std::memcpy (result.data(), image.getData(), image.getSize());
        return result;
    }

    /** Output reports whose command field is the given one. */
    inline int countCommands (int deviceId, std::uint32_t command, int argument = -1)
    {
        int n = 0;
        for (const auto& r : propsim::reports (deviceId))
        {
            const auto c = (std::uint32_t) r[1] | ((std::uint32_t) r[2] << 8) | ((std::uint32_t) r[3] << 16) | ((std::uint32_t) r[4] << 24);
            const auto a = (int) ((std::uint32_t) r[5] | ((std::uint32_t) r[6] << 8) | ((std::uint32_t) r[7] << 16) | ((std::uint32_t) r[8] << 24));
            if (c == command && (argument < 0 || a == argument))
                ++n;
        }
        return n;
    }

    /** One simulated device, its prop and the prop's events. */
    struct Rig
    {
        explicit Rig (const propsim::DeviceSpec& s)
            : spec (s), id (propsim::plug (s)), prop (openProp (s))
        {
            prop->notifier.addListener (&log);
        }

        ~Rig()
        {
            prop.reset();
        }

        int start (const juce::MemoryBlock& image)
        {
            prop->uploadFirmware (&image, paddedSize (image.getSize()), prop->propType);
            return prop->uploadId.load();
        }

        /** Pumps the message loop until the upload has posted its last record. */
        bool finish (int uploadId, int timeoutMs = 20000)
        {
            return testing_support::runUntil ([&] { return log.hasFinal (uploadId); }, timeoutMs);
        }

        propsim::DeviceSpec spec;
        int id;
        EventLog log;
        std::unique_ptr<Prop> prop;
    };

    /** Every upload posts progress 0 first, exactly one ending last, and only progress between. */
    inline void expectWellFormed (const std::vector<Prop::PropEvent>& events, int endingType)
    {
        ASSERT_GE (events.size(), 2u);
        EXPECT_EQ (events.front().type, Prop::PropEvent::uploadProgress);
        EXPECT_EQ (events.front().progress, 0.0f);
        EXPECT_EQ (events.back().type, endingType);

        for (size_t i = 0; i + 1 < events.size(); ++i)
        {
            EXPECT_EQ (events[i].type, Prop::PropEvent::uploadProgress);
            EXPECT_GE (events[i].progress, 0.0f);
            EXPECT_LE (events[i].progress, 1.0f);
        }
    }

    using ManagerEvent = PropManager::PropManagerEvent;

    /** Records every record the manager delivers, on the message thread. */
    struct ManagerLog : public QueuedNotifier<ManagerEvent>::Listener
    {
        void newMessage (const ManagerEvent& e) override { events.push_back (e); }

        int count (int type) const
        {
            return (int) std::count_if (events.begin(), events.end(), [type] (const ManagerEvent& e) { return e.type == type; });
        }

        const ManagerEvent* last (int type) const
        {
            for (auto it = events.rbegin(); it != events.rend(); ++it)
                if (it->type == type)
                    return &*it;
            return nullptr;
        }

        std::vector<ManagerEvent> events;
    };

    /** A firmware record holding the image, built for the given prop type (0: none) and
        hardware revision (the simulated props' default, E, unless given). */
    inline Firmware::Ptr makeFirmware (const juce::MemoryBlock& image, int type = vurn, int hwRev = 0x500)
    {
        Firmware::Ptr firmware = new Firmware (image, paddedSize (image.getSize()), juce::var(), "test", "1.2", 1.2f,
                                               hwRev, propTypeProductIds[type], propVendorId);
        firmware->propType = type;   // as the reader sets it
        return firmware;
    }

    /** A 64-byte status reply with the given position and state. */
    inline std::vector<std::uint8_t> statusReply (int position, int state)
    {
        std::vector<std::uint8_t> r (64, 0);
        for (int i = 0; i < 4; ++i)
            r[(size_t) (4 + i)] = (std::uint8_t) (position >> (8 * i));
        r[8] = (std::uint8_t) state;
        return r;
    }
}
