#pragma once

#include "common/PropTypes.h"
#include "common/QueuedNotifier.h"
#include "firmware/Firmware.h"

#include <juce_events/juce_events.h>
#include <atomic>

/** The firmware catalogue: keeps the local folder of .fwimg images in step with
    the firmware server's list, loads the folder into records sorted newest first,
    and holds the user's local file and the firmware chosen for the next upload.

    Threads: the message thread (construction, destruction, timer, refresh,
    setCustomFirmware, getFirmwaresForType and the screens' reads), the catalogue
    thread "Firmwares" (one refresh per run) and the download threads (progress,
    finished). Events reach listeners on the message thread through `notifier`.

    Reading shared state from the message thread: `offline`, `numToDownload` and
    `numDownloaded` are atomic; `firmwares` and `fileProgress` are only ever
    replaced or written under getLock(), so either hold that lock while reading
    them or use getFirmwares() / getDownloadProgress(), which copy under it.
    `selectedFirmware`, `requestedFirmware` and `customFirmware` belong to the
    message thread. */
class FirmwareManager : public juce::Thread,
                        public juce::URL::DownloadTask::Listener,
                        public juce::Timer
{
public:
    struct FirmwareManagerEvent
    {
        enum FirmwareManagerEventType
        {
            downloadProgress = 0, // a download reported progress, or one that was not the last ended well
            firmwaresLoaded  = 1, // the list was reloaded from the folder
            downloadError    = 2  // a download failed, or the list answered 200 without a readable reply
        };

        explicit FirmwareManagerEvent (int eventType) : type (eventType) {}

        int type;
    };

    /** The application's catalogue: the compiled-in server and the user's
        application-data folder / "BrindlexFirmwares". */
    FirmwareManager();

    /** How long the catalogue waits for the server and how much it takes from it.
        A request that sends nothing for its time-out fails; a body over its size
        fails without being kept. */
    struct Limits
    {
        int listTimeoutMs = 2000;
        int downloadTimeoutMs = 30000;
        juce::int64 maxListBytes = 16 * 1024 * 1024;
        // Far above any image the reader accepts (16 MiB of data), so that only
        // an endless or absurd body is cut off.
        juce::int64 maxImageBytes = 64 * 1024 * 1024;
    };

    /** A catalogue with its own server base address (ending with '/') and folder.
        Starts the first refresh at once, like the application's. */
    FirmwareManager (const juce::String& serverBaseURL, const juce::File& folder);
    FirmwareManager (const juce::String& serverBaseURL, const juce::File& folder, const Limits& limits);

    ~FirmwareManager() override;

    JUCE_DECLARE_SINGLETON (FirmwareManager, true)

    /** Starts a refresh on the catalogue thread unless one is running. */
    void refresh();

    /** Rebuilds `firmwares` from the folder (invalid images are deleted) and posts
        firmwaresLoaded. Rebuilds never overlap; readers never see a partial list. */
    void reloadLocalFirmwares();

    /** The catalogue's records for one prop type, newest first, then the custom
        firmware when it is of that type. Type 0 gives nothing. */
    juce::ReferenceCountedArray<Firmware> getFirmwaresForType (PropType type) const;

    /** Loads a file the user picked as the custom firmware; false when it is not a
        valid image of that type (the current one then stays). Never touches the file. */
    bool setCustomFirmware (const juce::File& file, PropType type);

    /** Records the user's consent to writing this record into props of the given
        hardware revisions, which it is not made for. It replaces any earlier consent
        and holds for this record only. Message thread. */
    void acceptRevisions (Firmware::Ptr firmware, const juce::Array<int>& revisions);

    /** The revisions the user accepted this record for; none for any other record. */
    juce::Array<int> getAcceptedRevisions (const Firmware* firmware) const;

    /** What the next upload writes: the requested image, or else the one written last. */
    Firmware::Ptr getFirmwareForNextUpload() const;

    /** Deletes every *.fwimg file directly in the folder. */
    void clearLocalFirmwares();

    bool hasFirmwares() const;

    /** Mean of the per-file progress slots of the current refresh (0 without slots). */
    float getDownloadProgress() const;

    /** A copy of `firmwares`, taken under the lock. */
    juce::ReferenceCountedArray<Firmware> getFirmwares() const;

    /** Guards `firmwares`, `fileProgress` and `downloadTasks`. Held only briefly. */
    const juce::CriticalSection& getLock() const noexcept { return lock; }

    /** Reads one .fwimg file; null when it is not a valid image. Any thread; never
        changes the file. */
    static Firmware::Ptr loadFirmwareFile (const juce::File& file);

    /** The reader behind loadFirmwareFile, on an archive already opened; name is
        the record's name. */
    static Firmware::Ptr readFirmware (juce::ZipFile& archive, const juce::String& name);

    /** What a firmware list reply says. */
    struct FirmwareList
    {
        bool isObject = false;   // anything else counts as no list
        bool clear = false;
        bool hasFiles = false;   // "files" is an array
        juce::StringArray files;
    };

    static FirmwareList parseFirmwareList (const juce::String& reply);

    /** Whether a listed name designates a file directly inside folder. */
    static bool isPlainFileName (const juce::String& name, const juce::File& folder);

    //==============================================================================
    void run() override;
    void progress (juce::URL::DownloadTask* task, juce::int64 bytesDownloaded, juce::int64 totalLength) override;
    void finished (juce::URL::DownloadTask* task, bool success) override;
    void timerCallback() override;

    //==============================================================================
    FirmwareComparator comparator;
    const juce::String serverURL;
    const juce::File firmwaresFolder;
    juce::OwnedArray<juce::URL::DownloadTask> downloadTasks;
    /** The image the last upload that really started wrote: what "the same firmware"
        means. Only the start of an upload changes it, so a refused request leaves it. */
    Firmware::Ptr selectedFirmware;
    /** The image the firmware step asks the next upload to write; taken by that upload
        request, which sets selectedFirmware only when it is carried out. */
    Firmware::Ptr requestedFirmware;
    Firmware::Ptr customFirmware;
    juce::Array<float> fileProgress;
    std::atomic<int> numDownloaded { 0 };
    std::atomic<int> numToDownload { 0 };
    std::atomic<bool> offline { false };
    juce::ReferenceCountedArray<Firmware> firmwares;

    /** The catalogue's queue. The catalogue's own listener, which lets a coalesced
        event type be posted again, always hears a record before every other
        listener: a report that arrives while the screens read the values must post
        a new event, not be taken for the one being delivered. */
    class Notifier : public QueuedNotifier<FirmwareManagerEvent>
    {
    public:
        Notifier (int capacity, Listener& ownListener)
            : QueuedNotifier<FirmwareManagerEvent> (capacity), own (ownListener)
        {
            QueuedNotifier<FirmwareManagerEvent>::addListener (&own);
        }

        /** Listeners hear records most recently added first, so the catalogue's
            own one stays the most recent. */
        void addListener (Listener* listener)
        {
            QueuedNotifier<FirmwareManagerEvent>::removeListener (&own);
            QueuedNotifier<FirmwareManagerEvent>::addListener (listener);
            QueuedNotifier<FirmwareManagerEvent>::addListener (&own);
        }

    private:
        Listener& own;
    };

    Notifier notifier { 50, deliveredEvents };

private:
    const Limits limits;

    // The record is held, so another record made later at the same address never
    // inherits the consent.
    Firmware::Ptr acceptedFirmware;
    juce::Array<int> acceptedRevisions;

    void post (int eventType);
    void accountFor (int slot, int generation);
    void startDownload (const juce::String& name, int slot, int generation);
    void releaseEndedDownloads();
    bool fetchList (juce::String& reply, bool& readable);

    /** Lets each coalesced event type be posted again once it is being delivered. */
    struct DeliveredEvents : QueuedNotifier<FirmwareManagerEvent>::Listener
    {
        explicit DeliveredEvents (FirmwareManager& m) : manager (m) {}
        void newMessage (const FirmwareManagerEvent& event) override;
        FirmwareManager& manager;
    };

    // At most one progress and one error event wait in the queue at a time: a burst
    // of them from many downloads would otherwise fill it, and the firmwaresLoaded
    // that ends the refresh would be dropped. Both carry nothing but their type, and
    // the screens read the live values, so nothing shown is lost.
    std::atomic<bool> progressEventPending { false }, errorEventPending { false };
    DeliveredEvents deliveredEvents { *this };   // the notifier, built before it, only keeps its address

    juce::CriticalSection lock;         // counters, slots, list, tasks, generation
    juce::CriticalSection reloadLock;   // one rebuild at a time
    int generation = 0;                 // which refresh the slots and counters belong to
    juce::WebInputStream* listStream = nullptr;  // the list request in flight, so shutdown can cancel it
    std::atomic<bool> shuttingDown { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareManager)
};
