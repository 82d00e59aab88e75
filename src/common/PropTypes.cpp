/*
 * Internal and display names for each prop type, indexed by PropTypeValue.
 */
#include "common/PropTypes.h"

const juce::String propTypeNames[numPropTypes] = { "NotSet", "Tessely", "Vurn" };
const juce::String propTypeDisplayNames[numPropTypes] = { "NotSet", "Tessely 2.0", "Orvane" };
