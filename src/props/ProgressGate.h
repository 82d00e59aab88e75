#pragma once

#include <cmath>

/** Decides which of an upload's progress steps are posted. Each post takes the
    message-thread lock, and each lock attempt is a message in the same queue the
    message thread serves before any input from the window system: props posting on
    every pass keep that queue full, and clicks and keys wait for seconds. A step is
    posted only when it moves the bar by a pixel or more, and no sooner than
    intervalMs after the step posted before it. */
class ProgressGate
{
public:
    /** One pixel of the upload screen's 300-pixel bar; a smaller change shows nowhere. */
    static constexpr float minStep = 1.0f / 300.0f;
    /** Twenty updates a second keep the bar moving smoothly. */
    static constexpr int defaultIntervalMs = 50;

    /** The upload posted value at nowMs, outside the gate (its first record). */
    void reset (float value, double nowMs)
    {
        lastValue = value;
        lastMs = nowMs;
    }

    bool opens (float value, double nowMs, double intervalMs) const
    {
        return std::abs (value - lastValue) >= minStep && nowMs - lastMs >= intervalMs;
    }

    void posted (float value, double nowMs) { reset (value, nowMs); }

    /** Whether value differs from the last one posted: the end posts it, so the last
        step reaches the screen. */
    bool isPending (float value) const { return value != lastValue; }

private:
    float lastValue = 0.0f;
    double lastMs = 0.0;
};
