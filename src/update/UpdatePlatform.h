#pragma once

#include <juce_core/juce_core.h>

/** The names that tie an update to the platform it runs on: the prefix of the
    update description's keys ("<prefix>Installer", "<prefix>Extension") and the
    tag in the update file's name. A Linux build must never pick up a Windows
    update and install it over itself, so each platform has its own pair. */
namespace UpdatePlatform
{
   #if JUCE_WINDOWS
    inline constexpr const char* keyPrefix = "win";
    inline constexpr const char* fileTag   = "win-x64";
   #else
    inline constexpr const char* keyPrefix = "linux";
    inline constexpr const char* fileTag   = "linux-x64";
   #endif
}
