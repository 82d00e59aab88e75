#pragma once

#include <juce_core/juce_core.h>

/** Reading JSON that comes from outside (servers, image files). */
namespace JsonText
{
    /** The text with every byte sequence that is not well-formed UTF-8 replaced by
        U+FFFD. juce::String keeps such bytes as they are, and stepping through
        them can run past the end of the text. */
    juce::String withValidUtf8 (const juce::String& text);

    /** juce::JSON::parse for outside input: bad UTF-8 is repaired first, and text
        nested deeper than the parser's recursion can take counts as not JSON
        (gives a void var). */
    juce::var parse (const juce::String& text);
}
