#include "update/AppUpdater.h"

#include "BuildConfig.h"
#include "common/BoundedRead.h"
#include "common/JsonText.h"
#include "common/Utf8.h"
#include "update/UpdateDialogWindow.h"
#include "update/UpdatePlatform.h"
#include "update/UpdateSignature.h"
#include "update/UpdateSystemActions.h"

#include <cstring>
#include <limits>

JUCE_IMPLEMENT_SINGLETON (AppUpdater)

namespace
{
    constexpr int maxRedirects = 5;

    juce::URL::InputStreamOptions requestOptions (int* statusCode, int timeoutMs)
    {
        return juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                   .withConnectionTimeoutMs (timeoutMs)
                   .withNumRedirectsToFollow (maxRedirects)
                   .withStatusCode (statusCode);
    }

    /** A text-valued key: text as it is, a number as its decimal text. */
    juce::String textOf (const juce::var& value)
    {
        if (value.isString() || value.isInt() || value.isInt64() || value.isDouble())
            return value.toString();

        return {};
    }

    bool isTrue (const juce::var& value)
    {
        if (value.isBool())
            return (bool) value;

        if (value.isInt() || value.isInt64() || value.isDouble())
            return (double) value != 0.0;

        if (value.isString())
        {
            const auto text = value.toString().trim();
            return text.getIntValue() != 0 || text.equalsIgnoreCase ("true") || text.equalsIgnoreCase ("yes");
        }

        return false;
    }

    const juce::Array<juce::var>* arrayOf (const juce::var& value)
    {
        return value.isArray() ? value.getArray() : nullptr;
    }

    void appendSection (juce::String& text, const juce::String& version, const juce::var& lines)
    {
        text << "Version " << version << ":\n";

        if (auto* array = arrayOf (lines))
            for (auto& line : *array)
                text << textOf (line) << "\n";

        text << "\n\n";
    }

    /** The leading decimal integer of a version field, as a signed 32-bit value. */
    int fieldValue (const juce::String& field)
    {
        auto p = field.getCharPointer();

        while (juce::CharacterFunctions::isWhitespace (*p))
            ++p;

        bool negative = false;

        if (*p == '-' || *p == '+')
        {
            negative = (*p == '-');
            ++p;
        }

        juce::int64 value = 0;

        while (juce::CharacterFunctions::isDigit (*p))
        {
            value = value * 10 + (*p - '0');
            value = juce::jmin (value, (juce::int64) std::numeric_limits<int>::max() + 1);
            ++p;
        }

        if (negative)
            value = -value;

        return (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(),
                                   (juce::int64) std::numeric_limits<int>::max(), value);
    }

    constexpr int maxVersionLength = 32;
    constexpr int maxExtensionLength = 16;

    /** The version and the extension become the download's file name and address,
        and reach the browser, the installer and the file manager: only ASCII
        letters, digits and the given punctuation, so that no separator, quote,
        blank or shell character from the server gets there. */
    bool isOfferableName (const juce::String& text, int maxLength, const char* punctuation)
    {
        if (text.isEmpty() || text.length() > maxLength)
            return false;

        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        {
            const auto c = (juce::uint32) *p;
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                               || (c > 0 && c < 128 && std::strchr (punctuation, (int) c) != nullptr);
            if (! plain)
                return false;
        }

        return true;
    }

    /** True when a folder between root and dir is a symbolic link: writing
        through it could land outside root. */
    bool leadsThroughLink (const juce::File& root, juce::File dir)
    {
        for (; dir != root && dir.isAChildOf (root); dir = dir.getParentDirectory())
            if (dir.isSymbolicLink())
                return true;

        return false;
    }

