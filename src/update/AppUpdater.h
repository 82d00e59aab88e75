#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "common/FileDownload.h"
#include "common/QueuedNotifier.h"
#include "update/AppUpdateEvent.h"

#include <atomic>
#include <functional>
#include <memory>

class UpdateDialogWindow;
class UpdateAttempt;
namespace InstallBackup { class Lock; }

/** Keeps the program itself up to date: checks the update server once per start,
    offers a newer version in the update dialog, downloads it, verifies its
    signature and installs it. */
class AppUpdater : public juce::Thread,
                   public juce::URL::DownloadTask::Listener,
                   public QueuedNotifier<AppUpdateEvent>::Listener
{
public:
    /** A downloaded update smaller than this is not installed. */
    static constexpr juce::int64 minimumUpdateSize = 1000000;

    /** An update file longer than this is refused, and nothing of it is kept:
        an endless body would otherwise fill the disk. */
    static constexpr juce::int64 maximumUpdateSize = (juce::int64) 512 * 1024 * 1024;

    /** An update description longer than this is refused rather than read into memory. */
    static constexpr juce::int64 maximumDescriptionSize = 4 * 1024 * 1024;

    /** The update description and the signature: how long a connection may take
        to open, and a reply may stall. */
    static constexpr int defaultRequestTimeoutMs = 2000;

    /** The update description and the signature: how long each request may take
        in all. A reply that trickles in never stalls, and shutdown waits for the
        check, so without this a slow server could hold the program open. Also
        how long the update file's connection may take to open, redirects included. */
    static constexpr int defaultRequestDeadlineMs = 10000;

    /** The update file: how long each step of its connection may take, and its
        body may stall. */
    static constexpr int defaultDownloadTimeoutMs = 5000;

    /** What an update description offers, as the dialog and the download need it. */
    struct UpdateOffer
    {
        juce::String version;
        juce::String title;
        juce::String message;
        juce::String changelog;
        bool isInstaller = false;
        juce::String extension;
    };

    /** The running program's updater: its own executable, the system's temporary
        folder and the compiled-in public key. */
    AppUpdater();

    /** An updater for a program at executableFile; installers go to
        temporaryFolder; downloads must be signed with publicKey (minisign).
        Tests shorten the time-outs and the deadline, and lower the size cap. */
    AppUpdater (const juce::File& executableFile,
                const juce::File& temporaryFolder,
                const juce::String& publicKey,
                int requestTimeoutMs = defaultRequestTimeoutMs,
                int downloadTimeoutMs = defaultDownloadTimeoutMs,
                juce::int64 maxUpdateBytes = maximumUpdateSize,
                int requestDeadlineMs = defaultRequestDeadlineMs);

    ~AppUpdater() override;

    JUCE_DECLARE_SINGLETON (AppUpdater, true)

    //==============================================================================
    void setURLs (const juce::URL& updateURL, const juce::String& downloadURLBase, const juce::String& appName);

    /** Starts the one check of this program run, if both addresses are set. */
    void checkForUpdates();

    /** The check, on the thread "appUpdater". */
    void run() override;

    static bool isNewerVersion (const juce::String& candidate, const juce::String& reference);

    /** appName-<platform tag>-version.extension */
    juce::String getDownloadFileName (const juce::String& version, const juce::String& extension) const;
    static juce::String getDownloadFileName (const juce::String& programName, const juce::String& version,
                                             const juce::String& extension);

    /** The update description as the server's body gives it; false when it is not
        a JSON object. */
    static bool parseUpdateDescription (const juce::String& body, juce::var& description);

    /** Reads a parsed update description. False when it offers nothing newer than
        runningVersion (or is meant for testers), or when its version is not 1-32
        of 0-9 A-Z a-z . + _ - or its extension not 1-16 of 0-9 A-Z a-z. */
    static bool readUpdateDescription (const juce::var& description,
                                       const juce::String& runningVersion,
                                       UpdateOffer& offer);

    /** The name an archive update gives the replaced executable in update_temp:
        "oldApp" + extension, or the first free "oldApp(2)", "oldApp(3)"... + extension. */
    static juce::File getOldAppFile (const juce::File& folder, const juce::String& executableExtension);

    /** Whether an update archive's entry may be unpacked: a relative path that stays
        inside the folder it is unpacked into. */
    static bool isSafeArchiveEntryName (const juce::String& name);

    /** The file name as it is sent in the download address. */
    static juce::String escapeFileName (const juce::String& fileName);

    //==============================================================================
    void downloadUpdate();
    void progress (juce::URL::DownloadTask* task, juce::int64 downloaded, juce::int64 total) override;
    void finished (juce::URL::DownloadTask* task, bool success) override;

    void newMessage (const AppUpdateEvent& event) override;
    void showDialog (const juce::String& title, const juce::String& message, const juce::String& changelog);

    //==============================================================================
    // Read on the message thread (by the dialog, and by tests).
    float getProgress() const noexcept                      { return currentProgress.load(); }
    juce::String getDownloadURLBase() const                 { return downloadURLBase; }
    juce::String getDownloadFileName() const                { return downloadFileName; }
    bool isInstallerUpdate() const noexcept                 { return isInstaller; }
    juce::String getExtension() const                       { return extension; }
    juce::File getUpdateTempDir() const                     { return updateTempDir; }
    juce::File getTargetFile() const                        { return targetFile; }
    juce::URL getUpdateURL() const                          { return updateURL; }
    UpdateDialogWindow* getDialog() const noexcept          { return dialog.get(); }
    QueuedNotifier<AppUpdateEvent>& getNotifier() noexcept  { return notifier; }

    /** A verified update is being installed: "Update" and "Download Manually" do
        nothing until it has ended. */
    bool isInstalling() const noexcept                      { return installing.load(); }

    /** Tests: points of a download's work after its transfer, and of the undo of an
        install left behind, where a test may hold the thread that does the work. */
    enum class TestPoint
    {
        verified,    // the signature has been fetched and checked
        unpacking,   // an archive has passed every check, and is about to be unpacked
        installing,  // an archive install has saved what it replaces, and replaced nothing yet
        writing,     // an archive install has written half of a file (a backup copy or a new file)
        replaced,    // an archive install has put one more new file in place
        undoing      // the undo of a left install (at start, or before an install) has dealt with one more file
    };

    /** Tests: called on the download's thread, or the check's, at each TestPoint.
        Set it before the check or "Update". */
    void setTestPointHook (std::function<void (TestPoint)> hook) { testPointHook = std::move (hook); }

private:
    /** An archive install in place whose new program has not started yet: its
        lock and its backup are kept until it has. Letting go of it releases the
        lock and leaves the backup, which the next start undoes. */
    struct ArchiveInPlace
    {
        std::unique_ptr<InstallBackup::Lock> lock;
        juce::File backup;
    };

    void post (int type, const juce::String& file = {}, const juce::String& message = {});
    void postFromDownload (int type, const juce::String& file = {}, const juce::String& message = {});
    void reach (TestPoint point) const;
    bool beginInstall();
    juce::Result verifyDownload (juce::InputStream& file);
    bool refuse (const juce::String& reason, const juce::String& path);
    bool install (const juce::File& file, juce::File& fileToStart, ArchiveInPlace& inPlace);
    bool installArchive (juce::InputStream* archive, ArchiveInPlace& inPlace);
    bool keepOrUndo (ArchiveInPlace& inPlace, const juce::File& program, const juce::String& notStartedReason);
    void endAttempt();
    void closeDialogWindow();
    void deleteDialogWindow();
    void launchDialogWindow();
    void updateNotStarted();

    // Given at construction; never change.
    const juce::File executableFile;
    const juce::File temporaryFolder;
    const juce::String publicKey;
    const int requestTimeoutMs;
    const int downloadTimeoutMs;
    const juce::int64 maxUpdateBytes;
    const int requestDeadlineMs;

    juce::URL updateURL;
    juce::String downloadURLBase;
    juce::String downloadFileName;
    juce::String appName;
    juce::File updateTempDir;
    juce::File targetFile;
    juce::URL downloadURL;
    bool isInstaller = false;
    juce::String extension;
    std::unique_ptr<UpdateDialogWindow> dialog;
    juce::String dialogTitle;
    std::atomic<float> currentProgress { 0.0f };
    std::atomic<bool> progressEventPending { false };
    std::atomic<bool> installing { false };
    std::function<void (TestPoint)> testPointHook;

    // Why the running install was refused, where the dialog can say more than its
    // general error, and the folder or name it concerns. The download's thread only.
    juce::String refusalReason, refusalPath;

    // The running or last attempt's private folder. Made on the message thread
    // before its download starts; the download's thread uses it until it ends.
    std::unique_ptr<UpdateAttempt> attempt;

    // A download's thread posts, and starts installing, under this lock only while
    // it has not been asked to stop, and a new "Update" asks it under the same lock:
    // so a replaced attempt can never post after the new one has begun, and an
    // install that has begun is never replaced.
    juce::CriticalSection attemptLock;

    // The queue outlives the download task: a finishing download still posts into it.
    QueuedNotifier<AppUpdateEvent> notifier { 30 };
    std::unique_ptr<FileDownload> downloadTask;

    JUCE_DECLARE_WEAK_REFERENCEABLE (AppUpdater)
    JUCE_DECLARE_NON_COPYABLE (AppUpdater)
};
