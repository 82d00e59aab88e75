#pragma once

#include <juce_core/juce_core.h>

/** The kind of prop: 0 not chosen yet, 1 and 2 the two prop types. */
using PropType = int;

enum PropTypeValue : PropType
{
    notSet  = 0,
    tessely = 1,
    vurn    = 2
};

inline constexpr int numPropTypes = 3;

/** USB vendor id of every prop. */
inline constexpr juce::uint16 propVendorId = 0xC4E9;

/** USB product id per type; 0 enumerates every product of the vendor. */
inline constexpr int propTypeProductIds[numPropTypes] = { 0, 0x1000, 0x1001 };

/** Internal names, used for resource and component names. */
extern const juce::String propTypeNames[numPropTypes];

/** Names the user reads. */
extern const juce::String propTypeDisplayNames[numPropTypes];
