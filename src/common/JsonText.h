#pragma once

#include <juce_core/juce_core.h>

/** Reading JSON that comes from outside (servers, image files). */
namespace JsonText
{
    /** juce::JSON::parse for outside input: bad UTF-8 is repaired first, and text
        nested deeper than the parser's recursion can take counts as not JSON
        (gives a void var). */
    juce::var parse (const juce::String& text);
}
