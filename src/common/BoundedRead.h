#pragma once

#include <juce_core/juce_core.h>

namespace BoundedRead
{
    /** Reads the rest of a reply from outside into out, refusing (false) one longer
        than maxBytes, or when the calling thread is asked to stop. The caller
        checks its stream for a read error. */
    bool readAtMost (juce::InputStream& in, juce::MemoryOutputStream& out, juce::int64 maxBytes);
}
