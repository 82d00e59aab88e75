#include "common/BoundedRead.h"

namespace
{
    // Large pieces: JUCE's curl stream moves all that it has buffered on every
    // read, so small reads of a fast, long body cost quadratic time.
    constexpr int readSize = 1 << 18;
}

bool BoundedRead::readAtMost (juce::InputStream& in, juce::MemoryOutputStream& out, juce::int64 maxBytes)
{
    auto* thread = juce::Thread::getCurrentThread();
    juce::HeapBlock<char> buffer (readSize);

    for (;;)
    {
        if (thread != nullptr && thread->threadShouldExit())
            return false;

        const auto n = in.read (buffer.get(), readSize);

        if (n <= 0)
            return true;

        // An endless reply would otherwise take all memory.
        if ((juce::int64) out.getDataSize() + n > maxBytes)
            return false;

        out.write (buffer.get(), (size_t) n);
    }
}
