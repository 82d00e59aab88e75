#include "update/AppUpdater.h"

#include "BuildConfig.h"
#include "update/ProgramFile.h"
#include "update/UpdateAttempt.h"
#include "update/UpdateDialogWindow.h"

JUCE_IMPLEMENT_SINGLETON (AppUpdater)

//==============================================================================
AppUpdater::AppUpdater()
    : AppUpdater (ProgramFile::running(),
                  juce::File::getSpecialLocation (juce::File::tempDirectory),
                  BuildConfig::updatePublicKey)
{
}

AppUpdater::AppUpdater (const juce::File& executable, const juce::File& temporary, const juce::String& key,
                        int requestTimeout, int downloadTimeout, juce::int64 maxUpdateSize, int requestDeadline)
    : juce::Thread ("appUpdater"),
      executableFile (executable),
      temporaryFolder (temporary),
      publicKey (key),
      requestTimeoutMs (requestTimeout),
      downloadTimeoutMs (downloadTimeout),
      maxUpdateBytes (maxUpdateSize),
      requestDeadlineMs (requestDeadline),
      updateTempDir (executable.getParentDirectory().getChildFile ("update_temp"))
{
    notifier.addListener (this);
}

AppUpdater::~AppUpdater()
{
    // A dialog that outlives this point finds no updater and leaves the queue alone.
    masterReference.clear();

    notifier.cancelPendingUpdate();

    // Asking the check to stop breaks its request, or its undo of a left install,
    // at once; it is waited for rather than killed, because killing a thread inside
    // a network call or a file operation can leave its locks and memory in any state.
    signalThreadShouldExit();
    if (! waitForThreadToExit (1000))
        waitForThreadToExit (-1);

    // Cancels a running download and waits for its worker; a worker that waits for
    // the message-thread lock gives up because its thread is asked to stop.
    downloadTask.reset();
    endAttempt();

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

//==============================================================================
void AppUpdater::post (int type, const juce::String& file, const juce::String& message)
{
    auto* event = new AppUpdateEvent (type, file);
    event->message = message;
    notifier.addMessage (event);
}

void AppUpdater::postFromDownload (int type, const juce::String& file, const juce::String& message)
{
    const juce::ScopedLock sl (attemptLock);

    if (! juce::Thread::currentThreadShouldExit())
        post (type, file, message);
}

void AppUpdater::reach (TestPoint point) const
{
    if (testPointHook)
        testPointHook (point);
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
    else if (event.type == AppUpdateEvent::updateNotStarted || event.type == AppUpdateEvent::updateCannotRun)
        updateNotStarted();
}

void AppUpdater::updateNotStarted()
{
    // The dialog (which hears each event first) now shows the file to start by
    // hand, or that the new version cannot run here and the old one is back, and
    // has disabled "Update"; "Download Manually" works again.
    installing = false;

    // The user may have closed the dialog while the update downloaded; the
    // program staying open must not go unexplained.
    if (dialog != nullptr && dialog->getParentComponent() == nullptr)
        launchDialogWindow();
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
    dialogTitle = title;
    launchDialogWindow();
}

void AppUpdater::launchDialogWindow()
{
    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = dialogTitle;
    options.dialogBackgroundColour = juce::Colour (0x00555555);
    options.content.setNonOwned (dialog.get());
    options.componentToCentreAround = nullptr;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = false;
    options.resizable = true;
    options.useBottomRightCornerResizer = false;
    options.launchAsync();
}
