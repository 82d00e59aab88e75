#pragma once

// What the prop benchmarks share: one 113,664-byte type-2 image, simulated props
// that answer at once (or after a set delay per report) and erase it in about
// 114 ms, and the check that every prop ended with the exact image.

#include "props/PropManager.h"

#include <PropSim.h>

#include <cstring>
#include <string>
#include <vector>

namespace propbench
{
    constexpr int imageSize = 113664;
    constexpr int paddedSize = (imageSize + 59) / 60 * 60;
    constexpr double eraseBytesPerMs = 1000.0;

    inline Firmware::Ptr makeFirmware()
    {
        juce::MemoryBlock image (imageSize);
        juce::Random random (7);
        for (size_t i = 0; i < image.getSize(); ++i)
            image[i] = (char) random.nextInt (256);

        Firmware::Ptr firmware = new Firmware (image, paddedSize, juce::var(), "bench", "1.0", 1.0f, 0x500, 0x1001, propVendorId);
        firmware->propType = vurn;   // as the reader sets it from the product id
        return firmware;
    }

    /** Empties the bus and plugs in numProps bootloaders; returns their ids. */
    inline std::vector<int> plugProps (int numProps, int delayUs)
    {
        propsim::reset();
        propsim::setRecordReports (false);

        std::vector<int> ids;
        for (int i = 0; i < numProps; ++i)
        {
            propsim::DeviceSpec spec;
            spec.serialNumber = L"BENCH" + std::to_wstring (i);
            spec.reportDelayUs = delayUs;
            spec.eraseBytesPerMs = eraseBytesPerMs;
            ids.push_back (propsim::plug (spec));
        }
        return ids;
    }

    /** How many of the devices hold the padded image exactly. */
    inline int countExactFlashes (const std::vector<int>& ids, const Firmware& firmware)
    {
        std::vector<std::uint8_t> expected ((size_t) firmware.paddedSize, 0);
        std::memcpy (expected.data(), firmware.data.getData(), firmware.data.getSize());

        int exact = 0;
        for (int id : ids)
            exact += propsim::flash (id) == expected ? 1 : 0;
        return exact;
    }

    /** Hears the manager's end of the upload. */
    struct Finished : public QueuedNotifier<PropManager::PropManagerEvent>::Listener
    {
        void newMessage (const PropManager::PropManagerEvent& e) override
        {
            if (e.type == PropManager::PropManagerEvent::uploadsFinished)
            {
                done = true;
                succeeded = e.numSucceeded;
                failed = e.numFailed;
            }
        }

        bool done = false;
        int succeeded = 0, failed = 0;
    };
}
