#include "ProgramSession.h"
#include "update/RawHttpServer.h"

// The demo server shares one port with the tests' own stand-in servers, one test
// after another: it must take the port as soon as the one before has let it go, and
// never share it with a server still listening there.

using namespace e2e;

namespace
{
    class DemoServer : public ProgramTest
    {
    };

    /** One request that the server answers and then closes first, as the program's
        requests to a stand-in do: the server's end of it stays in TIME_WAIT. */
    bool requestClosedByTheServer (int port)
    {
        const int s = connectToLoopback (port);
        if (s < 0)
            return false;
        bool closedByServer = false;
        const std::string request = "GET /tarnel/update.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (send (s, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t) request.size())
        {
            char buffer[4096];
            ssize_t n;
            while ((n = recv (s, buffer, sizeof (buffer), 0)) > 0)
            {
            }
            closedByServer = n == 0;
        }
        close (s);
        return closedByServer;
    }
}

TEST_F (DemoServer, TakesThePortAtOnceAfterAStandInClosedConnectionsThere)
{
    auto& s = *session;
    ASSERT_TRUE (xsession::waitUntil ([] { return ! portAcceptsConnections (demoPort); }, 30000, 100));
    {
        update_test::RawHttpServer standIn (demoPort);
        ASSERT_TRUE (standIn.isListening());
        standIn.serve ("/tarnel/update.json", R"({"version":"1.0.0"})");
        ASSERT_TRUE (requestClosedByTheServer (demoPort));
    }

    EXPECT_TRUE (s.startServer (false)) << "the port was not taken while the stand-in's connection was in TIME_WAIT";
}

TEST_F (DemoServer, ASecondServerOnItsPortIsRefused)
{
    auto& s = *session;
    ASSERT_TRUE (s.startServer (false));

    const pid_t second = xsession::spawn ({ demoServer, "serve", s.served.getFullPathName().toStdString(),
                                            std::to_string (demoPort) }, {});
    ASSERT_GT (second, 0);
    const auto status = xsession::waitForExit (second, 10000);
    if (! status)
        xsession::stopProcess (second);
    ASSERT_TRUE (status.has_value()) << "a second server listens on the port beside the first";
    EXPECT_EQ (*status, 2);
}
