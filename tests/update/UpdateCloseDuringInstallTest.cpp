#include "UpdateFaultFixture.h"

#include <iostream>
#include <sstream>

using namespace testing_support;
using namespace update_test;

// The window is closed while an archive install of many files is under way: the
// updater, and so the program, ends at once, and leaves the old release whole.

enum class InstallStep { savingOriginals, writingNewFiles };

void PrintTo (InstallStep s, std::ostream* os)
{
    *os << (s == InstallStep::savingOriginals ? "savingOriginals" : "writingNewFiles");
}

class UpdateCloseDuringInstallTest : public UpdateFaultTest,
                                     public ::testing::WithParamInterface<InstallStep>
{
};

TEST_P (UpdateCloseDuringInstallTest, EndsAtOnceAndLeavesTheOldRelease)
{
    const auto step = GetParam();
    constexpr int numFiles = 400;
    ASSERT_NO_FATAL_FAILURE (offer (false));

    // Every file of the release replaces an old one, so each has an original to save.
    std::vector<std::pair<juce::String, juce::MemoryBlock>> entries { { "lib.bin", randomBytes (1000000) } };
    for (int i = 0; i < numFiles; ++i)
    {
        const auto name = "file" + juce::String (i) + ".txt";
        folder.root.getChildFile (name).replaceWithText ("old " + juce::String (i));
        entries.push_back ({ name, textBlock ("new " + juce::String (i)) });
    }
    entries.push_back ({ exeName, textBlock ("new program") });
    publish (makeZip (entries));

    const auto oldRelease = releaseIn (folder.root);

    // Held half-way through the 50th file of the step; from then on each file
    // takes 20 ms or more, as on a slow disk, so the rest of the install would
    // take far longer than closing may.
    std::atomic<bool> originalsSaved { false };
    std::atomic<int> filesOfStep { 0 }, pointsAfterClose { 0 };

    updater->setTestPointHook ([&] (AppUpdater::TestPoint point) {
        if (point == AppUpdater::TestPoint::installing)
            originalsSaved = true;

        if (point != AppUpdater::TestPoint::writing && point != AppUpdater::TestPoint::replaced)
            return;

        if (juce::Thread::currentThreadShouldExit())
            ++pointsAfterClose;

        if (heldAtPoint)
            juce::Thread::sleep (20);

        const bool inStep = originalsSaved == (step == InstallStep::writingNewFiles);
        if (point == AppUpdater::TestPoint::writing && inStep && ++filesOfStep == 50)
            hold (heldAtPoint, releaseHold);
    });

    updater->downloadUpdate();
    ASSERT_TRUE (runUntil ([&] { return heldAtPoint.load(); }, waitMs));

    // What the application does when its window closes.
    const auto closed = juce::Time::getMillisecondCounterHiRes();
    recorder.reset();
    updater.reset();
    std::cout << "closing took " << juce::Time::getMillisecondCounterHiRes() - closed << " ms\n";

    // The file under way is finished, and nothing after it.
    EXPECT_LE (pointsAfterClose.load(), 2);
    EXPECT_EQ (actions.quitCount(), 0);

    // The old release is back already, and the next start keeps it.
    EXPECT_EQ (releaseIn (folder.root), oldRelease);
    ASSERT_NO_FATAL_FAILURE (startUpAt (folder.executable));
    EXPECT_EQ (releaseIn (folder.root), oldRelease);
}

INSTANTIATE_TEST_SUITE_P (Steps, UpdateCloseDuringInstallTest,
    ::testing::Values (InstallStep::savingOriginals, InstallStep::writingNewFiles),
    [] (const auto& param) { std::ostringstream s; PrintTo (param.param, &s); return s.str(); });
