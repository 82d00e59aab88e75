/*
 * Builds firmware records from their parsed fields, names hardware revisions and decides which
 * prop revisions a record may be written to.
 */
#include "firmware/Firmware.h"

// propType is not an argument, so it stays 0 until set after construction.
Firmware::Firmware (juce::MemoryBlock dataToUse, int paddedSizeToUse, juce::var metaToUse,
                    juce::String nameToUse, juce::String versionToUse, float versionNumberToUse,
                    int hwRevToUse, int usbPidToUse, int usbVidToUse)
    : data (std::move (dataToUse)),
      paddedSize (paddedSizeToUse),
      name (std::move (nameToUse)),
      version (std::move (versionToUse)),
      meta (std::move (metaToUse)),
      hwRev (hwRevToUse),
      versionNumber (versionNumberToUse),
      usbPid (usbPidToUse),
      usbVid (usbVidToUse)
{
}

juce::String Firmware::getHwRevName (int hwRev)
{
    switch (hwRev)
    {
        case 0:     return "notset";
        case 0x300: return "C";
        case 0x400: return "D";
        case 0x500: return "E";
        case 0x600: return "F";
        case 0x700: return "G";
        case 0x800: return "H";
        default:    return "unknown";
    }
}

// For example, a record with hwRev 0x300 passes for a prop at 0x400 only when propType is 1;
// otherwise it needs 0x300 exactly.
bool Firmware::isCompatible (int propHwRev) const
{
    // Revisions C and D run the same Tessely firmware.
    if (propType == 1
        && ((propHwRev == 0x400 && hwRev == 0x300) || (propHwRev == 0x300 && hwRev == 0x400)))
        return true;

    return propHwRev == hwRev;
}
