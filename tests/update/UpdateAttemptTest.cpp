#include "UpdateFaultFixture.h"

#include <fcntl.h>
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
// What is installed is exactly what was verified: the downloaded file is changed
// under the install after its signature was checked, by a second running copy
// of the program (its own download of the same name), by a write into the file
// itself, or by another file renamed to its name just before it is unpacked.
TEST_F (UpdateFaultTest, SecondCopysUnsignedDownloadIsNeverInstalled)
{
    enum class Change { otherCopysDownload, rewrittenInPlace, replacedBeforeUnpacking };

    struct Case { const char* name; Change change; AppUpdater::TestPoint at; bool installs; };

    const Case cases[] = {
        { "another copy downloads an unsigned file of the same name", Change::otherCopysDownload,
          AppUpdater::TestPoint::verified, true },
        // Whatever was checked, these bytes are not: the update is refused.
        { "the file is rewritten in place after its check", Change::rewrittenInPlace,
          AppUpdater::TestPoint::verified, false },
        // The verified file is still open: it is what gets unpacked.
        { "another file takes its name before it is unpacked", Change::replacedBeforeUnpacking,
          AppUpdater::TestPoint::unpacking, true },
    };

    // The same size as the signed archive, so that only its bytes tell them apart.
    const auto evil = makeZip ({ { "lib.bin", randomBytes (1000000, 5) }, { exeName, textBlock ("evil progrm") } });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_NO_FATAL_FAILURE (offer (false));
        publish (archiveWithExecutable());
        ASSERT_EQ (evil.getSize(), archiveWithExecutable().getSize());

        std::unique_ptr<AppUpdater> other;
        std::unique_ptr<EventRecorder> otherRecorder;

        if (c.change == Change::otherCopysDownload)
        {
            other = makeUpdater();
            otherRecorder = std::make_unique<EventRecorder> (*other);
            other->checkForUpdates();
            ASSERT_TRUE (runUntil ([&] { return otherRecorder->has (AppUpdateEvent::updateAvailable); }, waitMs));
        }

        heldAtPoint = false;
        releaseHold = false;
        ASSERT_NO_FATAL_FAILURE (downloadAndHoldAt (c.at));
        const auto downloaded = updater->getTargetFile();

        switch (c.change)
        {
            case Change::otherCopysDownload:
                server.serve (filePath(), toStd (evil));
                server.serve (signaturePath(), "untrusted comment: none\nnot a signature\n");
                other->downloadUpdate();
                ASSERT_TRUE (runUntil ([&] { return otherRecorder->has (AppUpdateEvent::downloadError); }, waitMs));
                break;

            case Change::rewrittenInPlace:
            {
                // Later than the download's last write by more than a tick of the file times.
                juce::Thread::sleep (50);
                const int fd = ::open (downloaded.getFullPathName().toRawUTF8(), O_WRONLY);
                ASSERT_GE (fd, 0);
                EXPECT_EQ (::pwrite (fd, evil.getData(), evil.getSize(), 0), (ssize_t) evil.getSize());
                ::close (fd);
                break;
            }

            case Change::replacedBeforeUnpacking:
            {
                const auto swapped = downloaded.getSiblingFile ("swapped");
                ASSERT_TRUE (swapped.replaceWithData (evil.getData(), evil.getSize()));
                ASSERT_EQ (::rename (swapped.getFullPathName().toRawUTF8(), downloaded.getFullPathName().toRawUTF8()), 0);
                break;
            }
        }

        releaseHold = true;
        ASSERT_TRUE (runUntil ([&] { return ended(); }, waitMs));
        pump (50);

        if (c.installs)
        {
            EXPECT_EQ (folder.executable.loadFileAsString(), "new program");
            EXPECT_EQ (actions.startedContent, juce::StringArray ("new program"));
        }
        else
        {
            expectNothingInstalled();
        }

        otherRecorder.reset();
        other.reset();
        recorder.reset();
        updater.reset();
        actions.reset();

        for (auto& f : folder.root.findChildFiles (juce::File::findFilesAndDirectories, false))
            if (f != folder.executable)
                f.deleteRecursively();

        folder.executable.replaceWithText ("old program");
        folder.executable.setExecutePermission (true);
    }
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
// A kill or a power loss may end the install at any moment: between two of its
// steps, or half-way through writing a file. At each of them the program's path
// holds a whole program, the backup holds the old one with its note, and the next
// start puts back exactly the old release (or keeps exactly the new one once the
// install has ended), with no file left over.
TEST_F (UpdateFaultTest, ProgramIsWholeAtEveryStepOfTheInstall)
{
    ASSERT_NO_FATAL_FAILURE (offerThreeFileRelease());

    const auto oldRelease = snapshot (folder.root);
    ScratchFolder states;

    std::mutex mutex;
    juce::StringArray problems;
    std::vector<std::pair<juce::String, juce::File>> kept;   // what the disk held at each step
    int replaced = 0;

    updater->setTestPointHook ([&] (AppUpdater::TestPoint point) {
        if (point != AppUpdater::TestPoint::installing && point != AppUpdater::TestPoint::replaced
            && point != AppUpdater::TestPoint::writing)
            return;

        const std::lock_guard<std::mutex> lock (mutex);
        const auto step = juce::String (kept.size() + 1) + (point == AppUpdater::TestPoint::writing ? " (mid-write)" : "");
        replaced += point == AppUpdater::TestPoint::replaced ? 1 : 0;

        if (! isWholeProgram (folder.executable))
            problems.add ("step " + step + ": no whole program");

        const auto readme = folder.root.getChildFile ("readme.txt").loadFileAsString();
        const auto lib = folder.root.getChildFile ("lib.bin");

        if ((readme != "old readme" && readme != "new readme") || (lib.exists() && lib.getSize() != 1000000))
            problems.add ("step " + step + ": a file neither old nor new");

        const auto backups = folder.root.findChildFiles (juce::File::findDirectories, false, "update_backup-*");
        const bool noted = backups.size() == 1 && backups[0].getChildFile ("restore.txt").existsAsFile();

        // Once the first original is being copied, the backup is there; once anything
        // new is written beside its target, its note lists the old program too. A
        // note at its name is whole: the next start puts back only what it lists.
        if (backups.size() != 1)
            problems.add ("step " + step + ": " + juce::String (backups.size()) + " backups");
        else if (point != AppUpdater::TestPoint::writing || noted)
        {
            const auto note = backups[0].getChildFile ("restore.txt").loadFileAsString();

            if (backups[0].getChildFile ("files").getChildFile (exeName).loadFileAsString() != "old program")
                problems.add ("step " + step + ": no backup of the old program");

            for (const auto& line : juce::StringArray ("replaced: readme.txt\n", "added: lib.bin\n", "replaced: " + exeName + "\n"))
                if (! note.contains (line))
                    problems.add ("step " + step + ": the note lacks " + line.trim());
        }

        const auto copy = states.folder.getChildFile (juce::String (kept.size()));
        copyTree (folder.root, copy);
        kept.push_back ({ step, copy });
    });

    ASSERT_NO_FATAL_FAILURE (downloadAndWait());

    EXPECT_TRUE (problems.isEmpty()) << problems.joinIntoString ("\n");
    EXPECT_EQ (replaced, 3);
    // Mid-write: of the two originals copied into the backup, of the note, and of the three new files.
    EXPECT_EQ (kept.size(), (size_t) (1 + 3 + 2 + 1 + 3));
    EXPECT_EQ (folder.executable.loadFileAsString(), "new program");

    const auto newRelease = snapshot (folder.root);
    EXPECT_EQ (namesIn (folder.root), juce::StringArray (exeName, "lib.bin", "readme.txt"));

    // Started again from what the disk held at each step.
    for (const auto& [step, copy] : kept)
    {
        SCOPED_TRACE ("from step " + step);
        ASSERT_NO_FATAL_FAILURE (startUpAt (copy.getChildFile (exeName)));
        EXPECT_EQ (snapshot (copy), oldRelease);
    }

    // Started again after the install: the new release stays as it is.
    ASSERT_NO_FATAL_FAILURE (startUpAt (folder.executable));
    EXPECT_EQ (snapshot (folder.root), newRelease);
}

