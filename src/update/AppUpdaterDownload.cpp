#include "update/AppUpdater.h"

#include "BuildConfig.h"
#include "update/InstallBackup.h"
#include "update/InstallerFolders.h"
#include "update/UpdateAttempt.h"
#include "update/UpdateRequest.h"
#include "update/UpdateSignature.h"
#include "update/UpdateSystemActions.h"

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

void AppUpdater::downloadUpdate()
{
    // A previous attempt is cancelled, and its worker has ended, before its folder
    // goes. Whatever it was doing, it reports nothing from here on (see attemptLock).
    // An update that has been verified is left to install: starting over would take
    // its files away from under it and report a failure of an install that goes through.
    {
        const juce::ScopedLock sl (attemptLock);

        if (installing)
            return;

        if (downloadTask != nullptr)
            downloadTask->cancel();
    }

    downloadTask.reset();
    endAttempt();

    updateTempDir.createDirectory();

    // Each attempt downloads, checks and unpacks in a private folder of its own,
    // never at a name that another user or another copy of the program could
    // know in advance.
    attempt = isInstaller ? UpdateAttempt::create (temporaryFolder, InstallerFolders::namePrefix())
                          : UpdateAttempt::create (updateTempDir, UpdateAttempt::attemptPrefix);

    if (attempt == nullptr)
    {
        post (AppUpdateEvent::downloadError);
        return;
    }

    targetFile = attempt->getFolder().getChildFile (downloadFileName);
    downloadFileName = targetFile.getFileName();
    downloadURL = juce::URL (downloadURLBase + escapeFileName (downloadFileName));

    // The connection opens on the download's thread: a slow server never holds
    // the window, and a connection that fails is reported like a failed transfer.
    FileDownload::Options options;
    options.timeoutMs = downloadTimeoutMs;
    options.connectDeadlineMs = requestDeadlineMs;
    options.maxBytes = maxUpdateBytes;

    auto task = std::make_unique<FileDownload> (downloadURL, targetFile, options, this, "Update download");

    if (! task->open())
    {
        endAttempt();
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

bool AppUpdater::beginInstall()
{
    const juce::ScopedLock sl (attemptLock);

    // Replaced by a new "Update" just now: that one goes on instead.
    if (juce::Thread::currentThreadShouldExit())
        return false;

    // Stays set after a successful install: the program is about to quit, and
    // the update is in place.
    installing = true;
    return true;
}

juce::Result AppUpdater::verifyDownload (juce::InputStream& file)
{
    if (publicKey.trim().isEmpty())
        return juce::Result::fail ("no public key is configured for updates");

    const auto signatureURL = juce::URL (downloadURL.toString (true) + ".minisig");
    juce::MemoryOutputStream signature;

    if (! UpdateRequest::fetch (signatureURL, { requestTimeoutMs, requestDeadlineMs, UpdateSignature::maxSignatureFileSize },
                                signature))
        return juce::Result::fail ("the update's signature could not be fetched");

    // The signature must have been made for the file this name asks for.
    return UpdateSignature::verifyStream (file, signature.toString(), publicKey, downloadFileName);
}

void AppUpdater::endAttempt()
{
    if (attempt != nullptr)
        attempt->remove();

    attempt.reset();
    UpdateAttempt::removeStale (updateTempDir);
}

bool AppUpdater::install (const juce::File& file, juce::File& fileToStart, ArchiveInPlace& inPlace)
{
    // One descriptor for the checks and the install: what is verified is what is
    // installed, whatever happens to the name meanwhile.
    auto fd = PrivateFiles::openForReading (file);
    struct stat before, after, atPath;
    refusalReason = refusalPath = {};

    if (! fd.isValid() || ::fstat (fd.get(), &before) != 0 || before.st_size < minimumUpdateSize)
        return false;

    auto stream = std::make_unique<PrivateFiles::FdInputStream> (std::move (fd));
    const bool verified = verifyDownload (*stream).wasOk();
    reach (TestPoint::verified);

    // A file changed, replaced or removed since it was checked is not trusted.
    const auto same = [&before] (const struct stat& other) {
        return other.st_dev == before.st_dev && other.st_ino == before.st_ino && other.st_size == before.st_size
               && other.st_mtim.tv_sec == before.st_mtim.tv_sec && other.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
    };

    if (! verified || ::fstat (stream->getFd(), &after) != 0 || ! same (after)
        || ! PrivateFiles::statNoFollow (file, atPath) || ! same (atPath))
        return false;

    if (! beginInstall())
        return false;

    bool installed = false;

    if (isInstaller)
    {
        // The copy that is started is made from the verified bytes, in the
        // attempt's private folder. Quitting with nothing started would look like
        // a finished update; the user is told instead.
        fileToStart = attempt->getFolder().getChildFile (juce::String (ProjectInfo::projectName) + "_install." + extension);

        PrivateFiles::FdOutputStream out (PrivateFiles::createExclusive (fileToStart, 0700));
        installed = out.isOk() && stream->setPosition (0) && PrivateFiles::copyAll (*stream, out) && out.sync();
    }
    else
    {
        fileToStart = executableFile;
        reach (TestPoint::unpacking);
        installed = installArchive (stream.release(), inPlace);
    }

    // A failed install lets the user try again.
    if (! installed)
        installing = false;

    return installed;
}

bool AppUpdater::keepOrUndo (ArchiveInPlace& inPlace, const juce::File& program, const juce::String& notStartedReason)
{
    const auto programFolder = executableFile.getParentDirectory();

    if (notStartedReason.isEmpty())
    {
        // Running: the old release is no longer needed. A note left behind would
        // make the next start undo this install: that is a failed update.
        const bool removed = InstallBackup::remove (inPlace.backup);
        inPlace = {};

        if (! removed)
        {
            installing = false;
            postFromDownload (AppUpdateEvent::downloadError);
        }

        return removed;
    }

    // The new version cannot run on this machine: the old release goes back as
    // the undo at start would put it back, before anyone else may install.
    const bool undone = InstallBackup::undoLeft (programFolder, *inPlace.lock, [this] { reach (TestPoint::undoing); });
    inPlace = {};

    // Cut off by the window closing: the next start undoes the rest.
    if (juce::Thread::currentThreadShouldExit())
        return false;

    if (! undone)
        installing = false;

    postFromDownload (undone ? AppUpdateEvent::updateCannotRun : AppUpdateEvent::downloadError,
                      program.getFullPathName(), notStartedReason);
    return false;
}

void AppUpdater::finished (juce::URL::DownloadTask*, bool success)
{
    const auto file = targetFile;
    juce::File fileToStart;
    ArchiveInPlace inPlace;

    const bool ok = success && install (file, fileToStart, inPlace);

    // Replaced by a new "Update" while the signature was fetched or checked: the
    // outcome of this attempt is no longer anyone's concern, and its error would
    // be shown as the new attempt's. An archive already in place keeps its backup
    // (inPlace lets go of the lock only), and the next start undoes it.
    if (juce::Thread::currentThreadShouldExit())
        return;

    if (! ok)
    {
        endAttempt();
        postFromDownload (AppUpdateEvent::downloadError, refusalPath, refusalReason);
        return;
    }

    // An installer runs from its private folder after this program has quit (or
    // is started from there by hand), so that folder stays; an archive's is no
    // longer needed, nor is anything else in update_temp that no running attempt
    // holds.
    if (isInstaller)
    {
        attempt.reset();
    }
    else
    {
        endAttempt();
    }

    // Started and watched on this thread, never under the message-thread lock:
    // the watch takes a moment, and the window must go on answering meanwhile.
    auto& actions = UpdateSystemActions::get();
    const auto launched = fileToStart.existsAsFile() ? actions.startFile (fileToStart)
                                                     : DesktopLaunch::Outcome { false, fileToStart.getFileName() + " is not there" };

    if (juce::Thread::currentThreadShouldExit())
        return;

    const auto notStartedReason = launched.started ? juce::String() : launched.reason.isNotEmpty() ? launched.reason
                                                                      : fileToStart.getFileName() + " did not start";

    if (! isInstaller)
    {
        if (! keepOrUndo (inPlace, fileToStart, notStartedReason))
            return;

        // The new program is shown too, as an archive update always does.
        actions.revealInFileManager (fileToStart);
    }
    else if (! launched.started)
    {
        // Quitting with nothing started would look like a finished update while
        // the installer sits unseen in a temporary folder. The program stays, and
        // the dialog names the file for the user to start by hand, and why; the
        // installer's copy stays with it. The install counts as under way until
        // the dialog has shown this (AppUpdater::newMessage), so no "Update"
        // pressed meanwhile starts over.
        if (! (fileToStart.exists() && actions.revealInFileManager (fileToStart)))
        {
            postFromDownload (AppUpdateEvent::updateNotStarted, fileToStart.getFullPathName(), notStartedReason);
            return;
        }
    }

    const juce::MessageManagerLock lock (juce::Thread::getCurrentThread());

    if (! lock.lockWasGained())
        return;

    // Queued before the quit, so the message thread closes the dialog first.
    postFromDownload (AppUpdateEvent::updateInstalled, file.getFullPathName());
    actions.quitApplication();
}
