#include "firmware/FirmwareManager.h"

#include "BuildConfig.h"
#include "common/BoundedRead.h"
#include "common/FileDownload.h"
#include "common/JsonText.h"

#include <cmath>
#include <limits>

JUCE_IMPLEMENT_SINGLETON (FirmwareManager)

namespace
{
    constexpr int maxRedirects = 5;
    constexpr int refreshIntervalMs = 3600000;

    // A crafted archive must not make the reader allocate without bound.
    constexpr juce::int64 maxDataSize = 16 * 1024 * 1024;
    constexpr juce::int64 maxMetaSize = 1024 * 1024;
    /** juce::var's int conversion, without the undefined cast of a double that
        lies outside the int range. */
    int toInt (const juce::var& v)
    {
        if (v.isDouble())
        {
            const auto d = static_cast<double> (v);

            if (! std::isfinite (d))
                return 0;

            return static_cast<int> (juce::jlimit ((double) std::numeric_limits<int>::min(),
                                                   (double) std::numeric_limits<int>::max(), d));
        }

        return static_cast<int> (v);
    }

    /** Reads a whole entry whose size the directory gives; false when the archive
        holds fewer or more bytes than it claims (more would be cut off unseen). */
    bool readEntry (juce::ZipFile& zip, const juce::ZipFile::ZipEntry& entry, juce::MemoryBlock& dest)
    {
        const auto length = (size_t) entry.uncompressedSize;
        dest.setSize (length, false);

        std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (entry));

        if (in == nullptr)
            return length == 0;

        size_t got = 0;

        while (got < length)
        {
            const auto chunk = (int) juce::jmin ((size_t) (1 << 20), length - got);
            const auto n = in->read (static_cast<char*> (dest.getData()) + got, chunk);

            if (n <= 0)
                return false;

            got += (size_t) n;
        }

        char extra;
        return in->read (&extra, 1) <= 0;
    }

    /** Only an image that could be read and was found invalid is removed: one that
        cannot even be opened (no permission, no file handles left) may be a good
        image, and deleting it would lose it. */
    void deleteIfInvalid (const juce::File& file)
    {
        if (juce::FileInputStream (file).openedOk())
            file.deleteFile();
    }

    /** One image download, tagged with the refresh and the slot it belongs to. It
        connects on its own thread, so the catalogue thread never blocks on a slow
        server and shutdown can cancel it at any point. */
    class FirmwareDownload : public FileDownload
    {
    public:
        FirmwareDownload (const juce::URL& url, const juce::File& target, const Options& downloadOptions,
                          juce::URL::DownloadTask::Listener* taskListener, int fileSlot, int refreshGeneration)
            : FileDownload (url, target, downloadOptions, taskListener, "Firmware download"),
              slot (fileSlot),
              generation (refreshGeneration)
        {
        }

        // The thread reads slot and generation through the listener: it ends first.
        ~FirmwareDownload() override { stop(); }

        const int slot;
        const int generation;
    };
}

//==============================================================================
FirmwareManager::FirmwareManager()
    : FirmwareManager (BuildConfig::serverURL,
                       juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                           .getChildFile ("BrindlexFirmwares"))
{
}

FirmwareManager::FirmwareManager (const juce::String& serverBaseURL, const juce::File& folder)
    : FirmwareManager (serverBaseURL, folder, Limits())
{
}

FirmwareManager::FirmwareManager (const juce::String& serverBaseURL, const juce::File& folder, const Limits& networkLimits)
    : juce::Thread ("Firmwares"),
      serverURL (serverBaseURL),
      firmwaresFolder (folder),
      limits (networkLimits)
{
    firmwaresFolder.createDirectory();
    startThread();
    startTimer (refreshIntervalMs);
}

FirmwareManager::~FirmwareManager()
{
    shuttingDown = true;
    stopTimer();

    // The catalogue thread stops between its steps, and its one blocking call, the
    // list request, is cancelled here; downloads never block it. So waiting for it
    // is short, and nothing it uses is released before it has ended.
    signalThreadShouldExit();
    {
        const juce::ScopedLock sl (lock);
        if (listStream != nullptr)
            listStream->cancel();
    }
    waitForThreadToExit (-1);

    // Each task cancels its download and waits for its thread, so no progress or
    // finished call arrives after this. Deleted outside the lock, which a callback
    // that is still running may need.
    juce::OwnedArray<juce::URL::DownloadTask> tasks;
    {
        const juce::ScopedLock sl (lock);
        tasks.swapWith (downloadTasks);
    }

    // Cancel them all first, so their waits for the network overlap.
    for (auto* task : tasks)
        static_cast<FirmwareDownload*> (task)->cancel();

    tasks.clear();

    clearSingletonInstance();
}

