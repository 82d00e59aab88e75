/*
 * Checks simulated props that live as files in the folder named by the propsim::folderVariable
 * environment variable. One test feeds parseDeviceFile key = value text and checks each field,
 * including defaults kept for bad values. The others write .prop files, watch them appear in and
 * vanish from HID enumeration, and compare the .flash file an upload leaves with expectedFlash.
 * Each folder test resets propsim, points the variable at a fresh folder and unsets it at its end.
 */
#include "PropTestSupport.h"

#include <DeviceFolder.h>

#include <cstdlib>

using namespace props_test;

namespace
{
    // Walks the linked list hid_enumerate returns for the prop vendor and the given product; no
    // match gives a null list and a count of 0. The list is freed before returning.
    int countListed (unsigned short productId)
    {
        int n = 0;
        auto* list = hid_enumerate (propVendorId, productId);
        for (auto* d = list; d != nullptr; d = d->next)
            ++n;
        hid_free_enumeration (list);
        return n;
    }
}

TEST (DeviceFolder, ParsesKeysOverDefaults)
{
    // Hex and decimal are both read: complete_at = 0x3C gives 60, and skip = 6000 - 0x2EDF gives
    // 6000 to 11999 with spaces around the dash. Text after '#' is dropped, so hwrev reads 0x600.
    const auto spec = propsim::parseDeviceFile ("# a comment\n"
                                                "product = 0x1000\n"
                                                "name = Tessely Bootloader\n"
                                                "hwrev = 0x600   # rev F\n"
                                                "delay_us = oops\n"
                                                "fail = sending\n"
                                                "fail_at = 600\n"
                                                "stuck = erasing\n"
                                                "past_end = 1\n"
                                                "wander = sending\n"
                                                "complete_at = 0x3C\n"
                                                "passes = 2\n"
                                                "again_at = 113000\n"
                                                "order = last_first\n"
                                                "skip = 6000 - 0x2EDF\n"
                                                "unknown = 3\n");
    EXPECT_EQ (spec.productId, 0x1000);
    EXPECT_EQ (spec.productString, L"Tessely Bootloader");
    EXPECT_EQ (spec.hwRev, 0x600);
    EXPECT_EQ (spec.reportDelayUs, 0);      // a bad number keeps the default
    EXPECT_EQ (spec.failIn, propsim::FailPhase::sendingData);
    EXPECT_EQ (spec.failAtOffset, 600);
    EXPECT_EQ (spec.stuckIn, propsim::FailPhase::erasing);
    EXPECT_TRUE (spec.pastEnd);
    EXPECT_EQ (spec.wander, propsim::Wander::sending);
    EXPECT_EQ (spec.completeAt, 60);
    EXPECT_EQ (spec.passes, 2);
    EXPECT_EQ (spec.againAt, 113000);
    EXPECT_TRUE (spec.lastFirst);
    EXPECT_EQ (spec.skipFrom, 6000);
    EXPECT_EQ (spec.skipTo, 11999);
    // A range that is not one keeps the device asking for every chunk.
    for (const char* bad : { "skip = 6000", "skip = 9000-6000", "skip = -1-60", "skip = a-b" })
        EXPECT_EQ (propsim::parseDeviceFile (bad).skipFrom, -1) << bad;

    using propsim::Wander;
    // An unknown name such as sideways falls back to Wander::none.
    const std::pair<const char*, Wander> wanders[] = { { "erasing", Wander::erasing }, { "growing", Wander::growing },
                                                       { "bouncing", Wander::bouncing }, { "sideways", Wander::none } };
    for (const auto& [text, expected] : wanders)
        EXPECT_EQ (propsim::parseDeviceFile (std::string ("wander = ") + text).wander, expected) << text;
}

