#include "UpdateFaultFixture.h"

#include <mutex>
#include <sstream>

using namespace testing_support;
using namespace update_test;

// Each update attempt works in a private folder of its own, installs exactly
// what it verified, refuses links, and never leaves the program's path without
// a whole program.

namespace
{
    /** A folder outside the program's folder that an archive must not reach. */
    struct OutsideFolder
    {
        OutsideFolder()  { folder.createDirectory(); folder.getChildFile ("secret.txt").replaceWithText ("secret"); }
        ~OutsideFolder() { folder.deleteRecursively(); }

        juce::File folder { juce::File::createTempFile ("outside") };
    };

    void makeLink (const juce::String& target, const juce::File& link)
    {
        ASSERT_EQ (::symlink (target.toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    }

    bool isWholeProgram (const juce::File& file)
    {
        const auto content = file.loadFileAsString();
        return (content == "old program" || content == "new program") && isExecutable (file) && ! file.isSymbolicLink();
    }
}

//==============================================================================
// A second running copy of the program presses "Update" while the first has
// verified its download, and its server answers with an unsigned archive.
TEST_F (UpdateFaultTest, SecondCopysUnsignedDownloadIsNeverInstalled)
{
    ASSERT_NO_FATAL_FAILURE (offer (false));

    auto other = makeUpdater();
    EventRecorder otherRecorder (*other);
    other->checkForUpdates();
    ASSERT_TRUE (runUntil ([&] { return otherRecorder.has (AppUpdateEvent::updateAvailable); }, waitMs));

    publish (archiveWithExecutable());

    ASSERT_NO_FATAL_FAILURE (downloadAndHoldAt (AppUpdater::TestPoint::verified));

    // The same name, other bytes, no valid signature.
    const auto evil = makeZip ({ { "lib.bin", randomBytes (1000000, 5) }, { exeName, textBlock ("evil program") } });
    server.serve (filePath(), toStd (evil));
    server.serve (signaturePath(), "untrusted comment: none\nnot a signature\n");

    other->downloadUpdate();
    ASSERT_TRUE (runUntil ([&] { return otherRecorder.has (AppUpdateEvent::downloadError); }, waitMs));

    releaseHold = true;
    ASSERT_TRUE (runUntil ([&] { return ended(); }, waitMs));
    pump (50);

    EXPECT_EQ (folder.executable.loadFileAsString(), "new program");
    EXPECT_EQ (actions.startedContent, juce::StringArray ("new program"));
}

// Another running copy of the program starts, and its check clears update_temp,
// while this one is installing from there.
TEST_F (UpdateFaultTest, AnotherCopysCheckLeavesARunningAttemptAlone)
{
    ASSERT_NO_FATAL_FAILURE (offer (false));
    publish (archiveWithExecutable());

    ASSERT_NO_FATAL_FAILURE (downloadAndHoldAt (AppUpdater::TestPoint::verified));

    // What ended attempts and earlier updates left behind goes; the running attempt stays.
    const auto updateTemp = folder.root.getChildFile ("update_temp");
    const auto running = updateTemp.findChildFiles (juce::File::findDirectories, false, "attempt-*");
    EXPECT_EQ (running.size(), 1);
    const auto ended = updateTemp.getChildFile ("attempt-ended");
    ended.getChildFile (".lock").create();
    ended.getChildFile ("BrindlexUpdater-x.zip").replaceWithText ("old download");
    updateTemp.getChildFile ("oldApp" + folder.executable.getFileExtension()).replaceWithText ("older program");

    {
        auto other = makeUpdater();
        other->checkForUpdates();
        ASSERT_TRUE (runUntil ([&] { return ! other->isThreadRunning(); }, waitMs));
    }

    EXPECT_EQ (updateTemp.findChildFiles (juce::File::findFilesAndDirectories, false), running);

    releaseHold = true;
    ASSERT_TRUE (runUntil ([&] { return this->ended(); }, waitMs));
    pump (50);

    EXPECT_FALSE (recorder->has (AppUpdateEvent::downloadError));
    EXPECT_EQ (folder.executable.loadFileAsString(), "new program");
    EXPECT_EQ (actions.quitCount(), 1);
    EXPECT_FALSE (updateTemp.exists());
}

//==============================================================================
// A link at the very name where the installer's copy is about to be created,
// placed there (by another process of the user's, or a user who got in) after the
// download was verified: the copy is never written through it.
TEST_F (UpdateFaultTest, LinksAtPredictableTemporaryNamesAreNotWrittenThrough)
{
    ASSERT_NO_FATAL_FAILURE (offer (true));
    publish (randomBytes (1000000, 3));

    const auto victim = folder.root.getChildFile ("victim.txt");
    ASSERT_TRUE (victim.replaceWithText ("precious"));

    juce::File link;
    std::atomic<bool> planted { false };

    updater->setTestPointHook ([&] (AppUpdater::TestPoint point) {
        if (point != AppUpdater::TestPoint::verified)
            return;

        link = updater->getTargetFile().getSiblingFile ("BrindlexUpdater_install.run");
        planted = ::symlink (victim.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()) == 0;
    });

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());
    ASSERT_TRUE (planted.load());

    EXPECT_EQ (victim.loadFileAsString(), "precious");
    EXPECT_TRUE (link.isSymbolicLink() || ! link.exists());

    // A copy that cannot be made is a failed update, as a full disk is.
    expectRefused();
}

//==============================================================================
// Links in an archive, or in the program's folder where the archive's files go:
// the install fails and leaves both folders (their links too) as they were.
struct LinkCase
{
    const char* name;
    std::function<void (const juce::File& programFolder, const juce::File& outside)> prepare;
    std::function<std::vector<std::pair<juce::String, juce::MemoryBlock>> (const juce::File& outside)> entries;
    std::vector<juce::String> linkEntries;
    bool diskFillsAtTheEnd = false;
};

void PrintTo (const LinkCase& c, std::ostream* os) { *os << c.name; }

class UpdateLinkTest : public UpdateFaultTest,
                       public ::testing::WithParamInterface<LinkCase>
{
};

TEST_P (UpdateLinkTest, FailsAndLeavesEverythingAsItWas)
{
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE (offer (false));

    OutsideFolder outside;
    folder.root.getChildFile ("lib.so.1").replaceWithText ("old library");
    if (c.prepare)
        c.prepare (folder.root, outside.folder);

    std::vector<std::tuple<juce::String, juce::MemoryBlock, int>> entries {
        { exeName, textBlock ("new program"), 0 }, { "lib.bin", randomBytes (1000000), 0 } };
    for (auto& [name, data] : c.entries (outside.folder))
        entries.push_back ({ name, data, 0 });

    // Last, and big: had the install gone this far, the disk fills here and it
    // has to put back what it replaced.
    if (c.diskFillsAtTheEnd)
        entries.push_back ({ "big.bin", repeated ("new data ", 3000000), 9 });

    auto zip = makeZipAt (entries);
    for (auto& name : c.linkEntries)
        markAsLink (zip, name);
    publish (zip);

    std::unique_ptr<FileSizeLimit> sizeLimit;
    updater->setTestPointHook ([&sizeLimit] (AppUpdater::TestPoint point) {
        if (point == AppUpdater::TestPoint::installing)
            sizeLimit = std::make_unique<FileSizeLimit> (2000000);
    });

    const auto programBefore = snapshot (folder.root);
    const auto outsideBefore = snapshot (outside.folder);

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());
    sizeLimit.reset();

