// The firmware server's list reply, read as the catalogue reads it.

#include "FuzzCheck.h"
#include "firmware/FirmwareManager.h"

extern "C" int LLVMFuzzerTestOneInput (const juce::uint8* bytes, size_t size)
{
    static const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                   .getChildFile ("brindlex-fuzz").getChildFile ("BrindlexFirmwares");

    juce::MemoryInputStream body (bytes, size, false);
    const auto list = FirmwareManager::parseFirmwareList (body.readEntireStreamAsString());

    if (! list.isObject)
    {
        FUZZ_CHECK (! list.clear && ! list.hasFiles && list.files.isEmpty());
        return 0;
    }

    FUZZ_CHECK (list.hasFiles || list.files.isEmpty());

    // A name the catalogue fetches is written directly into its folder, under
    // that very name, and nowhere else.
    for (const auto& name : list.files)
    {
        if (! FirmwareManager::isPlainFileName (name, folder))
            continue;

        const auto file = folder.getChildFile (name);
        FUZZ_CHECK (fuzzcheck::staysInside (file, folder));
        FUZZ_CHECK (file.getParentDirectory() == folder && file.getFileName() == name);
        FUZZ_CHECK (! name.containsAnyOf ("/\\"));
    }

    return 0;
}
