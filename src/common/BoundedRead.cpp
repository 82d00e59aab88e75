/*
 * Copies a stream into memory piece by piece until a read returns nothing. It gives up when the
 * thread is asked to stop, or when the total would pass maxBytes; that check comes before writing,
 * so out never holds more.
 */
#include "common/BoundedRead.h"

bool BoundedRead::readAtMost (juce::InputStream& in, juce::MemoryOutputStream& out, juce::int64 maxBytes,
                              int pieceSize)
{
    auto* thread = juce::Thread::getCurrentThread();
    juce::HeapBlock<char> buffer (pieceSize);

    for (;;)
    {
        if (thread != nullptr && thread->threadShouldExit())
            return false;

        const auto n = in.read (buffer.get(), pieceSize);

        if (n <= 0)
            return true;

        // An endless reply would otherwise take all memory.
        if ((juce::int64) out.getDataSize() + n > maxBytes)
            return false;

        out.write (buffer.get(), (size_t) n);
    }
}
