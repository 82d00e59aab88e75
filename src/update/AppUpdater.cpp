#include "update/AppUpdater.h"

#include "BuildConfig.h"
#include "common/BoundedRead.h"
#include "common/JsonText.h"
#include "common/Utf8.h"
#include "update/UpdateDialogWindow.h"
#include "update/UpdatePlatform.h"
#include "update/UpdateSignature.h"
#include "update/UpdateSystemActions.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#if ! JUCE_WINDOWS
 #include <sys/stat.h>
#endif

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

    /** Copies a file whole, or (false) not at all: the target is replaced, every
        write checked (a full disk must not leave a cut-short file), and its mode
        bits follow the source's. */
    bool copyWhole (const juce::File& source, const juce::File& target)
    {
        if (! source.existsAsFile() || (target.exists() && ! target.deleteFile()))
            return false;

        juce::FileInputStream in (source);

        if (! in.openedOk())
            return false;

        bool ok = false;
        {
            juce::FileOutputStream out (target);
            ok = ! out.failedToOpen();

            juce::HeapBlock<char> buffer (0x10000);

            while (ok && ! in.isExhausted())
            {
                const auto n = in.read (buffer.get(), 0x10000);

                if (n < 0)
                    ok = false;
                else if (n > 0)
                    ok = out.write (buffer.get(), (size_t) n);
            }

            if (ok)
            {
                out.flush();
                ok = out.getStatus().wasOk();
            }
        }

        ok = ok && target.getSize() == source.getSize();

       #if ! JUCE_WINDOWS
        struct stat mode;
        ok = ok && ::stat (source.getFullPathName().toRawUTF8(), &mode) == 0
                && ::chmod (target.getFullPathName().toRawUTF8(), mode.st_mode & 07777) == 0;
       #endif

        if (! ok)
            target.deleteFile();

        return ok;
    }
}

//==============================================================================
AppUpdater::AppUpdater()
    : AppUpdater (juce::File::getSpecialLocation (juce::File::currentExecutableFile),
                  juce::File::getSpecialLocation (juce::File::tempDirectory),
                  BuildConfig::updatePublicKey)
{
}

AppUpdater::AppUpdater (const juce::File& executable, const juce::File& temporary, const juce::String& key,
                        int requestTimeout, int downloadTimeout, juce::int64 maxUpdateSize)
    : juce::Thread ("appUpdater"),
      executableFile (executable),
      temporaryFolder (temporary),
      publicKey (key),
      requestTimeoutMs (requestTimeout),
      downloadTimeoutMs (downloadTimeout),
      maxUpdateBytes (maxUpdateSize),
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

void AppUpdater::postFromDownload (int type, const juce::String& file)
{
    const juce::ScopedLock sl (attemptLock);

    if (! juce::Thread::currentThreadShouldExit())
        post (type, file);
}

void AppUpdater::reach (TestPoint point) const
{
    if (testPointHook)
        testPointHook (point);
}

