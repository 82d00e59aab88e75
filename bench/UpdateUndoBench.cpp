// Undo at start of an install that a kill cut off: a 3000-file release, and a
// planted note of 20 000 names in a folder of 1000 files; then the install of
// that release itself (UpdateInstallBench.cpp). Prints figures; asserts nothing.
// The folders go under the folder given as the first argument (default: the
// system's temporary folder), so a real disk can be chosen.

#include "update/InstallBackup.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdio>
#include <vector>

void benchInstall (const juce::File& base);

namespace
{
    constexpr int rounds = 3;

    double now() { return juce::Time::getMillisecondCounterHiRes(); }

    double median (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return v[v.size() / 2];
    }

    juce::String nameOf (int i) { return "file" + juce::String (i).paddedLeft ('0', 5) + ".dat"; }

    /** A program folder as a kill left it half-way through installing a release of
        numFiles files: every new file in place, every original in the backup, and
        a note that lists noteNames names (the release's first, then names of nothing). */
    void prepare (const juce::File& root, int numFiles, int noteNames)
    {
        root.deleteRecursively();
        root.createDirectory();

        const auto backup = root.getChildFile (juce::String (InstallBackup::folderPrefix) + "bench");
        const auto saved = backup.getChildFile (InstallBackup::filesFolderName);
        saved.createDirectory();

        const juce::String oldBytes = juce::String::repeatedString ("old ", 256);
        const juce::String newBytes = juce::String::repeatedString ("new ", 256);
        juce::String note ("bench\n\n");

        for (int i = 0; i < std::max (numFiles, noteNames); ++i)
        {
            if (i < numFiles)
            {
                root.getChildFile (nameOf (i)).replaceWithText (newBytes);
                saved.getChildFile (nameOf (i)).replaceWithText (oldBytes);
            }

            if (i < noteNames)
                note << "replaced: " << nameOf (i) << "\n";
        }

        backup.getChildFile (InstallBackup::noteName).replaceWithText (note);
    }

    void run (const juce::File& base, const char* what, int numFiles, int noteNames)
    {
        std::vector<double> times;
        const auto root = base.getChildFile ("undo-bench");

        for (int r = 0; r < rounds; ++r)
        {
            prepare (root, numFiles, noteNames);
            const auto start = now();
            InstallBackup::undoInterrupted (root);
            times.push_back (now() - start);

            const bool undone = root.getChildFile (nameOf (0)).loadFileAsString().startsWith ("old")
                                && root.findChildFiles (juce::File::findDirectories, false).isEmpty();
            if (! undone)
                std::printf ("  (round %d: not undone)\n", r + 1);
        }

        root.deleteRecursively();
        std::printf ("| %s | %d | %d | %.1f ms |\n", what, numFiles, noteNames, median (times));
    }
}

int main (int argc, char** argv)
{
    const auto base = argc > 1 ? juce::File (juce::String (argv[1]))
                               : juce::File::getSpecialLocation (juce::File::tempDirectory);

    std::printf ("undo at start, median of %d rounds, under %s\n\n", rounds, base.getFullPathName().toRawUTF8());
    std::printf ("| case | files in the folder | names in the note | undo |\n|---|---|---|---|\n");
    run (base, "release cut off mid-install", 3000, 3000);
    run (base, "planted note", 1000, 20000);

    const juce::ScopedJuceInitialiser_GUI juce;
    benchInstall (base);
    return 0;
}