    expectRefused();
    EXPECT_EQ (snapshot (folder.root), programBefore);
    EXPECT_EQ (snapshot (outside.folder), outsideBefore);
}

namespace
{
    juce::MemoryBlock linkTo (const juce::File& target) { return textBlock (target.getFullPathName()); }
}

INSTANTIATE_TEST_SUITE_P (Cases, UpdateLinkTest, ::testing::Values (
    LinkCase { "linkToAFolderOutside", {},
               [] (const juce::File& outside) { return std::vector<std::pair<juce::String, juce::MemoryBlock>> {
                   { "plugins", linkTo (outside) } }; },
               { "plugins" } },
    LinkCase { "linkToAFileOutside", {},
               [] (const juce::File& outside) { return std::vector<std::pair<juce::String, juce::MemoryBlock>> {
                   { "config.txt", linkTo (outside.getChildFile ("secret.txt")) } }; },
               { "config.txt" } },
    LinkCase { "entriesThroughALink", {},
               [] (const juce::File& outside) { return std::vector<std::pair<juce::String, juce::MemoryBlock>> {
                   { "plugins", linkTo (outside) },
                   { "plugins/sub/", {} },
                   { "plugins/evil.txt", textBlock ("evil") } }; },
               { "plugins" } },
    // lib.so -> lib.so.1, as shared libraries are installed; put back, it must stay a link
    LinkCase { "fileOverALinkInTheProgramFolder",
               [] (const juce::File& root, const juce::File&) {
                   makeLink ("lib.so.1", root.getChildFile ("lib.so")); },
               [] (const juce::File&) { return std::vector<std::pair<juce::String, juce::MemoryBlock>> {
                   { "lib.so", textBlock ("new library") } }; },
               {}, true },
    LinkCase { "fileThroughALinkedFolderInTheProgramFolder",
               [] (const juce::File& root, const juce::File& outside) {
                   makeLink (outside.getFullPathName(), root.getChildFile ("data")); },
               [] (const juce::File&) { return std::vector<std::pair<juce::String, juce::MemoryBlock>> {
                   { "data/secret.txt", textBlock ("overwritten") } }; },
               {} }),
    [] (const auto& param) { return std::string (param.param.name); });