void AppUpdater::downloadUpdate()
{
    // A previous download writes the same file: it is cancelled, and its worker
    // has ended, before that file is touched again. Whatever it was doing, it
    // reports nothing from here on (see attemptLock).
    if (downloadTask != nullptr)
    {
        const juce::ScopedLock sl (attemptLock);
        downloadTask->cancel();
    }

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

    FileDownload::Options options;
    options.timeoutMs = downloadTimeoutMs;
    options.maxBytes = maxUpdateBytes;
    options.connectInOpen = true;

    auto task = std::make_unique<FileDownload> (downloadURL, targetFile, options, this, "Update download");

    if (! task->open())
    {
        post (AppUpdateEvent::downloadError);
        return;
    }

    // Posted before the transfer starts, so that no report of it can come first.
    downloadTask = std::move (task);
    post (AppUpdateEvent::downloadStarted);
    downloadTask->start();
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
    const juce::ScopedLock sl (attemptLock);

    if (juce::Thread::currentThreadShouldExit() || progressEventPending.exchange (true))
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

    bool ok = success && file.existsAsFile() && file.getSize() >= minimumUpdateSize;

    if (ok)
    {
        ok = verifyDownload (file).wasOk();
        reach (TestPoint::verified);
    }

    // Replaced by a new "Update" while the signature was fetched or checked: the
    // outcome of this attempt is no longer anyone's concern, and its error would
    // be shown as the new attempt's.
    if (juce::Thread::currentThreadShouldExit())
        return;

    if (! ok)
    {
        postFromDownload (AppUpdateEvent::downloadError);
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
            postFromDownload (AppUpdateEvent::downloadError);
            return;
        }
    }
    else
    {
        if (! installArchive (file))
        {
            postFromDownload (AppUpdateEvent::downloadError);
            return;
        }

        fileToStart = executableFile;
    }

    // Queued before the lock is requested, so the message thread closes the
    // dialog before it grants the lock.
    postFromDownload (AppUpdateEvent::updateInstalled, file.getFullPathName());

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
    const auto programFolder = executableFile.getParentDirectory();
    juce::ZipFile zip (archive);

    const auto giveUp = [&folder]
    {
        folder.deleteRecursively();
        return false;
    };

    // Nothing in the program's folder is touched before the archive is known to be
    // whole and to hold the new program: installing the entries that came before a
    // broken one would mix two versions.
    if (! unpackArchive (zip, folder))
        return giveUp();

    struct Replacement
    {
        juce::File source, target, saved;
        bool touched = false;
    };

    std::vector<Replacement> replacements;
    bool hasExecutable = false;

    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto name = zip.getEntry (i)->filename;

        if (! isSafeArchiveEntryName (name))
            continue;

        const auto source = folder.getChildFile (name);
        const auto target = programFolder.getChildFile (name);

        // Folder entries, and files in folders the program's folder lacks, are not
        // installed: no folders are made there.
        if (! source.existsAsFile() || ! target.getParentDirectory().isDirectory())
            continue;

        const auto listed = std::any_of (replacements.begin(), replacements.end(),
                                         [&] (const Replacement& r) { return r.target == target; });
        if (! listed)
            replacements.push_back ({ source, target, {} });

        hasExecutable = hasExecutable || target == executableFile;
    }

    if (! hasExecutable)
        return giveUp();

    // Every file the install replaces is kept in a folder of this install's own
    // until it has succeeded. Not in update_temp: another running copy of the
    // program deletes that at the start of its check.
    const auto backup = programFolder.getChildFile (backupFolderPrefix
                                                    + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));

    if (backup.exists() || ! backup.createDirectory())
        return giveUp();

    for (size_t i = 0; i < replacements.size(); ++i)
    {
        auto& r = replacements[i];

        if (! r.target.exists())
            continue;

        // Something that cannot be kept (a folder in the way, a file that cannot
        // be read, no room for the copy) cannot be put back: install nothing.
        r.saved = backup.getChildFile (juce::String ((int) i));

        if (! copyWhole (r.target, r.saved))
        {
            backup.deleteRecursively();
            return giveUp();
        }
    }

    // The running program's file goes where the next check clears it away
    // (where a running program's file cannot be deleted, it stays until then).
    const auto oldApp = getOldAppFile (folder, executableFile.getFileExtension());
    executableFile.moveFileTo (oldApp);

    for (auto& r : replacements)
        if (r.target == executableFile)
            r.touched = true;

    reach (TestPoint::installing);

    bool installed = true;

    for (auto& r : replacements)
    {
        r.touched = true;

        if (! copyWhole (r.source, r.target))
        {
            installed = false;
            break;
        }
    }

    if (installed)
    {
       #if ! JUCE_WINDOWS
        // Unpacking does not keep the mode bits.
        installed = executableFile.setExecutePermission (true);
       #endif
    }

    if (! installed)
    {
        // Everything touched goes back as it was; files the install added go.
        bool restored = true;

        for (auto& r : replacements)
        {
            if (! r.touched)
                continue;

            // A copy that failed before it changed its target leaves it as it was.
            if (r.saved != juce::File())
                restored = (r.saved.moveFileTo (r.target) || r.target.hasIdenticalContentTo (r.saved)) && restored;
            else
                restored = r.target.deleteFile() && restored;
        }

        // Kept when something could not be put back: the user's files are there.
        if (restored)
            backup.deleteRecursively();

        return giveUp();
    }

    backup.deleteRecursively();
    folder.deleteRecursively();
    return true;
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
