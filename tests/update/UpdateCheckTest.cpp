/*
 * Checks the update checker from the outside, in four groups: pure helpers (version comparison,
 * download address and file name, escaping), reading an update description into an UpdateOffer,
 * full checks against a loopback HTTP server, and the updater's singleton and shutdown.
 * Description tests feed JSON straight to the static readers and compare the offer fields. Server
 * tests serve a fixed reply, start checkForUpdates on the updater's thread, then pump the message
 * loop with runUntil and pump so posted events reach the EventRecorder. A check that starts is
 * detected by the removal of a pre-made update_temp folder.
 */
#include <gtest/gtest.h>

#include "support/LoopbackServer.h"
#include "support/MessageLoop.h"
#include "support/Screen.h"
#include "update/AppUpdater.h"
#include "update/UpdateDialogWindow.h"
#include "update/UpdatePlatform.h"
#include "UpdateTestSupport.h"

#include <chrono>
#include <climits>
#include <thread>

#include <unistd.h>

using namespace testing_support;
using update_test::EventRecorder;
using update_test::ProgramFolder;

//==============================================================================
struct VersionCase
{
    // Version text offered as the update.
    const char* candidate;
    // Version it is compared with, standing for the running one.
    const char* reference;
    // Whether the candidate must count as newer than the reference.
    bool newer;
};

TEST (AppUpdaterVersion, ComparesFieldByFieldAsNumbers)
{
    // A field keeps its leading digits and drops the rest: "1.2-beta" reads 1.2 and is newer,
    // "01.1.9" reads 1.1.9 and ties, and "x2.0" reads 0 in its first field and loses.
    const VersionCase cases[] = {
        { "1.2", "1.1.9", true },
        { "1.10", "1.9", true },
        { "2", "1.1.9", true },
        { "1.1.9.1", "1.1.9", true },
        { "1.1.9", "1.1.9", false },
        { "1.1.9.0", "1.1.9", false },
        { "01.1.9", "1.1.9", false },
        { "1.2-beta", "1.1.9", true },
        { "x2.0", "1.1.9", false },
        { "", "1.1.9", false },
        { "1..9", "1.0.9", false },
        { "", "", false },
        { "1.1.8", "1.1.9", false },
        { " +1.2", "1.1.9", true },
        { "-1.5", "0.0", false },
        { "1.\"2.5\"", "1.1.9", false },  // the quote stays in the field, which then reads 0
        { "1.1.9\".5\"", "1.1.9", false }, // a quoted stretch is not split at its dot
        { "99999999999.0", "2147483647.0", false }, // saturates at the 32-bit limit
    };

    // The streamed message names the failing pair, since every case shares one test.
    for (const auto& c : cases)
        EXPECT_EQ (AppUpdater::isNewerVersion (c.candidate, c.reference), c.newer)
            << "'" << c.candidate << "' against '" << c.reference << "'";
}

//==============================================================================
TEST (AppUpdaterUrls, DownloadBaseAlwaysEndsWithSlash)
{
    // ProgramFolder supplies the executable and temp paths the constructor takes.
    ProgramFolder folder;
    AppUpdater updater (folder.executable, folder.temp, {});

    // A missing trailing slash is added once and an existing one is kept; even an empty base
    // becomes "/".
    const std::pair<const char*, const char*> cases[] = {
        { "http://h/tarnel/app", "http://h/tarnel/app/" },
        { "http://h/tarnel/app/", "http://h/tarnel/app/" },
        { "", "/" },
    };

    // The same updater is reused, so each setURLs must overwrite the stored base rather than
    // append to it.
    for (const auto& [given, stored] : cases)
    {
        updater.setURLs (juce::URL ("http://h/tarnel/update.json"), given, "BrindlexUpdater");
        EXPECT_EQ (updater.getDownloadURLBase(), juce::String (stored)) << given;
    }
}

