// How long a click waits while props upload. A real window with a button; clicks
// sent through the X server (XTest, from a connection of their own on another
// thread) while 0, 32 and 64 simulated props erase and send a 113,664-byte image;
// the wait is the time from sending a click until the button's handler runs.
// Clicks sent while the call that starts the uploads still runs on the message
// thread are counted apart ("start"): that call starts a thread per prop.
// A timer or callAsync probe cannot see this wait: they travel through the same
// message queue that keeps X input from being read. Prints figures; asserts nothing.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" taskset -c 2-7 build/bench/bench_input

#include "PropBenchSetup.h"
#include "XClicker.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

using namespace propbench;

namespace
{
    double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

    /** A button to click, above a bar that follows the upload as the upload screen's does. */
    struct ClickTarget : public juce::Component,
                         public QueuedNotifier<PropManager::PropManagerEvent>::Listener
    {
        ClickTarget()
        {
            addAndMakeVisible (button);
            button.onClick = [this]
            {
                handledAt = nowMs();
                handled.signal();
            };
            setSize (400, 200);
        }

        void resized() override { button.setBounds (150, 120, 100, 40); }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (juce::Colours::black);
            g.setColour (juce::Colours::orange);
            g.fillRect (50, 50, (int) (progress * 300.0f), 30);
        }

        void newMessage (const PropManager::PropManagerEvent& e) override
        {
            if (e.type == PropManager::PropManagerEvent::uploadProgress)
            {
                progress = e.progress;
                repaint();
            }
        }

        juce::TextButton button { "previous" };
        float progress = 0.0f;
        std::atomic<double> handledAt { 0.0 };
        juce::WaitableEvent handled;
    };

    /** start: the click was sent while the call that starts every prop's upload still
        ran on the message thread (it starts a thread per prop). */
    enum Phase { idle, start, erasing, sending, none };
    const char* phaseName (Phase p) { return p == idle ? "idle" : p == start ? "start" : p == erasing ? "erasing" : "sending"; }

    /** What the props' devices are doing: erasing while any of them erases. */
    Phase phaseOf (const std::vector<int>& ids)
    {
        bool anySending = false;
        for (int id : ids)
        {
            const int state = propsim::state (id);
            if (state == 3)
                return erasing;
            anySending = anySending || state == 4 || state == 5;
        }
        return anySending ? sending : none;
    }

    constexpr int answerTimeoutMs = 20000;
    constexpr int gapMs = 10;

    /** Sends clicks one after the other, each once the one before was answered. */
    struct Clicker
    {
        Clicker (ClickTarget& t, juce::Point<int> at) : target (t)
        {
            if (x.isReady())
                x.moveTo (at.x, at.y);
        }

        /** The wait of one click in ms, or a negative value when it was never answered. */
        double clickOnce()
        {
            target.handled.reset();
            const auto sent = nowMs();
            x.click();
            if (! target.handled.wait (answerTimeoutMs))
                return -1.0;
            return target.handledAt.load() - sent;
        }

        ClickTarget& target;
        XClicker x;
    };

    struct Waits
    {
        std::vector<double> ms;
        int lost = 0;

        void add (double wait) { if (wait < 0) ++lost; else ms.push_back (wait); }
        double worst() const { return ms.empty() ? 0.0 : *std::max_element (ms.begin(), ms.end()); }
        double median() const
        {
            if (ms.empty())
                return 0.0;
            auto sorted = ms;
            std::sort (sorted.begin(), sorted.end());
            const auto n = sorted.size();
            return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
        }
    };

    juce::String loadAverage()
    {
        return juce::File ("/proc/loadavg").loadFileAsString().upToFirstOccurrenceOf (" ", false, false);
    }

    /** Pumps the message loop until the condition holds. */
    void pumpUntil (const std::function<bool()>& condition)
    {
        auto* mm = juce::MessageManager::getInstance();
        while (! condition())
            mm->runDispatchLoopUntil (1);
    }
}

