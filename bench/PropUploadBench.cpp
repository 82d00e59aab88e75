// Flashes one 113,664-byte image into 1, 4, 16 and 32 simulated props at once and
// prints where the time goes: the measured time, the protocol floor of one prop,
// what the progress pauses would cost if the props took them one at a time (they
// take them side by side, outside the message-thread lock), how late a
// message-thread timer ran, and how long the message loop went without turning.
// Every prop's flash is compared with the image. Prints figures; asserts nothing.

#include "PropBenchSetup.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>

using namespace propbench;

namespace
{
    /** Records how late each of its callbacks comes. */
    struct LatenessProbe : public juce::Timer
    {
        static constexpr int periodMs = 5;

        void start()
        {
            last = juce::Time::getMillisecondCounterHiRes();
            worst = 0.0;
            startTimer (periodMs);
        }

        void timerCallback() override
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();
            worst = std::max (worst, now - last - periodMs);
            last = now;
        }

        double last = 0.0, worst = 0.0;
    };

    struct Result
    {
        double ms = 0.0, lateMs = 0.0, loopMs = 0.0;
        int succeeded = 0, failed = 0, flashesRight = 0;
    };

    Result run (int numProps, int delayUs, const Firmware::Ptr& firmware)
    {
        const auto ids = plugProps (numProps, delayUs);

        PropManager manager;
        manager.stopTimer();
        manager.checkDevices();

        Finished finished;
        manager.notifier.addListener (&finished);
        LatenessProbe probe;

        auto* mm = juce::MessageManager::getInstance();
        mm->runDispatchLoopUntil (50);
        probe.start();

        const auto start = juce::Time::getMillisecondCounterHiRes();
        manager.uploadToAll (firmware);

        // Input from the window system is only read between turns of the loop.
        Result r;
        auto lastTurn = start;
        while (! finished.done)
        {
            mm->runDispatchLoopUntil (1);
            const auto now = juce::Time::getMillisecondCounterHiRes();
            r.loopMs = std::max (r.loopMs, now - lastTurn);
            lastTurn = now;
        }

        r.ms = juce::Time::getMillisecondCounterHiRes() - start;
        probe.stopTimer();
        r.lateMs = probe.worst;
        r.succeeded = finished.succeeded;
        r.failed = finished.failed;

        r.flashesRight = countExactFlashes (ids, *firmware);

        return r;
    }
}

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;

    const auto firmware = makeFirmware();
    const int padded = paddedSize;

    const int passes = padded / Prop::chunkSize;
    const double pausesMs = 20.0 + (passes / 10) * 5.0;   // the two 10 ms start sleeps, 5 ms every tenth chunk
    const double eraseMs = padded / eraseBytesPerMs;

    std::printf ("image %d bytes, %d data passes, erase %.0f ms, data-phase pauses %.0f ms per prop\n\n",
                 imageSize, passes, eraseMs, pausesMs);
    std::printf ("%-6s %-6s %10s %10s %7s %13s %8s %10s %10s %9s %s\n",
                 "delay", "props", "time ms", "floor ms", "ratio", "serial pauses", "vs 1", "late ms", "loop ms", "ok/fail", "flash");

    for (int delayUs : { 0, 1000 })
    {
        double single = 0.0;

        for (int n : { 1, 4, 16, 32 })
        {
            const auto r = run (n, delayUs, firmware);
            if (n == 1)
                single = r.ms;

            // One prop alone: 3 reports per data pass, the pauses and the erase.
            const double floor = passes * 3.0 * delayUs / 1000.0 + pausesMs + eraseMs;
            // The data-phase pauses of all props, were they taken one prop at a time.
            const double serialPauses = n * (passes / 10) * 5.0;

            std::printf ("%-6s %-6d %10.0f %10.0f %7.2f %13.0f %8.2f %10.1f %10.1f %4d/%-4d %d/%d\n",
                         delayUs == 0 ? "0" : "1 ms", n, r.ms, floor, r.ms / floor, serialPauses, r.ms / single,
                         r.lateMs, r.loopMs, r.succeeded, r.failed, r.flashesRight, n);
            std::fflush (stdout);
        }
    }

    propsim::reset();
    return 0;
}
