/*
 * Runs an HTTP server on the loopback address that plays a firmware host for tests: a list
 * document, redirect chains that end at it, and image files, each answered as a File describes.
 * Tests set answers with setList and setFile, may close listGate or hold to park a response, and
 * read back request counts and targets afterwards. Every handler copies its File out under mutex
 * and answers outside it, because the gates lock that same mutex while they wait. shutdown sets
 * stopping and wakes every gate, so parked handlers finish instead of waiting.
 */
#pragma once

#include "support/LoopbackServer.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fwtest
{
    /** The firmware server on 127.0.0.1: answers "firmwares.php" under /tarnel/
        (and under /hop/<n>/tarnel/ after n redirects), serves images under
        /tarnel/firmwares/, can answer any status, hold a response until a gate
        opens, cut a body short, and counts the requests. */
    class FirmwareServer
    {
    public:
        /** How one image is answered. */
        struct File
        {
            // Sent as the response status by every mode except redirectTo, which answers with a
            // redirect instead.
            int status = 200;
            juce::MemoryBlock body;
            size_t cutAfter = SIZE_MAX;   // send this many bytes of the declared length, then drop the connection
            size_t holdAfter = SIZE_MAX;  // send this many bytes, then wait until `hold` opens
            bool chunked = false;         // no Content-Length: the client cannot know the total
            size_t extraBytes = 0;        // junk sent after the declared Content-Length
            bool endless = false;         // a chunked body of junk that goes on until the client leaves
            std::string redirectTo;       // answer 302 to this path instead
        };

        /** An endless body still stops here, so a client that never hangs up
            cannot keep the server writing forever. */
        static constexpr size_t endlessLimit = (size_t) 1 << 30;

        /** A gate that handlers wait on; it gives way when the server shuts down. */
        class Gate
        {
        public:
            explicit Gate (FirmwareServer& s) : server (s) {}
            void close() { std::lock_guard<std::mutex> l (server.mutex); closed = true; }
            // open notifies after releasing the lock; close needs no notify because nothing waits
            // for a gate to close.
            void open()  { { std::lock_guard<std::mutex> l (server.mutex); closed = false; } server.changed.notify_all(); }

            void pass()
            {
                std::unique_lock<std::mutex> l (server.mutex);
                // Returns at once while open; a closed gate blocks the calling handler thread
                // until open() or shutdown() makes the predicate true and notifies changed. It
                // locks the server's mutex, so it must not be called while that mutex is held.
                server.changed.wait (l, [this] { return ! closed || server.stopping; });
            }

        private:
            FirmwareServer& server;
            bool closed = false;
        };

        FirmwareServer()
        {
            // Each hop strips one level: /hop/2/tarnel/firmwares.php redirects to /hop/1/..., that
            // to /hop/0/..., which answers the list, so hopURL(n) costs n redirects. Only the
            // final answerList call counts as a list request.
            http.server.Get (R"(/hop/(\d+)/tarnel/firmwares\.php)", [this] (const httplib::Request& req, httplib::Response& res)
            {
                const int hops = std::stoi (req.matches[1]);
                if (hops > 0)
                    res.set_redirect ("/hop/" + std::to_string (hops - 1) + "/tarnel/firmwares.php");
                else
                    answerList (res);
            });

            http.server.Get ("/tarnel/firmwares.php", [this] (const httplib::Request&, httplib::Response& res)
            {
                answerList (res);
            });

            http.server.Get ("/tarnel/firmwares/(.*)", [this] (const httplib::Request& req, httplib::Response& res)
            {
                File answer;
                {
                    std::lock_guard<std::mutex> l (mutex);
                    // The target and the count are recorded before the lookup, so a request for an
                    // unknown name that gets 404 is counted too.
                    requestedTargets.push_back (req.target);
                    const auto name = juce::String::fromUTF8 (req.matches[1].str().c_str());
                    ++fileRequestCounts[name];

                    auto it = files.find (name);
                    if (it == files.end())
                    {
                        res.status = 404;
                        res.set_content ("<html>not found</html>", "text/html");
                        return;
                    }
                    // The copy keeps the answer fixed if a test calls setFile while this response
                    // is still going out, and lets answerFile and its providers run without the
                    // lock.
                    answer = it->second;
                }
                answerFile (answer, res);
            });

            http.start();
        }

        // Members are destroyed in reverse order, so mutex, changed and the maps go before http;
        // stopping first keeps them alive while the server still runs.
        ~FirmwareServer() { shutdown(); }

        void shutdown()
        {
            {
                std::lock_guard<std::mutex> l (mutex);
                // Set under the mutex so a waiter cannot test the predicate between the store and
                // the notify and miss the wake-up; gates are woken before http.stop so handlers
                // parked in pass() can return.
                stopping = true;
            }
            changed.notify_all();
            http.stop();
        }

        juce::String baseURL() const              { return http.url ("/tarnel/"); }
        juce::String hopURL (int hops) const      { return http.url ("/hop/" + juce::String (hops) + "/tarnel/"); }

        // Builds a File from the JSON text's UTF-8 bytes: setList (json, 500) serves those bytes
        // with status 500, and cutAfter = 10 sends ten of them before dropping the connection.
        void setList (const juce::String& json, int status = 200, size_t cutAfter = SIZE_MAX)
        {
            File answer;
            answer.status = status;
            answer.body = juce::MemoryBlock (json.toRawUTF8(), json.getNumBytesAsUTF8());
            answer.cutAfter = cutAfter;
            setList (std::move (answer));
        }

        void setList (File answer)
        {
            std::lock_guard<std::mutex> l (mutex);
            list = std::move (answer);
        }

        void setFile (const juce::String& name, File answer)
        {
            std::lock_guard<std::mutex> l (mutex);
            files[name] = std::move (answer);
        }

        void setFile (const juce::String& name, const juce::MemoryBlock& body)
        {
            File f;
            f.body = body;
            setFile (name, f);
        }

        // Read without the mutex because the counter is atomic; it includes requests still held at
        // listGate.
        int listRequests() const { return listRequestCount.load(); }

        int fileRequests (const juce::String& name)
        {
            std::lock_guard<std::mutex> l (mutex);
            // operator[] inserts a zero entry for a name never requested, so such a name gives 0.
            return fileRequestCounts[name];
        }

        std::vector<std::string> targets()
        {
            std::lock_guard<std::mutex> l (mutex);
            // A copy taken under the lock, in arrival order, holding the raw request targets of
            // image requests only.
            return requestedTargets;
        }

        testing_support::LoopbackServer http;
        Gate listGate { *this };  // holds list answers while closed
        Gate hold { *this };      // holds image bodies at holdAfter while closed

    private:
        void answerList (httplib::Response& res)
        {
            // Counted before the gate, so a test can see that a list request arrived while
            // listGate still holds it.
            ++listRequestCount;
            listGate.pass();

            File answer;
            {
                std::lock_guard<std::mutex> l (mutex);
                // Copied after the gate, so a setList made while the gate was closed is what the
                // held request receives.
                answer = list;
            }
            answerFile (answer, res);
        }

        void answerFile (const File& answer, httplib::Response& res)
        {
            // The modes do not combine: redirectTo wins over all, then endless, chunked and
            // extraBytes each return early, so cutAfter is ignored for a chunked answer, and both
            // cutAfter and holdAfter for an extraBytes one.
            if (! answer.redirectTo.empty())
            {
                res.set_redirect (answer.redirectTo);
                return;
            }

            res.status = answer.status;

            if (answer.endless)
            {
                res.set_chunked_content_provider ("application/octet-stream",
                    [] (size_t offset, httplib::DataSink& sink)
                    {
                        // Each call writes 64 KiB of 'x'; once offset reaches endlessLimit (2^30,
                        // so after 16384 calls) the chunked body ends. A failing write returns
                        // false and stops the provider when the client leaves.
                        if (offset >= endlessLimit)
                        {
                            sink.done();
                            return true;
                        }

                        static const std::string junk (1 << 16, 'x');
                        return sink.write (junk.data(), junk.size());
                    });
                return;
            }

            if (answer.chunked)
            {
                // Shared by pointer because the provider runs after answerFile returns, when
                // answer is gone.
                auto body = std::make_shared<juce::MemoryBlock> (answer.body);
                res.set_chunked_content_provider ("application/octet-stream",
                    [this, body, holdAt = answer.holdAfter] (size_t offset, httplib::DataSink& sink)
                    {
                        if (offset == holdAt)
                            hold.pass();

                        if (offset >= body->getSize())
                        {
                            sink.done();
                            return true;
                        }

                        // With a 1000-byte body and holdAfter 400: offset 0 writes bytes 0 to 400;
                        // offset 400 equals holdAt, waits at hold, then writes 400 to 1000; offset
                        // 1000 ends the body.
                        const auto end = std::min (body->getSize(), offset < holdAt ? holdAt : SIZE_MAX);
                        return sink.write (static_cast<const char*> (body->getData()) + offset, end - offset);
                    });
                return;
            }

            if (answer.extraBytes > 0)
            {
                // Declares the body's length, then keeps writing past it.
                auto body = std::make_shared<juce::MemoryBlock> (answer.body);
                // The copy gains extraBytes of 'x' while the declared length stays the original
                // size: a 100-byte body with extraBytes 16 declares 100 and writes 116 in one
                // call.
                body->append (std::string (answer.extraBytes, 'x').data(), answer.extraBytes);
                res.set_content_provider (answer.body.getSize(), "application/octet-stream",
                    [body] (size_t offset, size_t, httplib::DataSink& sink)
                    {
                        return sink.write (static_cast<const char*> (body->getData()) + offset, body->getSize() - offset);
                    });
                return;
            }

            // Without cut or hold the whole body goes out as fixed content with its own length.
            if (answer.cutAfter == SIZE_MAX && answer.holdAfter == SIZE_MAX)
            {
                res.set_content (static_cast<const char*> (answer.body.getData()), answer.body.getSize(),
                                 "application/octet-stream");
                return;
            }

            auto body = std::make_shared<juce::MemoryBlock> (answer.body);
            res.set_content_provider (body->getSize(), "application/octet-stream",
                [this, body, cut = answer.cutAfter, holdAt = answer.holdAfter] (size_t offset, size_t, httplib::DataSink& sink)
                {
                    if (offset >= cut)
                        return false;  // drops the connection short of the declared length

                    if (offset == holdAt)
                        hold.pass();

                    // With a 1000-byte body, holdAfter 200 and cutAfter 300: offset 0 writes 0 to
                    // 200, offset 200 waits at hold and writes 200 to 300, offset 300 returns
                    // false. cutAfter 0 sends the headers and no body bytes.
                    auto end = std::min ({ body->getSize(), cut, offset < holdAt ? holdAt : SIZE_MAX });
                    return sink.write (static_cast<const char*> (body->getData()) + offset, end - offset);
                });
        }

        friend class Gate;
        // Guards stopping, list, files, fileRequestCounts, requestedTargets and both gates' closed
        // flags.
        std::mutex mutex;
        std::condition_variable changed;
        // Never reset, so after shutdown every gate stays passable for good.
        bool stopping = false;

        File list;
        // Keyed by the part of the path after /tarnel/firmwares/, read from the capture as UTF-8.
        std::map<juce::String, File> files;
        std::map<juce::String, int> fileRequestCounts;
        std::vector<std::string> requestedTargets;
        std::atomic<int> listRequestCount { 0 };
    };
}
