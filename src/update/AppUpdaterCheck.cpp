#include "update/AppUpdater.h"

#include "BuildConfig.h"
#include "common/JsonText.h"
#include "update/InstallBackup.h"
#include "update/InstallerFolders.h"
#include "update/UpdateAttempt.h"
#include "update/UpdatePlatform.h"
#include "update/UpdateRequest.h"

#include <cstring>
#include <limits>

namespace
{
    /** A text-valued key: text as it is, a number as its decimal text. */
    juce::String textOf (const juce::var& value)
    {
        if (value.isString() || value.isInt() || value.isInt64() || value.isDouble())
            return value.toString();

        return {};
    }

    bool isTrue (const juce::var& value)
    {
        if (value.isBool())
            return (bool) value;

        if (value.isInt() || value.isInt64() || value.isDouble())
            return (double) value != 0.0;

        if (value.isString())
        {
            const auto text = value.toString().trim();
            return text.getIntValue() != 0 || text.equalsIgnoreCase ("true") || text.equalsIgnoreCase ("yes");
        }

        return false;
    }

    const juce::Array<juce::var>* arrayOf (const juce::var& value)
    {
        return value.isArray() ? value.getArray() : nullptr;
    }

    void appendSection (juce::String& text, const juce::String& version, const juce::var& lines)
    {
        text << "Version " << version << ":\n";

        if (auto* array = arrayOf (lines))
            for (auto& line : *array)
                text << textOf (line) << "\n";

        text << "\n\n";
    }

    /** The leading decimal integer of a version field, as a signed 32-bit value. */
    int fieldValue (const juce::String& field)
    {
        auto p = field.getCharPointer();

        while (juce::CharacterFunctions::isWhitespace (*p))
            ++p;

        bool negative = false;

        if (*p == '-' || *p == '+')
        {
            negative = (*p == '-');
            ++p;
        }

        juce::int64 value = 0;

        while (juce::CharacterFunctions::isDigit (*p))
        {
            value = value * 10 + (*p - '0');
            value = juce::jmin (value, (juce::int64) std::numeric_limits<int>::max() + 1);
            ++p;
        }

        if (negative)
            value = -value;

        return (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(),
                                   (juce::int64) std::numeric_limits<int>::max(), value);
    }

    constexpr int maxVersionLength = 32;
    constexpr int maxExtensionLength = 16;

    /** The version and the extension become the download's file name and address,
        and reach the browser, the installer and the file manager: only ASCII
        letters, digits and the given punctuation, so that no separator, quote,
        blank or shell character from the server gets there. */
    bool isOfferableName (const juce::String& text, int maxLength, const char* punctuation)
    {
        if (text.isEmpty() || text.length() > maxLength)
            return false;

        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        {
            const auto c = (juce::uint32) *p;
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                               || (c > 0 && c < 128 && std::strchr (punctuation, (int) c) != nullptr);
            if (! plain)
                return false;
        }

        return true;
    }
}

//==============================================================================
void AppUpdater::checkForUpdates()
{
    if (updateURL.toString (true).isNotEmpty() && downloadURLBase.isNotEmpty() && ! isThreadRunning())
        startThread();
}

