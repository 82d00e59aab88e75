// The watch over an upload, rule by rule: what a device reports and when, fed as the
// upload thread feeds it, and how the upload must end. The watch reads a clock of the
// test's own, so a row that spans minutes runs at once.

#include "props/UploadWatch.h"

#include <gtest/gtest.h>

#include <ostream>

namespace
{
    constexpr int second = 1000;
    constexpr int limit = UploadWatch::defaultStallLimitMs;
    constexpr int chunk = UploadWatch::chunkSize;
    constexpr int tesselyErase = 51200;
    constexpr int orvaneErase = 113664;
    /** Ten chunks: the bound is 30 requests. */
    constexpr int image = 600;
    /** Just under the stall limit. */
    constexpr int slow = 9500;

    enum class What { start, ready, erase, accepting, ask, complete };

    struct Step
    {
        int atMs;
        What what;
        int position;
    };

    /** What a device reports over time, in the order the upload thread notes it. */
    struct Script
    {
        Script& after (int ms) { now += ms; return *this; }
        /** uploadFirmware: the watch starts afresh. */
        Script& start() { return add (What::start); }
        /** The device is ready and beginUpload went out. */
        Script& ready() { return add (What::ready); }
        Script& erase (int position) { return add (What::erase, position); }
        /** Erase positions, gapMs apart. */
        Script& erase (std::initializer_list<int> positions, int gapMs)
        {
            for (auto p : positions)
                after (gapMs).erase (p);
            return *this;
        }
        /** State 4 seen while erasing: sending begins. */
        Script& accepting() { return add (What::accepting); }
        Script& ask (int position) { return add (What::ask, position); }
        /** Asks for every chunk in [from, to), gapMs apart (the first one gapMs from now). */
        Script& pass (int from, int to, int gapMs = 0)
        {
            for (int p = from; p < to; p += chunk)
                after (gapMs).ask (p);
            return *this;
        }
        Script& complete() { return add (What::complete); }

        /** A whole healthy upload at full speed, from its start. */
        Script& upload (int size)
        {
            return start().ready().erase (size / 2).erase (size).accepting().pass (0, size).complete();
        }

        Script& add (What what, int position = 0)
        {
            steps.push_back ({ now, what, position });
            return *this;
        }

        std::vector<Step> steps;
        int now = 0;
    };

    enum class End
    {
        flashed,            // "complete" with every chunk asked
        completeTooEarly,   // "complete" before that: a failure
        stalled,            // stood still for the limit
        refused,            // a report the watch does not bear: past the bound, erases back, outside the image
        none
    };

    struct Outcome
    {
        End end;
        int atMs = 0;

        bool operator== (const Outcome& o) const
        {
            return end == o.end && (end == End::flashed || end == End::completeTooEarly || atMs == o.atMs);
        }
    };

    [[maybe_unused]] void PrintTo (const Outcome& o, std::ostream* os)
    {
        static const char* names[] { "flashed", "complete too early", "stalled", "refused", "none" };
        *os << names[(int) o.end] << " at " << o.atMs << " ms";
    }

    Outcome flashed() { return { End::flashed }; }
    Outcome completeTooEarly() { return { End::completeTooEarly }; }
    Outcome stalledAt (int ms) { return { End::stalled, ms }; }
    Outcome refusedAt (int ms) { return { End::refused, ms }; }

    /** Plays a script into a watch as the upload thread would: each report at its time,
        and the stall check after every pass (a pass every tick). Earlier uploads of the
        script must be flashed; the outcome is that of the last one. */
    Outcome play (const Script& script, int uploadSize, int eraseSize)
    {
        constexpr int tick = 50;
        double now = 0.0;
        UploadWatch watch ([&now] { return now; });
        bool running = false;
        size_t next = 0;
        Outcome last { End::none };

        for (int t = 0; t <= script.now + 2 * limit; t += tick)
        {
            now = t;
            for (; next < script.steps.size() && script.steps[next].atMs <= t; ++next)
            {
                const auto& step = script.steps[next];
                bool goesOn = true;

                switch (step.what)
                {
                    case What::start:     watch.start (uploadSize, eraseSize); running = true; continue;
                    case What::ready:
                    case What::accepting: watch.noteMovement(); break;
                    case What::erase:     goesOn = watch.noteErasePosition (step.position); break;
                    case What::ask:       goesOn = watch.noteDataRequest (step.position); break;
                    case What::complete:
                        running = false;
                        last = watch.everyChunkAsked() ? flashed() : completeTooEarly();
                        if (last.end != End::flashed)
                            return last;
                        continue;
                }

                if (! goesOn)
                    return refusedAt (t);
            }

            if (running && watch.hasStalled())
                return stalledAt (t);
            if (! running && next == script.steps.size())
                return last;
        }

        return last;
    }

    struct Row
    {
        const char* name;
        Script script;
        Outcome outcome;
        int uploadSize = image;
        int eraseSize = orvaneErase;
    };