TEST (DeviceFolder, FilesPlugAndUnplugDevicesAndReceiveTheFlash)
{
    propsim::reset();
    // TemporaryFile only supplies a unique path; a directory is created there and removed by hand
    // at the end.
    juce::TemporaryFile folderName;
    const auto folder = folderName.getFile();
    ASSERT_TRUE (folder.createDirectory());
    // Overwrite flag 1 replaces any value left by an earlier test.
    setenv (propsim::folderVariable, folder.getFullPathName().toRawUTF8(), 1);

    const auto file = folder.getChildFile ("left.prop");
    ASSERT_TRUE (file.replaceWithText ("product = 0x1001\nname = Orvane Bootloader\n"));
    // Writing the file alone makes the device listed; no plug call is made.
    EXPECT_EQ (countListed (0x1001), 1);

    // The serial number defaults to the file's name.
    auto spec = bootloaderSpec (2, L"left");
    auto prop = openProp (spec);
    EventLog log;
    prop->notifier.addListener (&log);

    const auto image = makeImage (1000);
    // Waiting on this upload's own id means only its final event ends the wait.
    prop->uploadFirmware (&image, paddedSize (image.getSize()), prop->propType);
    ASSERT_TRUE (testing_support::runUntil ([&] { return log.hasFinal (prop->uploadId.load()); }));

    juce::MemoryBlock flashed;
    ASSERT_TRUE (folder.getChildFile ("left.flash").loadFileAsData (flashed));
    const auto expected = expectedFlash (image);
    // The device writes what it received to left.flash beside its .prop file, which must equal the
    // expected flash of the image.
    EXPECT_EQ (flashed, juce::MemoryBlock (expected.data(), expected.size()));

    ASSERT_TRUE (file.deleteFile());
    // Once the file is deleted, enumeration no longer lists the device.
    EXPECT_EQ (countListed (0x1001), 0);
    // The prop is released before the variable is unset and the folder removed.
    prop.reset();

    unsetenv (propsim::folderVariable);
    folder.deleteRecursively();
}

// Deleting a device file unplugs that device at once, also during an upload, when no
// enumeration reads the folder: that prop fails, and the other is flashed.
TEST (DeviceFolder, DeletingAFileDuringAnUploadFailsThatPropOnly)
{
    propsim::reset();
    juce::TemporaryFile folderName;
    const auto folder = folderName.getFile();
    ASSERT_TRUE (folder.createDirectory());
    setenv (propsim::folderVariable, folder.getFullPathName().toRawUTF8(), 1);

    for (auto* name : { "left.prop", "right.prop" })
        ASSERT_TRUE (folder.getChildFile (name).replaceWithText ("product = 0x1001\nname = Orvane Bootloader\ndelay_us = 300\n"));

    {
        PropManager manager;
        // With the timer stopped only the explicit checkDevices calls scan, so nothing enumerates
        // the folder during the upload.
        manager.stopTimer();
        ManagerLog log;
        manager.notifier.addListener (&log);
        manager.checkDevices();
        ASSERT_EQ (manager.props.size(), 2);
        auto* left = manager.getPropWithSerial ("left");
        auto* right = manager.getPropWithSerial ("right");
        ASSERT_TRUE (left != nullptr && right != nullptr);

        const auto image = makeImage (12000, 5);
        manager.uploadToAll (makeFirmware (image));
        ASSERT_TRUE (testing_support::runUntil ([&] { return left->progress.load() > 0.55f; }, 60000));
        ASSERT_TRUE (folder.getChildFile ("left.prop").deleteFile());

        ASSERT_TRUE (testing_support::runUntil ([&] { return log.count (PropManager::PropManagerEvent::uploadsFinished) > 0; },
                                                60000));
        // left ends failed and never gets a .flash file, though it had taken over half the image.
        EXPECT_EQ (left->uploadResult.load(), Prop::failed);
        EXPECT_EQ (right->uploadResult.load(), Prop::succeeded);
        EXPECT_FALSE (folder.getChildFile ("left.flash").exists());

        juce::MemoryBlock flashed;
        ASSERT_TRUE (folder.getChildFile ("right.flash").loadFileAsData (flashed));
        const auto expected = expectedFlash (image);
        EXPECT_EQ (flashed, juce::MemoryBlock (expected.data(), expected.size()));

        // The next scan drops the prop of the deleted file.
        manager.checkDevices();
        // The manager held both props until this scan; only now is the deleted file's prop
        // dropped.
        ASSERT_EQ (manager.props.size(), 1);
        EXPECT_EQ (manager.props[0]->serialNumber, "right");
    }

    unsetenv (propsim::folderVariable);
    folder.deleteRecursively();
}
