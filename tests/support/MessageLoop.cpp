/*
 * Waits in tests by running the JUCE message loop in 5 ms slices, so queued callbacks fire while a
 * condition is polled.
 */
#include "support/MessageLoop.h"

namespace testing_support
{
    bool runUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (! condition())
        {
            // At the deadline the condition is checked once more, so a late success still counts.
            if (juce::Time::getMillisecondCounterHiRes() >= deadline)
                return condition();

            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }

        return true;
    }

    void pump (int ms)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
    }
}
