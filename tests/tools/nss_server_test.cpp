// tests/tools/nss_server_test.cpp - nss-server seen from plain sockets: what it sends on each
// transport, the faults it injects, what it reports of the messages it receives, and its
// command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "record/RecordFormat.h"
#include "support/NssServer.h"
#include "support/SyntheticFrames.h"
#include "support/TempDir.h"
#include "support/ToolProcess.h"
#include "support/Wine.h"
#include "wire/ByteOrder.h"
#include "wire/PacketFormats.h"

namespace kavrel::test {
namespace {

using namespace std::chrono_literals;
// The bound on one wait, not on a whole test: a loop such as CollectFrames starts a new wait for
// each datagram, and a wait ends as soon as its data is there.
constexpr auto kWait = 20s;  // generous: a loaded 2-core machine

#ifdef KAVREL_NSS_SERVER
const char* const kServerBinary = KAVREL_NSS_SERVER;
#else
// Without the build's definition the tests still compile, and REQUIRE_SERVER turns each of them
// into a skip.
const char* const kServerBinary = nullptr;
#endif

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: it has to
// expand in the test's own body, before the first use of kServerBinary.
#define REQUIRE_SERVER() \
  if (kServerBinary == nullptr) GTEST_SKIP() << "nss-server is not built"

// Takes a by value, so the result is built in the copy and the caller's list stays as it was. The
// arguments of b come after those of a; calls can be nested to join three lists.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A media request as the client builds it.
std::vector<std::uint8_t> Request(const std::string& text, std::uint32_t value,
                                  std::uint8_t streamFlag) {
  // Starts as 40 zero bytes, so that whatever is not stored below stays zero: the rest of a short
  // text and the bytes around the stream flag.
  std::vector<std::uint8_t> m(40, 0);
  StoreU16(m.data(), 0x0100);
  StoreU16(m.data() + 2, 0x1304);
  StoreU16(m.data() + 4, 0xBEEF);
  // The message states its own full length, 40, header included; the talk-back message in the Rp
  // test does the same with its 22 bytes.
  StoreU16(m.data() + 6, 40);
  // The text field is bytes 8 to 27. A longer text is cut at 20 bytes, so it cannot run into the
  // value at 28, and a text of exactly 20 has no closing zero. The copy goes by the string's size,
  // so a zero inside the text is carried along with what follows it.
  std::memcpy(m.data() + 8, text.data(), std::min<std::size_t>(text.size(), 20));
  StoreU32(m.data() + 28, value);
  m[38] = streamFlag;
  return m;
}

// A plain socket on the loopback interface, through the platform layer.
class Socket {
 public:
  explicit Socket(platform::SocketType type) : socket_(platform::OpenSocket(type)) {}
  // The object owns its handle and closes it here, which is why the tests pass sockets by
  // reference and keep a changing number of them behind unique_ptr.
  ~Socket() {
    if (socket_ != platform::kNoSocket) platform::CloseSocket(socket_);
  }

  static platform::Ipv4Endpoint Loopback(std::uint16_t port) {
    platform::Ipv4Endpoint a;
    platform::ParseIpv4("127.0.0.1", &a.address);
    a.port = port;
    return a;
  }
  // Binds to port 0, which lets the system pick a free port, then reads the address back to learn
  // which one. Tests can so run side by side without agreeing on ports, and can compare the result
  // with the port the server logs.
  std::uint16_t BindLoopback() {
    // Asks for 4 MiB, because several tests let the server send a whole stream before they read
    // the first datagram; with too small a buffer the system would drop datagrams, and that would
    // look like loss made by the server.
    platform::SetReceiveBufferSize(socket_, 4 << 20);
    platform::Ipv4Endpoint a = Loopback(0);
    EXPECT_TRUE(platform::Bind(socket_, a));
    platform::LocalEndpoint(socket_, &a);
    return a.port;
  }
  bool Connect(std::uint16_t port) { return platform::Connect(socket_, Loopback(port)); }
  void SendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
    // A fatal assertion leaves only this helper and not the calling test, which then goes on and
    // fails at its next wait.
    ASSERT_EQ(platform::SendTo(socket_, bytes.data(), static_cast<std::int32_t>(bytes.size()),
                               Loopback(port)),
              static_cast<std::int32_t>(bytes.size()));
  }
  void Send(const std::vector<std::uint8_t>& bytes) {
    // Expects one call to take every byte and does not loop for the rest; the messages sent here
    // are a few dozen bytes.
    ASSERT_EQ(platform::SendBytes(socket_, bytes.data(), static_cast<std::int32_t>(bytes.size())),
              static_cast<std::int32_t>(bytes.size()));
  }
  // One read of up to `max` bytes within the timeout: its bytes; empty on timeout; `closed`
  // set on end of stream or error (`failed` set too on an error, such as a reset).
  std::vector<std::uint8_t> Receive(std::size_t max, std::chrono::milliseconds timeout,
                                    bool* closed = nullptr, bool* failed = nullptr) {
    std::vector<std::uint8_t> buf(max);
    // A wait that ends in anything but readiness returns empty and leaves both flags alone, so
    // callers must start them at false and can tell a quiet peer from a closed one.
    if (platform::WaitReadable(socket_, static_cast<std::int32_t>(timeout.count())) !=
        platform::WaitResult::kReady) {
      return {};
    }
    const std::int32_t n =
        platform::Receive(socket_, buf.data(), static_cast<std::int32_t>(buf.size()));
    // Readable, yet with nothing to take: treated like a timeout, not like the end of the stream.
    if (n == platform::kSocketWouldBlock) return {};
    // Zero bytes is the orderly end of a TCP stream, a negative count an error. Both set closed,
    // so a loop on that flag ends either way, and failed tells the two apart.
    if (n <= 0) {
      if (closed) *closed = true;
      if (failed) *failed = n < 0;
      return {};
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // Reads until the peer closes: every read's bytes in order.
  std::vector<std::vector<std::uint8_t>> ReadToEnd(bool* failed = nullptr) {
    // The reads are kept apart instead of being joined, because the sections test checks the size
    // of the last one.
    std::vector<std::vector<std::uint8_t>> reads;
    bool closed = false;
    while (!closed) {
      auto bytes = Receive(65536, kWait, &closed, failed);
      // Empty without closed means that kWait passed in silence. The loop has to stop here, or a
      // server that never closes would hang the test.
      if (!closed && bytes.empty()) {
        ADD_FAILURE() << "no end of stream";
        break;
      }
      if (!bytes.empty()) reads.push_back(std::move(bytes));
    }
    return reads;
  }

 private:
  platform::SocketHandle socket_;
};

// Two lower-case digits for each byte, high half first, so 0xBE gives "be"; the spelling must
// match the hex field of the server's message lines, which is compared as text.
std::string Hex(const std::vector<std::uint8_t>& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// One configuration serves both sides: StreamArgs hands it to the server, and ExpectedFrame or
// ExpectedPacketFrame builds from it what must arrive. Seed and ranges must therefore be the same
// on both sides. Tests that have to act in mid-stream set fps to a real rate afterwards.
StreamConfig SmallStream(std::uint32_t frames) {
  StreamConfig c;
  c.frames = frames;
  c.fps = 0;
  c.videoMin = 1;
  c.videoMax = 6000;
  c.audioMin = 0;
  c.audioMax = 300;
  c.seed = 7;
  return c;
}

// Receives datagrams until `frames` frames are complete.
void CollectFrames(Socket& s, PacketCollector* collector, std::uint32_t frames,
                   std::size_t* datagrams) {
  // Counts every datagram taken, including the one that completes the last frame, so that the
  // caller can compare the total with the server's own count. The assertions leave only this
  // function; callers find a shortfall when they compare the frames.
  while (collector->CompleteCount() < frames) {
    auto d = s.Receive(2048, kWait);
    ASSERT_FALSE(d.empty()) << "stream stalled at " << collector->CompleteCount() << " frames";
    ++*datagrams;
    ASSERT_TRUE(collector->Add(d.data(), d.size())) << "malformed datagram";
    ASSERT_LE(d.size(), kMaxPacketBytes);
  }
}

// ---------------------------------------------------------------------------------------------
// UDP

TEST(NssServerUdp, RequestStartsStreamWhoseFramesAreTheSyntheticOnes) {
  REQUIRE_SERVER();
  const StreamConfig c = SmallStream(25);
  // With video of up to 6000 bytes and payloads of 1000, larger frames are split over several
  // datagrams, so reassembly is tested as well as content.
  NssServer server(
      kServerBinary,
      Join({"--transport", "udp", "--payload", "1000", "--linger-ms", "200"}, StreamArgs(c)));
  ASSERT_TRUE(server.Start()) << server.error();
  Socket client(platform::SocketType::kUdp);
  const std::uint16_t myPort = client.BindLoopback();
  const auto request = Request("camera-7\0xyz", 0x01020304, 0);
  client.SendTo(server.port(), request);

  PacketCollector collector;
  std::size_t datagrams = 0;
  CollectFrames(client, &collector, c.frames, &datagrams);
  for (std::uint32_t i = 0; i < c.frames; ++i) {
    // Frame numbers on the wire start at 1, while the synthetic frames are counted from 0.
    EXPECT_EQ(collector.Complete(i + 1), ExpectedPacketFrame(c, i)) << "frame " << i;
  }

  const auto message = server.WaitForMessage("request", kWait);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->bytes(), request);
  EXPECT_EQ(message->Get("hex"), Hex(request));
  EXPECT_EQ(message->Get("peer"), "127.0.0.1");
  EXPECT_EQ(message->Number("port"), myPort);
  EXPECT_EQ(message->Number("type"), 0x1304);
  const auto done = server.WaitForEvent("done", kWait);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Number("frames_sent"), c.frames);
  // Holds because no fault was asked for: nothing is sent twice or dropped, so the datagram that
  // completes the last frame is also the last one sent.
  EXPECT_EQ(done->Number("packets_sent"), static_cast<std::int64_t>(datagrams));
  // No signal is needed: once the stream is over and the 200 ms linger has passed, the server ends
  // by itself with code 0.
  EXPECT_EQ(server.WaitForExit(kWait), 0);
}

TEST(NssServerUdp, HeartbeatFromAnotherPortDoesNotMoveTheMedia) {
  REQUIRE_SERVER();
  StreamConfig c = SmallStream(12);
  c.fps = 40;  // long enough for the heartbeat to land mid-stream
  NssServer server(kServerBinary,
                   Join({"--transport", "udp", "--linger-ms", "300"}, StreamArgs(c)));
  ASSERT_TRUE(server.Start()) << server.error();
  Socket media(platform::SocketType::kUdp);
  Socket beat(platform::SocketType::kUdp);
  media.BindLoopback();
  const std::uint16_t beatPort = beat.BindLoopback();
  media.SendTo(server.port(), Request("stream", 5, 0));
  // The first media datagram proves that the session exists. A heartbeat sent earlier could
  // overtake the request and be taken for the request itself.
  ASSERT_FALSE(media.Receive(2048, kWait).empty());
  // The same text and value from the same address: only the port differs from the media request,
  // and that is what makes this message a heartbeat.
  const auto heartbeat = Request("stream", 5, 0);
  beat.SendTo(server.port(), heartbeat);
  const auto logged = server.WaitForMessage("heartbeat", kWait);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->Number("port"), beatPort);
  EXPECT_EQ(logged->bytes(), heartbeat);

