#pragma once

#include <juce_core/juce_core.h>

/** A GET of a short reply from the update server: the update description or a
    signature.

    The window waits for these requests when it closes, and a new "Update" waits
    for the signature fetch it replaces, so each one ends within its deadline
    whatever the server sends (a reply that trickles in never stalls long enough
    for the stall time-out), and at once when the thread that makes it is asked
    to stop. */
namespace UpdateRequest
{
    constexpr int maxRedirects = 5;

    struct Limits
    {
        int connectionTimeoutMs;   // also how long the reply may stall
        int deadlineMs;            // the whole request, from connecting to the last byte
        juce::int64 maxBytes;
    };

    /** The body of a whole 200 reply of at most maxBytes. False for any other
        status, a longer or broken body, the deadline passing, or the calling
        thread being asked to stop. */
    bool fetch (const juce::URL& url, const Limits& limits, juce::MemoryOutputStream& body);
}
