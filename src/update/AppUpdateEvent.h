#pragma once

#include <juce_core/juce_core.h>

/** One event of the self-update, posted into AppUpdater's notifier. */
struct AppUpdateEvent
{
    enum AppUpdateEventType
    {
        updateAvailable = 0,
        downloadStarted = 1,
        downloadProgress = 2,
        /** message, when not empty, says why (and file names the folder or
            name it concerns); otherwise the dialog shows its general error. */
        downloadError = 3,
        updateInstalled = 4,

        /** Verified and in place, but neither the update (the installer, or an
            archive's new program) nor a file manager showing it could be
            started: the program stays open. file is the update's full path,
            message why it did not start. */
        updateNotStarted = 5,

        /** An archive release whose new program did not start here: the install
            has been undone and the old release is back, whole. file is the
            program's path, message why it did not start. */
        updateCannotRun = 6
    };

    AppUpdateEvent (int eventType, const juce::String& filePath)
        : type (eventType), file (filePath)
    {
    }

    int type;
    juce::String file;
    juce::String title;
    juce::String message;
    juce::String changelog;
    float progress = 0.0f;
};
