/*
 * Steps a simulated device through its data phase in 60-byte chunks: start resets the pass state
 * and picks the first offset, and after, told which chunk arrived, picks the next one or returns
 * -1 for complete. nextWanted passes over chunks touching the skip range and stops at passEnd,
 * which drops the last chunk once it was taken first.
 */
#include "RequestOrder.h"

#include <algorithm>

namespace propsim
{
    int RequestOrder::start (const DeviceSpec& s, int uploadSize)
    {
        spec = s;
        size = uploadSize;
        passesDone = 0;
        againDone = false;
        lastFirstDone = false;
        return spec.lastFirst ? std::max (0, size - 60) : nextWanted (0);
    }

    int RequestOrder::after (int at)
    {
        const int arrived = at + 60;

        if (spec.wander == Wander::bouncing && arrived > 60)
            return 0;

        if (spec.completeAt >= 0 && arrived >= spec.completeAt)
            return -1;

        int next = arrived;
        if (spec.lastFirst && ! lastFirstDone)
        {
            lastFirstDone = true;
            next = 0;
        }
        else if (spec.againAt >= 0 && ! againDone && arrived >= spec.againAt)
        {
            againDone = true;
            next = 0;
        }

        next = nextWanted (next);
        if (next < passEnd())
            return next;

        if (spec.wander == Wander::sending || ++passesDone < spec.passes)
            return nextWanted (0);

        return -1;
    }

    bool RequestOrder::skips (int offset) const
    {
        // Overlap test: with skipFrom 100 and skipTo 130, the chunks at 60 and 120 are skipped,
        // while those at 0 and 180 are not.
        return spec.skipFrom >= 0 && offset <= spec.skipTo && offset + 59 >= spec.skipFrom;
    }

    int RequestOrder::passEnd() const
    {
        return lastFirstDone ? size - 60 : size;
    }

    int RequestOrder::nextWanted (int from) const
    {
        while (from < passEnd() && skips (from))
            from += 60;
        return std::min (from, passEnd());
    }
}
