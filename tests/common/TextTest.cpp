/*
 * Checks that Utf8 replaces each byte of a malformed UTF-8 sequence with U+FFFD while keeping
 * valid text, and that JsonText rejects very deep nesting but parses ordinary nesting and brackets
 * inside strings.
 */
#include "common/JsonText.h"
#include "common/Utf8.h"

#include <gtest/gtest.h>

namespace
{
    // Writes the bytes as given, so the string can carry malformed sequences into the functions
    // under test.
    juce::String fromBytes (std::initializer_list<int> bytes)
    {
        juce::MemoryOutputStream out;
        for (auto b : bytes)
            out.writeByte ((char) b);
        return juce::String::fromUTF8 (static_cast<const char*> (out.getData()), (int) out.getDataSize());
    }

    const juce::String bad = juce::String::charToString (0xFFFD);
}

TEST (Utf8Text, MalformedSequencesAreReplacedAndWellFormedTextKept)
{
    struct Case { juce::String input, expected; };

    // A broken sequence yields one replacement per byte: E2 82 followed by 'x' gives two
    // replacements and then x.
    const Case cases[] = {
        { fromBytes ({ 'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80 }),
          juce::String ("a") + juce::String::charToString (0xE9) + juce::String::charToString (0x20AC)
              + juce::String::charToString (0x1F600) },
        { fromBytes ({ 'a', 0xF0 }), "a" + bad },                       // cut off at the end
        { fromBytes ({ 0xE2, 0x82, 'x' }), bad + bad + "x" },           // cut off in the middle
        { fromBytes ({ 0xC0, 0xAF }), bad + bad },                      // overlong '/'
        { fromBytes ({ 0xED, 0xA0, 0x80 }), bad + bad + bad },          // a surrogate
        { fromBytes ({ 0xF4, 0x90, 0x80, 0x80 }), bad + bad + bad + bad }, // above U+10FFFF
        { fromBytes ({ 0x80, 'b' }), bad + "b" },                       // stray continuation byte
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (Utf8::withValidUtf8 (c.input), c.expected) << c.input.toStdString();
        // isWellFormed must hold exactly for the inputs that replacement leaves unchanged, which
        // here is only the first case.
        EXPECT_EQ (Utf8::isWellFormed (c.input), c.input == c.expected);
    }
}

TEST (JsonText, DeepNestingIsNotJsonButOrdinaryNestingParses)
{
    // A million open brackets give void rather than an array, while the same brackets inside a
    // string value do not count as nesting.
    EXPECT_TRUE (JsonText::parse (juce::String::repeatedString ("[", 1000000)).isVoid());
    EXPECT_TRUE (JsonText::parse ("{\"a\":\"" + juce::String::repeatedString ("[", 100000) + "\"}").isObject());
    EXPECT_TRUE (JsonText::parse (juce::String::repeatedString ("[", 100) + juce::String::repeatedString ("]", 100)).isArray());
}
