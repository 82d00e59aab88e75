#pragma once

#include <juce_core/juce_core.h>

/** The start's undo of an install that a kill or a power loss cut off, made
    before any window exists. */
namespace StartupUndo
{
    /** Undoes an interrupted install in the folder of program (the running
        program's own file). When that put the program's file back, the code
        running now is the release that was being installed, over a folder that
        holds the old one again: the restored program is run in place of this
        process, with the same arguments, so the release on disk is the one that
        runs and offers the update again. Returns when nothing was run: nothing
        was undone, the program's file was not touched, this process is already
        such a restart, or the exec failed (the program then goes on as it is). */
    void undoAndRestart (const juce::File& program);
}
