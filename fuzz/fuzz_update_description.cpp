// The update server's description, parsed and read as the update check does.

#include "FuzzCheck.h"
#include "BuildConfig.h"
#include "update/AppUpdater.h"

extern "C" int LLVMFuzzerTestOneInput (const juce::uint8* bytes, size_t size)
{
    static const auto updateFolder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                         .getChildFile ("brindlex-fuzz").getChildFile ("update_temp");
    const juce::String running (ProjectInfo::versionString);

    juce::MemoryOutputStream body;
    body.write (bytes, size);

    juce::var description;
    if (! AppUpdater::parseUpdateDescription (body.toString(), description))
        return 0;

    FUZZ_CHECK (description.isObject());

    AppUpdater::UpdateOffer offer;
    if (! AppUpdater::readUpdateDescription (description, running, offer))
        return 0;

    // Only a newer version is offered, and version order is a strict order.
    FUZZ_CHECK (AppUpdater::isNewerVersion (offer.version, running));
    FUZZ_CHECK (! AppUpdater::isNewerVersion (running, offer.version));
    FUZZ_CHECK (offer.changelog.startsWith ("Changes since your version :\n\n"));
    FUZZ_CHECK (! offer.isInstaller || offer.extension.isNotEmpty());

    // The download is written into its folder (or the temporary folder, for an
    // installer) under the name it is requested by, and nowhere else.
    const auto fileName = AppUpdater::getDownloadFileName (ProjectInfo::projectName, offer.version, offer.extension);
    const auto target = updateFolder.getChildFile (fileName);
    FUZZ_CHECK (fuzzcheck::staysInside (target, updateFolder));
    FUZZ_CHECK (target.getParentDirectory() == updateFolder && target.getFileName() == fileName);

    return 0;
}
