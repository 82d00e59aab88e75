#include "props/PropManager.h"

#include "firmware/FirmwareManager.h"
#include "props/UploadRefusal.h"

#include <algorithm>
#include <cmath>
#include <utility>

JUCE_IMPLEMENT_SINGLETON (PropManager)

PropManager::PropManager()
{
    startTimer (100);
}

PropManager::~PropManager()
{
    // Members go in reverse order of declaration: the notifier first (no screen hears
    // anything more), then the flags, then every prop from the last to the first,
    // each waiting for its upload thread; the timer stops with the base class.
    stopAllUploads();
}

void PropManager::stopAllUploads()
{
    // Asked all at once, the props end their uploads side by side; one after the
    // other, each unanswering prop would add a read time-out to the wait.
    for (auto* prop : props)
        prop->signalThreadShouldExit();
}

void PropManager::timerCallback()
{
    // A prop's last record can be dropped by a full queue; its own final state still
    // ends the upload.
    if (isUploading)
    {
        if (collectEndings())
            updateUploadProgress();
        return;
    }

    if (pendingPropType >= 0)
    {
        const auto type = std::exchange (pendingPropType, -1);
        if (type != propType)
        {
            setPropType (type);
            post (PropManagerEvent::propsChanged);
        }
    }

    checkDevices();
}

int PropManager::getTypeForProductId (int productId)
{
    return productId == propTypeProductIds[vurn] ? vurn : tessely;
}

Prop* PropManager::getPropWithSerial (const juce::String& serialNumber) const
{
    for (auto* prop : props)
        if (prop->serialNumber == serialNumber)
            return prop;

    return nullptr;
}

void PropManager::checkDevices()
{
    if (isUploading)
        return;

    const auto productId = (unsigned short) propTypeProductIds[juce::jlimit (0, numPropTypes - 1, propType)];
    auto* devices = hid_enumerate (propVendorId, productId);

    bool changed = false;
    juce::StringArray present;

    for (auto* entry = devices; entry != nullptr; entry = entry->next)
    {
        const auto serial = entry->serial_number != nullptr ? juce::String (entry->serial_number) : juce::String();
        const auto product = entry->product_string != nullptr ? juce::String (entry->product_string) : juce::String();
        const bool bootloader = product.toLowerCase().contains ("bootloader");
        auto* prop = getPropWithSerial (serial);

        // A prop's handle does not survive its device being plugged in again, also
        // during an upload, when no scan runs: the device is opened afresh.
        if (prop != nullptr && bootloader && wasPluggedInAgain (*prop, devices))
        {
            props.removeObject (prop, true);
            prop = nullptr;
            changed = true;
        }

        if (prop == nullptr)
        {
            if (bootloader)
            {
                addProp (entry);
                changed = true;
            }
            else if (entry->product_id == propTypeProductIds[vurn])
            {
                restartIntoBootloader (entry);
            }
        }

        present.add (serial);
    }

    hid_free_enumeration (devices);

    juce::Array<Prop*> gone;
    for (auto* prop : props)
        if (! present.contains (prop->serialNumber))
            gone.add (prop);

    for (auto* prop : gone)
        props.removeObject (prop, true);

    if (changed || ! gone.isEmpty())
        post (PropManagerEvent::propsChanged);
}

bool PropManager::wasPluggedInAgain (Prop& prop, const hid_device_info* devices)
{
    // Most buses list a device plugged in again under a new path.
    bool listedUnderItsPath = false;
    for (auto* entry = devices; entry != nullptr && ! listedUnderItsPath; entry = entry->next)
        listedUnderItsPath = entry->serial_number != nullptr && prop.serialNumber == juce::String (entry->serial_number)
                             && entry->path != nullptr && prop.devicePath == entry->path;

    if (! listedUnderItsPath)
        return true;

    // Linux hidraw gives it its old node back; only its old handle tells, by failing.
    // The probe waits for nothing, and an idle prop's device sends nothing unasked.
    if (prop.device == nullptr || prop.isThreadRunning())
        return false;

    juce::uint8 report[Prop::reportSize - 1];
    return hid_read_timeout (prop.device, report, sizeof (report), 0) < 0;
}

