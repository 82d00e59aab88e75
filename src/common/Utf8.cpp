/*
 * Checks and repairs UTF-8 byte by byte. sequenceLength measures the well-formed sequence at one
 * position, and forEachSequence walks a string's raw bytes with it. isWellFormed uses that walk to
 * test the text; withValidUtf8 uses it to rebuild text, putting U+FFFD (EF BF BD) in place of each
 * malformed byte.
 */
#include "common/Utf8.h"

namespace
{
    bool isContinuation (juce::uint8 byte) { return (byte & 0xC0) == 0x80; }

    /** Length of the well-formed UTF-8 sequence at bytes[0], or 0 when there is none. */
    size_t sequenceLength (const juce::uint8* bytes, size_t available)
    {
        const auto lead = bytes[0];

        if (lead < 0x80)
            return 1;

        size_t length = 0;
        juce::uint8 low = 0x80, high = 0xBF;   // allowed range of the second byte

        // Leads C0, C1 and F5 to FF, and a stray continuation byte, reach the final else and count
        // as malformed.
        if (lead >= 0xC2 && lead <= 0xDF)       length = 2;
        else if (lead == 0xE0)                  { length = 3; low = 0xA0; }           // no overlong forms
        else if (lead == 0xED)                  { length = 3; high = 0x9F; }          // no surrogates
        else if (lead >= 0xE1 && lead <= 0xEF)  length = 3;
        else if (lead == 0xF0)                  { length = 4; low = 0x90; }
        else if (lead == 0xF4)                  { length = 4; high = 0x8F; }          // not above U+10FFFF
        else if (lead >= 0xF1 && lead <= 0xF3)  length = 4;
        else                                    return 0;

        // The available check keeps reads inside the text: E2 82 at the end needs 3 bytes but has
        // 2, giving 0. Only the second byte has a narrowed range; E0 80 fails because low is A0.
        if (length > available || bytes[1] < low || bytes[1] > high)
            return 0;

        for (size_t i = 2; i < length; ++i)
            if (! isContinuation (bytes[i]))
                return 0;

        return length;
    }

    /** Calls visit (bytes, length) for each well-formed sequence and
        visit (bytes, 0) for each malformed byte. */
    template <typename Visitor>
    void forEachSequence (const juce::String& text, Visitor&& visit)
    {
        const auto* bytes = reinterpret_cast<const juce::uint8*> (text.toRawUTF8());
        // The walk ends at the first zero byte.
        const auto size = std::strlen (text.toRawUTF8());

        for (size_t i = 0; i < size;)
        {
            const auto length = sequenceLength (bytes + i, size - i);
            visit (bytes + i, length);
            // A malformed byte advances by one, so E2 82 at the end is visited as two bad bytes
            // and becomes two replacements.
            i += juce::jmax ((size_t) 1, length);
        }
    }
}

bool Utf8::isWellFormed (const juce::String& text)
{
    bool wellFormed = true;
    forEachSequence (text, [&] (const juce::uint8*, size_t length) { wellFormed = wellFormed && length > 0; });
    return wellFormed;
}

juce::String Utf8::withValidUtf8 (const juce::String& text)
{
    // Well-formed text is returned unchanged, with no rebuilding.
    if (isWellFormed (text))
        return text;

    juce::MemoryOutputStream out;

    forEachSequence (text, [&] (const juce::uint8* bytes, size_t length)
    {
        if (length > 0)
            out.write (bytes, length);
        else
            out.write ("\xEF\xBF\xBD", 3);
    });

    return out.toUTF8();
}
