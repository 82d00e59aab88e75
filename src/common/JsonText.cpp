#include "common/JsonText.h"

namespace
{
    // JUCE's JSON parser recurses once per nesting level; worker threads have
    // 1 MB stacks on Windows.
    constexpr int maxJsonDepth = 256;

    bool isContinuation (juce::uint8 byte) { return (byte & 0xC0) == 0x80; }

    /** Length of the well-formed UTF-8 sequence at bytes[0], or 0 when there is none. */
    size_t sequenceLength (const juce::uint8* bytes, size_t available)
    {
        const auto lead = bytes[0];

        if (lead < 0x80)
            return 1;

        size_t length = 0;
        juce::uint8 low = 0x80, high = 0xBF;   // allowed range of the second byte

        if (lead >= 0xC2 && lead <= 0xDF)       length = 2;
        else if (lead == 0xE0)                  { length = 3; low = 0xA0; }           // no overlong forms
        else if (lead == 0xED)                  { length = 3; high = 0x9F; }          // no surrogates
        else if (lead >= 0xE1 && lead <= 0xEF)  length = 3;
        else if (lead == 0xF0)                  { length = 4; low = 0x90; }
        else if (lead == 0xF4)                  { length = 4; high = 0x8F; }          // not above U+10FFFF
        else if (lead >= 0xF1 && lead <= 0xF3)  length = 4;
        else                                    return 0;

        if (length > available || bytes[1] < low || bytes[1] > high)
            return 0;

        for (size_t i = 2; i < length; ++i)
            if (! isContinuation (bytes[i]))
                return 0;

        return length;
    }

    bool nestingWithin (const juce::String& text, int maxDepth)
    {
        int depth = 0;
        char quote = 0;
        bool escaped = false;

        // Bytes suffice: every character that matters here is ASCII.
        for (auto* p = text.toRawUTF8(); *p != 0; ++p)
        {
            const auto c = *p;

            if (quote != 0)
            {
                if (escaped)          escaped = false;
                else if (c == '\\')   escaped = true;
                else if (c == quote)  quote = 0;
            }
            else if (c == '"' || c == '\'')
            {
                quote = c;
            }
            else if (c == '[' || c == '{')
            {
                if (++depth > maxDepth)
                    return false;
            }
            else if (c == ']' || c == '}')
            {
                --depth;
            }
        }

        return true;
    }
}

juce::String JsonText::withValidUtf8 (const juce::String& text)
{
    const auto* bytes = reinterpret_cast<const juce::uint8*> (text.toRawUTF8());
    const auto size = std::strlen (text.toRawUTF8());

    juce::MemoryOutputStream out (size + 1);
    bool changed = false;

    for (size_t i = 0; i < size;)
    {
        if (const auto length = sequenceLength (bytes + i, size - i))
        {
            out.write (bytes + i, length);
            i += length;
        }
        else
        {
            out.write ("\xEF\xBF\xBD", 3);
            changed = true;
            ++i;
        }
    }

    return changed ? out.toUTF8() : text;
}

juce::var JsonText::parse (const juce::String& text)
{
    const auto valid = withValidUtf8 (text);

    if (! nestingWithin (valid, maxJsonDepth))
        return {};

    return juce::JSON::parse (valid);
}