//==============================================================================
void FirmwareManager::refresh()
{
    if (! isThreadRunning())
        startThread();
}

void FirmwareManager::timerCallback()
{
    refresh();
}

void FirmwareManager::post (int eventType)
{
    if (eventType == FirmwareManagerEvent::downloadProgress && progressEventPending.exchange (true))
        return;
    if (eventType == FirmwareManagerEvent::downloadError && errorEventPending.exchange (true))
        return;

    notifier.addMessage (new FirmwareManagerEvent (eventType));
}

void FirmwareManager::DeliveredEvents::newMessage (const FirmwareManagerEvent& event)
{
    // Runs before the screens read the values. An exchange, so that the values
    // written before a report that found the flag set are seen by those reads.
    if (event.type == FirmwareManagerEvent::downloadProgress)
        manager.progressEventPending.exchange (false);
    else if (event.type == FirmwareManagerEvent::downloadError)
        manager.errorEventPending.exchange (false);
}

bool FirmwareManager::fetchList (juce::String& reply, bool& readable)
{
    readable = false;

    auto web = std::make_unique<juce::WebInputStream> (juce::URL (serverURL + "firmwares.php"), false);
    web->withConnectionTimeout (limits.listTimeoutMs);
    web->withNumRedirectsToFollow (maxRedirects);

    {
        const juce::ScopedLock sl (lock);
        if (threadShouldExit())
            return false;
        listStream = web.get();
    }

    bool answered = web->connect (nullptr) && web->getStatusCode() == 200;

    // A reply over the bound counts as unreadable.
    if (answered && web->getTotalLength() <= limits.maxListBytes)
    {
        juce::MemoryOutputStream body;
        readable = BoundedRead::readAtMost (*web, body, limits.maxListBytes) && ! web->isError();

        if (readable)
            reply = body.toString();
    }

    {
        const juce::ScopedLock sl (lock);
        listStream = nullptr;
    }

    return answered;
}

void FirmwareManager::run()
{
    offline = false;

    // The folder may have been removed since the catalogue was made; without it no
    // download could ever start again. A file in its place is left alone.
    firmwaresFolder.createDirectory();

    juce::String reply;
    bool readable = false;
    const bool answered = fetchList (reply, readable);

    if (threadShouldExit())
        return;

    if (! answered)
    {
        offline = true;
        reloadLocalFirmwares();
        return;
    }

    if (! readable)
    {
        offline = true;
        post (FirmwareManagerEvent::downloadError);
        reloadLocalFirmwares();
        return;
    }

    const auto list = parseFirmwareList (reply);

    if (! list.isObject)
    {
        offline = true;
        reloadLocalFirmwares();
        return;
    }

    if (list.clear)
        clearLocalFirmwares();

    if (! list.hasFiles)
        return;

    releaseEndedDownloads();

    const int count = list.files.size();
    int thisGeneration;
    {
        const juce::ScopedLock sl (lock);
        thisGeneration = ++generation;
        numToDownload = count;
        numDownloaded = 0;
        fileProgress.clearQuick();
        fileProgress.insertMultiple (0, 0.0f, count);
    }

    if (count == 0)
    {
        reloadLocalFirmwares();
        return;
    }

    for (int i = 0; i < count; ++i)
    {
        if (threadShouldExit())
            return;

        const auto& name = list.files[i];

        if (! isPlainFileName (name, firmwaresFolder))
        {
            accountFor (i, thisGeneration);
            continue;
        }

        const auto local = firmwaresFolder.getChildFile (name);

        if (local.existsAsFile() && local.getSize() > 0)
        {
            if (loadFirmwareFile (local) != nullptr)
            {
                accountFor (i, thisGeneration);
                continue;
            }

            // A good download replaces it whether or not it could be read.
            deleteIfInvalid (local);
        }

        startDownload (name, i, thisGeneration);
    }
}

void FirmwareManager::accountFor (int slot, int refreshGeneration)
{
    bool last = false;
    {
        const juce::ScopedLock sl (lock);

        if (refreshGeneration != generation)
            return;

        fileProgress.set (slot, 1.0f);
        last = ++numDownloaded == numToDownload;
    }

    if (last)
        reloadLocalFirmwares();
}

