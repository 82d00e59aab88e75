// The demo's firmware and update server on loopback, and its sample images.
//
//   brindlex_demo_server samples <folder>        writes sample images into <folder>/firmwares
//   brindlex_demo_server serve <folder> [port]   serves <folder> until SIGINT, SIGTERM or its parent ends
//
// Served below /tarnel/: "firmwares.php" lists <folder>/firmwares/*.fwimg,
// "firmwares/<name>" is one of them, "update.json" and "app/<name>" come from
// <folder>/update.json and <folder>/app/ when they exist.

#include "firmware/FirmwareManager.h"
#include "firmware/FwimgBuilder.h"

#include <httplib.h>

#include <csignal>
#include <iostream>
#include <thread>

#include <unistd.h>

namespace
{
    struct Sample
    {
        const char* name;
        int productId, fwRev, hwRev, size, seed;
    };

    // Type-1 props of revision C are offered 2.0 and 2.1 (2.3 is built for revision E);
    // type-2 props of revision E get 1.4.
    const Sample samples[] = {
        { "tessely-2.0",      0x1000, 0x0200, 0x300, 30001, 1 },
        { "tessely-2.1",      0x1000, 0x0201, 0x300, 36007, 2 },
        { "tessely-2.3-revE", 0x1000, 0x0203, 0x500, 33013, 3 },
        { "orvane-1.4",       0x1001, 0x0104, 0x500, 40009, 4 },
    };

    int writeSamples (const juce::File& folder)
    {
        const auto firmwares = folder.getChildFile ("firmwares");

        for (const auto& s : samples)
        {
            const auto file = firmwares.getChildFile (juce::String (s.name) + ".fwimg");
            fwtest::write (file, fwtest::fwimg (fwtest::imageBytes ((size_t) s.size, s.seed),
                                                fwtest::metaJson (s.fwRev, s.hwRev, s.productId)));

            // Read back the way the program reads it, so a sample the program would
            // reject never reaches a demo.
            const auto firmware = FirmwareManager::loadFirmwareFile (file);

            if (firmware == nullptr)
            {
                std::cerr << "sample " << s.name << " does not read back as a firmware\n";
                return 1;
            }

            std::cout << file.getFullPathName() << ": " << propTypeDisplayNames[firmware->propType]
                      << " firmware " << firmware->version << ", hardware revision "
                      << Firmware::getHwRevName (firmware->hwRev) << "\n";
        }

        return 0;
    }

    /** A plain file name inside the folder; anything that could leave it is refused. */
    bool isPlainName (const std::string& name)
    {
        return ! name.empty() && name[0] != '.' && name.find_first_of ("/\\") == std::string::npos;
    }

    void serveFile (const juce::File& folder, const std::string& name, httplib::Response& res)
    {
        const auto file = folder.getChildFile (juce::String::fromUTF8 (name.c_str()));

        juce::MemoryBlock bytes;

        if (! isPlainName (name) || ! file.existsAsFile() || ! file.loadFileAsData (bytes))
        {
            res.status = 404;
            res.set_content ("not found", "text/plain");
            return;
        }

        res.set_content (static_cast<const char*> (bytes.getData()), bytes.getSize(), "application/octet-stream");
    }

    int serve (const juce::File& folder, int port)
    {
        // The signals are taken by sigwait below, not by a handler that would have to
        // stop the server from inside a signal.
        sigset_t stopSignals;
        sigemptyset (&stopSignals);
        sigaddset (&stopSignals, SIGINT);
        sigaddset (&stopSignals, SIGTERM);
        pthread_sigmask (SIG_BLOCK, &stopSignals, nullptr);

        httplib::Server server;
        const auto firmwares = folder.getChildFile ("firmwares");

        server.Get ("/tarnel/firmwares.php", [firmwares] (const httplib::Request&, httplib::Response& res)
        {
            juce::StringArray names;

            for (const auto& f : firmwares.findChildFiles (juce::File::findFiles, false, "*.fwimg"))
                names.add (f.getFileName());

            names.sort (false);
            juce::Array<juce::var> files;

            for (const auto& n : names)
                files.add (n);

            juce::DynamicObject::Ptr list = new juce::DynamicObject();
            list->setProperty ("files", files);
            res.set_content (juce::JSON::toString (juce::var (list.get())).toStdString(), "application/json");
        });

        server.Get ("/tarnel/firmwares/(.+)", [firmwares] (const httplib::Request& req, httplib::Response& res)
        {
            serveFile (firmwares, req.matches[1].str(), res);
        });

        server.Get ("/tarnel/update.json", [folder] (const httplib::Request&, httplib::Response& res)
        {
            serveFile (folder, "update.json", res);
        });

        server.Get ("/tarnel/app/(.+)", [folder] (const httplib::Request& req, httplib::Response& res)
        {
            serveFile (folder.getChildFile ("app"), req.matches[1].str(), res);
        });

        // SO_REUSEADDR alone, in place of the library's SO_REUSEPORT: a second server
        // on the port is refused instead of sharing its connections, and a port that
        // another server left in TIME_WAIT (the e2e tests' stand-ins set SO_REUSEADDR)
        // can be taken at once rather than a minute later.
        server.set_socket_options ([] (socket_t sock)
        {
            const int yes = 1;
            ::setsockopt (sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));
        });

        if (! server.bind_to_port ("127.0.0.1", port))
        {
            std::cerr << "cannot listen on 127.0.0.1:" << port << " (is another demo or test running?)\n";
            return 2;
        }

        std::thread listener ([&server] { server.listen_after_bind(); });
        std::cout << "Serving " << folder.getFullPathName() << " on http://127.0.0.1:" << port << "/tarnel/"
                  << std::endl;

        // Ends on SIGINT or SIGTERM, and also once whoever started it is gone, so a
        // killed demo script or test leaves no server behind.
        const auto parent = getppid();
        const timespec interval { 0, 200 * 1000 * 1000 };

        while (sigtimedwait (&stopSignals, nullptr, &interval) < 0 && getppid() == parent)
        {
        }

        // stop() reaches only a server that has entered its loop.
        for (int i = 0; i < 5000 && ! server.is_running(); ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        server.stop();
        listener.join();
        return 0;
    }
}

int main (int argc, char* argv[])
{
    const juce::String command (argc > 1 ? argv[1] : "");

    if (argc >= 3 && command == "samples")
        return writeSamples (juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]));

    if (argc >= 3 && command == "serve")
        return serve (juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]),
                      argc >= 4 ? juce::String (argv[3]).getIntValue() : BRINDLEX_DEMO_PORT);

    std::cerr << "usage: " << argv[0] << " samples <folder>\n"
              << "       " << argv[0] << " serve <folder> [port]\n";
    return 64;
}
