#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <limits>
#include <vector>

/** Watches one upload for a device that would hold it for ever: one that stands still,
    works without bound, erases back and forth, or asks where the image has no bytes.
    It also knows which chunks the device asked for, so "complete" can be judged. It is
    fed with what the device reported and reads the time from its clock; it sends
    nothing and waits for nothing, so one thread uses it, and tests drive it alone. */
class UploadWatch
{
public:
    /** Milliseconds from any fixed origin. */
    using Clock = std::function<double()>;

    static constexpr int chunkSize = 60;
    /** A device that stands still this long fails. */
    static constexpr int defaultStallLimitMs = 10000;
    /** A device may ask for chunks again (a check pass, a restart after a bad transfer),
        up to this many requests per chunk of the image in all. */
    static constexpr int requestsPerChunk = 3;
    /** Erasing never goes back; a device that moves its erase position back more often
        than this erases for ever. */
    static constexpr int maxErasesBack = 3;

    explicit UploadWatch (Clock clock = [] { return juce::Time::getMillisecondCounterHiRes(); });

    /** A new upload of uploadSize bytes (padded) into a prop that erases eraseSize bytes:
        nothing of an earlier upload counts, and the stall clock starts now. */
    void start (int uploadSize, int eraseSize, int stallLimitMs = defaultStallLimitMs);

    /** The device did something new: the stall clock starts again. */
    void noteMovement();

    /** An erase position; one beyond [0, the larger of the erase size and the upload size]
        is no movement. Returns false once the position has gone back more than
        maxErasesBack times. */
    bool noteErasePosition (int erasePosition);

    /** A request for the chunk at a position. Returns false for a position before the
        start or at or past the padded end, and once the requests exceed
        requestsPerChunk times the image's chunks. */
    bool noteDataRequest (int requestedPosition);

    /** Whether the device has asked for every chunk at the chunk's own offset. */
    bool everyChunkAsked() const;

    /** Whether the device has stood still for the stall limit. */
    bool hasStalled() const;

private:
    static constexpr juce::int64 noRequest = std::numeric_limits<juce::int64>::min();

    Clock clock;
    int uploadSize = 0;
    int eraseEnd = 0;
    int stallLimitMs = defaultStallLimitMs;
    double lastMoveMs = 0.0;
    int lastErasePosition = 0;
    int erasesBack = 0;
    juce::int64 lastRequest = noRequest;
    int dataRequests = 0;
    std::vector<bool> chunkAsked;
    int chunksAsked = 0;
};
