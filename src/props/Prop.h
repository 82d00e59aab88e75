#pragma once

#include "common/PropTypes.h"
#include "common/QueuedNotifier.h"
#include "props/ProgressGate.h"
#include "props/UploadWatch.h"

#include <hidapi/hidapi.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <optional>

/** First field of every output report. */
namespace PropCommand
{
    enum Value : juce::uint32
    {
        getStatus       = 0,
        beginUpload     = 1,
        enterUploadMode = 2,
        getInfo         = 16,
        sendData        = 128,
        restart         = 255
    };
}

/** The device states the host acts on; other values mean nothing to it. */
namespace PropDeviceState
{
    enum Value : int
    {
        readyForUpload = 2,
        acceptingData  = 4,
        uploadComplete = 6,
        uploadError    = 10
    };
}

/** One connected prop in its bootloader: its HID handle, what it reported about
    itself, and one firmware upload at a time on its own thread. It reports the
    upload only through `notifier`, which delivers on the message thread. */
class Prop : public juce::Thread
{
public:
    struct PropEvent
    {
        enum PropEventType
        {
            uploadProgress  = 0,
            uploadFailed    = 1,
            uploadFinished  = 2,    // the device reported the whole image
            uploadCancelled = 3     // the upload was asked to stop; not a success
        };

        Prop* prop = nullptr;
        int type = uploadProgress;
        float progress = 0.0f;
        /** Which call of uploadFirmware the record belongs to (see Prop::uploadId). */
        int uploadId = 0;
    };

    /** How the latest upload ended; written by the upload thread as its last act. */
    enum UploadResult
    {
        notEnded = 0,
        succeeded,
        failed,
        cancelled
    };

    /** Every read waits at most this long for a reply: one pass of a stop or a
        deletion waits no longer than this plus a few milliseconds. */
    static constexpr int readTimeoutMs = 250;
    static constexpr int reportSize = 65;
    static constexpr int chunkSize = UploadWatch::chunkSize;
    static constexpr int maxMissingReplies = 20;
    /** An upload whose device stands still this long fails: it would hold it for ever. */
    static constexpr int defaultStallLimitMs = UploadWatch::defaultStallLimitMs;

    Prop (const juce::String& productName, const juce::String& serialNumber, hid_device* device,
          int propType, int vendorId, int productId, const wchar_t* serialNumberChars);
    ~Prop() override;

    /** Ends an upload that still runs, takes a copy of the image and starts the upload
        thread. size is the padded upload size, a multiple of 60; imagePropType is the
        prop type the image is built for. An image this prop does not accept (see
        acceptsImage) is never written: that upload fails at once, without a report
        to the device. */
    void uploadFirmware (const juce::MemoryBlock* data, int size, int imagePropType);

    /** Whether an image may be written into this prop: it holds data and is built for
        this prop's type. */
    bool acceptsImage (const juce::MemoryBlock& data, int imagePropType) const;

    void run() override;
    /** Stores the value, brought into [0, 1], and posts it. */
    void setProgress (float value);

    /** Progress always lies in [0, 1]; a device's wild position must not carry it out. */
    static float clampProgress (float value);

    // Bootloader protocol; used by the creating thread during construction and by the
    // upload thread afterwards, never by two threads at once.
    void sendPacket (const juce::MemoryOutputStream& payload);
    std::optional<juce::MemoryBlock> readReply();
    /** Returns whether the device answered. */
    bool updateStatus();
    void requestInfo (int which);
    void sendEnterUploadMode();
    void sendBeginUpload (int size);
    void sendDataChunk (const juce::uint8* chunk);
    void sendRestart (int mode);

    /** Store what a status or info reply holds (the parsing halves of updateStatus and requestInfo). */
    void applyStatusReply (const juce::MemoryBlock& reply);
    void applyInfoReply (int which, const juce::MemoryBlock& reply);

    /** The 60 bytes sent for a device position: image bytes where they exist, zeros elsewhere. */
    static void buildChunk (const juce::MemoryBlock& image, int position, juce::uint8* chunk);

    juce::String productName;
    int vendorId;
    int productId;
    const wchar_t* serialNumberChars;   // valid only during construction
    int propType;
    juce::String serialNumber;
    hid_device* device;
    /** Where the bus listed the device when it was opened (set by PropManager). */
    juce::String devicePath;

    juce::uint16 infoWord1 = 0;
    juce::uint16 infoWord2 = 0;
    juce::uint16 hwRev = 0;
    juce::uint16 firmwareVersionCode = 0;
    juce::String firmwareDate;
    juce::String info1Text;
    juce::String info2Text;
    juce::String firmwareVersion;

    int state = 0;
    int position = 0;
    juce::String statusText;
    juce::String description { "[Not set]" };

    std::atomic<float> progress { 0.0f };
    std::atomic<bool> isUploading { false };
    bool info1Flag = false;
    bool info2Flag = false;

    /** A copy of the image, owned for the length of the upload. */
    juce::MemoryBlock uploadData;
    int uploadSize = 0;
    int uploadPropType = 0;
    int noReplyCount = 0;
    /** Tests shorten it; set it before uploadFirmware. */
    int stallLimitMs = defaultStallLimitMs;

    /** Counts the calls of uploadFirmware; records carry it, so a record of a superseded
        upload is never taken for one of the current upload. */
    std::atomic<int> uploadId { 0 };
    std::atomic<int> uploadResult { notEnded };

    /** The least time between two progress posts (see ProgressGate); tests set it
        before uploadFirmware. */
    int progressIntervalMs = ProgressGate::defaultIntervalMs;

    QueuedNotifier<PropEvent> notifier { 50 };

private:
    enum class Ending { finished, failed, cancelled };

    /** The message-thread lock of the progress steps, watching the prop's thread: an
        attempt gives up once the thread is asked to stop. One lock serves every step,
        because a lock made afresh for each (as MessageManagerLock is) can be destroyed
        by the upload thread while the message thread is still signalling it. */
    class MessageLock : private juce::Thread::Listener
    {
    public:
        explicit MessageLock (juce::Thread& threadToWatch);
        ~MessageLock() override;

        /** Returns whether the lock was taken; then exit() must follow. Gives up on a
            stop of the thread, and at once once the program is quitting. */
        bool enter();
        void exit();

    private:
        void exitSignalSent() override;

        juce::Thread& thread;
        juce::MessageManager::Lock lock;
    };

    MessageLock messageLock { *this };
    ProgressGate progressGate;

    /** A progress step: stores the value and, when the gate lets it through, posts it
        under the message-thread lock. Returns false when a stop made the lock attempt
        give up; the step's pause is then skipped. */
    bool progressStep (float value);
    /** Posts the last step the gate held back, so the screen sees it before the end. */
    void postHeldProgress();

    /** Whether the device stands still, works without bound or erases back and forth,
        and which chunks it asked for; started afresh with each upload. */
    UploadWatch watch;

    Ending performUpload();
    void discardLateReplies();
    void post (int type, float value);
    int eraseSize() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Prop)
};