    /** Writes one file entry, exactly as long as its header announces. An entry
        that inflates to more would fill the disk; one that ends early, or a write
        that fails on a full disk, would leave a cut-short file to be installed. */
    bool unpackFileEntry (juce::ZipFile& zip, int index, const juce::File& folder)
    {
        const auto* entry = zip.getEntry (index);
        const auto target = folder.getChildFile (entry->filename.replaceCharacter ('\\', '/'));

        if (! target.isAChildOf (folder) || ! target.getParentDirectory().createDirectory()
            || leadsThroughLink (folder, target.getParentDirectory())
            || (target.exists() && ! target.deleteFile()))
            return false;

        std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (index));

        if (in == nullptr)
            return false;

        juce::FileOutputStream out (target);

        if (out.failedToOpen())
            return false;

        const auto size = entry->uncompressedSize;

        if (size < 0 || out.writeFromInputStream (*in, size) != size)
            return false;

        char extra = 0;

        if (in->read (&extra, 1) > 0)
            return false;

        out.flush();
        return out.getStatus().wasOk();
    }

    /** Unpacks the archive into folder, all of it or (false) none worth installing. */
    bool unpackArchive (juce::ZipFile& zip, const juce::File& folder)
    {
        for (int i = 0; i < zip.getNumEntries(); ++i)
        {
            const auto* entry = zip.getEntry (i);

            if (! AppUpdater::isSafeArchiveEntryName (entry->filename))
                continue;

            const bool isFolder = entry->filename.endsWithChar ('/') || entry->filename.endsWithChar ('\\');

            const bool ok = (isFolder || entry->isSymbolicLink) ? zip.uncompressEntry (i, folder, true).wasOk()
                                                                 : unpackFileEntry (zip, i, folder);
            if (! ok)
                return false;
        }

        return true;
    }

    /** A download into a file that gives up when the server stalls. JUCE's own
        download task has no time-out: a server that accepts and then says nothing
        would hold the message thread (which opens the connection) or the
        download for ever. Like JUCE's task, it replaces the target, opens the
        connection on the calling thread, reads on its own thread, and reports
        nothing once it is deleted. */
    class UpdateDownload final : public juce::URL::DownloadTask,
                                 private juce::Thread
    {
    public:
        /** Null when the file or the connection cannot be opened. */
        static std::unique_ptr<juce::URL::DownloadTask> start (const juce::URL& url, const juce::File& target,
                                                               int timeoutMs, juce::URL::DownloadTask::Listener* listener)
        {
            target.deleteFile();
            auto out = target.createOutputStream (bufferSize);

            if (out == nullptr)
                return nullptr;

            auto stream = std::make_unique<juce::WebInputStream> (url, false);
            stream->withConnectionTimeout (timeoutMs).withNumRedirectsToFollow (maxRedirects);

            if (! stream->connect (nullptr) || stream->getStatusCode() <= 0)
                return nullptr;

            return std::unique_ptr<juce::URL::DownloadTask> (
                new UpdateDownload (target, std::move (out), std::move (stream), listener));
        }

        ~UpdateDownload() override
        {
            signalThreadShouldExit();
            stream->cancel();
            waitForThreadToExit (-1);
        }

    private:
        static constexpr int bufferSize = 0x8000;

        UpdateDownload (const juce::File& target, std::unique_ptr<juce::FileOutputStream> output,
                        std::unique_ptr<juce::WebInputStream> input, juce::URL::DownloadTask::Listener* taskListener)
            : juce::Thread ("Update download"),
              out (std::move (output)),
              stream (std::move (input)),
              listener (taskListener)
        {
            targetLocation = target;
            httpCode = stream->getStatusCode();
            contentLength = stream->getTotalLength();
            startThread();
        }

        void run() override
        {
            error = ! copyBody();
            out.reset();
            finished = true;

            if (! threadShouldExit())
                listener->finished (this, ! error);
        }

        bool copyBody()
        {
            if (httpCode != 200)
                return false;

            juce::HeapBlock<char> buffer (bufferSize);

            while (! (stream->isExhausted() || stream->isError() || threadShouldExit()))
            {
                const auto wanted = contentLength < 0 ? (juce::int64) bufferSize
                                                      : juce::jmin ((juce::int64) bufferSize, contentLength - downloaded);
                if (wanted <= 0)
                    break;

                const auto n = stream->read (buffer.get(), (int) wanted);

                if (n < 0 || stream->isError() || threadShouldExit())
                    return false;

                if (n == 0)
                    continue;

                if (! out->write (buffer.get(), (size_t) n))
                    return false;

                downloaded += n;
                listener->progress (this, downloaded, contentLength);
            }

            if (stream->isError() || threadShouldExit())
                return false;

            if (contentLength >= 0 && downloaded != contentLength)
                return false;

            out->flush();
            return out->getStatus().wasOk();
        }

        std::unique_ptr<juce::FileOutputStream> out;
        const std::unique_ptr<juce::WebInputStream> stream;
        juce::URL::DownloadTask::Listener* const listener;
    };
}

