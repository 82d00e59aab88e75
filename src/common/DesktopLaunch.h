#pragma once

#include <juce_core/juce_core.h>

/** Hands an address, a file or a folder to the desktop. On Linux every program
    is started from an argument list: JUCE's own calls there build a /bin/sh
    command line from the text, so an address or a path holding $(...),
    backquotes or quotes would run as a command. Started programs keep nothing
    of ours but standard input, output and error, and get default signal
    handling. */
namespace DesktopLaunch
{
    /** How long a started program is watched: one that is still running then, or
        that ended with status 0 before, has started. A program that dies at once
        (a missing interpreter or library, a crash) ends well within it. */
    inline constexpr int watchMs = 2000;

    /** Whether a start succeeded, and if not, why, in words for the user. */
    struct Outcome
    {
        Outcome (bool wasStarted = false, const juce::String& why = {}) : started (wasStarted), reason (why) {}
        explicit operator bool() const noexcept { return started; }

        bool started;
        juce::String reason;
    };

    /** Opens the address in the default web browser. Not watched (it runs on the
        message thread): true once the desktop's opener has been started. */
    bool openInBrowser (const juce::URL& url);

    /** Starts the file with the system's default action and no arguments: a
        native executable or a "#!" script is run itself, with no shell;
        anything else (an installer package, an archive, a document) is opened by
        the desktop (xdg-open, found in an absolute folder on PATH). Watches what
        it started for up to watchMs, so it blocks: call it off the message
        thread. Not started: a program that may not run, whose interpreter or
        library is missing, that ends with a failure status or by a signal within
        the watch, and no xdg-open. A thread asked to exit stops the watch at
        once; the result then is not started, with no reason. */
    Outcome startFile (const juce::File& file);

    /** Opens the folder of the file (or the folder itself) in the file manager,
        watched as startFile is; false when there is no such folder or the file
        manager did not start. */
    bool revealInFileManager (const juce::File& file);
}