  // After this line no more media is sent, so the reads below need no waiting time: what was sent
  // to either port is already queued there.
  ASSERT_TRUE(server.WaitForEvent("stream-end", kWait));
  EXPECT_TRUE(beat.Receive(2048, 0ms).empty()) << "media went to the heartbeat's port";
  // One datagram was read before the heartbeat went out; finding more here shows that the media
  // kept going to the port that asked for it.
  std::size_t rest = 0;
  while (!media.Receive(2048, 0ms).empty()) ++rest;
  EXPECT_GT(rest, 0u);
}

// The session a stream-start line names for the client at this port; 0 when none does.
std::int64_t SessionOfPort(NssServer& server, std::uint16_t port, std::size_t sessions) {
  // Goes through the first stream-start lines one by one, waiting for each. The order in which two
  // clients' requests are served is not fixed, so the port decides and not the position. Callers
  // check for a result above 0, since 0 stands for not found.
  for (std::size_t n = 0; n < sessions; ++n) {
    const auto start = server.WaitForEvent("stream-start", kWait, n);
    if (start && start->Number("port") == port) return start->Number("session");
  }
  return 0;
}

TEST(NssServerUdp, HeartbeatsAreMatchedToTheirSessionByTextValueAndAddress) {
  REQUIRE_SERVER();
  StreamConfig c = SmallStream(12);
  c.fps = 40;  // long enough for the heartbeats to land mid-stream
  NssServer server(kServerBinary,
                   Join({"--transport", "udp", "--linger-ms", "300"}, StreamArgs(c)));
  ASSERT_TRUE(server.Start()) << server.error();
  Socket mediaA(platform::SocketType::kUdp), mediaB(platform::SocketType::kUdp);
  Socket beatA(platform::SocketType::kUdp), beatB(platform::SocketType::kUdp);
  const std::uint16_t portA = mediaA.BindLoopback();
  const std::uint16_t portB = mediaB.BindLoopback();
  const std::uint16_t beatPortA = beatA.BindLoopback();
  const std::uint16_t beatPortB = beatB.BindLoopback();
  // The media request carries its 20 text bytes as given; the heartbeat repeats the text up
  // to its first zero, with another stamp.
  auto requestA = Request(std::string("cam-a\0after", 11), 1, 0);
  auto heartbeatA = Request("cam-a", 1, 0);
  // The request was built with 0xBEEF in this field; a different value here shows that the stamp
  // plays no part in the matching.
  StoreU16(heartbeatA.data() + 4, 0x1234);
  mediaA.SendTo(server.port(), requestA);
  mediaB.SendTo(server.port(), Request("cam-b", 1, 0));
  // Both streams must be running before either heartbeat is sent, or a heartbeat could arrive as
  // the first message with its text and open a session.
  ASSERT_FALSE(mediaA.Receive(2048, kWait).empty());
  ASSERT_FALSE(mediaB.Receive(2048, kWait).empty());
  const std::int64_t sessionA = SessionOfPort(server, portA, 2);
  const std::int64_t sessionB = SessionOfPort(server, portB, 2);
  ASSERT_GT(sessionA, 0);
  ASSERT_GT(sessionB, 0);
  ASSERT_NE(sessionA, sessionB);

  beatA.SendTo(server.port(), heartbeatA);
  beatB.SendTo(server.port(), Request("cam-b", 1, 0));
  // The two heartbeats come from different sockets and may be logged in either order, so each line
  // is matched to its sender by port before its session is compared.
  for (std::size_t n = 0; n < 2; ++n) {
    const auto beat = server.WaitForMessage("heartbeat", kWait, n);
    ASSERT_TRUE(beat);
    const std::int64_t from = beat->Number("port");
    ASSERT_TRUE(from == beatPortA || from == beatPortB) << beat->line;
    EXPECT_EQ(beat->Number("session"), from == beatPortA ? sessionA : sessionB) << beat->line;
  }
  // Index 2 asks for a third request line. Both heartbeats are logged by now, so one that had been
  // taken for a request would already show, and no wait is needed.
  EXPECT_FALSE(server.WaitForMessage("request", 0ms, 2)) << "a heartbeat started a session";
  const auto done = server.WaitForEvent("done", kWait);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Number("sessions"), 2);
  EXPECT_TRUE(beatA.Receive(2048, 0ms).empty()) << "media went to a heartbeat's port";
  EXPECT_TRUE(beatB.Receive(2048, 0ms).empty()) << "media went to a heartbeat's port";
}