//==============================================================================
AppUpdater::AppUpdater()
    : AppUpdater (juce::File::getSpecialLocation (juce::File::currentExecutableFile),
                  juce::File::getSpecialLocation (juce::File::tempDirectory),
                  BuildConfig::updatePublicKey)
{
}

AppUpdater::AppUpdater (const juce::File& executable, const juce::File& temporary, const juce::String& key,
                        int requestTimeout, int downloadTimeout)
    : juce::Thread ("appUpdater"),
      executableFile (executable),
      temporaryFolder (temporary),
      publicKey (key),
      requestTimeoutMs (requestTimeout),
      downloadTimeoutMs (downloadTimeout),
      updateTempDir (executable.getParentDirectory().getChildFile ("update_temp"))
{
    notifier.addListener (this);
}

AppUpdater::~AppUpdater()
{
    // A dialog that outlives this point finds no updater and leaves the queue alone.
    masterReference.clear();

    notifier.cancelPendingUpdate();

    // The check gives up its reading when asked to stop; it is waited for rather
    // than killed, because killing a thread inside a network call can leave its
    // locks and memory in any state.
    signalThreadShouldExit();
    if (! waitForThreadToExit (1000))
        waitForThreadToExit (-1);

    // Cancels a running download and waits for its worker; a worker that waits for
    // the message-thread lock gives up because its thread is asked to stop.
    downloadTask.reset();

    deleteDialogWindow();
    dialog.reset();

    clearSingletonInstance();
}

//==============================================================================
void AppUpdater::setURLs (const juce::URL& newUpdateURL, const juce::String& newDownloadURLBase,
                          const juce::String& newAppName)
{
    updateURL = newUpdateURL;
    downloadURLBase = newDownloadURLBase.endsWithChar ('/') ? newDownloadURLBase : newDownloadURLBase + "/";
    appName = newAppName;
}

void AppUpdater::checkForUpdates()
{
    if (updateURL.toString (true).isNotEmpty() && downloadURLBase.isNotEmpty() && ! isThreadRunning())
        startThread();
}

void AppUpdater::run()
{
    updateTempDir = executableFile.getParentDirectory().getChildFile ("update_temp");

    if (updateTempDir.exists())
        updateTempDir.deleteRecursively();

    int status = 0;
    auto stream = updateURL.createInputStream (requestOptions (&status, requestTimeoutMs));

    if (stream == nullptr || status != 200)
        return;

    juce::MemoryOutputStream body;

    if (! BoundedRead::readAtMost (*stream, body, maximumDescriptionSize))
        return;

    juce::var description;

    if (! parseUpdateDescription (body.toString(), description))
        return;

    UpdateOffer offer;

    if (! readUpdateDescription (description, ProjectInfo::versionString, offer))
        return;

    isInstaller = offer.isInstaller;
    extension = offer.extension;
    downloadFileName = getDownloadFileName (offer.version, extension);

    auto* event = new AppUpdateEvent (AppUpdateEvent::updateAvailable, {});
    event->title = offer.title;
    event->message = offer.message;
    event->changelog = offer.changelog;
    notifier.addMessage (event);
}

