#pragma once

#include "firmware/Firmware.h"
#include "props/Prop.h"

/** What the user reads when an upload request is refused: what is wrong, that the
    request wrote nothing, and what to do about it. */
namespace UploadRefusal
{
    /** An upload started earlier that goes on while a request is refused: the props
        are being written, by that upload, and must stay connected until it ends. */
    struct UnderWay
    {
        bool running = false;
        juce::String firmwareName;
    };

    juce::String noProps();
    juce::String noFirmware (const UnderWay& underWay = {});

    /** Why the image may not go into this prop; othersThatMisfit more props refuse it too. */
    juce::String misfit (const Firmware& firmware, const Prop& prop, int othersThatMisfit, const UnderWay& underWay = {});

    /** A revision as the user knows it: its letter, or its number when it has none. */
    juce::String revisionName (int hwRev);
}