void FirmwareManager::startDownload (const juce::String& name, int slot, int refreshGeneration)
{
    FileDownload::Options options;
    options.timeoutMs = limits.downloadTimeoutMs;
    // Nothing bigger can be an image: an endless or absurd body would fill the disk.
    options.maxBytes = limits.maxImageBytes;
    // Hidden and without the .fwimg extension, so no reload or listing ever sees it.
    // The image's name is left out: one near the file system's length limit would
    // not fit with the additions.
    options.tempFile = firmwaresFolder.getChildFile (".download-"
                                                     + PrivateFiles::randomName (16)
                                                     + ".part");
    options.stateLock = &lock;

    const juce::URL source (serverURL + "firmwares/" + juce::URL::addEscapeChars (name, false));
    auto task = std::make_unique<FirmwareDownload> (source, firmwaresFolder.getChildFile (name), options, this,
                                                    slot, refreshGeneration);

    if (shuttingDown || ! task->open())
    {
        task.reset();
        accountFor (slot, refreshGeneration);
        return;
    }

    auto* started = task.get();
    {
        const juce::ScopedLock sl (lock);

        if (refreshGeneration == generation)
            fileProgress.set (slot, 0.0f);

        downloadTasks.add (task.release());
    }

    started->start();
}

void FirmwareManager::releaseEndedDownloads()
{
    juce::OwnedArray<juce::URL::DownloadTask> ended;
    {
        const juce::ScopedLock sl (lock);

        for (int i = downloadTasks.size(); --i >= 0;)
            if (static_cast<FirmwareDownload*> (downloadTasks.getUnchecked (i))->hasEnded())
                ended.add (downloadTasks.removeAndReturn (i));
    }
}

void FirmwareManager::progress (juce::URL::DownloadTask* task, juce::int64 bytesDownloaded, juce::int64 totalLength)
{
    const auto* download = static_cast<FirmwareDownload*> (task);
    {
        const juce::ScopedLock sl (lock);

        // A download of an earlier refresh has no slot in this one.
        if (download->generation != generation)
            return;

        // Without a known length there is no fraction: the slot stays until the end.
        if (totalLength > 0)
            fileProgress.set (download->slot,
                              juce::jlimit (0.0f, 1.0f, (float) bytesDownloaded / (float) totalLength));
    }

    post (FirmwareManagerEvent::downloadProgress);
}

void FirmwareManager::finished (juce::URL::DownloadTask* task, bool success)
{
    const auto* download = static_cast<FirmwareDownload*> (task);

    // Not even connected: the same as a download that could not be started.
    if (download->couldNotConnect())
    {
        accountFor (download->slot, download->generation);
        return;
    }

    bool last = false;
    {
        const juce::ScopedLock sl (lock);

        if (download->generation != generation)
            return;

        if (success)
            fileProgress.set (download->slot, 1.0f);

        last = ++numDownloaded == numToDownload;
    }

    if (success)
    {
        if (last)
            reloadLocalFirmwares();
        else
            post (FirmwareManagerEvent::downloadProgress);
    }
    else
    {
        post (FirmwareManagerEvent::downloadError);

        if (last)
            reloadLocalFirmwares();
    }
}

//==============================================================================
void FirmwareManager::reloadLocalFirmwares()
{
    {
        const juce::ScopedLock rl (reloadLock);

        if (shuttingDown)
            return;

        auto files = firmwaresFolder.findChildFiles (juce::File::findFiles, false, "*.fwimg");

        struct ByPathIgnoringCase
        {
            static int compareElements (const juce::File& a, const juce::File& b)
            {
                return a.getFullPathName().compareIgnoreCase (b.getFullPathName());
            }
        } byPath;
        files.sort (byPath, true);

        // Built aside and swapped in whole, so readers see the old list or the new one.
        juce::ReferenceCountedArray<Firmware> loaded;

        for (const auto& file : files)
        {
            if (shuttingDown)
                return;

            if (auto firmware = loadFirmwareFile (file))
                loaded.add (firmware);
            else
                deleteIfInvalid (file);
        }

        loaded.sort (comparator, true);

        const juce::ScopedLock sl (lock);
        firmwares.swapWith (loaded);
    }

    post (FirmwareManagerEvent::firmwaresLoaded);
}

juce::ReferenceCountedArray<Firmware> FirmwareManager::getFirmwaresForType (PropType type) const
{
    juce::ReferenceCountedArray<Firmware> result;

    if (type <= 0 || type >= numPropTypes)
        return result;

    const juce::ScopedLock sl (lock);

    for (auto* firmware : firmwares)
        if (firmware->usbPid == propTypeProductIds[type])
            result.add (firmware);

    if (customFirmware != nullptr && customFirmware->propType == type)
        result.add (customFirmware);

    return result;
}

bool FirmwareManager::setCustomFirmware (const juce::File& file, PropType type)
{
    auto firmware = loadFirmwareFile (file);

    if (firmware == nullptr || firmware->propType != type)
        return false;

    const juce::ScopedLock sl (lock);
    customFirmware = firmware;
    return true;
}

void FirmwareManager::acceptRevisions (Firmware::Ptr firmware, const juce::Array<int>& revisions)
{
    acceptedFirmware = std::move (firmware);
    acceptedRevisions = revisions;
}