// The download name is the given app name, the platform tag, the version and the extension joined
// by dashes and a dot.
TEST (AppUpdaterUrls, FileNameCarriesPlatformTag)
{
    ProgramFolder folder;
    AppUpdater updater (folder.executable, folder.temp, {});
    updater.setURLs (juce::URL ("http://h/u.json"), "http://h/app", "BrindlexUpdater");

   #if JUCE_WINDOWS
    EXPECT_EQ (updater.getDownloadFileName ("1.2.0", "zip"), "BrindlexUpdater-win-x64-1.2.0.zip");
   #else
    EXPECT_EQ (updater.getDownloadFileName ("1.2.0", "zip"), "BrindlexUpdater-linux-x64-1.2.0.zip");
   #endif
   #if JUCE_WINDOWS
    EXPECT_STREQ (UpdatePlatform::fileTag, "win-x64");
    EXPECT_STREQ (UpdatePlatform::keyPrefix, "win");
   #else
    EXPECT_STREQ (UpdatePlatform::fileTag, "linux-x64");
    EXPECT_STREQ (UpdatePlatform::keyPrefix, "linux");
   #endif
}

// Letters, digits and ",$_-.*!'()" pass unchanged; every other character, "~" and "%" included,
// becomes %XX in uppercase hex, one escape per UTF-8 byte.
TEST (AppUpdaterUrls, EscapesEverythingButTheUnreservedSet)
{
    EXPECT_EQ (AppUpdater::escapeFileName ("a b+c.zip"), "a%20b%2Bc.zip");
    EXPECT_EQ (AppUpdater::escapeFileName ("AZaz09,$_-.*!'()"), "AZaz09,$_-.*!'()");
    EXPECT_EQ (AppUpdater::escapeFileName ("x/y?z#%~"), "x%2Fy%3Fz%23%25%7E");
    // A two-byte UTF-8 character yields two escapes.
    EXPECT_EQ (AppUpdater::escapeFileName (juce::String::fromUTF8 ("\xc3\xa9")), "%C3%A9");
}

//==============================================================================
namespace
{
    // Builds a description key for this platform, such as the Installer or Extension key under the
    // platform's prefix.
    juce::String key (const char* suffix) { return juce::String (UpdatePlatform::keyPrefix) + suffix; }

    // Exact prompt for a 1.2.0 offer, shared by the description and server tests.
    const juce::String prompt12 =
        "A new version of BrindlexUpdater is available : 1.2.0, do you want to update the app ?\n"
        "You can also deactivate updates in the preferences.\n"
        " If the auto-update fails, you can always download and replace it manually.";
}

// Each case is a JSON text read against running version 1.1.9, with the expected offer or no
// offer.
TEST (AppUpdaterDescription, ComposesTextsAndFileKind)
{
    struct Case
    {
        // Description text, parsed with juce::JSON before reading.
        juce::String json;
        // Whether readUpdateDescription must return true.
        bool offered;
        // Expected changelog; each block is "Version X:", one line per entry, then a blank pair.
        juce::String changelog;
        bool installer;
        // Expected file extension; empty when nothing is offered.
        juce::String extension;
    };

    // In the archives case the walk starts at the last entry, 1.2.0, then reads 1.1.9, which
    // equals the running version, is shown, and ends the walk, so 1.1.0 and 1.0.0 never appear. In
    // the next case the walk shows 1.2.5, then meets 5, which has no version, and stops before
    // 1.3.0.
    const Case cases[] = {
        { R"({"version":"1.2.0","changelog":["a","b"]})", true,
          "Changes since your version :\n\nVersion 1.2.0:\na\nb\n\n\n", false, "zip" },
        // archives newest first, down to and including the running version
        { R"({"version":"1.2.0","changelog":["x"],"archives":[{"version":"1.0.0","changelog":["old"]},
             {"version":"1.1.0","changelog":["p"]},{"version":"1.1.9","changelog":["q1","q2"]},
             {"version":"1.2.0","changelog":[]}]})", true,
          "Changes since your version :\n\nVersion 1.2.0:\nx\n\n\nVersion 1.2.0:\n\n\nVersion 1.1.9:\nq1\nq2\n\n\n",
          false, "zip" },
        // an archive without version reads 1.0.0 and stops the walk; a non-object counts as one without keys
        { R"({"version":"1.2.0","archives":[{"version":"1.3.0"},5,{"version":"1.2.5","changelog":[7]}]})", true,
          "Changes since your version :\n\nVersion 1.2.0:\n\n\nVersion 1.2.5:\n7\n\n\n", false, "zip" },
        // numbers read as text; non-array changelog and archives count as empty
        { R"({"version":2,"changelog":"nope","archives":{"version":"9"}})", true,
          "Changes since your version :\n\nVersion 2:\n\n\n", false, "zip" },
        { R"({"version":"1.2.0","testing":true})", false, {}, false, {} },
        { R"({"version":"1.2.0","testing":" Yes "})", false, {}, false, {} },
        { R"({"version":"1.2.0","testing":"3 testers"})", false, {}, false, {} },
        { R"({"version":"1.2.0","testing":1})", false, {}, false, {} },
        { R"({"version":"1.2.0","testing":"no"})", true,
          "Changes since your version :\n\nVersion 1.2.0:\n\n\n", false, "zip" },
        { R"({"version":"1.2.0","testing":{}})", true,
          "Changes since your version :\n\nVersion 1.2.0:\n\n\n", false, "zip" },
        { R"({"version":"1.1.9"})", false, {}, false, {} },
        { R"({"changelog":["a"]})", false, {}, false, {} },
    };

    // Not-offered cases are checked only for the return value, since the offer's fields are left
    // unspecified then.
    for (const auto& c : cases)
    {
        AppUpdater::UpdateOffer offer;
        const auto offered = AppUpdater::readUpdateDescription (juce::JSON::parse (c.json), "1.1.9", offer);
        ASSERT_EQ (offered, c.offered) << c.json;

        if (! offered)
            continue;

        EXPECT_EQ (offer.title, "New version available");
        EXPECT_EQ (offer.changelog, c.changelog) << c.json;
        EXPECT_EQ (offer.isInstaller, c.installer) << c.json;
        EXPECT_EQ (offer.extension, c.extension) << c.json;
    }
}