// args is added to the server's command line, and counter names the field of the done line that
// must then be above zero. framesIntact says whether a receiver can still rebuild every frame
// despite the fault.
struct UdpFaultCase {
  const char* name;
  std::vector<std::string> args;
  const char* counter;
  bool framesIntact;
};

class NssServerUdpFaults : public testing::TestWithParam<UdpFaultCase> {};

TEST_P(NssServerUdpFaults, FaultsAreCountedAndShowInTheDatagrams) {
  REQUIRE_SERVER();
  const StreamConfig c = SmallStream(30);
  NssServer server(
      kServerBinary,
      Join(Join({"--transport", "udp", "--payload", "500", "--linger-ms", "200"}, GetParam().args),
           StreamArgs(c)));
  ASSERT_TRUE(server.Start()) << server.error();
  Socket client(platform::SocketType::kUdp);
  client.BindLoopback();
  client.SendTo(server.port(), Request("x", 1, 0));
  // Nothing is read until the server is done, so the whole stream waits in the socket's buffer.
  // Thirty frames of at most 6300 media bytes come to 189000, or twice that if every datagram were
  // doubled, well under the 4 MiB asked for.
  const auto done = server.WaitForEvent("done", kWait);
  ASSERT_TRUE(done);
  EXPECT_GT(done->Number(GetParam().counter), 0) << done->line;

  PacketCollector collector;
  std::int64_t datagrams = 0;
  // The stream is complete and queued, so the first empty read means the queue is drained and not
  // that the server is slow.
  for (auto d = client.Receive(2048, 0ms); !d.empty(); d = client.Receive(2048, 0ms)) {
    ++datagrams;
    ASSERT_TRUE(collector.Add(d.data(), d.size()));
  }
  // The server's count is of datagrams that really went out: a dropped one is not in it, and a
  // duplicated one is in it twice.
  EXPECT_EQ(datagrams, done->Number("packets_sent"));
  // Duplicates and a changed order can be mended by the collector, so every frame must come out
  // whole and unchanged. Lost datagrams are not sent again, so at least one frame must stay
  // incomplete.
  if (GetParam().framesIntact) {
    ASSERT_EQ(collector.CompleteCount(), c.frames);
    for (std::uint32_t i = 0; i < c.frames; ++i) {
      EXPECT_EQ(collector.Complete(i + 1), ExpectedPacketFrame(c, i)) << "frame " << i;
    }
  } else {
    EXPECT_LT(collector.CompleteCount(), c.frames);
  }
}

