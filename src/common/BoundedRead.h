#pragma once

#include <juce_core/juce_core.h>

namespace BoundedRead
{
    /** Large pieces: JUCE's curl stream moves all that it has buffered on every
        read, so small reads of a fast, long body cost quadratic time. A read
        returns only once its piece is full or the body has ended. */
    inline constexpr int largePieceSize = 1 << 18;

    /** Reads the rest of a reply from outside into out, in pieces of pieceSize,
        refusing (false) one longer than maxBytes, or when the calling thread is
        asked to stop. The caller checks its stream for a read error. */
    bool readAtMost (juce::InputStream& in, juce::MemoryOutputStream& out, juce::int64 maxBytes,
                     int pieceSize = largePieceSize);
}
