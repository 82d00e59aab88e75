#pragma once

#include <juce_core/juce_core.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace update_test
{
    /** What a misbehaving server does with a request. */
    enum class Fault
    {
        none,              // 200 and the whole body
        closeAtOnce,       // accepts the connection, then closes it without a word
        notFound,          // 404
        stallBeforeReply,  // says nothing at all until the test ends
        stallMidBody,      // announces the body, sends half of it, then says nothing
        redirectLoop,      // 302 to the same address, for ever
        cutShort,          // announces the body, sends half of it and closes
        longerThanAnnounced, // announces 1000 bytes, sends the whole body and 4 MB more
        huge,              // no length announced; the body, then 64 MB of blanks
        trickle,           // no length announced; the body, then blanks, one byte every 5 ms until the test ends
        slowRedirect       // says nothing for redirectDelayMs, then 302 to the same address, for ever
    };

    inline const char* faultName (Fault f)
    {
        switch (f)
        {
            case Fault::none:                return "none";
            case Fault::closeAtOnce:         return "closeAtOnce";
            case Fault::notFound:            return "notFound";
            case Fault::stallBeforeReply:    return "stallBeforeReply";
            case Fault::stallMidBody:        return "stallMidBody";
            case Fault::redirectLoop:        return "redirectLoop";
            case Fault::cutShort:            return "cutShort";
            case Fault::longerThanAnnounced: return "longerThanAnnounced";
            case Fault::huge:                return "huge";
            case Fault::trickle:             return "trickle";
            case Fault::slowRedirect:        return "slowRedirect";
        }
        return "?";
    }

    inline void PrintTo (Fault f, std::ostream* os) { *os << faultName (f); }

    /** A loopback HTTP server that writes raw bytes, so that it can answer in
        ways a proper server library will not: a length that lies, a body cut
        short, silence. Each path is served with a body and a fault. */
    class RawHttpServer
    {
    public:
        /** A stalled reply ends at the latest after this long, so that a program
            that never gives up cannot hang the test for ever. */
        static constexpr int stallLimitMs = 120000;

        /** On an ephemeral port, or on the given one (for a program that has its
            server's address built in); see isListening(). */
        explicit RawHttpServer (int fixedPort = 0)
        {
            listener = ::socket (AF_INET, SOCK_STREAM, 0);
            const int yes = 1;
            ::setsockopt (listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));

            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            address.sin_port = htons ((uint16_t) fixedPort);
            bound = ::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0
                    && ::listen (listener, 16) == 0;

            socklen_t length = sizeof (address);
            ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length);
            port = ntohs (address.sin_port);

            acceptThread = std::thread ([this] { acceptLoop(); });
        }

        ~RawHttpServer() { stop(); }

        void stop()
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                if (stopping)
                    return;
                stopping = true;
            }
            wake.notify_all();

            if (acceptThread.joinable())
                acceptThread.join();

            for (auto& t : connections)
                t.join();

            ::close (listener);
        }

        void serve (const std::string& path, const std::string& body, Fault fault = Fault::none)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            routes[path] = { body, fault };
        }

        /** How long a slowRedirect reply waits before it redirects. */
        void setRedirectDelay (int ms) { redirectDelayMs = ms; }

        juce::String url (const juce::String& path) const
        {
            return "http://127.0.0.1:" + juce::String (port) + path;
        }

        /** How many requests for the path have been answered or are being answered. */
        int requestsFor (const std::string& path) const
        {
            const std::lock_guard<std::mutex> lock (mutex);
            const auto it = requests.find (path);
            return it == requests.end() ? 0 : it->second;
        }

        bool isListening() const { return bound; }

        /** Replies that are stalling right now. */
        int stalling() const { return stalls.load(); }

        /** Replies that are trickling right now. */
        int trickling() const { return trickles.load(); }

        /** Body bytes sent so far, over all replies. */
        size_t bytesSent() const { return sent.load(); }

    private:
        struct Route
        {
            std::string body;
            Fault fault = Fault::none;
        };

        void acceptLoop()
        {
            for (;;)
            {
                {
                    const std::lock_guard<std::mutex> lock (mutex);
                    if (stopping)
                        return;
                }

                pollfd p { listener, POLLIN, 0 };

                if (::poll (&p, 1, 20) <= 0)
                    continue;

                const int client = ::accept (listener, nullptr, nullptr);

                if (client < 0)
                    continue;

                const std::lock_guard<std::mutex> lock (mutex);
                connections.emplace_back ([this, client] { handle (client); ::close (client); });
            }
        }

        std::string readRequestPath (int client)
        {
            std::string request;
            char buffer[4096];

            while (request.find ("\r\n\r\n") == std::string::npos && request.size() < 65536)
            {
                pollfd p { client, POLLIN, 0 };

                if (::poll (&p, 1, 5000) <= 0)
                    return {};

                const auto n = ::recv (client, buffer, sizeof (buffer), 0);

                if (n <= 0)
                    return {};

                request.append (buffer, (size_t) n);
            }

            const auto start = request.find (' ');
            const auto end = request.find (' ', start + 1);
            return start == std::string::npos || end == std::string::npos ? std::string()
                                                                           : request.substr (start + 1, end - start - 1);
        }

        bool sendAll (int client, const char* data, size_t size, bool countAsBody = true)
        {
            while (size > 0)
            {
                pollfd p { client, POLLOUT, 0 };

                if (::poll (&p, 1, 200) <= 0)
                {
                    const std::lock_guard<std::mutex> lock (mutex);
                    if (stopping)
                        return false;
                    continue;
                }

                const auto n = ::send (client, data, size, MSG_NOSIGNAL);

                if (n <= 0)
                    return false;

                if (countAsBody)
                    sent += (size_t) n;

                data += n;
                size -= (size_t) n;
            }

            return true;
        }

        bool sendText (int client, const std::string& text) { return sendAll (client, text.data(), text.size(), false); }

        void stall()
        {
            ++stalls;
            std::unique_lock<std::mutex> lock (mutex);
            wake.wait_for (lock, std::chrono::milliseconds (stallLimitMs), [this] { return stopping; });
            --stalls;
        }

        /** Fast enough for any stall time-out, too slow for a read that waits for a
            whole buffer. Ends when the client goes, the server stops, or at the stall limit. */
        void trickle (int client, const std::string& body)
        {
            ++trickles;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (stallLimitMs);

            for (size_t i = 0; std::chrono::steady_clock::now() < end; ++i)
            {
                const char c = i < body.size() ? body[i] : ' ';

                if (! sendAll (client, &c, 1))
                    break;

                std::unique_lock<std::mutex> lock (mutex);
                if (wake.wait_for (lock, std::chrono::milliseconds (5), [this] { return stopping; }))
                    break;
            }

            --trickles;
        }

        static std::string header (int status, const char* reason, long long length, const std::string& extra = {})
        {
            std::string h = "HTTP/1.1 " + std::to_string (status) + " " + reason + "\r\n";
            if (length >= 0)
                h += "Content-Length: " + std::to_string (length) + "\r\n";
            return h + extra + "Connection: close\r\n\r\n";
        }

        void handle (int client)
        {
            const auto path = readRequestPath (client);
            Route route;
            bool found = false;
            {
                const std::lock_guard<std::mutex> lock (mutex);
                ++requests[path];
                const auto it = routes.find (path);
                if (it != routes.end())
                {
                    route = it->second;
                    found = true;
                }
            }

            if (! found)
            {
                sendText (client, header (404, "Not Found", 0));
                return;
            }

            const auto& body = route.body;
            const auto half = body.size() / 2;

            switch (route.fault)
            {
                case Fault::none:
                    if (sendText (client, header (200, "OK", (long long) body.size())))
                        sendAll (client, body.data(), body.size());
                    break;

                case Fault::closeAtOnce:
                    break;

                case Fault::notFound:
                    sendText (client, header (404, "Not Found", 0));
                    break;

                case Fault::stallBeforeReply:
                    stall();
                    break;

                case Fault::stallMidBody:
                    if (sendText (client, header (200, "OK", (long long) body.size()))
                        && sendAll (client, body.data(), half))
                        stall();
                    break;

                case Fault::redirectLoop:
                    sendText (client, header (302, "Found", 0, "Location: " + path + "\r\n"));
                    break;

                case Fault::slowRedirect:
                {
                    std::unique_lock<std::mutex> lock (mutex);
                    if (wake.wait_for (lock, std::chrono::milliseconds (redirectDelayMs.load()), [this] { return stopping; }))
                        break;
                    lock.unlock();
                    sendText (client, header (302, "Found", 0, "Location: " + path + "\r\n"));
                    break;
                }

                case Fault::cutShort:
                    if (sendText (client, header (200, "OK", (long long) body.size())))
                        sendAll (client, body.data(), half);
                    break;

                case Fault::longerThanAnnounced:
                {
                    if (! sendText (client, header (200, "OK", 1000)) || ! sendAll (client, body.data(), body.size()))
                        break;
                    const std::string filler (4 * 1024 * 1024, 'z');
                    sendAll (client, filler.data(), filler.size());
                    break;
                }

                case Fault::huge:
                {
                    if (! sendText (client, header (200, "OK", -1)) || ! sendAll (client, body.data(), body.size()))
                        break;
                    const std::string filler (64 * 1024, ' ');
                    for (int i = 0; i < 1024 && sendAll (client, filler.data(), filler.size()); ++i) {}
                    break;
                }

                case Fault::trickle:
                    if (sendText (client, header (200, "OK", -1)))
                        trickle (client, body);
                    break;
            }

            ::shutdown (client, SHUT_WR);
        }

        int listener = -1;
        int port = 0;
        bool bound = false;
        mutable std::mutex mutex;
        std::condition_variable wake;
        bool stopping = false;
        std::map<std::string, Route> routes;
        std::map<std::string, int> requests;
        std::vector<std::thread> connections;
        std::thread acceptThread;
        std::atomic<int> stalls { 0 }, trickles { 0 };
        std::atomic<size_t> sent { 0 };
        std::atomic<int> redirectDelayMs { 1000 };
    };
}