bool AppUpdater::parseUpdateDescription (const juce::String& body, juce::var& description)
{
    description = JsonText::parse (body);
    return description.isObject();
}

bool AppUpdater::readUpdateDescription (const juce::var& description, const juce::String& runningVersion,
                                        UpdateOffer& offer)
{
    if (! description.isObject() || isTrue (description["testing"]))
        return false;

    const auto version = textOf (description["version"]);

    if (! isNewerVersion (version, runningVersion))
        return false;

    if (! isOfferableName (version, maxVersionLength, ".+_-"))
        return false;

    offer.version = version;
    offer.title = "New version available";
    offer.message = juce::String ("A new version of ") + ProjectInfo::projectName + " is available : " + version
                    + ", do you want to update the app ?\nYou can also deactivate updates in the preferences.\n"
                      " If the auto-update fails, you can always download and replace it manually.";

    juce::String changelog ("Changes since your version :\n\n");
    appendSection (changelog, version, description["changelog"]);

    if (auto* archives = arrayOf (description["archives"]))
    {
        for (int i = archives->size(); --i >= 0;)
        {
            const auto& archive = archives->getReference (i);
            const auto archiveVersion = archive.hasProperty ("version") ? textOf (archive["version"])
                                                                        : juce::String ("1.0.0");

            if (isNewerVersion (runningVersion, archiveVersion))
                break;

            appendSection (changelog, archiveVersion, archive["changelog"]);
        }
    }

    offer.changelog = changelog;

    const auto prefix = juce::String (UpdatePlatform::keyPrefix);
    const auto installerExtension = textOf (description[juce::Identifier (prefix + "Installer")]);
    offer.isInstaller = installerExtension.isNotEmpty();

    if (offer.isInstaller)
        offer.extension = installerExtension;
    else
        offer.extension = description.hasProperty (prefix + "Extension")
                              ? textOf (description[juce::Identifier (prefix + "Extension")])
                              : juce::String ("zip");

    if (! isOfferableName (offer.extension, maxExtensionLength, ""))
    {
        offer = {};
        return false;
    }

    return true;
}

bool AppUpdater::isNewerVersion (const juce::String& candidate, const juce::String& reference)
{
    juce::StringArray a, b;
    a.addTokens (candidate, ".", "\"");
    b.addTokens (reference, ".", "\"");

    while (a.size() < b.size()) a.add ("0");
    while (b.size() < a.size()) b.add ("0");

    for (int i = 0; i < a.size(); ++i)
    {
        const auto x = fieldValue (a[i]);
        const auto y = fieldValue (b[i]);

        if (x != y)
            return x > y;
    }

    return false;
}

juce::String AppUpdater::getDownloadFileName (const juce::String& version, const juce::String& ext) const
{
    return getDownloadFileName (appName, version, ext);
}

juce::String AppUpdater::getDownloadFileName (const juce::String& programName, const juce::String& version,
                                              const juce::String& ext)
{
    return programName + "-" + UpdatePlatform::fileTag + "-" + version + "." + ext;
}

bool AppUpdater::isSafeArchiveEntryName (const juce::String& name)
{
    // Malformed UTF-8 (the archive's bytes as they are) would make the tokenising
    // below run past the name's end. isAbsolutePath also catches "~/..." and
    // "~user/...", which juce::File takes as home folders on Linux and macOS.
    if (! Utf8::isWellFormed (name) || name.isEmpty() || name.startsWithChar ('/') || name.startsWithChar ('\\')
        || (name.length() >= 2 && name[1] == ':') || juce::File::isAbsolutePath (name))
        return false;

    juce::StringArray parts;
    parts.addTokens (name, "/\\", {});

    return ! parts.contains ("..");
}

