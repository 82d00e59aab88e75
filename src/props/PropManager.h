#pragma once

#include "firmware/Firmware.h"
#include "props/Prop.h"

/** The one owner of the connected props. Every 100 ms it lists the HID devices of
    the chosen prop type, turns new bootloader devices into props, tells type-2
    devices that run their application to restart into their bootloader and drops
    props whose device has gone. It uploads one firmware to all props at once and
    reports an overall progress with counts of props that succeeded and failed.
    Everything runs on the message thread. */
class PropManager : public juce::Timer,
                    public QueuedNotifier<Prop::PropEvent>::Listener
{
public:
    struct PropManagerEvent
    {
        enum PropManagerEventType
        {
            propsChanged    = 0,    // a scan removed a prop or tried to add one
            uploadProgress  = 1,    // after every prop event of the running upload
            uploadsFinished = 2,    // every prop's upload has ended; same values as the progress before it
            uploadRefused   = 3     // an upload request that wrote nothing and stopped nothing; reason says why
        };

        int type = propsChanged;
        float progress = 0.0f;
        int numSucceeded = 0;
        int numFailed = 0;
        /** uploadRefused: what is wrong and what to do, for the user to read. */
        juce::String reason;
        /** uploadRefused: an upload started earlier goes on; its records follow at once. */
        bool uploadGoesOn = false;
    };

    /** Starts the 100 ms scan at once. */
    PropManager();
    ~PropManager() override;

    JUCE_DECLARE_SINGLETON (PropManager, true)

    void timerCallback() override;

    /** One scan of the bus; does nothing while an upload runs. A prop whose device was
        plugged in again since it was opened is replaced by a fresh one. */
    void checkDevices();

    Prop* addProp (const hid_device_info* entry);
    static void restartIntoBootloader (const hid_device_info* entry);
    static int getTypeForProductId (int productId);
    Prop* getPropWithSerial (const juce::String& serialNumber) const;

    /** Deletes every prop and stores the type. */
    void setPropType (int type);
    /** Sets the type at once, or, while an upload runs, when it has ended: deleting
        props mid-upload would cut their uploads short. */
    void setPropTypeWhenIdle (int type);
    /** Deletes every prop. */
    void clearProps();

    /** Uploads FirmwareManager's requested firmware (or, without a request, the one
        written last) to every prop, with the revisions the user accepted it for. The
        request is used up. */
    void uploadToAll();
    /** Uploads the given firmware to every prop.

        A request that cannot be carried out is refused as a whole and writes nothing:
        no props, no firmware, or an image that some prop does not accept (built for
        another prop type or for a hardware revision it is not compatible with, or
        without data). acceptedRevisions are revisions the user let this image be written
        into although it is not made for them (never revision 0, which a prop has when it
        did not report one). Before this returns, a refusal posts one uploadRefused record
        whose reason tells the user what is wrong. A refusal stops nothing: an upload of
        an earlier call goes on to its end, and the refusal record is followed at once
        by that upload's progress. A request that is carried out stops the uploads of
        an earlier call, all at once, and becomes FirmwareManager's selected firmware. */
    void uploadToAll (Firmware::Ptr firmware, const juce::Array<int>& acceptedRevisions = {});

    /** The listed props' hardware revisions, each once, in ascending order. */
    juce::Array<int> getRevisions() const;
    /** Orvane props that do not share one hardware revision, and so are not flashed
        together. Props without a revision ahead of the first one with a revision are
        not compared; a later one counts as different. */
    bool revisionsDiffer() const;

    void newMessage (const Prop::PropEvent& event) override;

    /** Posts the overall progress, and uploadsFinished once every prop has ended. */
    void updateUploadProgress();

    juce::OwnedArray<Prop> props;
    juce::Array<bool> propSucceeded;
    juce::Array<bool> propFinished;
    int propType = 0;
    bool isUploading = false;
    QueuedNotifier<PropManagerEvent> notifier { 100 };

private:
    bool collectEndings();
    /** The prop's device left the bus and came back: its handle is dead. */
    static bool wasPluggedInAgain (Prop& prop, const hid_device_info* devices);
    static bool imageFits (const Firmware& firmware, const Prop& prop, const juce::Array<int>& acceptedRevisions);
    /** Ends a request that writes nothing, telling the user why; an upload under way goes on. */
    void refuseUpload (const juce::String& reason);
    /** Asks every prop's upload to stop, without waiting. */
    void stopAllUploads();

    int pendingPropType = -1;  // chosen during an upload, applied when it ends
    juce::String uploadingName;   // the firmware of the upload under way, for a refusal to name
    void post (int type, float progress = 0.0f, int numSucceeded = 0, int numFailed = 0, const juce::String& reason = {},
               bool uploadGoesOn = false);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PropManager)
};