void AppUpdater::run()
{
    // Without the program's own file there is no folder to update, and guessing
    // one would clear or overwrite someone else's files.
    if (executableFile == juce::File())
        return;

    updateTempDir = executableFile.getParentDirectory().getChildFile ("update_temp");

    // An install that a kill or a power loss cut off is undone before anything
    // else: the folder may hold new files beside old ones, and with the new
    // program in place the same update would not even be offered again.
    InstallBackup::undoInterrupted (executableFile.getParentDirectory(), [this] { reach (TestPoint::undoing); });

    // The window was closed meanwhile: the program is ending, and whatever is
    // left to undo is undone at the next start.
    if (threadShouldExit())
        return;

    // What earlier updates left goes; what another running copy of the program
    // is installing from right now stays.
    UpdateAttempt::removeStale (updateTempDir);
    InstallerFolders::removeAbandoned (temporaryFolder);

    juce::MemoryOutputStream body;

    if (! UpdateRequest::fetch (updateURL, { requestTimeoutMs, requestDeadlineMs, maximumDescriptionSize }, body))
        return;

    juce::var description;

    if (! parseUpdateDescription (body.toString(), description))
        return;

    UpdateOffer offer;

    if (! readUpdateDescription (description, ProjectInfo::versionString, offer))
        return;

    isInstaller = offer.isInstaller;
    extension = offer.extension;
    downloadFileName = getDownloadFileName (offer.version, extension);

    auto* event = new AppUpdateEvent (AppUpdateEvent::updateAvailable, {});
    event->title = offer.title;
    event->message = offer.message;
    event->changelog = offer.changelog;
    notifier.addMessage (event);
}

bool AppUpdater::parseUpdateDescription (const juce::String& body, juce::var& description)
{
    description = JsonText::parse (body);
    return description.isObject();
}

bool AppUpdater::readUpdateDescription (const juce::var& description, const juce::String& runningVersion,
                                        UpdateOffer& offer)
{
    if (! description.isObject() || isTrue (description["testing"]))
        return false;

    const auto version = textOf (description["version"]);

    if (! isNewerVersion (version, runningVersion))
        return false;

    if (! isOfferableName (version, maxVersionLength, ".+_-"))
        return false;

    offer.version = version;
    offer.title = "New version available";
    offer.message = juce::String ("A new version of ") + ProjectInfo::projectName + " is available : " + version
                    + ", do you want to update the app ?\nYou can also deactivate updates in the preferences.\n"
                      " If the auto-update fails, you can always download and replace it manually.";

    juce::String changelog ("Changes since your version :\n\n");
    appendSection (changelog, version, description["changelog"]);

    if (auto* archives = arrayOf (description["archives"]))
    {
        for (int i = archives->size(); --i >= 0;)
        {
            const auto& archive = archives->getReference (i);
            const auto archiveVersion = archive.hasProperty ("version") ? textOf (archive["version"])
                                                                        : juce::String ("1.0.0");

            if (isNewerVersion (runningVersion, archiveVersion))
                break;

            appendSection (changelog, archiveVersion, archive["changelog"]);
        }
    }

    offer.changelog = changelog;

    const auto prefix = juce::String (UpdatePlatform::keyPrefix);
    const auto installerExtension = textOf (description[juce::Identifier (prefix + "Installer")]);
    offer.isInstaller = installerExtension.isNotEmpty();

    if (offer.isInstaller)
        offer.extension = installerExtension;
    else
        offer.extension = description.hasProperty (prefix + "Extension")
                              ? textOf (description[juce::Identifier (prefix + "Extension")])
                              : juce::String ("zip");

    if (! isOfferableName (offer.extension, maxExtensionLength, ""))
    {
        offer = {};
        return false;
    }

    return true;
}

bool AppUpdater::isNewerVersion (const juce::String& candidate, const juce::String& reference)
{
    juce::StringArray a, b;
    a.addTokens (candidate, ".", "\"");
    b.addTokens (reference, ".", "\"");

    while (a.size() < b.size()) a.add ("0");
    while (b.size() < a.size()) b.add ("0");

    for (int i = 0; i < a.size(); ++i)
    {
        const auto x = fieldValue (a[i]);
        const auto y = fieldValue (b[i]);

        if (x != y)
            return x > y;
    }

    return false;
}

juce::String AppUpdater::getDownloadFileName (const juce::String& version, const juce::String& ext) const
{
    return getDownloadFileName (appName, version, ext);
}

juce::String AppUpdater::getDownloadFileName (const juce::String& programName, const juce::String& version,
                                              const juce::String& ext)
{
    return programName + "-" + UpdatePlatform::fileTag + "-" + version + "." + ext;
}
