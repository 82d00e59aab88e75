#include "ProgramSession.h"
#include "update/RawHttpServer.h"

// The program against a server that answers its update check and then sends a
// byte every few milliseconds for ever: closing the window still ends it at once.

using namespace e2e;

namespace
{
    class SlowServer : public ProgramTest
    {
    };
}

TEST_F (SlowServer, ClosingTheWindowWhileTheUpdateCheckTricklesEndsTheProgram)
{
    auto& s = *session;

    // In place of the demo server, on its port: the program's server address is built in.
    ASSERT_TRUE (xsession::waitUntil ([] { return ! portAcceptsConnections (demoPort); }, 30000, 100));
    update_test::RawHttpServer server (demoPort);
    ASSERT_TRUE (server.isListening());
    server.serve ("/tarnel/update.json", R"({"version":"1.2.0"})", update_test::Fault::trickle);

    const pid_t pid = s.start();
    ASSERT_GT (pid, 0);
    const Window w = s.waitForWindow();
    ASSERT_NE (w, 0u);
    ASSERT_TRUE (xsession::waitUntil ([&] { return server.trickling() > 0; }, 20000));
    s.screenshot ("update-check-trickling");

    const auto start = xsession::Clock::now();
    s.x.requestClose (w);
    const auto status = xsession::waitForExit (pid, 30000);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (xsession::Clock::now() - start).count();
    s.screenshot ("after-close");

    // Ended before the server goes, so that the server's side of the connection does
    // not close first and keep the shared port from the next test for a minute.
    if (! status)
        xsession::stopProcess (pid);

    s.forget (pid);
    ASSERT_TRUE (status.has_value()) << "the program did not end";
    EXPECT_EQ (*status, 0);
    EXPECT_LT (ms, 2000) << "the program took " << ms << " ms to end";
}