// The name in each case becomes the last part of the test's name, which googletest limits to
// letters, digits and underscores and requires to be unique.
INSTANTIATE_TEST_SUITE_P(
    Faults, NssServerUdpFaults,
    testing::Values(UdpFaultCase{"loss", {"--loss", "0.3"}, "dropped", false},
                    UdpFaultCase{"duplicate", {"--duplicate", "0.5"}, "duplicated", true},
                    UdpFaultCase{"reorder", {"--reorder", "0.5"}, "reordered", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Length-prefixed TCP

// Reads one whole packet (header and payload) from a stream socket.
bool ReadPacket(Socket& s, std::vector<std::uint8_t>* pending, std::vector<std::uint8_t>* out) {
  // TCP keeps no packet boundaries: one read may end inside a packet or hold several. Surplus
  // bytes stay in pending, so the caller must pass the same vector on every call for one
  // connection. Packets already there are handed out before the socket is read again.
  for (;;) {
    // The payload length sits at offset 12 of the header and can be read only once the whole
    // header is there. With a length of 1400, the packet is complete at kPacketHeaderSize + 1400
    // bytes.
    if (pending->size() >= kPacketHeaderSize) {
      const std::size_t size = kPacketHeaderSize + LoadU16(pending->data() + 12);
      if (pending->size() >= size) {
        out->assign(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(size));
        pending->erase(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(size));
        return true;
      }
    }
    bool closed = false;
    auto bytes = s.Receive(65536, kWait, &closed);
    // A timeout and a closed connection give the same answer here; any part of a packet stays in
    // pending.
    if (bytes.empty()) return false;
    pending->insert(pending->end(), bytes.begin(), bytes.end());
  }
}

TEST(NssServerRp, PacketsCarryAtMost1400BytesAndReassembleAndMessagesAreLogged) {
  REQUIRE_SERVER();
  StreamConfig c = SmallStream(15);
  // At least 3000 video bytes and at most 1400 in a packet mean three packets or more for every
  // frame, so no frame can pass without being reassembled.
  c.videoMin = 3000;
  c.videoMax = 9000;
  NssServer server(kServerBinary, Join({"--transport", "rp", "--linger-ms", "300"}, StreamArgs(c)));
  ASSERT_TRUE(server.Start()) << server.error();
  Socket client(platform::SocketType::kTcp);
  ASSERT_TRUE(client.Connect(server.port()));
  const auto request = Request("rp", 9, 0);
  client.Send(request);

  PacketCollector collector;
  std::vector<std::uint8_t> pending, packet;
  while (collector.CompleteCount() < c.frames) {
    ASSERT_TRUE(ReadPacket(client, &pending, &packet));
    EXPECT_LE(LoadU16(packet.data() + 12), kMaxPrefixedPayload);
    ASSERT_TRUE(collector.Add(packet.data(), packet.size()));
  }
  for (std::uint32_t i = 0; i < c.frames; ++i) {
    EXPECT_EQ(collector.Complete(i + 1), ExpectedPacketFrame(c, i)) << "frame " << i;
  }

  // Talk-back audio and a keep-alive over the same connection, each logged byte for byte.
  std::vector<std::uint8_t> audio(16 + 6, 0);
  StoreU16(audio.data(), 0x0100);
  StoreU16(audio.data() + 2, 0x1506);
  StoreU16(audio.data() + 4, 1);
  StoreU16(audio.data() + 6, static_cast<std::uint16_t>(audio.size()));
  // The six payload bytes are 16 to 21, all different, so a shifted or cut copy in the log would
  // not compare equal.
  for (std::size_t k = 16; k < audio.size(); ++k) audio[k] = static_cast<std::uint8_t>(k);
  const auto keepAlive = Request("rp", 9, 0);
  // Both messages go out in one send, so the server may receive them in one read and has to
  // separate them by the length each one states: 22 bytes, then 40.
  std::vector<std::uint8_t> both = audio;
  both.insert(both.end(), keepAlive.begin(), keepAlive.end());
  client.Send(both);
  const auto a = server.WaitForMessage("audio", kWait);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes(), audio);
  // The bytes are those of the opening request. On a connection that already has its stream, the
  // server logs them as a keep-alive and does not start a second one.
  const auto k = server.WaitForMessage("keepalive", kWait);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->bytes(), keepAlive);
  // The request was logged long before the two messages above. Lines are looked up by kind among
  // all that have been reported, so the order of these checks is free.
  const auto r = server.WaitForMessage("request", kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes(), request);
  EXPECT_EQ(server.WaitForExit(kWait), 0);
}

// ---------------------------------------------------------------------------------------------
// TCP byte stream

struct ParsedStream {
  // Markers and data packets together, in the order of arrival.
  std::vector<StreamPacket> packets;
  // A section is opened at the start and after each marker, so there is always one more section
  // than there are markers, and the last one holds what follows the final marker.
  std::vector<std::vector<std::vector<std::uint8_t>>> sections;  // frames per section
  // One word for each marker, in order.
  std::vector<std::uint32_t> endWords;
  bool sequenceOk = true;
  // Counts data packets over all sections and leaves markers out; 0 means that no wrong number was
  // seen.
  std::uint32_t firstBadPacket = 0;  // 1-based data packet number
};

// Rebuilds the stream in two layers: the joined reads are cut into packets by their headers, then
// the packets' payloads are joined and cut into frames. Deviations are reported as non-fatal
// failures, so the caller still gets everything that could be parsed.
ParsedStream ParseStream(const std::vector<std::vector<std::uint8_t>>& reads) {
  ParsedStream out;
  std::vector<std::uint8_t> bytes;
  for (const auto& r : reads) bytes.insert(bytes.end(), r.begin(), r.end());
  // Takes the whole packets off the front and leaves the rest in bytes, which must then be empty.
  out.packets = TakeStreamPackets(&bytes);
  EXPECT_TRUE(bytes.empty()) << bytes.size() << " bytes of a cut packet at the end";
  std::uint32_t expected = 1;
  std::uint32_t dataPackets = 0;
  // Payload bytes that do not yet make a whole frame. A frame may span several packets, so this is
  // carried from one to the next, but it has to be empty wherever a section ends.
  std::vector<std::uint8_t> run;
  out.sections.emplace_back();
  for (const auto& p : out.packets) {
    // Sequence 0 marks the end of a section. It is not a data packet: its payload stays out of
    // run, and the numbering of the next section starts again at 1.
    if (p.sequence == 0) {
      EXPECT_GE(p.payload.size(), kMarkerPayloadMin);
      EXPECT_EQ(p.StatusWord(), 0u);
      EXPECT_TRUE(run.empty()) << "marker inside a frame";
      out.endWords.push_back(p.EndWord());
      out.sections.emplace_back();
      expected = 1;
      continue;
    }
    ++dataPackets;
    // Only the first wrong number is kept. The expected number goes up by one whatever was
    // received, so a single bad packet does not make those after it look wrong.
    if (p.sequence != expected && out.sequenceOk) {
      out.sequenceOk = false;
      out.firstBadPacket = dataPackets;
    }
    ++expected;
    run.insert(run.end(), p.payload.begin(), p.payload.end());
    for (auto& f : CutFrames(&run)) out.sections.back().push_back(std::move(f));
  }
  EXPECT_TRUE(run.empty()) << "stream ends inside a frame";
  return out;
}

TEST(NssServerTcp, SectionsCarryMarkersRunningSequencesAndTheSyntheticFrames) {
  REQUIRE_SERVER();
  StreamConfig c = SmallStream(24);
  // Three sections of 24 frames make 8 frames each, the size checked below.
  c.sections = 3;
  c.sectionGap = 100;
  NssServer server(kServerBinary, Join({"--transport", "tcp", "--payload", "1000", "--cut-writes",
                                        "--empty-every", "5", "--flush-every", "7",
                                        "--flush-pause-ms", "200", "--linger-ms", "200"},
                                       StreamArgs(c)));
  ASSERT_TRUE(server.Start()) << server.error();
  Socket client(platform::SocketType::kTcp);
  ASSERT_TRUE(client.Connect(server.port()));
  client.Send(Request("tcp", 3, 1));
  // Reading to the end also waits out the pauses and the linger, after which the server closes the
  // connection.
  const auto reads = client.ReadToEnd();
  const ParsedStream s = ParseStream(reads);

  EXPECT_TRUE(s.sequenceOk) << "data packet " << s.firstBadPacket;
  // The end words show which marker closes the stream: 1 and 2 after the first two sections, 0
  // after the last.
  EXPECT_EQ(s.endWords, (std::vector<std::uint32_t>{1, 2, 0}));
  ASSERT_EQ(s.sections.size(), 4u);  // three sections and what follows the end marker
  // Runs on across the sections, as the synthetic frames are numbered through the whole stream
  // while packet numbers restart.
  std::uint32_t i = 0;
  for (std::uint32_t sec = 0; sec < 3; ++sec) {
    ASSERT_EQ(s.sections[sec].size(), 8u) << "section " << sec;
    // Starts anew for each section, so rising time is checked within a section and not across the
    // gap between two.
    std::uint64_t previous = 0;
    for (const auto& frame : s.sections[sec]) {
      EXPECT_EQ(frame, ExpectedFrame(c, i)) << "frame " << i;
      FrameHeader h;
      FrameHeader::Read(frame.data(), frame.size(), &h);
      // Seconds and sub-seconds are joined into one rising number: 5 and 40 give 5040. Comparing
      // subSecond alone would fail wherever a second turns over.
      const std::uint64_t when = std::uint64_t{h.seconds} * 1000 + h.subSecond;
      EXPECT_GT(when, previous) << "time does not rise at frame " << i;
      EXPECT_NE(h.videoInfo1, 0);
      previous = when;
      ++i;
    }
  }
  EXPECT_TRUE(s.sections[3].empty());
  // The stream ends with an empty data packet numbered 1 after the end marker, and it came in
  // a read of its own, so that a receiver waiting for a full buffer hands its bytes on.
  ASSERT_FALSE(s.packets.empty());
  EXPECT_EQ(s.packets.back().sequence, 1u);
  EXPECT_TRUE(s.packets.back().payload.empty());
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().size(), kStreamHeaderSize);
  std::size_t empties = 0;
  // Counts data packets without payload, those from --empty-every and --flush-every as well as the
  // closing one. Markers have sequence 0 and stay out of the count.
  for (const auto& p : s.packets) empties += p.sequence != 0 && p.payload.empty() ? 1 : 0;
  const auto done = server.WaitForEvent("done", kWait);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Number("empty_packets_sent"), static_cast<std::int64_t>(empties));
  EXPECT_EQ(done->Number("markers_sent"), 3);
}

TEST(NssServerTcp, BadSequenceAtGivesThatDataPacketAWrongNumber) {
  REQUIRE_SERVER();
  NssServer server(kServerBinary, Join({"--transport", "tcp", "--payload", "700",
                                        "--bad-sequence-at", "4", "--linger-ms", "100"},
                                       StreamArgs(SmallStream(5))));
  ASSERT_TRUE(server.Start()) << server.error();
  Socket client(platform::SocketType::kTcp);
  ASSERT_TRUE(client.Connect(server.port()));
  client.Send(Request("tcp", 3, 1));
  std::vector<std::uint8_t> bytes;
  for (const auto& r : client.ReadToEnd()) bytes.insert(bytes.end(), r.begin(), r.end());
  const auto packets = TakeStreamPackets(&bytes);
  // The checks below index up to packets[4], so a shorter stream must stop the test here. In the
  // first section, packets[n] is data packet n + 1.
  ASSERT_GE(packets.size(), 5u);
  EXPECT_EQ(packets[2].sequence, 3u);
  EXPECT_NE(packets[3].sequence, 4u);
  // A zero would turn the packet into a section marker, which is a different fault from a wrong
  // number.
  EXPECT_NE(packets[3].sequence, 0u);
  // Only the fourth packet is changed; the count behind it goes on as if nothing had happened.
  EXPECT_EQ(packets[4].sequence, 5u);
}