int main()
{
    XClicker::ignoreXErrors();
    juce::ScopedJuceInitialiser_GUI juce;
    auto* mm = juce::MessageManager::getInstance();

    ClickTarget target;
    juce::DocumentWindow window ("bench_input", juce::Colours::black, 0);
    window.setUsingNativeTitleBar (false);
    window.setContentNonOwned (&target, true);
    window.setTopLeftPosition (100, 100);
    window.setVisible (true);
    mm->runDispatchLoopUntil (500);

    Clicker clicker (target, target.button.getScreenBounds().getCentre());
    if (! clicker.x.isReady())
    {
        std::fprintf (stderr, "no X display with the XTest extension\n");
        return 1;
    }

    // A first click shows that clicks reach the button at all.
    {
        std::atomic<double> wait { 0.0 };
        std::atomic<bool> done { false };
        std::thread t ([&] { wait = clicker.clickOnce(); done = true; });
        pumpUntil ([&] { return done.load(); });
        t.join();
        if (wait.load() < 0)
        {
            std::fprintf (stderr, "the button never heard the click\n");
            return 1;
        }
    }

    const auto firmware = makeFirmware();
    constexpr int idleClicks = 40;
    constexpr int clicksPerPhase = 10;
    constexpr int maxRounds = 8;

    std::printf ("load average at start: %s\n", loadAverage().toRawUTF8());
    std::printf ("image %d bytes, 0 delay per report, erase %.0f ms per prop; a click every %d ms once the one before was answered\n\n",
                 imageSize, paddedSize / eraseBytesPerMs, gapMs);
    std::printf ("%-6s %-8s %7s %11s %10s %5s %7s %s\n", "props", "phase", "clicks", "median ms", "worst ms", "lost", "rounds", "flash exact");

    std::map<int, std::map<Phase, Waits>> waits;
    double worstIdle = 0.0, worst64 = 0.0, worst64Start = 0.0;

    for (int numProps : { 0, 32, 64 })
    {
        auto& byPhase = waits[numProps];
        int rounds = 0, exact = 0, flashed = 0;

        if (numProps == 0)
        {
            std::atomic<bool> done { false };
            std::thread t ([&]
            {
                for (int i = 0; i < idleClicks; ++i)
                {
                    byPhase[idle].add (clicker.clickOnce());
                    std::this_thread::sleep_for (std::chrono::milliseconds (gapMs));
                }
                done = true;
            });
            pumpUntil ([&] { return done.load(); });
            t.join();
        }

        while (numProps > 0 && rounds < maxRounds
               && (byPhase[erasing].ms.size() < clicksPerPhase || byPhase[sending].ms.size() < clicksPerPhase))
        {
            ++rounds;
            const auto ids = plugProps (numProps, 0);

            PropManager manager;
            manager.stopTimer();
            manager.checkDevices();
            Finished finished;
            manager.notifier.addListener (&finished);
            manager.notifier.addListener (&target);
            mm->runDispatchLoopUntil (50);

            std::atomic<bool> clicksDone { false }, starting { true };
            std::thread t ([&]
            {
                bool seen = false;
                for (;;)
                {
                    const auto phase = phaseOf (ids);
                    if (phase == none)
                    {
                        if (seen)
                            break;
                        std::this_thread::sleep_for (std::chrono::milliseconds (1));
                        continue;
                    }

                    seen = true;
                    const auto sentIn = starting ? start : phase;
                    byPhase[sentIn].add (clicker.clickOnce());
                    std::this_thread::sleep_for (std::chrono::milliseconds (gapMs));
                }
                clicksDone = true;
            });

            manager.uploadToAll (firmware);
            starting = false;
            pumpUntil ([&] { return finished.done && clicksDone.load(); });
            t.join();

            exact += countExactFlashes (ids, *firmware);
            flashed += numProps;
            manager.notifier.removeListener (&target);
        }

        for (auto phase : { idle, start, erasing, sending })
        {
            if (byPhase.count (phase) == 0)
                continue;

            const auto& w = byPhase[phase];
            std::printf ("%-6d %-8s %7d %11.1f %10.1f %5d %7d ", numProps, phaseName (phase), (int) w.ms.size(),
                         w.median(), w.worst(), w.lost, rounds);
            if (numProps > 0)
                std::printf ("%d/%d\n", exact, flashed);
            else
                std::printf ("-\n");

            if (numProps == 0)
                worstIdle = std::max (worstIdle, w.worst());
            if (numProps == 64)
            {
                auto& into = phase == start ? worst64Start : worst64;
                into = std::max (into, w.lost > 0 ? (double) answerTimeoutMs : w.worst());
            }
        }
        std::fflush (stdout);
    }

    propsim::reset();
    std::printf ("\nload average at end: %s\n", loadAverage().toRawUTF8());
    std::printf ("worst extra wait with 64 props, their start included: %.0f ms\n", std::max (worst64, worst64Start) - worstIdle);
    std::printf ("worst extra wait with 64 props: %.0f ms\n", worst64 - worstIdle);
    return 0;
}
