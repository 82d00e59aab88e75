#pragma once

#include <juce_core/juce_core.h>

/** The private folders that installer updates leave in the system's temporary
    folder: an installer is started from there after the program has quit, so the
    folder outlives its attempt, with the download and the installer's copy in it
    (twice the installer's size; the temporary folder may be memory). */
namespace InstallerFolders
{
    /** How an installer attempt's folder is named: this + random letters. */
    juce::String namePrefix();

    /** A folder left this long is no longer any installer's. */
    constexpr juce::int64 abandonedAfterMs = 24 * 60 * 60 * 1000;

    /** Removes our installer attempt folders in temporaryFolder that are older
        than abandonedAfterMs and that no running attempt holds (an attempt holds
        its lock file while it runs). Links, files, other users' and other
        programs' folders stay. */
    void removeAbandoned (const juce::File& temporaryFolder);
}
