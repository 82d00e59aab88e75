#include "props/Prop.h"

#include <cmath>

Prop::Prop (const juce::String& productName_, const juce::String& serialNumber_, hid_device* device_,
            int propType_, int vendorId_, int productId_, const wchar_t* serialNumberChars_)
    : juce::Thread ("Prop"),
      productName (productName_),
      vendorId (vendorId_),
      productId (productId_),
      serialNumberChars (serialNumberChars_),
      propType (propType_),
      serialNumber (serialNumber_),
      device (device_)
{
    if (productName.toLowerCase().contains ("bootloader"))
    {
        requestInfo (1);
        requestInfo (2);
        const auto serial = serialNumberChars != nullptr ? juce::String (serialNumberChars) : serialNumber;
        description = "firmware: " + firmwareVersion + ", created: " + firmwareDate + ", hardware ID: " + serial;
    }
    else
    {
        sendRestart (1);
        updateStatus();
    }

    // It points into the caller's enumeration, which is freed after the scan.
    serialNumberChars = nullptr;
}

Prop::~Prop()
{
    // Every wait of an upload is bounded and the lock attempt gives up on a stop,
    // so this ends within about one read time-out.
    stopThread (-1);

    if (device != nullptr)
        hid_close (device);
    device = nullptr;
}

void Prop::uploadFirmware (const juce::MemoryBlock* data, int size, int imagePropType)
{
    stopThread (-1);

    uploadData = data != nullptr ? *data : juce::MemoryBlock();
    uploadSize = size;
    uploadPropType = imagePropType;
    progress = 0.0f;
    uploadResult = notEnded;
    ++uploadId;

    startThread();
}

bool Prop::acceptsImage (const juce::MemoryBlock& data, int imagePropType) const
{
    return data.getSize() > 0 && imagePropType == propType;
}

void Prop::setProgress (float value)
{
    value = clampProgress (value);
    progress = value;
    post (PropEvent::uploadProgress, value);
}

float Prop::clampProgress (float value)
{
    // A zero upload size gives NaN, which no comparison below would catch.
    return std::isnan (value) ? 0.0f : juce::jlimit (0.0f, 1.0f, value);
}

bool Prop::progressStep (float value)
{
    value = clampProgress (value);
    progress = value;

    const auto now = juce::Time::getMillisecondCounterHiRes();
    if (! progressGate.opens (value, now, progressIntervalMs))
        return true;

    if (! messageLock.enter())
        return false;

    setProgress (value);
    messageLock.exit();
    progressGate.posted (value, now);
    return true;
}

void Prop::postHeldProgress()
{
    const auto value = progress.load();
    if (progressGate.isPending (value) && messageLock.enter())
    {
        setProgress (value);
        messageLock.exit();
        progressGate.posted (value, juce::Time::getMillisecondCounterHiRes());
    }
}

void Prop::post (int type, float value)
{
    auto* event = new PropEvent();
    event->prop = this;
    event->type = type;
    event->progress = value;
    event->uploadId = uploadId.load();
    notifier.addMessage (event);
}

int Prop::eraseSize() const
{
    return propType == tessely ? 51200 : 113664;
}

void Prop::run()
{
    const auto ending = performUpload();
    postHeldProgress();

    // The result is published last, so whoever sees it knows the upload is over.
    switch (ending)
    {
        case Ending::finished:
            sendRestart (2);
            progress = 1.0f;
            isUploading = false;
            uploadResult = succeeded;
            post (PropEvent::uploadFinished, 1.0f);
            break;

        case Ending::failed:
            progress = 0.0f;
            isUploading = false;
            uploadResult = failed;
            post (PropEvent::uploadFailed, 0.0f);
            break;

        case Ending::cancelled:
            // No restart: the device holds a partial image and stays in its bootloader,
            // where the next upload can start over.
            progress = 0.0f;
            isUploading = false;
            uploadResult = cancelled;
            post (PropEvent::uploadCancelled, 0.0f);
            break;
    }
}

