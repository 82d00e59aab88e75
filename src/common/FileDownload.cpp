#include "common/FileDownload.h"

#include "common/Deadline.h"

#include <cstdio>

namespace
{
    /** Puts a finished download in place of its target in one step. File::moveFileTo
        deletes the target first, which would let a reader find it missing for a moment. */
    bool moveIntoPlace (const juce::File& temp, const juce::File& target)
    {
       #if JUCE_WINDOWS
        return temp.replaceFileIn (target);
       #else
        return std::rename (temp.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0;
       #endif
    }
}

FileDownload::FileDownload (const juce::URL& sourceURL, const juce::File& target, const Options& downloadOptions,
                            juce::URL::DownloadTask::Listener* taskListener, const juce::String& name)
    : juce::Thread (name),
      source (sourceURL),
      options (downloadOptions),
      temp (downloadOptions.tempFile != juce::File() ? downloadOptions.tempFile
                                                     : target.getSiblingFile (target.getFileName() + ".part")),
      listener (taskListener)
{
    targetLocation = target;
}

FileDownload::~FileDownload()
{
    stop();
    out.reset();
    openedStream.reset();
    temp.deleteFile();
}

bool FileDownload::open()
{
    // A file left by an earlier run would be appended to. Created afresh, never
    // through a link someone placed at its name: if that cannot be removed, the
    // download does not start.
    temp.deleteFile();
    auto fd = PrivateFiles::createExclusive (temp, 0644);

    if (! fd.isValid())
        return false;

    out = std::make_unique<PrivateFiles::FdOutputStream> (std::move (fd));

    if (options.connectInOpen)
    {
        openedStream = makeStream();

        if (! openedStream->connect (nullptr) || openedStream->getStatusCode() <= 0)
        {
            openedStream.reset();
            out.reset();
            temp.deleteFile();
            return false;
        }

        noteReply (*openedStream);
    }

    return true;
}

void FileDownload::start()
{
    ended = false;
    startThread();
}

void FileDownload::cancel()
{
    signalThreadShouldExit();

    const juce::ScopedLock sl (streamLock);
    if (stream != nullptr)
        stream->cancel();
}

void FileDownload::stop()
{
    cancel();
    waitForThreadToExit (-1);
}

std::unique_ptr<juce::WebInputStream> FileDownload::makeStream() const
{
    auto web = std::make_unique<juce::WebInputStream> (source, false);
    web->withConnectionTimeout (options.timeoutMs);
    web->withNumRedirectsToFollow (maxRedirects);
    return web;
}

void FileDownload::noteReply (juce::WebInputStream& web)
{
    httpCode = web.getStatusCode();
    contentLength = web.getTotalLength();
}

void FileDownload::setStream (juce::WebInputStream* web)
{
    const juce::ScopedLock sl (streamLock);
    stream = web;
}

void FileDownload::run()
{
    auto web = std::move (openedStream);

    if (web == nullptr)
    {
        // Connecting here, where cancel() can break the wait: the stream is made
        // visible to it before the connection is tried.
        auto fresh = makeStream();

        {
            const juce::ScopedLock sl (streamLock);
            if (threadShouldExit())
            {
                ended = true;
                return;
            }
            stream = fresh.get();
        }

        if (connect (*fresh))
        {
            noteReply (*fresh);
            web = std::move (fresh);
        }
        else
        {
            setStream (nullptr);
            notConnected = true;
        }
    }
    else
    {
        setStream (web.get());
    }

    bool ok = web != nullptr && copyBody (*web);

    setStream (nullptr);
    web.reset();

    ok = ok && out != nullptr && out->isOk();
    out.reset();

    ok = ok && ! threadShouldExit() && moveIntoPlace (temp, targetLocation);

    if (! ok)
        temp.deleteFile();

    {
        const juce::ScopedLock sl (options.stateLock != nullptr ? *options.stateLock : streamLock);
        error = ! ok;
        finished = true;
    }

    if (! threadShouldExit())
        listener->finished (this, ok);

    ended = true;
}

bool FileDownload::connect (juce::WebInputStream& web)
{
    if (options.connectDeadlineMs <= 0)
        return web.connect (nullptr);

    // Breaks the wait as cancel() does, but leaves the thread to report the failure.
    bool expired = false, connected = false;
    {
        const Deadline deadline (options.connectDeadlineMs, [this, &expired] {
            const juce::ScopedLock sl (streamLock);
            expired = true;
            if (stream != nullptr)
                stream->cancel();
        });

        connected = web.connect (nullptr);
    }

    return connected && ! expired;
}

bool FileDownload::copyBody (juce::WebInputStream& web)
{
    if (httpCode != 200 || contentLength > options.maxBytes)
        return false;

    juce::HeapBlock<char> buffer (bufferSize);

    while (! (web.isExhausted() || web.isError() || threadShouldExit()))
    {
        const auto wanted = contentLength < 0 ? bufferSize
                                              : (int) juce::jmin ((juce::int64) bufferSize, contentLength - downloaded);
        if (wanted <= 0)
            break;

        const auto n = web.read (buffer.get(), wanted);

        if (n < 0 || web.isError() || threadShouldExit())
            return false;

        if (n == 0)
            continue;

        if (downloaded + n > options.maxBytes || ! out->write (buffer.get(), (size_t) n))
            return false;

        downloaded += n;

        if (! threadShouldExit())
            listener->progress (this, downloaded, contentLength);
    }

    if (web.isError() || threadShouldExit())
        return false;

    // A body that ended before its announced length is cut short.
    if (contentLength >= 0 && downloaded != contentLength)
        return false;

    return true;
}
