#pragma once

// Which offsets a simulated device asks for in its data phase, and when it reports
// the image complete: in order, or as its spec's faults and re-reading habits say.

#include "PropSim.h"

namespace propsim
{
    class RequestOrder
    {
    public:
        /** A new upload of uploadSize bytes; returns the first offset asked for, or
            uploadSize when the device asks for nothing and reports complete at once. */
        int start (const DeviceSpec& spec, int uploadSize);

        /** The chunk at `at` has arrived; returns the next offset asked for, or -1 once
            the device reports complete. */
        int after (int at);

    private:
        bool skips (int offset) const;
        /** Where the current pass ends: a device that took the last chunk first does
            not ask for it again. */
        int passEnd() const;
        /** The first offset from `from` on that is asked for in this pass; passEnd when
            none is left. */
        int nextWanted (int from) const;

        DeviceSpec spec;
        int size = 0;
        int passesDone = 0;
        bool againDone = false;
        bool lastFirstDone = false;
    };
}
