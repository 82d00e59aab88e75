#include "props/UploadWatch.h"

UploadWatch::UploadWatch (Clock clock_)
    : clock (std::move (clock_))
{
}

void UploadWatch::start (int uploadSize_, int eraseSize, int stallLimitMs_)
{
    uploadSize = uploadSize_;
    // An erase position beyond everything there is to erase is no step forward.
    eraseEnd = juce::jmax (eraseSize, uploadSize);
    stallLimitMs = stallLimitMs_;
    lastMoveMs = clock();
    lastErasePosition = 0;
    erasesBack = 0;
    lastRequest = noRequest;
    dataRequests = 0;
    chunkAsked.assign ((size_t) juce::jmax (0, (uploadSize + chunkSize - 1) / chunkSize), false);
    chunksAsked = 0;
}

void UploadWatch::noteMovement()
{
    lastMoveMs = clock();
}

bool UploadWatch::noteErasePosition (int erasePosition)
{
    if (erasePosition < 0 || erasePosition > eraseEnd || erasePosition == lastErasePosition)
        return true;

    if (erasePosition < lastErasePosition && ++erasesBack > maxErasesBack)
        return false;

    lastErasePosition = erasePosition;
    noteMovement();
    return true;
}

bool UploadWatch::noteDataRequest (int requestedPosition)
{
    // Nothing of the image lies before its start or at or past its padded end: a device
    // asking there is broken and would never report the image complete.
    if (requestedPosition < 0 || requestedPosition >= uploadSize)
        return false;

    if (++dataRequests > requestsPerChunk * (int) chunkAsked.size())
        return false;

    // Asking again for the same chunk is standing still.
    if (requestedPosition != lastRequest)
        noteMovement();
    lastRequest = requestedPosition;

    // Only a request at a chunk's own offset gets that chunk whole.
    if (requestedPosition % chunkSize == 0)
    {
        const auto index = (size_t) (requestedPosition / chunkSize);
        if (index < chunkAsked.size() && ! chunkAsked[index])
        {
            chunkAsked[index] = true;
            ++chunksAsked;
        }
    }

    return true;
}

bool UploadWatch::everyChunkAsked() const
{
    return chunksAsked == (int) chunkAsked.size();
}

bool UploadWatch::hasStalled() const
{
    return clock() - lastMoveMs >= stallLimitMs;
}