Prop::Ending Prop::performUpload()
{
    using namespace PropDeviceState;

    noReplyCount = 0;
    isUploading = true;
    progress = 0.0f;
    post (PropEvent::uploadProgress, 0.0f);
    watch.start (uploadSize, eraseSize(), stallLimitMs);
    progressGate.reset (0.0f, juce::Time::getMillisecondCounterHiRes());

    // Another type's image would leave the prop unable to run; an empty one would only
    // erase it. Either fails before a single report reaches the device.
    if (! acceptsImage (uploadData, uploadPropType))
        return Ending::failed;

    updateStatus();
    updateStatus();

    if (state != readyForUpload)
    {
        sendEnterUploadMode();

        while (state != readyForUpload)
        {
            if (threadShouldExit())
                return Ending::cancelled;

            wait (10);
            updateStatus();

            // Other states mean nothing to the host: only reaching state 2 is a step forward.
            if (state == uploadError || watch.hasStalled())
                return Ending::failed;
        }
    }

    sendBeginUpload (uploadSize);
    watch.noteMovement();
    wait (10);

    const auto erase = (float) eraseSize();

    while (! threadShouldExit())
    {
        updateStatus();
        wait (1);

        if (state == acceptingData)
            watch.noteMovement();
        else if (! watch.noteErasePosition (position))
            return Ending::failed;

        // "Complete" before a byte was sent cannot mean the device holds the image: it
        // is no success, and the device is not restarted out of its bootloader.
        if (state == uploadError || state == uploadComplete || watch.hasStalled())
            return Ending::failed;

        if (state == acceptingData)
            break;

        // The pause comes after the lock is let go: with several props erasing,
        // pauses taken under it would keep the message thread busy without a
        // break, and input and the window would go unanswered until erasing ended.
        if (position > 0 && progressStep (juce::jmin (0.5f, (float) position * 0.5f / erase)))
            wait (2);
    }

    int chunkCount = 0;
    juce::uint8 chunk[chunkSize];

    for (;;)
    {
        if (threadShouldExit())
            return Ending::cancelled;

        const bool answered = updateStatus();
        // Data carries no offset: the device stores it where it stands now. After an
        // unanswered request the stored position is stale, and its chunk would land
        // in the wrong place.
        const bool asked = answered && state == acceptingData;

        // A device asking where the image has no bytes, or past the bound, would never
        // report the image complete.
        if (asked && ! watch.noteDataRequest (position))
            return Ending::failed;

        if (state == uploadError || watch.hasStalled())
            return Ending::failed;

        if (asked)
        {
            buildChunk (uploadData, position, chunk);
            sendDataChunk (chunk);
            ++chunkCount;
        }
        else if (state == uploadComplete)
        {
            // Without every chunk it cannot hold the image: a failure, and no restart
            // takes it out of its bootloader.
            return watch.everyChunkAsked() ? Ending::finished : Ending::failed;
        }

        if (chunkCount % 10 == 0 && progressStep (0.5f + (float) position * 0.5f / (float) uploadSize))
            wait (5);   // outside the lock, as while erasing
    }
}

Prop::MessageLock::MessageLock (juce::Thread& threadToWatch)
    : thread (threadToWatch)
{
    thread.addListener (this);
}

Prop::MessageLock::~MessageLock()
{
    thread.removeListener (this);
}

bool Prop::MessageLock::enter()
{
    // An attempt can also end because of an earlier stop's abort; only a stop of
    // this run gives up.
    while (! thread.threadShouldExit())
    {
        if (lock.tryEnter())
        {
            if (! thread.threadShouldExit())
                return true;

            lock.exit();
            return false;
        }

        // Once the program quits no attempt can succeed: every one fails at once, and
        // retrying would spin this thread until shutdown stops it.
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        if (mm == nullptr || mm->hasStopMessageBeenSent())
            return false;
    }

    return false;
}

void Prop::MessageLock::exit()
{
    lock.exit();
}

void Prop::MessageLock::exitSignalSent()
{
    lock.abort();
}

void Prop::buildChunk (const juce::MemoryBlock& image, int position, juce::uint8* chunk)
{
    const auto size = (juce::int64) image.getSize();
    const auto* bytes = static_cast<const juce::uint8*> (image.getData());

    for (int i = 0; i < chunkSize; ++i)
    {
        const auto at = (juce::int64) position + i;
        chunk[i] = at >= 0 && at < size ? bytes[at] : 0;
    }
}
