// The network input: transport choice, the media request, the repeating senders and their
// timing, stopping and destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "jobs/BufferPool.h"
#include "session/StreamPipeline.h"
#include "support/LoopbackPeers.h"
#include "transport/NetworkInput.h"
#include "transport/PrefixedTcpConnection.h"
#include "transport/ReceiveJob.h"
#include "transport/RepeatTimer.h"
#include "transport/TcpStreamConnection.h"
#include "transport/UdpConnection.h"
#include "wire/ByteOrder.h"

namespace kavrel {
namespace {

using test::DatagramPeer;
using test::TcpListener;

// A sender clock that runs only as far as the test lets it: each 10 ms look advances it by
// 10 ms until it reaches the limit, then the sender waits (really) for the limit to move.
std::atomic<std::uint32_t> fakeNow{0};
// Time stands still at this value. The tests raise it and the sender's thread reads it, so both
// counters are atomic.
std::atomic<std::uint32_t> fakeLimit{0};
std::uint32_t FakeTick() { return fakeNow.load(); }
void FakeSleep(std::int32_t ms) {
  const std::uint32_t now = fakeNow.load();
  // The sum is compared, so a step never overshoots: with a limit of 9990 the clock goes from 9980
  // to 9990, and the next 10 ms look waits.
  if (now + static_cast<std::uint32_t>(ms) <= fakeLimit.load()) {
    // The load above and this store are two separate steps, which is enough as long as one sender
    // at a time drives the clock. No row of kTransports expects both senders.
    fakeNow.store(now + static_cast<std::uint32_t>(ms));
  } else {
    // Returns without moving the clock, so the caller gets control back each millisecond instead
    // of being held here until the limit moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
const SenderClock kFakeClock{&FakeTick, &FakeSleep};

// Declare it before the input in a test. Locals are destroyed in reverse order, so the input is
// then gone before the fake clock is taken away.
class FakeClockScope {
 public:
  // Both counters are reset before the clock is installed, so a sender cannot read a time left
  // over from an earlier test.
  FakeClockScope() {
    fakeNow = 0;
    fakeLimit = 0;
    SetSenderClockForTesting(&kFakeClock);
  }
  ~FakeClockScope() { SetSenderClockForTesting(nullptr); }
  // Lets the clock run to limit and waits until the sender's loop has got there.
  static void RunTo(std::uint32_t limit) {
    fakeLimit = limit;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends when one more look would pass the limit: for 9990 that is at 9990, since 9990 + 10 is
    // too much. The deadline frees a test whose sender does not run; RunTo then returns without a
    // word and the test's own checks must notice. Reaching the limit does not mean a message has
    // arrived yet, so tests still wait on the socket afterwards.
    while (fakeNow.load() + kHeartbeatLookMs <= limit &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

struct OpenPool {
  BufferPool pool;
  explicit OpenPool(std::uint8_t tcpStream) {
    // Allocate() takes no arguments, so count and size have to stand in the fields before it is
    // called.
    pool.bufferCount = tcpStream != 0 ? 4 : 8;
    pool.bufferSize = tcpStream != 0 ? kTcpPoolBufferSize : kPacketPoolBufferSize;
    pool.Allocate();
    pool.running = true;
  }
  ~OpenPool() { pool.Destroy(); }
};

// The server side of one input on any transport: the media request and every later message
// arrive through Next().
class Server {
 public:
  // Mode 3 means a TCP peer even when tcpStream is 0. So 0 with mode 1 is answered over UDP, while
  // 0 with mode 3 and 1 with mode 0 use the listener. Both peers exist in any case; port() gives
  // out the one that is used.
  Server(std::uint8_t tcpStream, std::int32_t mode) : tcp_(tcpStream != 0 || mode == 3) {}
  std::uint16_t port() const { return tcp_ ? listener_.port() : udp_.port(); }
  // The next 40-byte message within timeoutMs.
  bool Next(std::vector<std::uint8_t>* message, std::int32_t timeoutMs,
            platform::Ipv4Endpoint* from = nullptr) {
    if (!tcp_) {
      // No UDP datagram is longer than this, so the size set below is the datagram's own and a
      // test can insist on exactly 40 bytes.
      message->assign(65536, 0);
      const std::int32_t n = udp_.ReceiveWithin(message->data(), 65536, timeoutMs, from);
      if (n < 0) return false;
      message->resize(static_cast<std::size_t>(n));
      return true;
    }
    // The peer is accepted on the first call only. The input can connect before that, because the
    // system completes connections for a listening socket by itself. The accept and the read may
    // each take timeoutMs.
    if (listener_.peer() == platform::kNoSocket && !listener_.AcceptOne(timeoutMs)) return false;
    message->assign(40, 0);
    // A byte stream has no message bounds, so the fixed 40 bytes stand for one message. The
    // sender's address is not filled in on this path.
    return test::ReadExactly(listener_.peer(), message->data(), 40, timeoutMs);
  }

 private:
  bool tcp_;
  DatagramPeer udp_;
  TcpListener listener_;
};

// One row: the first three numbers go into the input, the rest is what the test expects to come of
// them. At most one of the two senders is expected.
struct TransportCase {
  const char* name;
  std::uint8_t tcpStream;
  std::int32_t mode;
  std::int32_t protocol;
  // This and the next field are expected at offsets 38 and 39 of the media request only; the
  // repeats carry 0 in both places.
  std::uint8_t byte38;
  std::uint8_t byte39;
  bool heartbeat;  // Heartbeat over its own socket
  bool keepAlive;  // keep-alive over the connection
};

// Protocol 259 makes a difference only on the byte stream: there it sets byte 39 and brings the
// keep-alive, while 258 brings no sender at all. Over UDP, 259 gives the same result as 0. The
// last row has mode 0, so the byte stream must follow from tcpStream alone.
const TransportCase kTransports[] = {
    {"udp", 0, 0, 0, 0, 0, true, false},
    {"udp protocol 259", 0, 1, 259, 0, 0, true, false},
    {"length-prefixed", 0, 3, 0, 0, 0, false, true},
    {"tcp 258", 1, 3, 258, 1, 0, false, false},
    {"tcp 259", 1, 0, 259, 1, 1, false, true},
};

// googletest finds this through the argument's namespace, so it has to stay beside the type.
// Without it a failure would show the struct as raw bytes.
void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

class TransportTest : public ::testing::TestWithParam<TransportCase> {};

TEST_P(TransportTest, RequestCarriesTheFlagsAndStartsTheRightSender) {
  const TransportCase& c = GetParam();
  // The limit stays 0 throughout this test, so no repeat can come due while the request is
  // checked.
  FakeClockScope clock;
  Server server(c.tcpStream, c.mode);
  OpenPool pool(c.tcpStream);
  NetworkInput input;
  input.SetProtocolVersion(c.protocol);
  ASSERT_EQ(
      input.Open("127.0.0.1", server.port(), 0, ChooseTransport(c.tcpStream, c.mode), c.tcpStream),
      0);
  ASSERT_NE(input.activeConnection(), nullptr);
  // tcpStream is asked before mode: the row with 1 and mode 3 must give the byte stream, not the
  // length-prefixed connection.
  if (c.tcpStream != 0) {
    EXPECT_NE(dynamic_cast<TcpStreamConnection*>(input.activeConnection()), nullptr);
  } else if (c.mode == 3) {
    EXPECT_NE(dynamic_cast<PrefixedTcpConnection*>(input.activeConnection()), nullptr);
  } else {
    EXPECT_NE(dynamic_cast<UdpConnection*>(input.activeConnection()), nullptr);
  }

  const char text[] = "channel-1";
  // The length leaves out the closing zero, which makes 9 for this text.
  EXPECT_EQ(input.RequestMedia(text, sizeof text - 1, 77), 0);
  std::vector<std::uint8_t> request;
  ASSERT_TRUE(server.Next(&request, 5000));
  // An assertion that ends the test, because the reads below go as far as byte 39 and would run
  // past a shorter message.
  ASSERT_EQ(request.size(), 40u);
  EXPECT_EQ(LoadU16(request.data()), 0x0100);
  EXPECT_EQ(LoadU16(request.data() + 2), 0x1304);
  EXPECT_EQ(LoadU16(request.data() + 6), 40);
  EXPECT_EQ(std::memcmp(request.data() + 8, text, sizeof text - 1), 0);
  EXPECT_EQ(LoadU32(request.data() + 28), 77u);
  EXPECT_EQ(request[38], c.byte38);
  EXPECT_EQ(request[39], c.byte39);
  EXPECT_TRUE(input.requestSent());
  EXPECT_EQ(input.heartbeat().running(), c.heartbeat);
  EXPECT_EQ(input.keepAliveRunning(), c.keepAlive);
}

TEST_P(TransportTest, RepeatsEveryTenSecondsFromTheStartAndNotBefore) {
  const TransportCase& c = GetParam();
  FakeClockScope clock;
  Server server(c.tcpStream, c.mode);
  OpenPool pool(c.tcpStream);
  NetworkInput input;
  input.SetProtocolVersion(c.protocol);
  ASSERT_EQ(
      input.Open("127.0.0.1", server.port(), 0, ChooseTransport(c.tcpStream, c.mode), c.tcpStream),
      0);
  input.RequestMedia("abc", 3, 5);
  std::vector<std::uint8_t> message;
  // Filled in for UDP only, so they are compared only where the heartbeat is expected.
  platform::Ipv4Endpoint requestFrom, beatFrom;
  ASSERT_TRUE(server.Next(&message, 5000, &requestFrom));
  if (!c.heartbeat && !c.keepAlive) {
    // No sender runs, so nothing moves the clock: let it jump far ahead instead.
    fakeNow = 30000;
    EXPECT_FALSE(server.Next(&message, 200)) << "no repeating sender on this transport";
    return;
  }

  // The clock starts at 0 and the first repeat is due at 10000, so 9990 is the last look at which
  // nothing may be sent.
  FakeClockScope::RunTo(9990);
  EXPECT_FALSE(server.Next(&message, 100)) << "nothing within the first 10 seconds";
  FakeClockScope::RunTo(10000);
  ASSERT_TRUE(server.Next(&message, 5000, &beatFrom));
  // Five bytes are compared for a text of three, so the two zeros after it are checked as well.
  EXPECT_EQ(std::memcmp(message.data() + 8, "abc\0\0", 5), 0);
  EXPECT_EQ(LoadU32(message.data() + 28), 5u);
  // Zero even on the row "tcp 259", whose request carried 1 in both places.
  EXPECT_EQ(message[38], 0);
  EXPECT_EQ(message[39], 0);
  if (c.heartbeat) {
    EXPECT_NE(beatFrom.port, requestFrom.port) << "the heartbeat has a socket of its own";
  }
  // The second period is checked as tightly as the first. A sender that lost one 10 ms look per
  // round would be due at 20010, and the wait after RunTo(20000) would fail.
  FakeClockScope::RunTo(19990);
  EXPECT_FALSE(server.Next(&message, 100));
  FakeClockScope::RunTo(20000);
  EXPECT_TRUE(server.Next(&message, 5000));

  input.Stop();
  EXPECT_FALSE(input.heartbeat().running());
  EXPECT_FALSE(input.keepAliveRunning());
}

// The caller gives 4 bytes of a longer block with no zero after them: the request and every
// repeat carry those 4 and nothing of the memory behind them.
TEST_P(TransportTest, EveryMessageCarriesAtMostTheTextLengthTheCallerGave) {
  const TransportCase& c = GetParam();
  FakeClockScope clock;
  Server server(c.tcpStream, c.mode);
  OpenPool pool(c.tcpStream);
  NetworkInput input;
  input.SetProtocolVersion(c.protocol);
  ASSERT_EQ(
      input.Open("127.0.0.1", server.port(), 0, ChooseTransport(c.tcpStream, c.mode), c.tcpStream),
      0);
  const char block[] = "liveSECRET-CALLER-MEMORY";  // only its first 4 bytes are the text
  ASSERT_EQ(input.RequestMedia(block, 4, 3), 0);
  // The text field is the 20 bytes from offset 8 to 28: 4 of text and 16 zeros. Strings built with
  // a length keep those zeros, so the comparison covers the whole field.
  const std::string expected = std::string("live") + std::string(16, '\0');
  std::vector<std::uint8_t> message;
  ASSERT_TRUE(server.Next(&message, 5000));
  EXPECT_EQ(std::string(message.begin() + 8, message.begin() + 28), expected) << "request";
  if (!c.heartbeat && !c.keepAlive) return;  // no repeating sender on this transport
  // Two rounds, so that a text which is right in the first repeat must still be right in the next.
  for (std::uint32_t period = 1; period <= 2; ++period) {
    FakeClockScope::RunTo(period * kHeartbeatPeriodMs);
    ASSERT_TRUE(server.Next(&message, 5000)) << "repeat " << period;
    // Checked before the iterators below reach to offset 28.
    ASSERT_EQ(message.size(), 40u);
    EXPECT_EQ(std::string(message.begin() + 8, message.begin() + 28), expected)
        << "repeat " << period;
    EXPECT_EQ(LoadU32(message.data() + 28), 3u);
  }
  input.Stop();
}

// Also covers the TEST_P further down: googletest pairs tests with their parameters at start-up,
// not at this point.
INSTANTIATE_TEST_SUITE_P(Transports, TransportTest, ::testing::ValuesIn(kTransports),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             // Test names may hold only letters, digits and underscores, so "udp
                             // protocol 259" becomes "udp_protocol_259". Row names must still
                             // differ after that. The cast is needed because isalnum is undefined
                             // for negative values.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(NetworkInputTest, HeartbeatArrivesAboutTenSecondsAfterTheRequestInRealTime) {
  DatagramPeer server;
  OpenPool pool(0);
  NetworkInput input;
  ASSERT_EQ(input.Open("127.0.0.1", server.port(), 0, Transport::kUdp, 0), 0);
  // Taken before the request, so the measured time cannot come out shorter than the sender's own
  // wait. The 30 second receive below outlasts the 25 second bound, so a heartbeat that is merely
  // late fails on the bound and not as a missing datagram.
  const auto started = std::chrono::steady_clock::now();
  input.RequestMedia("live", 4, 1);
  std::uint8_t datagram[64];
  ASSERT_GE(server.ReceiveWithin(datagram, sizeof datagram, 5000), 0);  // the request
  ASSERT_GE(server.ReceiveWithin(datagram, sizeof datagram, 30000), 0);
  const auto after = std::chrono::steady_clock::now() - started;
  EXPECT_GE(after, std::chrono::milliseconds(9900));
  EXPECT_LT(after, std::chrono::seconds(25));
}

// Without an open connection (never opened, or the server refused it) no request can go out:
// the request reports failure at once and no repeating sender starts.
TEST(NetworkInputTest, RequestWithoutAnOpenConnectionFailsAndStartsNoSender) {
  FakeClockScope clock;
  NetworkInput never;
  EXPECT_EQ(never.RequestMedia("x", 1, 0), -1);
  EXPECT_FALSE(never.requestSent());
  EXPECT_FALSE(never.heartbeat().running());
  EXPECT_FALSE(never.keepAliveRunning());
  // An input that was never opened answers -1 here, while one that was opened and then stopped
  // answers 0.
  EXPECT_EQ(never.Stop(), -1);

  std::uint16_t closedPort;
  {
    // The listener lives only for this block; afterwards nothing listens on its port and a
    // connection to it is refused.
    TcpListener gone;
    closedPort = gone.port();
  }
  // UDP is left out because it has no handshake that a server could refuse.
  for (const Transport transport : {Transport::kTcpStream, Transport::kPrefixedTcp}) {
    OpenPool pool(transport == Transport::kTcpStream ? 1 : 0);
    NetworkInput refused;
    // With 259 an open byte stream does start a keep-alive, so its absence below comes from the
    // failed open and not from the protocol.
    refused.SetProtocolVersion(259);
    ASSERT_EQ(refused.Open("127.0.0.1", closedPort, 0, transport,
                           transport == Transport::kTcpStream ? 1 : 0),
              -1);
    EXPECT_EQ(refused.RequestMedia("x", 1, 0), -1);
    EXPECT_FALSE(refused.keepAliveRunning());
    EXPECT_FALSE(refused.heartbeat().running());
  }
}

// Stop is final on every transport: nothing is started, requested or sent afterwards, and the
// server sees no byte of it.
TEST_P(TransportTest, AStoppedInputStartsRequestsAndSendsNothing) {
  const TransportCase& c = GetParam();
  FakeClockScope clock;
  Server server(c.tcpStream, c.mode);
  OpenPool pool(c.tcpStream);
  NetworkInput input;
  input.SetProtocolVersion(c.protocol);
  ASSERT_EQ(
      input.Open("127.0.0.1", server.port(), 0, ChooseTransport(c.tcpStream, c.mode), c.tcpStream),
      0);
  ASSERT_EQ(input.RequestMedia("abc", 3, 5), 0);
  std::vector<std::uint8_t> message;
  // Takes the request off the connection, so that the last Next() can only find something sent
  // after the stop.
  ASSERT_TRUE(server.Next(&message, 5000));

  EXPECT_EQ(input.Stop(), 0);
  EXPECT_TRUE(input.stopped());
  EXPECT_EQ(input.RequestMedia("abc", 3, 5), -1);
  EXPECT_FALSE(input.heartbeat().running());
  EXPECT_FALSE(input.keepAliveRunning());
  // As long as a real message, so that Next() would return it if it did get out.
  const std::uint8_t bytes[40] = {1};
  EXPECT_EQ(input.Send(bytes, sizeof bytes), -1);
  EXPECT_EQ(
      input.Open("127.0.0.1", server.port(), 0, ChooseTransport(c.tcpStream, c.mode), c.tcpStream),
      -1);
  fakeNow = 3 * kHeartbeatPeriodMs;  // had a sender survived, it would be due three times over
  EXPECT_FALSE(server.Next(&message, 200)) << "nothing after the stop";
  EXPECT_EQ(input.Stop(), 0) << "a second stop is done too";
}

TEST(NetworkInputTest, SecondKeepAliveStartLeavesTheRunningThreadAlone) {
  FakeClockScope clock;
  TcpListener server;
  OpenPool pool(0);
  NetworkInput input;
  ASSERT_EQ(input.Open("127.0.0.1", server.port(), 0, Transport::kPrefixedTcp, 0), 0);
  // A refused start must leave nothing running, or "first" on the next line would be the one
  // ignored.
  EXPECT_FALSE(input.StartKeepAlive(1, nullptr, 0));
  EXPECT_TRUE(input.StartKeepAlive(1, "first", 5));
  // True means that a keep-alive is running, not that this call started it. The message below
  // still carries "first" and 1.
  EXPECT_TRUE(input.StartKeepAlive(2, "second", 6));
  EXPECT_TRUE(input.keepAliveRunning());
  ASSERT_TRUE(server.AcceptOne(5000));
  FakeClockScope::RunTo(10000);
  std::uint8_t message[40];
  ASSERT_TRUE(test::ReadExactly(server.peer(), message, 40, 5000));
  EXPECT_EQ(std::memcmp(message + 8, "first", 5), 0);
  EXPECT_EQ(LoadU32(message + 28), 1u);
  input.StopKeepAlive();
  EXPECT_FALSE(input.keepAliveRunning());
}

TEST(NetworkInputTest, OpenRefusesNullArgumentsAndASecondOpen) {
  DatagramPeer server;
  OpenPool pool(0);
  NetworkInput input;
  EXPECT_EQ(input.Open(nullptr, server.port(), 0, Transport::kUdp, 0), -1);
  // The refused null address has not used up the input: the same object can still be opened.
  ASSERT_EQ(input.Open("127.0.0.1", server.port(), 0, Transport::kUdp, 0), 0);
  Connection* first = input.activeConnection();
  EXPECT_EQ(input.Open("127.0.0.1", server.port(), 0, Transport::kUdp, 0), -1);
  EXPECT_EQ(input.activeConnection(), first);
}

// Arguments that name no IPv4 server or port open nothing: no connection, no receive job.
TEST(NetworkInputTest, OpenRefusesAddressesAndPortsOutOfRange) {
  DatagramPeer server;
  struct Case {
    // The ports are signed and wider than 16 bits so that bad values reach Open unchanged. Cut to
    // 16 bits, 65536 would become 0 and 70000 would become 4464, a valid port.
    const char* address;
    std::int32_t remotePort;
    std::int32_t localPort;
  };
  const Case kCases[] = {
      {"", server.port(), 0},
      {"999.1.1.1", server.port(), 0},
      {"localhost", server.port(), 0},
      {"::1", server.port(), 0},
      {"127.0.0.1 ", server.port(), 0},
      {"127.0.0.1", 0, 0},
      {"127.0.0.1", 65536, 0},
      {"127.0.0.1", 70000, 0},
      {"127.0.0.1", -1, 0},
      {"127.0.0.1", server.port(), 65536},
      {"127.0.0.1", server.port(), -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("\"") + c.address + "\" " + std::to_string(c.remotePort) + " " +
                 std::to_string(c.localPort));
    OpenPool pool(0);
    NetworkInput input;
    EXPECT_EQ(input.Open(c.address, c.remotePort, c.localPort, Transport::kUdp, 0), -1);
    EXPECT_EQ(input.activeConnection(), nullptr);
    EXPECT_EQ(input.RequestMedia("x", 1, 0), -1);
  }
  std::uint8_t datagram[64];
  // One socket serves all the rows, so this single wait at the end covers every one that names its
  // port.
  EXPECT_LT(server.ReceiveWithin(datagram, sizeof datagram, 200), 0) << "nothing was sent";
}

TEST(NetworkInputTest, OpenFailsWhenTheServerRefuses) {
  std::uint16_t closedPort;
  {
    TcpListener gone;
    closedPort = gone.port();
  }
  OpenPool pool(1);
  NetworkInput input;
  EXPECT_EQ(input.Open("127.0.0.1", closedPort, 0, Transport::kTcpStream, 1), -1);
  EXPECT_EQ(input.activeConnection(), nullptr);
}

// The pipeline's receive job reads what the input connected.
TEST(NetworkInputTest, ReceiveProgressIsReportedOnlyForTheTcpStream) {
  TcpListener server;
  StreamPipeline input(nullptr);
  ASSERT_TRUE(input.Connect("127.0.0.1", server.port(), 0, Transport::kTcpStream, 1));
  ASSERT_TRUE(server.AcceptOne(5000));
  const platform::SocketHandle peer = server.peer();
  ASSERT_TRUE(input.Start());
  // No read has been completed yet, so there is nothing to report.
  EXPECT_FALSE(input.CheckReceiveProgress());
  // An empty stream header on its own ends one read of the receive job.
  const std::uint8_t emptyHeader[12] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  platform::SendBytes(peer, emptyHeader, sizeof emptyHeader);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (input.receiveJob()->readCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The first call uses up the progress: with no further read in between, the second says no.
  EXPECT_TRUE(input.CheckReceiveProgress());
  EXPECT_FALSE(input.CheckReceiveProgress());
  input.Stop();

  DatagramPeer udpServer;
  StreamPipeline udp(nullptr);
  ASSERT_TRUE(udp.Connect("127.0.0.1", udpServer.port(), 0, Transport::kUdp, 0));
  EXPECT_FALSE(udp.CheckReceiveProgress());
}

TEST(NetworkInputTest, DestroyingAPipelineThatWasNeverStoppedDoesNotWaitForData) {
  // Mode 0 is paired with tcpStream 1 and gives the byte stream; mode 3 with 0 gives
  // length-prefixed packets.
  for (std::int32_t mode : {0, 3}) {
    TcpListener server;
    const auto started = std::chrono::steady_clock::now();
    {
      StreamPipeline input(nullptr);
      ASSERT_TRUE(input.Connect("127.0.0.1", server.port(), 0,
                                ChooseTransport(mode == 3 ? 0 : 1, mode), mode == 3 ? 0 : 1));
      ASSERT_TRUE(server.AcceptOne(5000));
      ASSERT_TRUE(input.Start());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the job block in Recv
    }
    // The server outlives the inner block and sends nothing, so only the destructor can end the
    // job's read. The 2 seconds also include connecting and the 20 ms sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
}

TEST(NetworkInputTest, StopTwiceClosesOnceAndReportsDone) {
  DatagramPeer server;
  OpenPool pool(0);
  NetworkInput input;
  ASSERT_EQ(input.Open("127.0.0.1", server.port(), 0, Transport::kUdp, 0), 0);
  EXPECT_EQ(input.Stop(), 0);
  EXPECT_EQ(input.Stop(), 0);
  const std::uint8_t byte = 1;
  EXPECT_EQ(input.Send(&byte, 1), -1) << "nothing is sent on a closed connection";
}

}  // namespace
}  // namespace kavrel