juce::String AppUpdater::escapeFileName (const juce::String& fileName)
{
    static const char* const hex = "0123456789ABCDEF";
    const juce::String unreserved (",$_-.*!'()");
    juce::String result;

    for (auto* p = fileName.toRawUTF8(); *p != 0; ++p)
    {
        const auto c = (unsigned char) *p;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                           || (c < 128 && unreserved.containsChar ((juce::juce_wchar) c));

        if (plain)
            result << (char) c;
        else
            result << '%' << hex[c >> 4] << hex[c & 15];
    }

    return result;
}

//==============================================================================
void AppUpdater::post (int type, const juce::String& file)
{
    notifier.addMessage (new AppUpdateEvent (type, file));
}

void AppUpdater::downloadUpdate()
{
    // A previous download writes the same file: it is cancelled, and its worker
    // has ended, before that file is touched again.
    downloadTask.reset();

    updateTempDir.createDirectory();

    if (isInstaller)
    {
        targetFile = temporaryFolder.getChildFile (downloadFileName);
    }
    else
    {
        targetFile = updateTempDir.getChildFile (downloadFileName);
        targetFile.deleteFile();
    }

    downloadFileName = targetFile.getFileName();
    downloadURL = juce::URL (downloadURLBase + escapeFileName (downloadFileName));

    downloadTask = UpdateDownload::start (downloadURL, targetFile, downloadTimeoutMs, this);

    post (downloadTask == nullptr ? AppUpdateEvent::downloadError : AppUpdateEvent::downloadStarted);
}

void AppUpdater::progress (juce::URL::DownloadTask*, juce::int64 downloaded, juce::int64 total)
{
    // An unknown length gives a negative fraction, which the dialog paints as an empty bar.
    const float fraction = total != 0 ? (float) downloaded / (float) total : 0.0f;
    currentProgress = fraction;

    // At most one progress report waits in the queue: a worker that reports
    // faster than the message thread drains would otherwise fill the queue, and
    // the error or installed event that follows would be dropped. The dialog
    // paints the current value, so nothing shown is lost.
    if (progressEventPending.exchange (true))
        return;

    auto* event = new AppUpdateEvent (AppUpdateEvent::downloadProgress, {});
    event->progress = fraction;
    notifier.addMessage (event);
}

juce::Result AppUpdater::verifyDownload (const juce::File& file)
{
    if (publicKey.trim().isEmpty())
        return juce::Result::fail ("no public key is configured for updates");

    int status = 0;
    const auto signatureURL = juce::URL (downloadURL.toString (true) + ".minisig");
    auto stream = signatureURL.createInputStream (requestOptions (&status, requestTimeoutMs));

    if (stream == nullptr || status != 200)
        return juce::Result::fail ("the update has no signature");

    juce::MemoryOutputStream signature;

    if (! BoundedRead::readAtMost (*stream, signature, UpdateSignature::maxSignatureFileSize))
        return juce::Result::fail ("the update's signature could not be read");

    // The signature must have been made for the file this name asks for.
    return UpdateSignature::verifyFile (file, signature.toString(), publicKey, downloadFileName);
}

void AppUpdater::finished (juce::URL::DownloadTask*, bool success)
{
    const auto file = targetFile;

    if (! success || ! file.existsAsFile() || file.getSize() < minimumUpdateSize
        || verifyDownload (file).failed())
    {
        post (AppUpdateEvent::downloadError);
        return;
    }

    juce::File fileToStart;

    if (isInstaller)
    {
        fileToStart = temporaryFolder.getChildFile (juce::String (ProjectInfo::projectName) + "_install." + extension);

        // Quitting with nothing started would look like a finished update; the
        // user is told instead and can still download it by hand.
        if (! file.copyFileTo (fileToStart))
        {
            post (AppUpdateEvent::downloadError);
            return;
        }
    }
    else
    {
        if (! installArchive (file))
        {
            post (AppUpdateEvent::downloadError);
            return;
        }

        fileToStart = executableFile;
    }

    // Queued before the lock is requested, so the message thread closes the
    // dialog before it grants the lock.
    post (AppUpdateEvent::updateInstalled, file.getFullPathName());

    const juce::MessageManagerLock lock (juce::Thread::getCurrentThread());

    if (! lock.lockWasGained())
        return;

    auto& actions = UpdateSystemActions::get();
    const bool started = fileToStart.existsAsFile() && actions.startFile (fileToStart);

    if ((! isInstaller || ! started) && fileToStart.exists())
        actions.revealInFileManager (fileToStart);

    actions.quitApplication();
}

