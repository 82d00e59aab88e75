#pragma once

// Drives the virtual bus from a folder: every "*.prop" file in it is one plugged
// device, removing the file unplugs it, and a device that completes an upload
// writes what it received to "<name>.flash" beside its file.

#include "PropSim.h"

#include <string>
#include <vector>

namespace propsim
{
    struct FolderDevice
    {
        std::string file;
        DeviceSpec spec;
    };

    /** Reads "key = value" lines over the given defaults; unknown keys and
        malformed values are skipped. */
    DeviceSpec parseDeviceFile (const std::string& text, DeviceSpec defaults = {});

    /** The device files of a folder, in name order. */
    std::vector<FolderDevice> readDeviceFolder (const std::string& folder);

    /** Plugs the devices of new files and unplugs those whose file has gone. */
    void syncWithFolder (const std::vector<FolderDevice>& files);
}