// Two running copies of the program install at the same time: the second fails
// before it changes anything, and the first installs its release whole.
TEST_F (UpdateFaultTest, SecondInstallAtTheSameTimeFailsAndChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE (offer (false));
    folder.root.getChildFile ("readme.txt").replaceWithText ("old readme");

    auto other = makeUpdater();
    EventRecorder otherRecorder (*other);
    other->checkForUpdates();
    ASSERT_TRUE (runUntil ([&] { return otherRecorder.has (AppUpdateEvent::updateAvailable); }, waitMs));

    publish (makeZip ({ { "readme.txt", textBlock ("first readme") }, { "lib.bin", randomBytes (1000000, 1) },
                        { exeName, textBlock ("new program") } }));
    ASSERT_NO_FATAL_FAILURE (downloadAndHoldAt (AppUpdater::TestPoint::installing));

    // The other copy's server has another release of the same files.
    publish (makeZip ({ { exeName, textBlock ("other program") }, { "lib.bin", randomBytes (1000000, 2) },
                        { "readme.txt", textBlock ("other readme") } }));

    const auto withoutUpdateTemp = [this] {
        auto s = snapshot (folder.root);
        for (auto it = s.begin(); it != s.end();)
            it = it->first.rfind ("update_temp", 0) == 0 ? s.erase (it) : std::next (it);
        return s;
    };

    const auto before = withoutUpdateTemp();
    other->downloadUpdate();
    ASSERT_TRUE (runUntil ([&] { return otherRecorder.has (AppUpdateEvent::downloadError)
                                        || otherRecorder.has (AppUpdateEvent::updateInstalled); }, waitMs));
    pump (50);

    EXPECT_TRUE (otherRecorder.has (AppUpdateEvent::downloadError));
    EXPECT_FALSE (otherRecorder.has (AppUpdateEvent::updateInstalled));
    EXPECT_EQ (withoutUpdateTemp(), before);
    EXPECT_EQ (actions.quitCount(), 0);

    ASSERT_NO_FATAL_FAILURE (releaseAndWait());
    expectInstalledRelease ("new program", "first readme", randomBytes (1000000, 1));
}
