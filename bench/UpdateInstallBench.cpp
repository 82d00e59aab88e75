// Install of a 3000-file archive release over an older one (every file replaced,
// its original saved first), through the updater as "Update" runs it, beside
// `cp -a` of the same tree followed by one `sync`. Needs a display (xvfb-run):
// the offer opens the update dialog.

#include "support/MessageLoop.h"
#include "RawHttpServer.h"
#include "UpdateTestSupport.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

using namespace update_test;

namespace
{
    // Every one of these files exists in the old release and is replaced by the install.
    constexpr int releaseFiles = 3000;

    double now() { return juce::Time::getMillisecondCounterHiRes(); }

    // Without a window manager JUCE's window-state queries name atoms that do not
    // exist; outside a JUCEApplication Xlib's default handler would end the bench.
    int ignoreXError (Display*, XErrorEvent*) { return 0; }

    // Pads to five digits, so 42 gives "file00042.dat".
    juce::String nameOf (int i) { return "file" + juce::String (i).paddedLeft ('0', 5) + ".dat"; }

    // Repeats "tag i " 100 times and cuts at 1024 characters. For i = 7 the text is "old7 " 100
    // times, 500 characters, so the cut leaves it whole.
    juce::MemoryBlock contentOf (const char* tag, int i)
    {
        return textBlock (juce::String::repeatedString (juce::String (tag) + juce::String (i) + " ", 100).substring (0, 1024));
    }

    /** Milliseconds from the verified archive to the install's end (the new
        program started), and to its last file put in place; negative on failure. */
    std::pair<double, double> timeInstall (const juce::File& base)
    {
        ProgramFolder folder;
        const auto root = base.getChildFile ("install-bench");
        // Clearing the folder first means leftovers from an earlier run cannot change what the
        // install finds.
        root.deleteRecursively();
        root.createDirectory();

        const auto executable = root.getChildFile (folder.executable.getFileName());
        executable.replaceWithText ("old program");
        executable.setExecutePermission (true);

        // The archive holds 3002 entries: a 1,000,000-byte lib.bin, the 3000 release files and the
        // executable.
        std::vector<std::pair<juce::String, juce::MemoryBlock>> entries { { "lib.bin", randomBytes (1000000) } };

        for (int i = 0; i < releaseFiles; ++i)
        {
            const auto old = contentOf ("old", i);
            // Each old file is written before its new entry is added, so the install overwrites
            // existing files.
            root.getChildFile (nameOf (i)).replaceWithData (old.getData(), old.getSize());
            entries.push_back ({ nameOf (i), contentOf ("new", i) });
        }

        entries.push_back ({ executable.getFileName(), textBlock ("new program") });

        RawHttpServer server;
        SigningKey key;
        FakeSystemActions actions;
        server.serve ("/bench/update.json", R"({"version":"1.2.0","changelog":["bench"]})");

        // The updater gets the executable to replace, the temp folder of the ProgramFolder and the
        // signing key's public line.
        AppUpdater updater (executable, folder.temp, key.publicKeyLine());
        updater.setURLs (juce::URL (server.url ("/bench/update.json")), server.url ("/bench/app/"), "BrindlexUpdater");
        EventRecorder recorder (updater);
        updater.checkForUpdates();

        // If no update offer arrives within 20 s, both results are -1.
        if (! testing_support::runUntil ([&] { return recorder.has (AppUpdateEvent::updateAvailable); }, 20000))
            return { -1.0, -1.0 };

        // The archive and its .minisig signature are served only after the offer, under the file
        // name the updater asks for. Building the zip therefore falls outside the timed span.
        const auto zip = makeZip (entries);
        const auto path = "/bench/app/" + updater.getDownloadFileName().toStdString();
        server.serve (path, toStd (zip));
        server.serve (path + ".minisig", key.signFile (zip, updater.getDownloadFileName()).toStdString());

        std::atomic<double> verified { 0.0 }, lastInPlace { 0.0 };
        // unpacking marks the verified archive, where the timed span starts. Each replaced point
        // overwrites lastInPlace, so the last stamp is kept.
        updater.setTestPointHook ([&] (AppUpdater::TestPoint point) {
            if (point == AppUpdater::TestPoint::unpacking)
                verified = now();
            else if (point == AppUpdater::TestPoint::replaced)
                lastInPlace = now();
        });

        updater.downloadUpdate();
        // Waits up to 10 minutes for a quit request or either error event.
        const bool ended = testing_support::runUntil ([&] {
            return actions.quitCount() > 0 || recorder.has (AppUpdateEvent::downloadError)
                   || recorder.has (AppUpdateEvent::updateNotStarted);
        }, 600000);
        const auto end = now();

        // The install counts only if a quit was requested and file00000.dat now holds the new
        // text.
        const bool installed = ended && actions.quitCount() > 0
                               && root.getChildFile (nameOf (0)).loadFileAsString().startsWith ("new");
        root.deleteRecursively();

        if (! installed)
            return { -1.0, -1.0 };

        return { end - verified, lastInPlace - verified };
    }

    /** `cp -a` of the release's tree, then one `sync`. */
    double timeCopy (const juce::File& base)
    {
        // Builds the same tree as the archive: lib.bin, the program and the 3000 new files.
        const auto source = base.getChildFile ("install-bench-tree");
        const auto copy = base.getChildFile ("install-bench-copy");
        source.deleteRecursively();
        copy.deleteRecursively();
        source.createDirectory();

        const auto lib = randomBytes (1000000);
        source.getChildFile ("lib.bin").replaceWithData (lib.getData(), lib.getSize());
        source.getChildFile ("BrindlexUpdater").replaceWithText ("new program");

        for (int i = 0; i < releaseFiles; ++i)
        {
            const auto data = contentOf ("new", i);
            source.getChildFile (nameOf (i)).replaceWithData (data.getData(), data.getSize());
        }

        // Flushes the writes that built the tree, so the timed sync covers only the copy.
        std::system ("sync");
        const auto command = "cp -a '" + source.getFullPathName() + "' '" + copy.getFullPathName() + "' && sync";
        const auto start = now();
        // The && makes ok require that cp and sync both exit with 0.
        const bool ok = std::system (command.toRawUTF8()) == 0;
        const auto time = now() - start;

        source.deleteRecursively();
        copy.deleteRecursively();
        return ok ? time : -1.0;
    }
}

void benchInstall (const juce::File& base)
{
    // The handler is set before any window opens, so X errors during the install are ignored.
    XSetErrorHandler (ignoreXError);
    const auto [install, inPlace] = timeInstall (base);
    const auto copy = timeCopy (base);

    std::printf ("\ninstall of a %d-file release under %s (one round)\n\n", releaseFiles,
                 base.getFullPathName().toRawUTF8());
    std::printf ("| install, verified archive to new program started | of which until the last file is in place "
                 "| cp -a of the same tree + sync | ratio |\n|---|---|---|---|\n");
    // The ratio prints 0 when the copy failed and returned -1.
    std::printf ("| %.0f ms | %.0f ms | %.0f ms | %.1f |\n", install, inPlace, copy, copy > 0 ? install / copy : 0.0);
}