TEST(NssServerTcp, StopAfterSendsThatManyFramesAndKeepsTheConnection) {
  REQUIRE_SERVER();
  const StreamConfig c = SmallStream(10);
  NssServer server(
      kServerBinary,
      Join({"--transport", "tcp", "--stop-after", "3", "--linger-ms", "-1"}, StreamArgs(c)));
  ASSERT_TRUE(server.Start()) << server.error();
  Socket client(platform::SocketType::kTcp);
  ASSERT_TRUE(client.Connect(server.port()));
  client.Send(Request("tcp", 3, 1));
  // Waiting for the server's report first means that all three frames are on their way, so the
  // loop below may take 100 ms of silence as the end of the data.
  const auto end = server.WaitForEvent("stream-end", kWait);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Get("reason"), "stop-after");
  EXPECT_EQ(end->Number("frames_sent"), 3);
  std::vector<std::uint8_t> bytes;
  bool closed = false;
  for (auto r = client.Receive(65536, 100ms, &closed); !r.empty();
       r = client.Receive(65536, 100ms, &closed)) {
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  // Receive sets the flag only at an end of stream or an error, so false after the last, empty
  // read means a plain timeout.
  EXPECT_FALSE(closed) << "the connection must stay open";
  auto packets = TakeStreamPackets(&bytes);
  std::vector<std::uint8_t> run;
  for (const auto& p : packets) run.insert(run.end(), p.payload.begin(), p.payload.end());
  const auto frames = CutFrames(&run);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2], ExpectedFrame(c, 2));
  // With a linger of -1 the server does not end by itself, so it has to be told; the exit code
  // must still be 0.
  server.Terminate();
  EXPECT_EQ(server.WaitForExit(kWait), 0);
}

TEST(NssServerTcp, ResetAfterEndsTheConnectionWithAReset) {
  REQUIRE_SERVER();
  NssServer server(kServerBinary,
                   Join({"--transport", "tcp", "--reset-after", "2", "--linger-ms", "100"},
                        StreamArgs(SmallStream(10))));
  ASSERT_TRUE(server.Start()) << server.error();
  Socket client(platform::SocketType::kTcp);
  ASSERT_TRUE(client.Connect(server.port()));
  client.Send(Request("tcp", 3, 1));
  ASSERT_TRUE(server.WaitForEvent("reset", kWait));
  // Skips only the client's view of the reset. The server's own report of it has been checked by
  // then, under Wine too.
  if (UnderWine()) GTEST_SKIP() << "Wine sends no reset for a close with linger 0";
  bool failed = false;
  client.ReadToEnd(&failed);
  EXPECT_TRUE(failed) << "the connection ended in order, not with a reset";
}

TEST(NssServerTcp, NeverAnswerLogsTheRequestAndSendsNothing) {
  REQUIRE_SERVER();
  NssServer server(kServerBinary,
                   Join({"--transport", "tcp", "--never-answer", "--linger-ms", "100"},
                        StreamArgs(SmallStream(10))));
  ASSERT_TRUE(server.Start()) << server.error();
  Socket client(platform::SocketType::kTcp);
  ASSERT_TRUE(client.Connect(server.port()));
  const auto request = Request("tcp", 3, 1);
  client.Send(request);
  const auto logged = server.WaitForMessage("request", kWait);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->bytes(), request);
  // ReadToEnd fails the test if no end arrives within kWait, so an empty result proves both that
  // nothing was sent and that the connection was closed.
  EXPECT_TRUE(client.ReadToEnd().empty());  // the server closes after its linger, silent
  const auto done = server.WaitForEvent("done", kWait);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Get("reason"), "never-answer");
  EXPECT_EQ(done->Number("bytes_sent"), 0);
}

// ---------------------------------------------------------------------------------------------
// Several clients at once

// The frames a client reads to the end of its stream, each as the stream carries it (24-byte
// header first); the packet transports' lead bytes are left off.
std::vector<std::vector<std::uint8_t>> ReadStreamFrames(const std::string& transport, Socket& s,
                                                        std::uint32_t frames) {
  // Gives back what was received so far when the stream stalls, closes or is malformed, so callers
  // must check the number of frames before they index the result.
  std::vector<std::vector<std::uint8_t>> out;
  if (transport == "tcp") {
    // On this transport the end is the closed connection and not the frame count; frames is not
    // used. The sections are joined into one list, so their borders are lost.
    const ParsedStream parsed = ParseStream(s.ReadToEnd());
    for (const auto& section : parsed.sections)
      out.insert(out.end(), section.begin(), section.end());
    return out;
  }
  PacketCollector collector;
  std::vector<std::uint8_t> pending, packet;
  while (collector.CompleteCount() < frames) {
    if (transport == "udp") {
      // A datagram is exactly one packet, while the rp stream has to be cut into packets with the
      // help of pending.
      packet = s.Receive(2048, kWait);
      if (packet.empty()) break;
    } else if (!ReadPacket(s, &pending, &packet)) {
      break;
    }
    if (!collector.Add(packet.data(), packet.size())) break;
  }
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto f = collector.Complete(i + 1);
    // A missing frame ends the list instead of being left out, so out[n] is always frame n. The
    // check also keeps the start of the copy inside the frame.
    if (f.size() < kPacketFrameLead) break;
    out.emplace_back(f.begin() + kPacketFrameLead, f.end());
  }
  return out;
}

class NssServerClients : public testing::TestWithParam<const char*> {};

TEST_P(NssServerClients, EveryClientGetsASessionAndTheWholeStream) {
  REQUIRE_SERVER();
  const std::string transport = GetParam();
  const StreamConfig c = SmallStream(20);
  constexpr std::size_t kClients = 3;
  NssServer server(kServerBinary,
                   Join({"--transport", transport, "--linger-ms", "300"}, StreamArgs(c)));
  ASSERT_TRUE(server.Start()) << server.error();
  const bool udp = transport == "udp";
  std::vector<std::unique_ptr<Socket>> clients;
  for (std::size_t k = 0; k < kClients; ++k) {
    clients.push_back(
        std::make_unique<Socket>(udp ? platform::SocketType::kUdp : platform::SocketType::kTcp));
    Socket& client = *clients.back();
    // One host, so each UDP client asks with its own text: the same text and value from
    // the same address would be a heartbeat.
    const auto request = Request("client-" + std::to_string(k), 7, udp ? 0 : 1);
    if (udp) {
      client.BindLoopback();
      client.SendTo(server.port(), request);
    } else {
      ASSERT_TRUE(client.Connect(server.port()));
      client.Send(request);
    }
  }
  // All clients have asked before the first stream is read. The later ones' data waits in their
  // sockets meanwhile, so the reading order does not matter.
  for (std::size_t k = 0; k < kClients; ++k) {
    const auto frames = ReadStreamFrames(transport, *clients[k], c.frames);
    ASSERT_EQ(frames.size(), c.frames) << "client " << k;
    for (std::uint32_t i = 0; i < c.frames; ++i) {
      EXPECT_EQ(frames[i], ExpectedFrame(c, i)) << "client " << k << ", frame " << i;
    }
  }
  // A set, because requests may be logged in any order; comparing it with exactly 1, 2 and 3 also
  // catches a number given out twice.
  std::set<std::int64_t> sessions;
  for (std::size_t n = 0; n < kClients; ++n) {
    const auto request = server.WaitForMessage("request", kWait, n);
    ASSERT_TRUE(request);
    sessions.insert(request->Number("session"));
  }
  EXPECT_EQ(sessions, (std::set<std::int64_t>{1, 2, 3}));
  const auto done = server.WaitForEvent("done", kWait);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Number("sessions"), static_cast<std::int64_t>(kClients));
  // The total over all sessions: 3 clients with 20 frames each make 60.
  EXPECT_EQ(done->Number("frames_sent"), static_cast<std::int64_t>(kClients * c.frames));
  EXPECT_EQ(server.WaitForExit(kWait), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, NssServerClients, testing::Values("udp", "rp", "tcp"),
                         [](const auto& info) { return std::string(info.param); });

