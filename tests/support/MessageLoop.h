#pragma once

#include <juce_events/juce_events.h>
#include <functional>

namespace testing_support
{
    /** Runs the message loop until the condition holds or the time-out passes;
        returns whether the condition held. */
    bool runUntil (const std::function<bool()>& condition, int timeoutMs = 5000);

    /** Runs the message loop for the given time (to let queued callbacks out). */
    void pump (int ms = 20);
}
