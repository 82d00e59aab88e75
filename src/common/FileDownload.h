#pragma once

#include <juce_core/juce_core.h>

#include "common/PrivateFiles.h"

#include <atomic>
#include <limits>
#include <memory>

/** A download of one address into a file, on its own thread.

    JUCE's own download task has no time-out and no size limit, and writes the
    target in place: a server that stalls would hold it for ever, an endless body
    would fill the disk, and a failed download would leave a cut-short file under
    the target's name. This one gives up when the reply stalls, refuses a body over
    its limit, writes into a temporary file beside the target and renames that into
    place only once the whole body has arrived with status 200. On failure nothing
    is left behind. Once cancelled or deleted it reports nothing. */
class FileDownload : public juce::URL::DownloadTask,
                     private juce::Thread
{
public:
    struct Options
    {
        /** How long the connection may take to open, and a reply may stall. */
        int timeoutMs = 5000;

        /** A body longer than this fails. */
        juce::int64 maxBytes = std::numeric_limits<juce::int64>::max();

        /** Open the connection in open(), on the calling thread, rather than on
            the download's own thread. */
        bool connectInOpen = false;

        /** On the download's own thread: how long opening the connection may take
            in all, redirects included; 0 for no limit beyond timeoutMs per step.
            A server that answers each request just before the time-out with a
            redirect would otherwise hold the connection for several time-outs. */
        int connectDeadlineMs = 0;

        /** Where the body is written until it is whole; in the target's folder so
            that the rename stays on one file system. Empty: the target's name + ".part". */
        juce::File tempFile;

        /** The owner's lock, when the owner asks isFinished() or hadError() under it. */
        const juce::CriticalSection* stateLock = nullptr;
    };

    FileDownload (const juce::URL& source, const juce::File& target, const Options& options,
                  juce::URL::DownloadTask::Listener* listener, const juce::String& name);

    /** Cancels the download and waits for its thread. */
    ~FileDownload() override;

    /** Opens the temporary file and, with connectInOpen, the connection. False when
        either cannot be opened: nothing is then left behind and nothing is reported. */
    bool open();

    /** Starts the transfer on the download's thread, after a successful open(). */
    void start();

    /** Asks the download to stop without waiting; from then on it reports nothing.
        A thread that waits for the network notices within about a second. */
    void cancel();

    /** cancel(), then waits for the download's thread to end. */
    void stop();

    /** The thread has ended (or never started). */
    bool hasEnded() const noexcept        { return ended.load(); }

    /** The connection could not be opened on the download's thread. */
    bool couldNotConnect() const noexcept { return notConnected.load(); }

private:
    static constexpr int bufferSize = 0x8000;   // small enough that progress moves on a slow body
    static constexpr int maxRedirects = 5;

    void run() override;
    std::unique_ptr<juce::WebInputStream> makeStream() const;
    void noteReply (juce::WebInputStream& web);
    bool copyBody (juce::WebInputStream& web);
    void setStream (juce::WebInputStream* web);
    bool connect (juce::WebInputStream& web);

    const juce::URL source;
    const Options options;
    const juce::File temp;
    juce::URL::DownloadTask::Listener* const listener;

    std::unique_ptr<PrivateFiles::FdOutputStream> out;
    std::unique_ptr<juce::WebInputStream> openedStream;   // connected in open()

    juce::CriticalSection streamLock;
    juce::WebInputStream* stream = nullptr;   // the stream in use, so that cancel() can break its wait
    std::atomic<bool> notConnected { false }, ended { true };

    JUCE_DECLARE_NON_COPYABLE (FileDownload)
};
