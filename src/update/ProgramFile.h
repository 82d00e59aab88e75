#pragma once

#include <juce_core/juce_core.h>

/** The running program's own file: where the self-update finds, replaces and
    starts the program, and next to which it keeps its folders. */
namespace ProgramFile
{
    /** The file the system runs for this process. On Linux that is what
        /proc/self/exe names: JUCE's currentExecutableFile is the working folder
        joined with the name the program was started by, which for a program
        found through PATH is a file in whatever folder the user happens to be in.
        Read on the first call and kept, since a file renamed over the program
        turns the link into the name of a deleted file. A non-existent File when
        it cannot be found. */
    juce::File running();

    /** The absolute path that a symbolic link names, when that names an existing
        file; a non-existent File otherwise. */
    juce::File readLink (const juce::File& link);
}
