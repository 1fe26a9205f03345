// InitNetwork's arguments: an address that is not a dotted IPv4 quad or a port out of range is
// refused before anything is opened, with a log line that names the argument; a request after
// an InitNetwork that opened nothing answers false.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "interface/Session.h"
#include "kavrel/Kavrel.h"
#include "support/LogCapture.h"
#include "support/SocketPeers.h"
#include "support/TestAccess.h"

namespace kavrel {
namespace {

// Over UDP, where a connection is made without contacting anyone: the transport on which a
// bad argument once went through unnoticed.
TEST(InitNetworkArguments, BadAddressOrPortIsRefusedOpensNothingAndIsLogged) {
  test::DatagramPeer server;
  const std::uint32_t port = server.port();
  struct Case {
    const char* address;
    std::uint32_t remotePort;
    std::uint32_t localPort;
    std::string logged;
  };
  const Case kCases[] = {
      {"", port, 0, "serverAddress \"\""},
      {"999.1.1.1", port, 0, "serverAddress \"999.1.1.1\""},
      {"localhost", port, 0, "serverAddress \"localhost\""},
      {"::1", port, 0, "serverAddress \"::1\""},
      {"127.0.0.1 ", port, 0, "serverAddress \"127.0.0.1 \""},
      {"127.0.0.01", port, 0, "serverAddress \"127.0.0.01\""},
      {"127.0.0.1", 0, 0, "remotePort 0 "},
      {"127.0.0.1", 65536, 0, "remotePort 65536 "},
      {"127.0.0.1", 70000, 0, "remotePort 70000 "},
      {"127.0.0.1", 0xFFFFFFFFu, 0, "remotePort 4294967295 "},
      {"127.0.0.1", port, 65536, "localPort 65536 "},
      {"127.0.0.1", port, 70000, "localPort 70000 "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.logged);
    Kavrel session;
    ASSERT_TRUE(session.InitModel(false, 0, 0));
    test::LogCapture captured;
    EXPECT_FALSE(session.InitNetwork(c.address, c.remotePort, c.localPort, 0, 0, 0));
    const std::string text = captured.Text();
    EXPECT_NE(text.find("InitNetwork: " + c.logged), std::string::npos) << text;

    const Session* core = TestAccess::SessionOf(session);
    EXPECT_EQ(core->pipeline->link().activeConnection(), nullptr);
    EXPECT_EQ(core->pipeline->receiveJob(), nullptr);
    EXPECT_EQ(core->pipeline->pool().bufferCount, 0) << "the pool was not sized";
    EXPECT_FALSE(session.RemoteMediaRequery("ch1", 3, 9));
    EXPECT_FALSE(session.Start());

    // The refusal left the session as it was: the corrected call connects.
    ASSERT_TRUE(session.InitNetwork("127.0.0.1", port, 0, 0, 0, 0));
    ASSERT_TRUE(session.RemoteMediaRequery("ch1", 3, 9));
    std::uint8_t request[64];
    EXPECT_EQ(server.ReceiveWithin(request, sizeof request), 40) << "the request arrives";
    EXPECT_TRUE(session.Stop());
  }
}

// A server that refuses the connection is still reported by Start, as before; the request
// between them now says that it went nowhere.
TEST(InitNetworkArguments, RequestAfterARefusedConnectionAnswersFalse) {
  test::ClosedTcpPort closed;
  for (const std::uint32_t mode : {0u, 3u}) {
    SCOPED_TRACE(mode);
    const std::uint8_t tcpStream = mode == 3 ? 0 : 1;
    Kavrel session;
    ASSERT_TRUE(session.InitModel(false, 0, 0));
    session.SetNssProtocolVersion(259);
    EXPECT_TRUE(session.InitNetwork("127.0.0.1", closed.port(), 0, tcpStream, mode, 0));
    EXPECT_FALSE(session.RemoteMediaRequery("ch1", 3, 9));
    EXPECT_FALSE(TestAccess::SessionOf(session)->pipeline->link().keepAliveRunning());
    EXPECT_FALSE(session.Start());
  }
}

}  // namespace
}  // namespace kavrel
