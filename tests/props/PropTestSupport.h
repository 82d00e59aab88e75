#pragma once

#include "props/Prop.h"
#include "support/MessageLoop.h"

#include <PropSim.h>
#include <gtest/gtest.h>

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
}