Prop* PropManager::addProp (const hid_device_info* entry)
{
    if (entry->vendor_id == 0 || entry->product_id == 0 || entry->serial_number == nullptr)
        return nullptr;

    auto* device = hid_open (entry->vendor_id, entry->product_id, entry->serial_number);
    if (device == nullptr)
        return nullptr;

    const auto product = entry->product_string != nullptr ? juce::String (entry->product_string) : juce::String();
    auto* prop = props.add (new Prop (product, juce::String (entry->serial_number), device,
                                      getTypeForProductId (entry->product_id),
                                      entry->vendor_id, entry->product_id, entry->serial_number));
    prop->devicePath = entry->path != nullptr ? juce::String (entry->path) : juce::String();
    prop->notifier.addListener (this);
    return prop;
}

void PropManager::restartIntoBootloader (const hid_device_info* entry)
{
    auto* device = hid_open (entry->vendor_id, entry->product_id, entry->serial_number);
    if (device == nullptr)
        return;

    juce::uint8 report[Prop::reportSize] = { 0x00, 0xFF, 0x00, 0x00, 0x00, 0x01 };
    hid_write (device, report, sizeof (report));
    hid_close (device);
}

void PropManager::setPropType (int type)
{
    clearProps();
    propType = type;
    pendingPropType = -1;
}

void PropManager::setPropTypeWhenIdle (int type)
{
    if (isUploading)
        pendingPropType = type;
    else
        setPropType (type);
}

void PropManager::clearProps()
{
    // Deleting a prop stops its upload, so an upload in progress is over with it and
    // the scan must not stay suspended.
    stopAllUploads();
    props.clear();
    isUploading = false;
    propSucceeded.clear();
    propFinished.clear();
}

void PropManager::uploadToAll()
{
    auto* firmwares = FirmwareManager::getInstance();
    if (firmwares == nullptr)
        return;

    // The request is used up whatever becomes of it: a refused one leaves no trace.
    const Firmware::Ptr firmware = firmwares->getFirmwareForNextUpload();
    firmwares->requestedFirmware = nullptr;
    uploadToAll (firmware, firmwares->getAcceptedRevisions (firmware.get()));
}

void PropManager::uploadToAll (Firmware::Ptr firmware, const juce::Array<int>& acceptedRevisions)
{
    // A screen that starts an upload waits for its end: a request that cannot start
    // must say so, or that screen would wait on nothing.
    if (props.isEmpty())
    {
        refuseUpload (UploadRefusal::noProps());
        return;
    }

    // What runs is left alone until the request is known to be carried out: a refused
    // request must not cut off an upload under way, leaving props half written.
    const UploadRefusal::UnderWay underWay { isUploading, uploadingName };

    if (firmware == nullptr)
    {
        refuseUpload (UploadRefusal::noFirmware (underWay));
        return;
    }

    const Prop* firstMisfit = nullptr;
    int othersThatMisfit = 0;

    for (auto* prop : props)
    {
        if (imageFits (*firmware, *prop, acceptedRevisions))
            continue;

        if (firstMisfit == nullptr)
            firstMisfit = prop;
        else
            ++othersThatMisfit;
    }

    if (firstMisfit != nullptr)
    {
        refuseUpload (UploadRefusal::misfit (*firmware, *firstMisfit, othersThatMisfit, underWay));
        return;
    }

    // Uploads still running from an earlier call stop together rather than one by one.
    stopAllUploads();

    isUploading = true;
    uploadingName = firmware->name;

    // "The same firmware" is what was really written last, never a refused pick.
    if (auto* firmwares = FirmwareManager::getInstanceWithoutCreating())
        firmwares->selectedFirmware = firmware;
    propSucceeded.clear();
    propFinished.clear();

    // Each prop takes its own copy of the image, so the record may go at any time.
    for (auto* prop : props)
    {
        propSucceeded.add (false);
        propFinished.add (false);
        prop->uploadFirmware (&firmware->data, firmware->paddedSize, firmware->propType);
    }
}