//==============================================================================
// A kill or a power loss may end the install between any two of its steps: at
// each of them the program's path holds a whole program, and the backup holds
// the old one under its own name with a note of how to put it back.
TEST_F (UpdateFaultTest, ProgramIsWholeAtEveryStepOfTheInstall)
{
    ASSERT_NO_FATAL_FAILURE (offer (false));
    folder.root.getChildFile ("readme.txt").replaceWithText ("old readme");
    publish (makeZip ({ { "readme.txt", textBlock ("new readme") }, { "lib.bin", randomBytes (1000000) },
                        { exeName, textBlock ("new program") } }));

    std::mutex mutex;
    juce::StringArray problems;
    int steps = 0;

    updater->setTestPointHook ([&] (AppUpdater::TestPoint point) {
        if (point != AppUpdater::TestPoint::installing && point != AppUpdater::TestPoint::replaced)
            return;

        const std::lock_guard<std::mutex> lock (mutex);
        ++steps;

        if (! isWholeProgram (folder.executable))
            problems.add ("step " + juce::String (steps) + ": no whole program");

        const auto backups = folder.root.findChildFiles (juce::File::findDirectories, false, "update_backup-*");
        const auto saved = backups.isEmpty() ? juce::File() : backups[0].getChildFile ("files").getChildFile (exeName);

        if (backups.size() != 1 || saved.loadFileAsString() != "old program"
            || ! backups[0].getChildFile ("restore.txt").loadFileAsString().contains ("replaced: " + exeName))
            problems.add ("step " + juce::String (steps) + ": no backup of the old program");
    });

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());

    EXPECT_EQ (problems, juce::StringArray());
    EXPECT_EQ (steps, 4);   // before the first replacement, and after each of three
    EXPECT_EQ (folder.executable.loadFileAsString(), "new program");
    EXPECT_TRUE (folder.root.findChildFiles (juce::File::findDirectories, false, "update_backup-*").isEmpty());
}
