// The update server's description, parsed and read as the update check does.

#include "FuzzCheck.h"
#include "BuildConfig.h"
#include "update/AppUpdater.h"

#include <cstring>

namespace
{
    /** 1 to maxLength characters, each an ASCII letter or digit or one of punctuation. */
    bool isPlainName (const juce::String& text, int maxLength, const char* punctuation)
    {
        const auto utf8 = text.toStdString();

        if (utf8.empty() || utf8.size() > (size_t) maxLength)
            return false;

        for (const char ch : utf8)
        {
            const auto c = (unsigned char) ch;
            const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            if (! alphanumeric && (c == 0 || std::strchr (punctuation, c) == nullptr))
                return false;
        }

        return true;
    }
}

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

    // Only plain names reach the download's address, the browser and the installer.
    FUZZ_CHECK (isPlainName (offer.version, 32, ".+_-"));
    FUZZ_CHECK (isPlainName (offer.extension, 16, ""));

    // The download is written into its folder (or the temporary folder, for an
    // installer) under the name it is requested by, and nowhere else.
    const auto fileName = AppUpdater::getDownloadFileName (ProjectInfo::projectName, offer.version, offer.extension);
    const auto target = updateFolder.getChildFile (fileName);
    FUZZ_CHECK (fuzzcheck::staysInside (target, updateFolder));
    FUZZ_CHECK (target.getParentDirectory() == updateFolder && target.getFileName() == fileName);

    return 0;
}
