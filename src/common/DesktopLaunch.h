#pragma once

#include <juce_core/juce_core.h>

/** Hands an address, a file or a folder to the desktop. On Linux every program
    is started from an argument list: JUCE's own calls there build a /bin/sh
    command line from the text, so an address or a path holding $(...),
    backquotes or quotes would run as a command. */
namespace DesktopLaunch
{
    /** Opens the address in the default web browser. */
    bool openInBrowser (const juce::URL& url);

    /** Starts the file with the system's default action and no arguments: an
        executable file is run itself, anything else is opened by the desktop. */
    bool startFile (const juce::File& file);

    /** Opens the folder of the file (or the folder itself) in the file manager;
        nothing happens when there is no such folder. */
    bool revealInFileManager (const juce::File& file);
}
