// Catalogue benchmark: a refresh of 100 listed 200 KB images from a loopback
// server and a reload of a folder of 500 images, each beside what curl (all files
// in parallel) and unzip -p need for the same work. Prints figures; asserts nothing.

#include "firmware/FirmwareManager.h"
#include "support/LoopbackServer.h"
#include "support/MessageLoop.h"

#include <juce_events/juce_events.h>
#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
    // The 100 listed names, fw000 to fw099, are served from the first 100 of the 500 generated
    // images, so the refresh and the reload read the same kind of archive.
    constexpr int numListed = 100;
    constexpr int numLocal = 500;
    constexpr size_t imageSize = 200 * 1024;
    constexpr int rounds = 3;

    using Event = FirmwareManager::FirmwareManagerEvent;

    // Returns a millisecond counter; only the difference between two readings is used, as elapsed
    // time.
    double now() { return juce::Time::getMillisecondCounterHiRes(); }

    // Takes a copy because it sorts. With rounds = 3 the result is the middle value of the three,
    // so one slow round does not move the figure.
    double median (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return v[v.size() / 2];
    }

    // Gives each seed its own archive, and the same archive on every run. The archive holds a
    // "meta" JSON entry and a "data" entry of random bytes.
    juce::MemoryBlock makeImage (int seed)
    {
        juce::MemoryBlock data (imageSize);
        juce::Random random (seed);
        for (size_t i = 0; i < imageSize; ++i)
            static_cast<juce::uint8*> (data.getData())[i] = (juce::uint8) random.nextInt (256);

        // fw_rev is 256 + seed % 200. Seed 0 gives 256, seed 199 gives 455, and seed 200 gives 256
        // again, so among the 500 local images each revision appears more than once.
        const auto meta = "{\"usb_vid\":50409,\"usb_pid\":4096,\"fw_rev\":" + juce::String (256 + seed % 200)
                        + ",\"hw_rev\":768,\"fw_date\":1700000000,\"git_rev\":\"abc\",\"fw_ident\":\"bench\"}";

        juce::ZipFile::Builder builder;
        // Both entries use compression level 9, and the streams hold their own copies. The meta
        // copy is taken from the UTF-8 bytes without a terminating zero.
        builder.addEntry (new juce::MemoryInputStream (meta.toRawUTF8(), meta.getNumBytesAsUTF8(), true), 9, "meta", {});
        builder.addEntry (new juce::MemoryInputStream (data, true), 9, "data", {});
        juce::MemoryOutputStream out;
        builder.writeToStream (out, nullptr);
        return out.getMemoryBlock();
    }

    // Pads the number to three digits, so 7 gives "fw007.fwimg". The server's download route reads
    // the digits back with stoi to pick the image.
    juce::String nameOf (int i) { return "fw" + juce::String (i).paddedLeft ('0', 3) + ".fwimg"; }

    // Counts firmwaresLoaded events. A nonzero count is one of the two signs that a refresh has
    // ended.
    struct LoadCounter : QueuedNotifier<Event>::Listener
    {
        void newMessage (const Event& e) override { if (e.type == Event::firmwaresLoaded) ++loads; }
        int loads = 0;
    };

    // The time includes starting the shell. A failed command is reported, but its time still goes
    // into the median.
    double runShell (const juce::String& command)
    {
        const auto start = now();
        const int rc = std::system (command.toRawUTF8());
        const auto elapsed = now() - start;
        if (rc != 0)
            printf ("  (command failed with %d: %s)\n", rc, command.substring (0, 80).toRawUTF8());
        return elapsed;
    }
}

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    // The random hex suffix gives every run its own work folder, which is deleted at the end.
    const auto work = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("brindlex_catalogue_bench_" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
    work.createDirectory();

    // All 500 archives are built before anything is timed, so compression never falls inside a
    // measurement.
    std::vector<juce::MemoryBlock> images;
    for (int i = 0; i < numLocal; ++i)
        images.push_back (makeImage (i));

    // ---- The server ------------------------------------------------------------
    testing_support::LoopbackServer server;
    juce::String list = "{\"files\":[";
    for (int i = 0; i < numListed; ++i)
        list << (i > 0 ? "," : "") << "\"" << nameOf (i) << "\"";
    list << "]}";

    // Both handlers capture list and images by reference. Both outlive the server, which is
    // stopped before main returns.
    server.server.Get ("/tarnel/firmwares.php", [&] (const httplib::Request&, httplib::Response& res)
    {
        res.set_content (list.toStdString(), "application/json");
    });
    // The first capture group is the image number, so "/tarnel/firmwares/fw042.fwimg" serves
    // images[42].
    server.server.Get (R"(/tarnel/firmwares/fw(\d+)\.fwimg)", [&] (const httplib::Request& req, httplib::Response& res)
    {
        const auto& img = images[(size_t) std::stoi (req.matches[1])];
        res.set_content (static_cast<const char*> (img.getData()), img.getSize(), "application/octet-stream");
    });
    // A pool of 128 threads lets all 100 parallel requests from the manager or from curl be served
    // at once.
    server.server.new_task_queue = [] { return new httplib::ThreadPool (128); };

    // The library listens with a backlog of 5, which makes 100 simultaneous connects
    // wait for SYN retries (1 s, 3 s, ...); listen again with room for all of them.
    int listenSocket = -1;
    // The callback keeps the listening socket so that listen can be called on it again after
    // start.
    server.server.set_socket_options ([&listenSocket] (int sock)
    {
        int yes = 1;
        setsockopt (sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));
        listenSocket = sock;
    });
    server.start();
    // If the callback never ran, listenSocket stays -1 and the library's own backlog is kept.
    if (listenSocket >= 0)
        ::listen (listenSocket, 1024);

    printf ("Catalogue benchmark: %d listed images of %d KB (archive %d KB), reload of %d images\n\n",
            numListed, (int) (imageSize / 1024), (int) (images[0].getSize() / 1024), numLocal);

    // ---- Refresh of 100 listed images into an empty folder ----------------------
    std::vector<double> refreshTimes, downloadTimes, reloadOf100Times, curlTimes;

    // Each round refreshes into a folder that does not yet exist, so every listed image has to be
    // downloaded.
    for (int round = 0; round < rounds; ++round)
    {
        const auto folder = work.getChildFile ("refresh" + juce::String (round));
        LoadCounter counter;

        // The clock starts before the manager is constructed, so the refresh time includes the
        // constructor and whatever it starts.
        const auto start = now();
        auto manager = std::make_unique<FirmwareManager> (server.url ("/tarnel/"), folder);
        manager->notifier.addListener (&counter);

        // Notes when the last download has been counted, just before the closing reload.
        std::atomic<double> downloadsDone { 0.0 };
        // Polls both counters every 200 µs. The stamp is taken only once the list has been counted
        // (numToDownload) and every download has finished.
        std::thread watcher ([&]
        {
            while (manager->numToDownload.load() != numListed || manager->numDownloaded.load() != numListed)
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            downloadsDone = now() - start;
        });

        // Waits up to 120 s for a load event or loaded firmwares. The result is not checked; the
        // size check below reports a short load instead.
        testing_support::runUntil ([&] { return counter.loads > 0 || manager->hasFirmwares(); }, 120000);
        refreshTimes.push_back (now() - start);
        // Joined only after the refresh has ended, so downloadsDone has been stored before it is
        // read.
        watcher.join();
        downloadTimes.push_back (downloadsDone.load());

        if (manager->getFirmwares().size() != numListed)
            printf ("  (refresh loaded %d images, expected %d)\n", manager->getFirmwares().size(), numListed);

        // The reload that ends the refresh, alone.
        const auto reloadStart = now();
        // Runs again on the 100 files that are now on disk, measuring the closing reload apart
        // from the network.
        manager->reloadLocalFirmwares();
        reloadOf100Times.push_back (now() - reloadStart);
        // The manager is destroyed before curl runs, so the two never compete for the server or
        // the disk.
        manager.reset();

        // curl fetching the same 100 files, all in parallel.
        const auto curlFolder = work.getChildFile ("curl" + juce::String (round));
        curlFolder.createDirectory();
        // With --parallel-max set to 100, every transfer can run at once. -f makes an HTTP error a
        // nonzero exit, which runShell reports.
        juce::String command = "curl -sS -f --no-progress-meter --parallel --parallel-max " + juce::String (numListed);
        for (int i = 0; i < numListed; ++i)
            command << " -o " << curlFolder.getChildFile (nameOf (i)).getFullPathName().quoted()
                    << " " << server.url ("/tarnel/firmwares/" + nameOf (i));
        curlTimes.push_back (runShell (command));
    }

    const auto refreshMs = median (refreshTimes);
    const auto downloadsMs = median (downloadTimes);
    const auto reload100Ms = median (reloadOf100Times);
    const auto curlMs = median (curlTimes);
    printf ("refresh of %d images (list, downloads, reload): %8.1f ms   (median of %d)\n", numListed, refreshMs, rounds);
    printf ("  list and all downloads counted after:          %8.1f ms\n", downloadsMs);
    printf ("  a reload of the %d downloaded images alone:   %8.1f ms\n", numListed, reload100Ms);
    printf ("curl, same %d files in parallel:                 %8.1f ms\n", numListed, curlMs);
    // A ratio above 1 means the refresh took longer than curl.
    printf ("ratio refresh / curl:                            %8.2f\n", refreshMs / curlMs);
    printf ("ratio (list + downloads) / curl:                 %8.2f\n\n", downloadsMs / curlMs);

    // ---- Reload of a folder of 500 images -------------------------------------
    const auto localFolder = work.getChildFile ("local");
    localFolder.createDirectory();
    for (int i = 0; i < numLocal; ++i)
        localFolder.getChildFile (nameOf (i)).replaceWithData (images[(size_t) i].getData(), images[(size_t) i].getSize());

    LoadCounter counter;
    // No route is registered under "/nothing-here/", so only the local folder can supply images.
    auto manager = std::make_unique<FirmwareManager> (server.url ("/nothing-here/"), localFolder);
    manager->notifier.addListener (&counter);
    // The first load is awaited before timing, so no timed reload overlaps the load that
    // construction starts.
    testing_support::runUntil ([&] { return counter.loads > 0; }, 120000);

    std::vector<double> reloadTimes, unzipTimes;
    for (int round = 0; round < rounds; ++round)
    {
        const auto start = now();
        manager->reloadLocalFirmwares();
        reloadTimes.push_back (now() - start);

        // The shell runs unzip once per archive, with both entries sent to /dev/null, so the time
        // includes 500 process starts.
        unzipTimes.push_back (runShell ("for f in " + localFolder.getFullPathName().quoted() + "/*.fwimg; do unzip -p \"$f\" meta data; done > /dev/null"));
    }

    if (manager->getFirmwares().size() != numLocal)
        printf ("  (reload found %d images, expected %d)\n", manager->getFirmwares().size(), numLocal);
    manager.reset();

    const auto reloadMs = median (reloadTimes);
    const auto unzipMs = median (unzipTimes);
    printf ("reload of %d images:                            %8.1f ms   (%.2f ms per image)\n", numLocal, reloadMs, reloadMs / numLocal);
    printf ("unzip -p of the same %d archives:               %8.1f ms\n", numLocal, unzipMs);
    printf ("ratio reload / unzip:                            %8.2f\n", reloadMs / unzipMs);

    // The server is stopped before the work folder is deleted.
    server.stop();
    work.deleteRecursively();
    return 0;
}