// ---------------------------------------------------------------------------------------------
// The tone in the audio bytes

// 16-bit value of a G.711 byte, decoded as the recommendation's tables say (independent of the
// server's coder, which goes the other way).
std::int32_t FromMulaw(std::uint8_t byte) {
  const int u = ~byte & 0xFF;
  // The byte is stored inverted. The low four bits and the offset 0x84 are shifted left by the
  // three segment bits, and the offset is then taken off again. Byte 0xFF gives u = 0, magnitude
  // 132 and value 0; byte 0x80 gives u = 0x7F, (120 + 132) << 7 = 32256 and value 32124.
  const int magnitude = (((u & 0x0F) << 3) + 0x84) << ((u >> 4) & 7);
  return (u & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84;
}
std::int32_t FromAlaw(std::uint8_t byte) {
  // Alternate bits are stored inverted, which the XOR undoes. Byte 0xD5 becomes 0x80: segment 0,
  // value 8, the smallest there is. Byte 0xAA becomes 0xFF: segment 7, (248 + 256) << 6 = 32256.
  const int a = byte ^ 0x55;
  const int segment = (a >> 4) & 7;
  int magnitude = ((a & 0x0F) << 4) + 8;
  // Segment 0 has neither the added 0x100 nor a shift; without the test it would shift by -1.
  if (segment != 0) magnitude = (magnitude + 0x100) << (segment - 1);
  // A set top bit means positive here, the reverse of the test in FromMulaw, where the bits have
  // been inverted first.
  return (a & 0x80) != 0 ? magnitude : -magnitude;
}

std::vector<double> DecodeTone(synthetic::AudioCoding coding, const std::vector<std::uint8_t>& b) {
  std::vector<double> out;
  if (coding == synthetic::AudioCoding::kS16le) {
    // Takes the low byte first: 0x34, 0x12 give 0x1234, and the cast makes 0xFF, 0xFF into -1 and
    // not 65535. A single byte left at the end is ignored; the caller's check of the sample count
    // would show it.
    for (std::size_t k = 0; k + 1 < b.size(); k += 2) {
      out.push_back(static_cast<std::int16_t>(b[k] | b[k + 1] << 8));
    }
  } else {
    for (std::uint8_t x : b) {
      out.push_back(coding == synthetic::AudioCoding::kMulaw ? FromMulaw(x) : FromAlaw(x));
    }
  }
  return out;
}

// hz is the tone and rate the samples per second. Where rate / fps is not whole, as with 8000 /
// 30, frames differ in their number of samples.
struct ToneCase {
  const char* transport;
  synthetic::AudioCoding coding;
  std::uint32_t hz;
  std::uint32_t rate;
  std::uint32_t fps;
};

class NssServerTone : public testing::TestWithParam<ToneCase> {};

// Each frame carries the samples of its time, coded as asked: the frames are the synthetic
// ones with the tone, the audio of all frames in a row is one unbroken tone (no seam at a
// frame's edge), and decoded it is a sine of the asked frequency and amplitude.
TEST_P(NssServerTone, FramesCarryTheToneOfTheirTimeOverEveryTransport) {
  REQUIRE_SERVER();
  const ToneCase& t = GetParam();
  StreamConfig c = SmallStream(12);
  c.fps = t.fps;
  c.tone = {t.hz, t.rate, t.coding};
  NssServer server(kServerBinary,
                   Join({"--transport", t.transport, "--linger-ms", "300"}, StreamArgs(c)));
  ASSERT_TRUE(server.Start()) << server.error();
  const bool udp = std::string(t.transport) == "udp";
  Socket client(udp ? platform::SocketType::kUdp : platform::SocketType::kTcp);
  const auto request = Request("tone", 7, udp ? 0 : 1);
  if (udp) {
    client.BindLoopback();
    client.SendTo(server.port(), request);
  } else {
    ASSERT_TRUE(client.Connect(server.port()));
    client.Send(request);
  }
  const auto frames = ReadStreamFrames(t.transport, client, c.frames);
  ASSERT_EQ(frames.size(), c.frames);
  std::vector<std::uint8_t> audio;
  for (std::uint32_t i = 0; i < c.frames; ++i) {
    FrameHeader h;
    ASSERT_TRUE(FrameHeader::Read(frames[i].data(), frames[i].size(), &h));
    EXPECT_EQ(frames[i], ExpectedFrame(c, i)) << "frame " << i;
    // The difference of two rounded-down positions, so the remainders never add up. At 8000
    // samples and 30 frames per second the first three frames hold 266, 267 and 267 samples, 800
    // together, exactly a tenth of a second.
    const std::uint32_t samples = (i + 1) * t.rate / t.fps - i * t.rate / t.fps;
    EXPECT_EQ(h.audioLength, samples * synthetic::BytesPerSample(t.coding)) << "frame " << i;
    // The audio is what lies behind the header and the video, up to the end of the frame.
    audio.insert(audio.end(), frames[i].begin() + kFrameHeaderSize + h.videoLength,
                 frames[i].end());
  }
  const std::uint64_t total = std::uint64_t{c.frames} * t.rate / t.fps;
  // Compares with a tone made in one piece from sample 0, so a phase restarted at any frame would
  // show. Twelve frames at 8000 and 30 make 3200 samples.
  EXPECT_EQ(audio, synthetic::ToneBytes(c.tone, 0, static_cast<std::uint32_t>(total)));

  const std::vector<double> pcm = DecodeTone(t.coding, audio);
  ASSERT_EQ(pcm.size(), total);
  double peak = 0;
  std::size_t crossings = 0;
  for (std::size_t k = 0; k < pcm.size(); ++k) {
    peak = std::max(peak, std::abs(pcm[k]));
    // Zero counts with the positive side, so a sample of exactly 0 on the way through cannot be
    // counted as two crossings.
    if (k > 0 && (pcm[k - 1] < 0) != (pcm[k] < 0)) ++crossings;
  }
  const double seconds = static_cast<double>(total) / t.rate;
  // A sine crosses zero twice in each period. At 440 Hz, 3840 samples at 8000 last 0.48 s and hold
  // about 422 crossings, which gives about 440. The tolerance is 2 percent plus 1 / seconds, since
  // the ends of so short a piece may cut off a crossing or two.
  EXPECT_NEAR(crossings / (2 * seconds), t.hz, t.hz * 0.02 + 1 / seconds);
  // The margin allows for the coarse steps of the 8-bit codings near the peak and for samples that
  // miss the crest of the sine.
  EXPECT_NEAR(peak, synthetic::kToneAmplitude, synthetic::kToneAmplitude * 0.04);
  EXPECT_EQ(server.WaitForExit(kWait), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NssServerTone,
    testing::Values(ToneCase{"udp", synthetic::AudioCoding::kMulaw, 440, 8000, 25},
                    ToneCase{"rp", synthetic::AudioCoding::kAlaw, 1000, 8000, 30},
                    ToneCase{"tcp", synthetic::AudioCoding::kS16le, 697, 16000, 25},
                    ToneCase{"tcp", synthetic::AudioCoding::kAlaw, 440, 8000, 25}),
    [](const auto& info) {
      // Transport and coding are both in the name because tcp appears twice in the table with the
      // same frame rate, and test names must differ.
      return std::string(info.param.transport) + "_" +
             synthetic::AudioCodingName(info.param.coding) + "_" + std::to_string(info.param.fps) +
             "fps";
    });

// ---------------------------------------------------------------------------------------------
// Real video

TEST(NssServerVideo, ALongPatternIsServedAtOnceAndTheSameToEveryClient) {
  REQUIRE_SERVER();
#ifdef _WIN32
  GTEST_SKIP() << "the Windows nss-server is built without FFmpeg: no --video";
#endif
  // 100000 frames would take minutes to encode before the first was sent.
  NssServer server(kServerBinary, {"--transport", "udp", "--video", "h264", "--frames", "100000",
                                   "--fps", "25", "--linger-ms", "-1"});
  ASSERT_TRUE(server.Start()) << server.error();
  // Reads only the first few of the 100000 frames; at 25 per second these 8 take about a third of
  // a second.
  constexpr std::uint32_t kFrames = 8;
  Socket first(platform::SocketType::kUdp), second(platform::SocketType::kUdp);
  first.BindLoopback();
  second.BindLoopback();
  first.SendTo(server.port(), Request("video-1", 1, 0));
  second.SendTo(server.port(), Request("video-2", 1, 0));
  // The second client's datagrams collect in its own buffer while the first is read.
  const auto a = ReadStreamFrames("udp", first, kFrames);
  const auto b = ReadStreamFrames("udp", second, kFrames);
  ASSERT_EQ(a.size(), kFrames);
  ASSERT_EQ(b.size(), kFrames);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(a[i], b[i]) << "frame " << i << " differs between the clients";
    FrameHeader h;
    ASSERT_TRUE(FrameHeader::Read(a[i].data(), a[i].size(), &h));
    EXPECT_EQ(h.videoInfo1, 640);
    EXPECT_EQ(h.videoInfo2, 360);
    EXPECT_EQ(h.videoInfo3, i == 0 ? 1 : 2) << "frame " << i;
    EXPECT_GT(h.videoLength, 0u);
  }
  // The stream is still far from its end and the linger is endless, so only the signal ends the
  // server.
  server.Terminate();
  EXPECT_EQ(server.WaitForExit(kWait), 0);
}

// ---------------------------------------------------------------------------------------------
// Replay, signals, command line

// The fixed header of a record just started, as the library writes it.
std::string RecordHeader() {
  std::uint8_t header[kRecordHeaderSize];
  RecordFormat::BuildHeader(RecordHeaderValues{}, header);
  // Built from pointer and length, because the header may contain zero bytes at which a plain C
  // string would end.
  return std::string(reinterpret_cast<const char*>(header), sizeof header);
}

TEST(NssServerReplay, RecordFileFramesAreSentInOrderAndATrailingPieceIsLeftOut) {
  REQUIRE_SERVER();
  // Both headers must be accepted for replay, although the second has none of the fields that the
  // refusal tests below find fault with.
  struct HeaderCase {
    const char* name;
    std::string header;
  };
  // A record's header, and the blank one of the frames files that tests write.
  const HeaderCase kHeaders[] = {{"a record just started", RecordHeader()},
                                 {"a header of zero bytes", std::string(kRecordHeaderSize, '\0')}};
  for (const HeaderCase& h : kHeaders) {
    // Names the header in every failure message, since both cases run through the same lines.
    SCOPED_TRACE(h.name);
    TempDir dir;
    StreamConfig c = SmallStream(4);
    std::string file = h.header;
    for (std::uint32_t i = 0; i < c.frames; ++i) {
      const auto f = ExpectedFrame(c, i);
      file.append(f.begin(), f.end());
    }
    file.append("\x01\x02\x03", 3);  // a cut frame header
    // The stream's configuration is not on the command line this time, so matching frames can only
    // have come from this file.
    WriteFileBytes(dir.File("r.tavo"), file);
    NssServer server(kServerBinary, {"--transport", "udp", "--replay", dir.File("r.tavo"), "--fps",
                                     "0", "--linger-ms", "100"});
    ASSERT_TRUE(server.Start()) << server.error();
    Socket client(platform::SocketType::kUdp);
    client.BindLoopback();
    client.SendTo(server.port(), Request("replay", 1, 0));
    PacketCollector collector;
    std::size_t datagrams = 0;
    CollectFrames(client, &collector, c.frames, &datagrams);
    for (std::uint32_t i = 0; i < c.frames; ++i) {
      EXPECT_EQ(collector.Complete(i + 1), ExpectedPacketFrame(c, i)) << "frame " << i;
    }
    const auto done = server.WaitForEvent("done", kWait);
    ASSERT_TRUE(done);
    // The three trailing bytes are not counted as a frame; the server mentions them on stderr and
    // still finishes the stream.
    EXPECT_EQ(done->Number("frames_sent"), c.frames);
    EXPECT_NE(server.Stderr().find("left out"), std::string::npos);
  }
}

TEST(NssServerProcess, SigtermEndsAWaitingServerWithItsDoneLine) {
  REQUIRE_SERVER();
  NssServer server(kServerBinary, {"--transport", "rp"});
  ASSERT_TRUE(server.Start()) << server.error();
  server.Terminate();
  EXPECT_EQ(server.WaitForExit(kWait), 0);
  // The events stay readable after the process has ended. The done line has to be there before
  // Events().front() is used, as front on an empty list is undefined.
  const auto done = server.WaitForEvent("done", kWait);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Get("reason"), "signal");
  EXPECT_EQ(server.Events().front().event(), "listening");
}