// Checks the whole prompt text character for character, including its spacing.
TEST (AppUpdaterDescription, PromptTextIsExact)
{
    AppUpdater::UpdateOffer offer;
    ASSERT_TRUE (AppUpdater::readUpdateDescription (juce::JSON::parse (R"({"version":"1.2.0"})"), "1.1.9", offer));
    EXPECT_EQ (offer.message, prompt12);
}

// The version and the extension make the download's file name: with a separator
// in either, the download (or the installer's copy) would land outside its folder.
TEST (AppUpdaterDescription, NamesThatWouldLeaveTheDownloadFolderAreNotOffered)
{
    // Slash, backslash and colon are each rejected, whether in the version, the extension or the
    // installer key.
    const juce::String cases[] = {
        R"({"version":"2.0/../../../evil"})",
        R"({"version":"2.0\\..\\evil"})",
        R"({"version":"2.0:evil"})",
        "{\"version\":\"1.2.0\",\"" + key ("Extension") + "\":\"zip/../../evil\"}",
        "{\"version\":\"1.2.0\",\"" + key ("Installer") + "\":\"exe/../../../evil\"}",
        "{\"version\":\"1.2.0\",\"" + key ("Installer") + "\":\"..\\\\evil\"}",
    };

    for (const auto& json : cases)
    {
        AppUpdater::UpdateOffer offer;
        // Confirms each case parses as an object, so a rejection comes from the reader and not
        // from bad JSON.
        ASSERT_TRUE (juce::JSON::parse (json).isObject()) << json;
        EXPECT_FALSE (AppUpdater::readUpdateDescription (juce::JSON::parse (json), "1.1.9", offer)) << json;
    }

    AppUpdater::UpdateOffer offer;
    // Dash and underscore stay allowed in a version.
    EXPECT_TRUE (AppUpdater::readUpdateDescription (juce::JSON::parse (R"({"version":"1.2.0-beta_2"})"), "1.1.9", offer));
}