juce::Array<int> FirmwareManager::getAcceptedRevisions (const Firmware* firmware) const
{
    if (firmware == nullptr || firmware != acceptedFirmware.get())
        return {};

    return acceptedRevisions;
}

Firmware::Ptr FirmwareManager::getFirmwareForNextUpload() const
{
    return requestedFirmware != nullptr ? requestedFirmware : selectedFirmware;
}

void FirmwareManager::clearLocalFirmwares()
{
    for (const auto& file : firmwaresFolder.findChildFiles (juce::File::findFiles, false, "*.fwimg"))
        file.deleteFile();
}

bool FirmwareManager::hasFirmwares() const
{
    const juce::ScopedLock sl (lock);
    return ! firmwares.isEmpty();
}

float FirmwareManager::getDownloadProgress() const
{
    const juce::ScopedLock sl (lock);

    if (fileProgress.isEmpty())
        return 0.0f;

    float sum = 0.0f;
    for (auto p : fileProgress)
        sum += p;

    return sum / (float) fileProgress.size();
}

juce::ReferenceCountedArray<Firmware> FirmwareManager::getFirmwares() const
{
    const juce::ScopedLock sl (lock);
    return firmwares;
}

//==============================================================================
FirmwareManager::FirmwareList FirmwareManager::parseFirmwareList (const juce::String& reply)
{
    FirmwareList list;
    const auto json = JsonText::parse (reply);
    auto* object = json.getDynamicObject();

    if (object == nullptr)
        return list;

    list.isObject = true;

    const auto clear = object->getProperty ("clear");
    list.clear = clear.isBool() && static_cast<bool> (clear);

    if (const auto* names = object->getProperty ("files").getArray())
    {
        list.hasFiles = true;

        for (const auto& name : *names)
            list.files.add (name.toString());
    }

    return list;
}

/** A listed name designates a file in the folder only when it is a plain file
    name: no path or drive separator, not "." or "..", and nothing that resolves
    anywhere but directly inside the folder. */
bool FirmwareManager::isPlainFileName (const juce::String& name, const juce::File& folder)
{
    if (name.isEmpty() || name == "." || name == ".." || name.containsAnyOf ("/\\:"))
        return false;

    const auto file = folder.getChildFile (name);
    return file.getParentDirectory() == folder && file.getFileName() == name;
}

//==============================================================================
Firmware::Ptr FirmwareManager::loadFirmwareFile (const juce::File& file)
{
    if (! file.existsAsFile() || file.getSize() <= 0)
        return nullptr;

    juce::ZipFile zip (file);
    return readFirmware (zip, file.getFileNameWithoutExtension());
}

Firmware::Ptr FirmwareManager::readFirmware (juce::ZipFile& zip, const juce::String& name)
{
    const auto* dataEntry = zip.getEntry ("data");
    if (dataEntry == nullptr
        || dataEntry->uncompressedSize < 0 || dataEntry->uncompressedSize > maxDataSize)
        return nullptr;

    const auto* metaEntry = zip.getEntry ("meta");
    if (metaEntry == nullptr
        || metaEntry->uncompressedSize < 0 || metaEntry->uncompressedSize > maxMetaSize)
        return nullptr;

    // The smallest multiple of 60 (the props' chunk size) not below the length.
    const auto length = dataEntry->uncompressedSize;
    const auto paddedSize = (int) ((length + 59) / 60 * 60);

    juce::MemoryBlock data;
    if (! readEntry (zip, *dataEntry, data))
        return nullptr;

    juce::MemoryBlock metaBytes;
    if (! readEntry (zip, *metaEntry, metaBytes))
        return nullptr;

    auto meta = JsonText::parse (juce::String::fromUTF8 (static_cast<const char*> (metaBytes.getData()),
                                                   (int) metaBytes.getSize()));
    if (meta.getDynamicObject() == nullptr)   // arrays count as objects to var
        return nullptr;

    const auto usbVid = toInt (meta.getProperty ("usb_vid", 0));
    const auto usbPid = toInt (meta.getProperty ("usb_pid", 0));
    const auto fwRev  = toInt (meta.getProperty ("fw_rev", 0));
    const auto hwRev  = toInt (meta.getProperty ("hw_rev", 0));

    const auto version = juce::String ((fwRev >> 8) & 0xFF) + "." + juce::String (fwRev & 0xFF);
    const auto versionNumber = (float) version.getDoubleValue();

    Firmware::Ptr firmware = new Firmware (std::move (data), paddedSize, meta,
                                           name, version, versionNumber,
                                           hwRev, usbPid, usbVid);
    firmware->propType = usbPid == 0x1000 ? 1 : (usbPid == 0x1001 ? 2 : 0);
    return firmware;
}
