#pragma once

#include <juce_core/juce_core.h>

/** Text that comes from outside (servers, archives, devices) as UTF-8 bytes.
    juce::String keeps malformed UTF-8 as it is, and stepping through such text
    (tokenising, iterating) can run past its end. */
namespace Utf8
{
    /** Whether the text is well-formed UTF-8. */
    bool isWellFormed (const juce::String& text);

    /** The text with every malformed byte sequence replaced by U+FFFD. */
    juce::String withValidUtf8 (const juce::String& text);
}
