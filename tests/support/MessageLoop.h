#pragma once

#include <juce_events/juce_events.h>
#include <functional>

#ifndef BRINDLEX_TEST_SLOWDOWN
 #define BRINDLEX_TEST_SLOWDOWN 1
#endif

namespace testing_support
{
    /** How many times slower this build runs the tests than a plain one (the
        sanitizer builds set it); waits for a condition grow by it. */
    inline constexpr int slowdown = BRINDLEX_TEST_SLOWDOWN;

    /** A wait that is generous in a plain build, grown for this build. */
    constexpr int patience (int plainMs) { return plainMs * slowdown; }

    /** Runs the message loop until the condition holds or the time-out passes;
        returns whether the condition held. */
    bool runUntil (const std::function<bool()>& condition, int timeoutMs = patience (5000));

    /** Runs the message loop for the given time (to let queued callbacks out). */
    void pump (int ms = 20);
}