// The version and the extension end up in the download's address, which the
// browser is handed, and in the installer's name, which is started: only plain
// name characters are offered.
TEST (AppUpdaterDescription, HostileVersionsAndExtensionsAreNotOffered)
{
    // Each entry is tried as a version suffix, an installer and an extension, mixed with ordinary
    // characters so it is never the whole value.
    const juce::String hostile[] = {
        "$(touch${IFS}PWNED)", "`touch PWNED`", "a;touch PWNED", "a&&b", "a|b", "\"quoted\"", "'single'",
        "with blank", "tab\there", "line\nbreak", "cr\rreturn", "100%25", "%", "a>b", "a<b", "a*b", "a?b",
        "a#b", "a=b", "a,b", "a!b", "~", juce::String::fromUTF8 ("caf\xc3\xa9"), juce::String::fromUTF8 ("\xe2\x80\xae"),
        juce::String::fromUTF8 ("\xef\xbc\x8e"),
    };

    // Builds the description as a DynamicObject rather than JSON text, so control characters reach
    // the reader unescaped; the var holds the object by reference count. Empty installer or
    // extension leaves that key out.
    const auto offers = [] (const juce::String& version, const juce::String& installer, const juce::String& extension)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("version", version);
        if (installer.isNotEmpty()) object->setProperty (key ("Installer"), installer);
        if (extension.isNotEmpty()) object->setProperty (key ("Extension"), extension);

        AppUpdater::UpdateOffer offer;
        return AppUpdater::readUpdateDescription (juce::var (object), "1.1.9", offer);
    };

    for (const auto& text : hostile)
    {
        // Makes line breaks and tabs visible in the failure message.
        const auto shown = text.replace ("\n", "\\n").replace ("\r", "\\r").replace ("\t", "\\t").toStdString();
        EXPECT_FALSE (offers ("9." + text, {}, {})) << "version " << shown;
        // The hostile text is also placed inside a version, so a check on only its ends would not
        // pass it.
        EXPECT_FALSE (offers ("9.0" + text + "1", {}, {})) << "version " << shown;
        EXPECT_FALSE (offers ("1.2.0", text, {})) << "installer " << shown;
        EXPECT_FALSE (offers ("1.2.0", "e" + text, {})) << "installer " << shown;
        EXPECT_FALSE (offers ("1.2.0", {}, "z" + text)) << "extension " << shown;
    }

    // the limits, and the punctuation a version may have but an extension may not
    const juce::String longest = "9." + juce::String::repeatedString ("1", 30);
    EXPECT_TRUE (offers (longest, {}, {}));
    EXPECT_FALSE (offers (longest + "1", {}, {}));
    EXPECT_TRUE (offers ("1.2.0-beta_2+build.7", {}, {}));
    // Installer and extension values may be up to 16 characters; 17 is refused.
    EXPECT_TRUE (offers ("1.2.0", juce::String::repeatedString ("e", 16), {}));
    EXPECT_FALSE (offers ("1.2.0", juce::String::repeatedString ("e", 17), {}));
    EXPECT_TRUE (offers ("1.2.0", {}, "tar7Z"));
    EXPECT_FALSE (offers ("1.2.0", {}, juce::String::repeatedString ("z", 17)));
    // Dot, dash, plus and underscore are refused in installer and extension values, though a
    // version may hold them.
    for (auto* punctuated : { "tar.gz", "tar-gz", "tar+gz", "tar_gz" })
    {
        EXPECT_FALSE (offers ("1.2.0", {}, punctuated)) << punctuated;
        EXPECT_FALSE (offers ("1.2.0", punctuated, {})) << punctuated;
    }

    // an extension key that is there but empty names no file
    AppUpdater::UpdateOffer offer;
    // An empty extension is refused rather than treated as a missing key, which would fall back to
    // zip.
    EXPECT_FALSE (AppUpdater::readUpdateDescription (
        juce::JSON::parse ("{\"version\":\"1.2.0\",\"" + key ("Extension") + "\":\"\"}"), "1.1.9", offer));
}

// JUCE's JSON parser recurses per nesting level: a description nested a million
// deep overflowed the check thread's stack.
TEST (AppUpdaterDescription, DeeplyNestedDescriptionIsNotADescription)
{
    juce::var description;
    // An opening object followed by a million unclosed brackets must be turned down without
    // exhausting the thread's stack.
    EXPECT_FALSE (AppUpdater::parseUpdateDescription ("{\"version\":" + juce::String::repeatedString ("[", 1000000),
                                                      description));
    // A plain description still parses after that, so the depth guard leaves normal input alone.
    EXPECT_TRUE (AppUpdater::parseUpdateDescription (R"({"version":"1.2.0"})", description));
}

