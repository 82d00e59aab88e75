// Entry names of an update archive: the input is one name, and when it is a ZIP
// archive, each of its entries' names as well.

#include "FuzzCheck.h"
#include "update/AppUpdater.h"

namespace
{
    void checkName (const juce::String& name)
    {
        static const auto programFolder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                              .getChildFile ("brindlex-fuzz").getChildFile ("program");
        static const auto unpackFolder = programFolder.getChildFile ("update_temp");

        if (! AppUpdater::isSafeArchiveEntryName (name))
            return;

        // The installer unpacks into the update folder and copies into the program's.
        FUZZ_CHECK (fuzzcheck::staysInside (unpackFolder.getChildFile (name), unpackFolder));
        FUZZ_CHECK (fuzzcheck::staysInside (programFolder.getChildFile (name), programFolder));
    }
}

extern "C" int LLVMFuzzerTestOneInput (const juce::uint8* bytes, size_t size)
{
    // Decoded as the archive reader decodes stored names.
    checkName (juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes), (int) size));

    juce::ZipFile zip (new juce::MemoryInputStream (bytes, size, false), true);

    for (int i = 0; i < zip.getNumEntries(); ++i)
        checkName (zip.getEntry (i)->filename);

    return 0;
}
