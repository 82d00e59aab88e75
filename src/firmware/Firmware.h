#pragma once

#include <juce_core/juce_core.h>

/** One firmware image in memory, read from a .fwimg file.

    Records are shared: the catalogue's list, the user's local file, the chosen
    firmware and a running upload each hold a Ptr, so a record stays alive for as
    long as any of them still uses it. A record is not changed after the reader
    has handed it out, so any thread may read it. */
class Firmware : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<Firmware>;

    Firmware (juce::MemoryBlock data, int paddedSize, juce::var meta, juce::String name,
              juce::String version, float versionNumber, int hwRev, int usbPid, int usbVid);

    /** "C" to "H" for 0x300 to 0x800, "notset" for 0, "unknown" otherwise. */
    static juce::String getHwRevName (int hwRev);

    /** Whether this image may be written to a prop of the given hardware revision
        (-1 when no prop is connected). */
    bool isCompatible (int propHwRev) const;

    juce::MemoryBlock data;      // the bytes the prop receives
    int paddedSize;              // data size rounded up to a multiple of 60
    juce::String name;           // file name without its last extension
    juce::String version;        // "major.minor"
    juce::var meta;              // the parsed "meta" object
    int hwRev;
    float versionNumber;         // version read as a decimal number; the sort key
    int usbPid;
    int usbVid;
    int propType = 0;            // from usbPid

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Firmware)
};

/** Catalogue order: higher versionNumber first. Use with a stable sort. */
struct FirmwareComparator
{
    static int compareElements (const Firmware* a, const Firmware* b) noexcept
    {
        if (a->versionNumber > b->versionNumber) return -1;
        if (a->versionNumber < b->versionNumber) return 1;
        return 0;
    }
};