TEST (AppUpdaterDescription, PlatformKeysChooseInstallerOrArchive)
{
    // installer and extension hold JSON values as written, with quotes; an empty one leaves its
    // key out.
    struct Case { juce::String installer, extension; bool isInstaller; juce::String result; };
    // A non-empty installer value wins over the extension and marks the offer as an installer; an
    // empty installer falls through to the extension; with neither, the file is a zip archive.
    const Case cases[] = {
        { "\"exe\"", {}, true, "exe" },
        { "\"exe\"", "\"7z\"", true, "exe" },
        { "\"\"", "\"7z\"", false, "7z" },
        { {}, "\"tar\"", false, "tar" },
        { {}, {}, false, "zip" },
    };

    for (const auto& c : cases)
    {
        auto json = juce::String (R"({"version":"1.2.0")");
        if (c.installer.isNotEmpty()) json << ",\"" << key ("Installer") << "\":" << c.installer;
        if (c.extension.isNotEmpty()) json << ",\"" << key ("Extension") << "\":" << c.extension;
        json << "}";

        AppUpdater::UpdateOffer offer;
        ASSERT_TRUE (AppUpdater::readUpdateDescription (juce::JSON::parse (json), "1.1.9", offer)) << json;
        EXPECT_EQ (offer.isInstaller, c.isInstaller) << json;
        EXPECT_EQ (offer.extension, c.result) << json;
    }

    // the other platform's keys are not ours
    AppUpdater::UpdateOffer offer;
    // Picks the key belonging to the platform this test does not run on.
    const auto foreign = juce::String (UpdatePlatform::keyPrefix) == "win" ? "linuxInstaller" : "winInstaller";
    ASSERT_TRUE (AppUpdater::readUpdateDescription (
        juce::JSON::parse (juce::String (R"({"version":"1.2.0",")") + foreign + R"(":"exe"})"), "1.1.9", offer));
    EXPECT_FALSE (offer.isInstaller);
    EXPECT_EQ (offer.extension, "zip");
}

//==============================================================================
// The whole check against a real server.
class UpdateCheckServerTest : public ::testing::Test
{
protected:
    // An offer opens the dialog.
    void SetUp() override { ASSERT_TRUE (testing_support::screenForWindows()); }

    // The handler captures status and body by value, so it outlives the call. Tests call this
    // before makeUpdater so the server is running when its addresses are taken.
    void serve (int status, const std::string& body)
    {
        server.server.Get ("/tarnel/update.json", [status, body] (const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content (body, "application/json");
        });
        server.start();
    }

    // Points the update check at the served description and downloads at the server's app path.
    std::unique_ptr<AppUpdater> makeUpdater()
    {
        auto updater = std::make_unique<AppUpdater> (folder.executable, folder.temp, juce::String());
        updater->setURLs (juce::URL (server.url ("/tarnel/update.json")), server.url ("/tarnel/app"), "BrindlexUpdater");
        return updater;
    }

    ProgramFolder folder;
    LoopbackServer server;
};

// Checks that one offer posts exactly one updateAvailable event, clears update_temp, and leaves
// the download name and kind set from the description.
TEST_F (UpdateCheckServerTest, OfferReachesListenersAndFixesTheFileName)
{
    serve (200, R"({"version":"1.2.0","changelog":["a","b"]})");
    auto updater = makeUpdater();
    EventRecorder recorder (*updater);

    // A stale file that the check must remove when it starts.
    folder.root.getChildFile ("update_temp/leftover/file").create();

    updater->checkForUpdates();
    // Events arrive through the message loop, so the loop is pumped until the recorder sees one.
    ASSERT_TRUE (runUntil ([&] { return recorder.count() > 0; }));

    EXPECT_FALSE (folder.root.getChildFile ("update_temp").exists());
    ASSERT_EQ (recorder.types(), std::vector<int> { AppUpdateEvent::updateAvailable });
    EXPECT_EQ (recorder.last().title, "New version available");
    EXPECT_EQ (recorder.last().message, prompt12);
    EXPECT_EQ (recorder.last().changelog, "Changes since your version :\n\nVersion 1.2.0:\na\nb\n\n\n");
    // An offer carries no file yet; a file path belongs to later stages.
    EXPECT_TRUE (recorder.last().file.isEmpty());
   #if JUCE_WINDOWS
    EXPECT_EQ (updater->getDownloadFileName(), "BrindlexUpdater-win-x64-1.2.0.zip");
   #else
    EXPECT_EQ (updater->getDownloadFileName(), "BrindlexUpdater-linux-x64-1.2.0.zip");
   #endif
    EXPECT_FALSE (updater->isInstallerUpdate());
    EXPECT_EQ (updater->getExtension(), "zip");

    // the updater's own handler shows the dialog
    ASSERT_NE (updater->getDialog(), nullptr);
    EXPECT_EQ (updater->getDialog()->getMessageLabel().getText(), prompt12);
    EXPECT_TRUE (updater->getDialog()->isShowing());
}

// One server reply that must lead to no event: an HTTP status and a body.
struct SilentCase { int status; std::string body; };

// Lets gtest print a case's status and body in a failure message.
void PrintTo (const SilentCase& c, std::ostream* os) { *os << c.status << " " << c.body; }

class UpdateCheckSilentTest : public UpdateCheckServerTest,
                              public ::testing::WithParamInterface<SilentCase>
{
};

TEST_P (UpdateCheckSilentTest, PostsNothing)
{
    serve (GetParam().status, GetParam().body);
    auto updater = makeUpdater();
    EventRecorder recorder (*updater);

    updater->checkForUpdates();
    // Waiting only for the thread would miss an event it posted just before ending; the extra pump
    // lets any such message be delivered before counting.
    ASSERT_TRUE (runUntil ([&] { return ! updater->isThreadRunning(); }));
    pump (50);

    EXPECT_EQ (recorder.count(), 0);
    EXPECT_EQ (updater->getDialog(), nullptr);
}

// Covers a failed status, a top-level array, an empty body, text that is not JSON, a testing
// build, a version that is not newer, and a version with path separators.
INSTANTIATE_TEST_SUITE_P (Cases, UpdateCheckSilentTest, ::testing::Values (
    SilentCase { 404, R"({"version":"1.2.0"})" },
    SilentCase { 200, R"([{"version":"1.2.0"}])" },
    SilentCase { 200, "" },
    SilentCase { 200, "not json" },
    SilentCase { 200, R"({"version":"1.2.0","testing":true})" },
    SilentCase { 200, R"({"version":"1.1.9"})" },
    SilentCase { 200, R"({"version":"1.2.0/../../evil"})" }));

TEST (UpdateCheckStart, NeedsBothAddresses)
{
    // Port 1 on loopback is used as an address no server answers.
    const char* const updateURL = "http://127.0.0.1:1/tarnel/update.json";
    const char* const base = "http://127.0.0.1:1/tarnel/app/";
    struct Case { const char* updateURL; const char* downloadBase; bool set; bool starts; };

    // An empty download base is stored as "/", which counts as given.
    const Case cases[] = {
        { "", "", false, false },
        { "", base, true, false },
        { updateURL, "", true, true },
        { updateURL, base, true, true },
    };

    for (const auto& c : cases)
    {
        // Each case gets its own folder and updater, so a leftover removed by one case cannot
        // affect the next.
        ProgramFolder folder;
        AppUpdater updater (folder.executable, folder.temp, {});
        if (c.set)
            updater.setURLs (juce::URL (c.updateURL), c.downloadBase, "BrindlexUpdater");

        // A check that starts clears this away first.
        const auto leftover = folder.root.getChildFile ("update_temp/leftover");
        ASSERT_TRUE (leftover.create());

        updater.checkForUpdates();
        // A started check tries to connect, so the wait allows a longer patience than the default.
        ASSERT_TRUE (runUntil ([&] { return ! updater.isThreadRunning(); }, patience (10000)));
        // The leftover's removal is the sign that the check started.
        EXPECT_EQ (! leftover.exists(), c.starts) << "'" << c.updateURL << "' '" << c.downloadBase << "'";
    }
}

// A connection that fails must end the check with no event.
TEST (UpdateCheckStart, UnreachableServerShowsNothing)
{
    ProgramFolder folder;
    AppUpdater updater (folder.executable, folder.temp, {});
    updater.setURLs (juce::URL ("http://127.0.0.1:1/tarnel/update.json"), "http://127.0.0.1:1/app", "BrindlexUpdater");
    EventRecorder recorder (updater);
    updater.checkForUpdates();
    ASSERT_TRUE (runUntil ([&] { return ! updater.isThreadRunning(); }, patience (10000)));
    pump (50);
    EXPECT_EQ (recorder.count(), 0);
}

//==============================================================================
TEST (AppUpdaterSingleton, NeverCreatedTwice)
{
    // Repeated getInstance calls return the same object, and getInstanceWithoutCreating returns it
    // too.
    auto* first = AppUpdater::getInstance();
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (AppUpdater::getInstance(), first);
    EXPECT_EQ (AppUpdater::getInstanceWithoutCreating(), first);

    // After deletion neither accessor brings an instance back; the test expects nullptr from
    // getInstance as well.
    AppUpdater::deleteInstance();

    EXPECT_EQ (AppUpdater::getInstanceWithoutCreating(), nullptr);
    EXPECT_EQ (AppUpdater::getInstance(), nullptr);
    EXPECT_EQ (AppUpdater::getInstanceWithoutCreating(), nullptr);
}

// The program's updater works next to the file that runs, found here without
// ProgramFile, from a working folder that is not the program's: a program file
// made up from the working folder would put update_temp there.
TEST (AppUpdaterSingleton, UsesTheRealProgramFile)
{
    // /proc/self/exe names the running file on Linux; readlink adds no terminator, so the string
    // is built from the returned length.
    char path[PATH_MAX];
    const auto length = ::readlink ("/proc/self/exe", path, sizeof (path));
    ASSERT_GT (length, 0);
    const juce::File self (juce::String (juce::CharPointer_UTF8 (path), (size_t) length));
    ASSERT_TRUE (self.existsAsFile());

    const auto elsewhere = juce::File::createTempFile ("elsewhere");
    ASSERT_TRUE (elsewhere.createDirectory());
    const auto saved = juce::File::getCurrentWorkingDirectory();
    // The working folder is moved only around getInstance and restored before any assertion can
    // return early.
    ASSERT_TRUE (elsewhere.setAsCurrentWorkingDirectory());

    auto* updater = AppUpdater::getInstance();
    saved.setAsCurrentWorkingDirectory();
    elsewhere.deleteRecursively();

    ASSERT_NE (updater, nullptr);
    // The temp folder must sit beside the real executable, not in the working folder.
    EXPECT_EQ (updater->getUpdateTempDir(), self.getParentDirectory().getChildFile ("update_temp"));
    AppUpdater::deleteInstance();
}

//==============================================================================
TEST (UpdateCheckStop, DeletingTheUpdaterEndsASlowCheckWithoutAnOffer)
{
    // A description that trickles in for far longer than any test runs.
    const std::string body = R"({"version":"1.2.0","changelog":[")" + std::string (400000, 'x') + R"("]})";
    // Bytes the server has sent, written on the server thread and read on the test thread.
    std::atomic<size_t> sent { 0 };

    LoopbackServer server;
    server.server.Get ("/tarnel/update.json", [&] (const httplib::Request&, httplib::Response& res) {
        res.set_content_provider (body.size(), "application/json",
            [&] (size_t offset, size_t length, httplib::DataSink& sink) {
                // Each chunk is at most 1000 bytes after a 50 ms pause, so the whole body would
                // take about 400 chunks, roughly 20 seconds.
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
                const auto n = std::min<size_t> (length, 1000);
                // A failed write means the client stopped reading; returning false ends the
                // stream.
                if (! sink.write (body.data() + offset, n))
                    return false;
                sent += n;
                return true;
            });
    });
    server.start();

    ProgramFolder folder;
    auto updater = std::make_unique<AppUpdater> (folder.executable, folder.temp, juce::String());
    updater->setURLs (juce::URL (server.url ("/tarnel/update.json")), server.url ("/tarnel/app"), "BrindlexUpdater");
    auto recorder = std::make_unique<EventRecorder> (*updater);
    updater->checkForUpdates();
    // Waits until the download is under way, so the deletion below interrupts a read in progress.
    ASSERT_TRUE (runUntil ([&] { return sent.load() > 0; }));

    // The recorder was built on the updater, so it goes first and never refers to a destroyed
    // updater.
    recorder.reset();
    updater.reset();   // waits for the check, which gives up its reading

    // Less than the full body sent shows the check gave up instead of reading to the end.
    EXPECT_LT (sent.load(), body.size());
    server.stop();
}
