#pragma once

#include "firmware/Firmware.h"
#include "props/Prop.h"

/** What the user reads when an upload is refused before anything is written: what is
    wrong, that nothing was written, and what to do about it. */
namespace UploadRefusal
{
    juce::String noProps();
    juce::String noFirmware();

    /** Why the image may not go into this prop; othersThatMisfit more props refuse it too. */
    juce::String misfit (const Firmware& firmware, const Prop& prop, int othersThatMisfit);

    /** A revision as the user knows it: its letter, or its number when it has none. */
    juce::String revisionName (int hwRev);
}
