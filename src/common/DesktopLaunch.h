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
    /** Opens the address in the default web browser. */
    bool openInBrowser (const juce::URL& url);

    /** Starts the file with the system's default action and no arguments: a
        native executable or a "#!" script is run itself, with no shell;
        anything else (an installer package, an archive, a document) is opened by
        the desktop (xdg-open, found in an absolute folder on PATH). True only
        once the program (or xdg-open) has really been started: a program that
        may not run or whose interpreter is missing, or no xdg-open, is false. */
    bool startFile (const juce::File& file);

    /** Opens the folder of the file (or the folder itself) in the file manager;
        false when there is no such folder or xdg-open could not be started. */
    bool revealInFileManager (const juce::File& file);
}
