#pragma once

#include <juce_core/juce_core.h>

/** Unpacking an update archive into a folder of its own. */
namespace UpdateArchive
{
    /** A relative path that stays inside the folder it is unpacked into. */
    bool isSafeEntryName (const juce::String& name);

    /** Unpacks the archive into folder, all of it or (false) none worth installing;
        false too when the calling thread is asked to exit. */
    bool unpack (juce::ZipFile& zip, const juce::File& folder);
}
