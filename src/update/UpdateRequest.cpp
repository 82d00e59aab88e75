#include "update/UpdateRequest.h"

#include "common/BoundedRead.h"

#include <cmath>

namespace
{
    // Replies here are a few hundred bytes to a few kilobytes: small pieces let
    // the reading thread see a stop between them, and cost nothing at that size.
    constexpr int pieceSize = 4096;

    /** Breaks the request's stream from another thread: when the requesting thread
        is asked to stop (it listens to that thread) or when the deadline passes.
        A read under way then returns at once, and the request fails. */
    class Breaker : public juce::Thread::Listener
    {
    public:
        /** False when the request was broken before its stream was attached. */
        bool attach (juce::WebInputStream& web)
        {
            const juce::ScopedLock sl (lock);
            stream = &web;
            return ! broken;
        }

        /** From here on nothing touches the stream. */
        void detach()
        {
            const juce::ScopedLock sl (lock);
            stream = nullptr;
        }

        void breakOff()
        {
            const juce::ScopedLock sl (lock);
            broken = true;

            if (stream != nullptr)
                stream->cancel();
        }

        bool wasBroken() const
        {
            const juce::ScopedLock sl (lock);
            return broken;
        }

        void exitSignalSent() override { breakOff(); }

    private:
        juce::CriticalSection lock;
        juce::WebInputStream* stream = nullptr;
        bool broken = false;
    };

    /** Breaks the request once its deadline has passed, unless it ended first. */
    class Deadline : private juce::Thread
    {
    public:
        Deadline (int ms, Breaker& requestBreaker)
            : juce::Thread ("Update deadline"),
              end (juce::Time::getMillisecondCounterHiRes() + ms),
              breaker (requestBreaker)
        {
            startThread();
        }

        ~Deadline() override
        {
            signalThreadShouldExit();
            notify();
            waitForThreadToExit (-1);
        }

    private:
        void run() override
        {
            while (! threadShouldExit())
            {
                const auto left = end - juce::Time::getMillisecondCounterHiRes();

                if (left <= 0)
                {
                    breaker.breakOff();
                    return;
                }

                wait ((int) std::ceil (left));
            }
        }

        const double end;
        Breaker& breaker;
    };
}

bool UpdateRequest::fetch (const juce::URL& url, const Limits& limits, juce::MemoryOutputStream& body)
{
    juce::WebInputStream web (url, false);
    web.withConnectionTimeout (limits.connectionTimeoutMs);
    web.withNumRedirectsToFollow (maxRedirects);

    Breaker breaker;
    auto* thread = juce::Thread::getCurrentThread();

    if (thread != nullptr)
    {
        thread->addListener (&breaker);

        // Asked before the listener was in place.
        if (thread->threadShouldExit())
            breaker.breakOff();
    }

    bool ok = false;

    if (breaker.attach (web))
    {
        const Deadline deadline (limits.deadlineMs, breaker);

        ok = web.connect (nullptr)
             && web.getStatusCode() == 200
             && web.getTotalLength() <= limits.maxBytes
             && BoundedRead::readAtMost (web, body, limits.maxBytes, pieceSize)
             && ! web.isError();
    }

    breaker.detach();

    if (thread != nullptr)
        thread->removeListener (&breaker);

    return ok && ! breaker.wasBroken();
}