juce::File AppUpdater::getOldAppFile (const juce::File& folder, const juce::String& ext)
{
    // A copy of the program that still runs from an earlier update keeps its name taken.
    auto oldApp = folder.getChildFile ("oldApp" + ext);

    for (int n = 2; oldApp.exists(); ++n)
        oldApp = folder.getChildFile ("oldApp(" + juce::String (n) + ")" + ext);

    return oldApp;
}

bool AppUpdater::installArchive (const juce::File& archive)
{
    const auto folder = archive.getParentDirectory();
    juce::ZipFile zip (archive);

    // Installing the entries that came before a broken one would mix two versions.
    if (! unpackArchive (zip, folder))
    {
        folder.deleteRecursively();
        return false;
    }

    const auto oldApp = getOldAppFile (folder, executableFile.getFileExtension());
    const bool moved = executableFile.moveFileTo (oldApp);

    const auto programFolder = executableFile.getParentDirectory();
    bool executableReplaced = false;

    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto name = zip.getEntry (i)->filename;

        if (! isSafeArchiveEntryName (name))
            continue;

        const auto source = folder.getChildFile (name);
        const auto target = programFolder.getChildFile (name);

        if (source.existsAsFile() && source.copyFileTo (target) && target == executableFile)
            executableReplaced = true;
    }

    if (executableReplaced)
    {
       #if ! JUCE_WINDOWS
        // Unpacking does not keep the mode bits.
        executableFile.setExecutePermission (true);
       #endif
    }
    else if (moved)
    {
        // Never leave the program's folder without a working program: put the
        // running executable back.
        executableFile.deleteFile();
        oldApp.moveFileTo (executableFile);
    }

    if (executableFile.existsAsFile())
        folder.deleteRecursively();

    return executableReplaced;
}

//==============================================================================
void AppUpdater::newMessage (const AppUpdateEvent& event)
{
    if (event.type == AppUpdateEvent::downloadProgress)
        progressEventPending = false;
    else if (event.type == AppUpdateEvent::updateAvailable)
        showDialog (event.title, event.message, event.changelog);
    else if (event.type == AppUpdateEvent::updateInstalled)
        closeDialogWindow();
}

void AppUpdater::closeDialogWindow()
{
    if (dialog == nullptr)
        return;

    if (auto* window = dialog->getTopLevelComponent(); window != nullptr && window != dialog.get())
        window->exitModalState (0);
}

void AppUpdater::deleteDialogWindow()
{
    if (dialog == nullptr)
        return;

    if (auto* window = dialog->getTopLevelComponent(); window != nullptr && window != dialog.get())
        delete window;
}

void AppUpdater::showDialog (const juce::String& title, const juce::String& message, const juce::String& changelog)
{
    currentProgress = 0.0f;

    // A window still showing the old dialog would be left empty.
    deleteDialogWindow();

    dialog = std::make_unique<UpdateDialogWindow> (*this, message, changelog);

    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = title;
    options.dialogBackgroundColour = juce::Colour (0x00555555);
    options.content.setNonOwned (dialog.get());
    options.componentToCentreAround = nullptr;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = false;
    options.resizable = true;
    options.useBottomRightCornerResizer = false;
    options.launchAsync();
}