    /** Start, ready and erased at once; sending begins at `now`. */
    Script sending() { return Script().start().ready().erase (image).accepting(); }

    /** Every chunk, slowly, then complete. */
    Script& finishSlowly (Script& s) { return s.pass (0, image, slow).complete(); }
}

TEST (UploadWatch, EachRuleEndsTheUploadAsItMust)
{
    const std::vector<Row> rows {
        { "healthy, at full speed", Script().upload (image), flashed() },
        { "steps just under the limit in every phase",
          finishSlowly (Script().start().after (slow).ready().erase ({ 100, 300, image }, slow).after (slow).accepting()),
          flashed() },

        // Standing still, in each phase: the stall limit after the last movement.
        { "never ready", Script().start(), stalledAt (limit) },
        { "stops erasing", Script().start().ready().after (second).erase (300), stalledAt (second + limit) },
        { "stops asking", sending().after (second).ask (0), stalledAt (second + limit) },
        // Asking again for the chunk asked last is no movement: held to the bound it would
        // fail only at the 31st request, three minutes on.
        { "re-asks one offset every 6 s", [] {
              auto s = sending().ask (0).after (second).ask (chunk);
              for (int i = 0; i < 40; ++i)
                  s.after (6 * second).ask (chunk);
              return s;
          }(), stalledAt (second + limit) },

        // The chunk bits: "complete" counts only with every chunk asked at its own offset.
        { "one chunk never asked", sending().pass (0, image - chunk).complete(), completeTooEarly() },
        { "chunk 1 asked at 61, never at 60", sending().ask (0).ask (61).pass (2 * chunk, image).complete(), completeTooEarly() },

        // The bound: three requests per chunk in all.
        { "three passes", sending().pass (0, image).pass (0, image).pass (0, image).complete(), flashed() },
        { "a fourth pass", sending().pass (0, image).pass (0, image).pass (0, image).after (second).pass (0, image).complete(),
          refusedAt (second) },

        // What the image has no bytes for fails at once.
        { "asks at the padded end", sending().ask (0).after (second).ask (image), refusedAt (second) },
        { "asks at a negative offset", sending().ask (0).after (second).ask (-chunk), refusedAt (second) },

        // Erasing: a position below 0 or past the larger of the erase size and the image
        // is no movement; going back is borne three times.
        { "erase position below 0", Script().start().ready().after (second).erase (300).erase ({ -1000, -900, -800, -700 }, 6 * second),
          stalledAt (second + limit) },
        { "erase position past the erase size", Script().start().ready().after (second).erase (orvaneErase)
              .erase ({ orvaneErase + 1000, orvaneErase + 2000, orvaneErase + 3000 }, 6 * second),
          stalledAt (second + limit) },
        { "small image, erasing on up to the prop's erase size",
          finishSlowly (Script().start().ready().erase ({ 10000, 20000, 30000, 40000, tesselyErase }, 6 * second).accepting()),
          flashed(), image, tesselyErase },
        { "image larger than the erase size, erasing on to its end", [] {
              auto s = Script().start().ready().erase ({ 50000, 52000, 54000, 56000 }, 6 * second).accepting();
              return s.pass (0, 60000).complete();
          }(), flashed(), 60000, tesselyErase },
        { "erase goes back three times", [] {
              auto s = Script().start().ready();
              for (int i = 0; i < 3; ++i)
                  s.erase (300).erase (100);
              return s.erase (image).accepting().pass (0, image).complete();
          }(), flashed() },
        { "erase goes back a fourth time", [] {
              auto s = Script().start().ready();
              for (int i = 0; i < 3; ++i)
                  s.erase (300).erase (100);
              return s.erase (300).after (second).erase (100);
          }(), refusedAt (second) },

        // Nothing of one upload counts in the next into the same prop. (Prop notes the start
        // of sending just before the first request, which hides the first row's rule there.)
        { "second upload: its first request is the first upload's last", [] {
              auto s = Script().upload (image).after (second).start().ready().erase (image).accepting();
              return finishSlowly (s.after (6 * second).ask (image - chunk));
          }(), flashed() },
        { "second upload, after a long pause: its own three erases back and three passes", [] {
              Script s;
              for (int n = 0; n < 2; ++n)
              {
                  // The pause comes before each start, the stall check right after it.
                  s.after (3 * limit).start().after (second).ready();
                  for (int i = 0; i < 3; ++i)
                      s.erase (300).erase (100);
                  s.erase (image).accepting().pass (0, image).pass (0, image).pass (0, image).complete();
              }
              return s;
          }(), flashed() },
        { "second upload: the first one's chunks count for nothing",
          Script().upload (image).start().ready().erase (image).accepting().ask (0).complete(), completeTooEarly() },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (play (row.script, row.uploadSize, row.eraseSize), row.outcome);
    }
}
