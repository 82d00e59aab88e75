// A prop's status and info replies: the input is one reply as the read hands it
// over (at most 64 bytes), stored as a status reply and as both info blocks.

#include "FuzzCheck.h"
#include "props/Prop.h"

namespace
{
    /** 7-bit text of at most width characters, or "unknown". */
    bool isInfoText (const juce::String& text, int width)
    {
        if (text == "unknown")
            return true;

        if (text.length() > width)
            return false;

        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
            if (*p < 1 || *p > 127)
                return false;

        return true;
    }

    juce::uint16 u16At (const juce::uint8* bytes, size_t size, size_t at)
    {
        return at + 2 <= size ? (juce::uint16) (bytes[at] | (bytes[at + 1] << 8)) : (juce::uint16) 0;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const juce::uint8* input, size_t inputSize)
{
    // No device: the prop only stores what it is given.
    static Prop prop ("Fuzz Bootloader", "fuzz", nullptr, 2, 0xC4E9, 0x1001, nullptr);
    static const auto image = [] {
        juce::MemoryBlock block (1000);
        for (size_t i = 0; i < block.getSize(); ++i)
            block[i] = (char) (i * 7 + 1);
        return block;
    }();

    const auto size = std::min<size_t> (inputSize, Prop::reportSize - 1);
    const juce::MemoryBlock reply (input, size);

    prop.applyStatusReply (reply);

    const auto expectedPosition = size >= 8 ? (int) ((juce::uint32) input[4] | ((juce::uint32) input[5] << 8)
                                                     | ((juce::uint32) input[6] << 16) | ((juce::uint32) input[7] << 24))
                                            : 0;
    FUZZ_CHECK (prop.position == expectedPosition);
    FUZZ_CHECK (prop.state == (size >= 9 ? (int) (juce::int8) input[8] : 0));
    FUZZ_CHECK (prop.statusText.length() <= 55);

    // Whatever position the device asks for, the chunk holds image bytes where the
    // image has them and zeros elsewhere.
    juce::uint8 chunk[Prop::chunkSize];
    Prop::buildChunk (image, prop.position, chunk);

    for (int i = 0; i < Prop::chunkSize; ++i)
    {
        const auto at = (juce::int64) prop.position + i;
        const bool inImage = at >= 0 && at < (juce::int64) image.getSize();
        FUZZ_CHECK (chunk[i] == (inImage ? (juce::uint8) image[(size_t) at] : 0));
    }

    prop.applyInfoReply (1, reply);
    FUZZ_CHECK (prop.info1Flag == (size > 1 && input[1] == 1));
    FUZZ_CHECK (prop.hwRev == u16At (input, size, 8));
    FUZZ_CHECK (prop.infoWord1 == u16At (input, size, 4) && prop.infoWord2 == u16At (input, size, 6));
    FUZZ_CHECK (isInfoText (prop.info1Text, 8));

    prop.applyInfoReply (2, reply);
    const auto code = u16At (input, size, 10);
    FUZZ_CHECK (prop.firmwareVersionCode == code);
    FUZZ_CHECK (prop.firmwareVersion == juce::String (code >> 8) + "." + juce::String (code & 0xff));
    FUZZ_CHECK (isInfoText (prop.info2Text, 20));
    FUZZ_CHECK (prop.firmwareDate.isNotEmpty());

    return 0;
}