bool PropManager::imageFits (const Firmware& firmware, const Prop& prop, const juce::Array<int>& acceptedRevisions)
{
    const int revision = prop.hwRev;

    // Revision 0 says only that the prop never reported its revision: no "Yes" can
    // vouch for whatever board it really is.
    const bool accepted = revision != 0 && acceptedRevisions.contains (revision);

    return prop.acceptsImage (firmware.data, firmware.propType)
           && (firmware.isCompatible (revision) || accepted);
}

juce::Array<int> PropManager::getRevisions() const
{
    juce::Array<int> revisions;
    for (auto* prop : props)
        if (! revisions.contains ((int) prop->hwRev))
            revisions.addUsingDefaultSort ((int) prop->hwRev);

    return revisions;
}

bool PropManager::revisionsDiffer() const
{
    if (propType != vurn)
        return false;

    int reference = 0;
    for (auto* prop : props)
    {
        const int revision = prop->hwRev;
        if (reference == 0)
            reference = revision;
        else if (revision != reference)
            return true;
    }

    return false;
}

void PropManager::refuseUpload (const juce::String& reason)
{
    // A refusal touches no prop: an upload under way goes on to its end, with its
    // bookkeeping, and the scan stays suspended until then.
    post (PropManagerEvent::uploadRefused, 0.0f, 0, 0, reason, isUploading);

    // The screen that heard the refusal goes on showing that upload: its state now,
    // before anything is painted, then its records as they come.
    if (isUploading)
    {
        collectEndings();
        updateUploadProgress();
    }
}

void PropManager::newMessage (const Prop::PropEvent& event)
{
    // Records that arrive after the upload has ended, or that belong to an upload a
    // later uploadToAll superseded, change nothing.
    if (! isUploading || ! props.contains (event.prop) || event.uploadId != event.prop->uploadId.load())
        return;

    collectEndings();
    updateUploadProgress();
}

bool PropManager::collectEndings()
{
    // A prop's outcome is taken from its own result, which its thread writes last, so
    // each prop is counted once, when its upload has really ended, whatever became of
    // its records.
    bool changed = false;

    for (int i = 0; i < props.size() && i < propFinished.size(); ++i)
    {
        if (propFinished[i])
            continue;

        const auto result = props[i]->uploadResult.load();
        if (result == Prop::notEnded)
            continue;

        propFinished.set (i, true);
        propSucceeded.set (i, result == Prop::succeeded);
        changed = true;
    }

    return changed;
}

void PropManager::updateUploadProgress()
{
    if (props.isEmpty())
        return;

    float sum = 0.0f;
    int numSucceeded = 0, numFailed = 0;
    bool allEnded = true;

    for (int i = 0; i < props.size(); ++i)
    {
        if (propFinished[i])
        {
            sum += 1.0f;
            ++(propSucceeded[i] ? numSucceeded : numFailed);
        }
        else
        {
            sum += props[i]->progress.load();
            allEnded = false;
        }
    }

    auto progress = sum / (float) props.size();

    // 1.0 means every prop has ended; running props that report 1.0 (or rounding)
    // must not say so.
    if (! allEnded)
        progress = juce::jmin (progress, std::nextafter (1.0f, 0.0f));

    post (PropManagerEvent::uploadProgress, progress, numSucceeded, numFailed);

    if (allEnded)
    {
        post (PropManagerEvent::uploadsFinished, progress, numSucceeded, numFailed);
        isUploading = false;
        // A type chosen meanwhile is applied by the timer: this may run inside a
        // prop's own event delivery, and changing the type deletes the props.
    }
}

void PropManager::post (int type, float progress, int numSucceeded, int numFailed, const juce::String& reason,
                        bool uploadGoesOn)
{
    auto* event = new PropManagerEvent();
    event->type = type;
    event->progress = progress;
    event->numSucceeded = numSucceeded;
    event->numFailed = numFailed;
    event->reason = reason;
    event->uploadGoesOn = uploadGoesOn;
    notifier.addMessage (event);
}