TEST(NssServerProcess, RequestTimeoutFailsWithExitCode1) {
  REQUIRE_SERVER();
  NssServer server(kServerBinary, {"--transport", "udp", "--request-timeout-ms", "50"});
  ASSERT_TRUE(server.Start()) << server.error();
  // No client sends anything, so the 50 ms run out. Code 1 tells this apart from a bad command
  // line, which gives 2.
  EXPECT_EQ(server.WaitForExit(kWait), 1);
}

struct NotARecordCase {
  const char* name;
  std::string bytes;
};

// googletest finds this by its name and the argument's type and prints the case's name; otherwise
// it would dump the raw bytes of the struct.
void PrintTo(const NotARecordCase& c, std::ostream* os) { *os << c.name; }

class NssServerReplayRefuses : public testing::TestWithParam<NotARecordCase> {};

TEST_P(NssServerReplayRefuses, AFileThatIsNotARecordWithOneLineAndExitCode1) {
  REQUIRE_SERVER();
  TempDir dir;
  const std::string path = dir.File("not-a-record");
  WriteFileBytes(path, GetParam().bytes);
  NssServer server(kServerBinary, {"--transport", "udp", "--replay", path});
  // Uses Spawn where the other tests use Start: this server has to end without a listening line,
  // so there is none to wait for.
  ASSERT_TRUE(server.Spawn()) << server.error();
  EXPECT_EQ(server.WaitForExit(kWait), 1);
  const std::string err = server.Stderr();
  // rfind with position 0 looks only at the very start, so this asks whether the text begins with
  // the message.
  EXPECT_EQ(err.rfind("nss-server: error: --replay: " + path + " is not a record file", 0), 0u)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(server.Events().empty()) << "it listened";
}

