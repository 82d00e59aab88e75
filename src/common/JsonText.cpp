#include "common/JsonText.h"
#include "common/Utf8.h"

namespace
{
    // JUCE's JSON parser recurses once per nesting level; worker threads have
    // 1 MB stacks on Windows.
    constexpr int maxJsonDepth = 256;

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

juce::var JsonText::parse (const juce::String& text)
{
    const auto valid = Utf8::withValidUtf8 (text);

    if (! nestingWithin (valid, maxJsonDepth))
        return {};

    return juce::JSON::parse (valid);
}
