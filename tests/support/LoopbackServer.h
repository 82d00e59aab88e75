#pragma once

#include <httplib.h>
#include <juce_core/juce_core.h>
#include <chrono>
#include <thread>

namespace testing_support
{
    /** A real HTTP server on 127.0.0.1 with an ephemeral port, running on its own
        thread for the lifetime of the object. Add handlers to `server` before
        calling start(). */
    class LoopbackServer
    {
    public:
        LoopbackServer() = default;
        ~LoopbackServer() { stop(); }

        void start()
        {
            port = server.bind_to_any_port ("127.0.0.1");
            // The socket listens from bind on, so clients may connect at once.
            thread = std::thread ([this] { server.listen_after_bind(); });

            // stop() reaches only a server that has entered its loop; a stop that
            // came earlier would be lost and the join would wait forever.
            for (int i = 0; i < 5000 && ! server.is_running(); ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        void stop()
        {
            server.stop();
            if (thread.joinable())
                thread.join();
        }

        /** "http://127.0.0.1:<port>" followed by the given path. */
        juce::String url (const juce::String& path = "/") const
        {
            return "http://127.0.0.1:" + juce::String (port) + path;
        }

        httplib::Server server;
        int port = 0;

    private:
        std::thread thread;
    };
}