// A WAV file's header: RIFF, its size, WAVE, a fmt chunk, then a data chunk of silence.
std::string WavFile() {
  // The pieces containing zero bytes are given with their lengths, as a literal without one would
  // end at its first zero.
  std::string wav = std::string("RIFF") + std::string(4, '\x10') + "WAVEfmt " +
                    std::string("\x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0", 20) +
                    "data" + std::string("\0\x10\0\0", 4);
  return wav + std::string(4096, '\0');
}

// A record's header with the four bytes at offset changed, and one frame.
std::string RecordWith(std::size_t offset, std::uint32_t value) {
  std::string r = RecordHeader();
  // Overwrites four bytes in place, so offset must leave room for them inside the header.
  // Everything else stays valid, and a whole frame follows, so the changed field is the only
  // reason left for a refusal.
  StoreU32(reinterpret_cast<std::uint8_t*>(r.data()) + offset, value);
  const auto f = ExpectedFrame(SmallStream(1), 0);
  return r.append(f.begin(), f.end());
}

// Loading the four letters with LoadU32 and writing them back with StoreU32 puts them into the
// file in their own order. The cases cover a foreign format, a wrong form type, a file too short
// to hold a header, and a header that places its frames at 200.
INSTANTIATE_TEST_SUITE_P(
    Files, NssServerReplayRefuses,
    testing::Values(NotARecordCase{"Wav", WavFile()},
                    NotARecordCase{
                        "AnotherFormType",
                        RecordWith(kRecordOffsetFormType,
                                   LoadU32(reinterpret_cast<const std::uint8_t*>("AVI ")))},
                    NotARecordCase{"ShorterThanAHeader", "TAVO"},
                    NotARecordCase{"FramesNotAt192", RecordWith(kRecordOffsetFramesStart, 200)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NssServerProcess, HelpGroupsItsOptionsAndSaysHowAPickedPortIsReported) {
  REQUIRE_SERVER();
  const ToolResult help = RunTool(kServerBinary, {"--help"}, kWait);
  ASSERT_EQ(help.exitCode, 0) << help.err;
  std::string out = help.out;
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());  // Windows line endings
  // Each heading, and one option that belongs under it.
  const std::pair<const char*, const char*> kGroups[] = {
      {"\nServing:\n", "--port"},
      {"\nStream:\n", "--frames"},
      {"\nVideo and replay:\n", "--replay"},
      {"\nAudio:\n", "--audio"},
      {"\nTCP byte stream:\n", "--cut-writes"},
      {"\nFaults:\n", "--loss"},
      {"\nReports and lifetime:\n", "--linger-ms"},
  };
  // Because it starts at 0 and each position must be greater, the first heading cannot open the
  // text: something has to stand before it.
  std::size_t previous = 0;
  for (const auto& [heading, option] : kGroups) {
    const std::size_t at = out.find(heading);
    ASSERT_NE(at, std::string::npos) << heading << " missing:\n" << out;
    EXPECT_GT(at, previous) << heading << " out of order";
    // The search starts behind this heading, so it finds the end of the next one. After the last
    // group it gives npos, which is greater than any position, and the comparison below still
    // works.
    const std::size_t next = out.find(":\n", at + std::strlen(heading));
    // The spaces around the option make it match as a whole word at the start of its entry:
    // "--audio" does not match "--audio-bytes".
    const std::size_t where = out.find(std::string("  ") + option + " ", at);
    EXPECT_TRUE(where != std::string::npos && where < next) << option << " not under " << heading;
    previous = at;
  }
  const std::size_t port = out.find("  --port ");
  ASSERT_NE(port, std::string::npos);
  // Cuts out the text of this one option, up to the line where the next begins, so that a mention
  // elsewhere in the help does not count.
  const std::string portText = out.substr(port, out.find("\n  --", port + 1) - port);
  EXPECT_NE(portText.find("listening line"), std::string::npos) << portText;
  EXPECT_NE(out.find("{\"event\":\"listening\",\"port\":"), std::string::npos) << out;
}

// args is the whole command line; nothing is added to it, so a case must bring along every option
// its error depends on.
struct BadArgs {
  const char* name;
  std::vector<std::string> args;
};

class NssServerBadArguments : public testing::TestWithParam<BadArgs> {};

TEST_P(NssServerBadArguments, ExitWithCode2AndOneLineOnStderr) {
  REQUIRE_SERVER();
  NssServer server(kServerBinary, GetParam().args);
  ASSERT_TRUE(server.Spawn()) << server.error();
  EXPECT_EQ(server.WaitForExit(kWait), 2);
  const std::string err = server.Stderr();
  EXPECT_EQ(err.rfind("nss-server: error: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // The arguments are refused before the server listens, so not even a listening line may appear.
  EXPECT_TRUE(server.Events().empty());
}

// Limits are tried one step beyond, as with 1487 and 1401. ToneTooLongForAFrame asks for 48000
// two-byte samples in a single frame, 96000 bytes where audio may have 65535. TooManyPackets needs
// 50000 / 10 = 5000 packets for a frame. A replay file that does not exist counts as a bad
// argument and gives 2, while an existing file that is no record gives 1 in the tests above.
INSTANTIATE_TEST_SUITE_P(
    Table, NssServerBadArguments,
    testing::Values(BadArgs{"UnknownTransport", {"--transport", "smtp"}},
                    BadArgs{"UnknownOption", {"--bogus"}},
                    BadArgs{"FramesNotANumber", {"--frames", "abc"}},
                    BadArgs{"UdpPayloadOver1486", {"--payload", "1487"}},
                    BadArgs{"PayloadZero", {"--payload", "0"}},
                    BadArgs{"RpPayloadOver1400", {"--transport", "rp", "--payload", "1401"}},
                    BadArgs{"VideoRangeBackwards", {"--video-bytes", "9-3"}},
                    BadArgs{"VideoZero", {"--video-bytes", "0"}},
                    BadArgs{"AudioOver65535", {"--audio-bytes", "70000"}},
                    BadArgs{"AudioNotATone", {"--audio", "noise"}},
                    BadArgs{"ToneAboveHalfTheRate", {"--audio", "tone:4000"}},
                    BadArgs{"ToneAndAudioBytes", {"--audio", "tone", "--audio-bytes", "10"}},
                    BadArgs{"CodingWithoutTone", {"--audio-coding", "alaw"}},
                    BadArgs{"UnknownCoding", {"--audio", "tone", "--audio-coding", "g722"}},
                    BadArgs{"ToneTooLongForAFrame",
                            {"--audio", "tone", "--audio-rate", "48000", "--fps", "1",
                             "--audio-coding", "s16le"}},
                    BadArgs{"LossOverOne", {"--loss", "1.5"}},
                    BadArgs{"LossOnByteStream", {"--transport", "tcp", "--loss", "0.1"}},
                    BadArgs{"SectionsOnUdp", {"--sections", "2"}},
                    BadArgs{"ResetOnUdp", {"--reset-after", "2"}},
                    BadArgs{"TooManyPackets", {"--payload", "10", "--video-bytes", "50000"}},
                    BadArgs{"MissingReplayFile", {"--replay", "/nonexistent/record"}},
                    BadArgs{"BadAddress", {"--address", "localhost:1"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrel::test
