// Hostile input: bytes no media server should send, fed straight into frame reassembly and
// stream parsing, and sent by a peer that answers a real session's request. Whatever arrives:
// no crash, nothing read or written out of bounds (the debug preset runs this under ASan and
// UBSan), no delivered frame other than one the peer sent whole and well-formed, and the
// reports the design names (event 3 for a stream parse error, the log line for a packet frame
// larger than its slot).
#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "assembly/Reassembler.h"
#include "assembly/StreamParser.h"
#include "delivery/FrameDelivery.h"
#include "kavrel/Kavrel.h"
#include "log/Log.h"
#include "session/FrameHandOff.h"
#include "support/HostilePeer.h"
#include "support/SessionProbe.h"
#include "support/TempDir.h"
#include "support/TestAccess.h"
#include "support/Wine.h"
#include "transport/NetworkInput.h"
#include "transport/ReceiveJob.h"
#include "wire/ByteOrder.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::StreamConfig;

using Bytes = std::vector<std::uint8_t>;

StreamConfig Frames(std::uint32_t count, std::uint32_t videoMin = 3000,
                    std::uint32_t videoMax = 6000) {
  StreamConfig c;
  c.frames = count;
  c.fps = 25;
  c.videoMin = videoMin;
  c.videoMax = videoMax;
  c.audioMin = 0;
  c.audioMax = 200;
  return c;
}

// A Reassembler fed directly, its frames delivered to a decode callback.
class DirectManager {
 public:
  DirectManager(const StreamConfig& c, std::uint8_t streamMode, std::int32_t slots = 5,
                std::int32_t slotSize = 1048576)
      : got(c), frames(&handOff_), stream(&handOff_) {
    frameDelivery_.mode = DeliveryMode::kCallback;
    frameDelivery_.SetCallBack(&test::DeliveredFrames::Callback, &got);
    handOff_.delivery = &frameDelivery_;
    handOff_.transport = streamMode != 0 ? Transport::kTcpStream : Transport::kUdp;
    ok = frames.Setup(slots, slotSize);
  }
  bool ok = false;
  test::DeliveredFrames got;
  Reassembler frames;
  StreamParser stream;

 private:
  FrameDelivery frameDelivery_;
  FrameHandOff handOff_;  // the sink of frames, which holds its address from construction
};

// ---- Packet transports: one packet per call, as the assembly job hands them on. ----

Bytes PacketFrame(const StreamConfig& c, std::uint32_t i) {
  return test::ExpectedPacketFrame(c, i);
}

void PutAll(Reassembler& frames, const std::vector<Bytes>& packets) {
  for (const Bytes& p : packets) frames.PutPacket(p.data(), static_cast<std::uint32_t>(p.size()));
}

TEST(HostilePackets, EveryLengthFieldAtAndAroundItsLimit) {
  const StreamConfig c = Frames(1, 20000, 20000);
  const Bytes frame = PacketFrame(c, 0);
  struct Case {
    const char* what;
    std::uint32_t piece;  // payload bytes per packet
    bool delivered;
  } cases[] = {
      {"payload 1400", 1400, true},
      {"payload 1485", 1485, true},
      {"payload 1486 (the largest a 1500-byte packet carries)", 1486, true},
      {"payload 1487", 1487, false},
      {"payload 1500", 1500, false},
      {"payload 4000", 4000, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DirectManager m(c, 0);
    ASSERT_TRUE(m.ok);
    PutAll(m.frames, test::Packetise(7, frame, k.piece));
    EXPECT_EQ(m.got.count(), k.delivered ? 1u : 0u);
    EXPECT_EQ(m.got.corrupt(), 0u);
  }
}

TEST(HostilePackets, PacketsCutShortAreDroppedAndNeverCompleteAFrame) {
  const StreamConfig c = Frames(1);
  const Bytes frame = PacketFrame(c, 0);
  const std::vector<Bytes> packets = test::Packetise(9, frame, 1400);
  DirectManager m(c, 0);
  ASSERT_TRUE(m.ok);
  // Every packet arrives first cut at every length short of its whole, then once whole.
  for (const Bytes& p : packets) {
    for (std::uint32_t n = 0; n < p.size(); ++n) {
      EXPECT_FALSE(m.frames.PutPacket(p.data(), n)) << "packet cut to " << n;
    }
  }
  EXPECT_EQ(m.got.count(), 0u) << "no frame from cut packets";
  PutAll(m.frames, packets);
  EXPECT_EQ(m.got.count(), 1u);
  EXPECT_EQ(m.got.corrupt(), 0u);
}

TEST(HostilePackets, IndexAndCountPastTheFrameOrTheSlot) {
  const StreamConfig c = Frames(2);
  Bytes payload(1400, 0xEE);
  struct Case {
    const char* what;
    std::uint32_t frameLength;
    std::uint16_t index, count, length;
  } cases[] = {
      {"index equal to count", 5000, 4, 4, 1400},
      {"index 4095 of 4095", 5000, 4095, 4095, 1400},
      {"index past the slot", 1048576, 1000, 1001, 1400},
      {"last packet ends past the slot", 1048576, 749, 750, 1400},
      {"count 0", 5000, 0, 0, 1400},
      {"frame longer than the slot", 1048577, 0, 750, 1400},
      {"frame length 0xFFFFFFFF", 0xFFFFFFFFu, 4095, 4095, 1400},
      {"frame length 0 and id 0", 0, 0, 1, 1400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DirectManager m(c, 0);
    ASSERT_TRUE(m.ok);
    PutAll(m.frames, test::Packetise(1, PacketFrame(c, 0), 1400));
    const Bytes bad = test::MakePacket(k.frameLength == 0 ? 0 : 0x7000, k.frameLength, k.index,
                                       k.count, payload.data(), k.length);
    for (int repeat = 0; repeat < 3; ++repeat) {
      m.frames.PutPacket(bad.data(), static_cast<std::uint32_t>(bad.size()));
    }
    PutAll(m.frames, test::Packetise(2, PacketFrame(c, 1), 1400));
    EXPECT_EQ(m.got.count(), 2u) << "the good frames around it";
    EXPECT_EQ(m.got.corrupt(), 0u);
  }
}

TEST(HostilePackets, FrameLongerThanItsSlotIsLoggedAndNeverHandedOff) {
  test::TempDir dir;
  const std::string executable = dir.File("host");
  log::SetExecutablePathForTesting(executable.c_str());
  log::InitLog();
  const StreamConfig c = Frames(1, 70000, 70000);
  {
    DirectManager m(c, 0, 5, 65536);
    ASSERT_TRUE(m.ok);
    PutAll(m.frames, test::Packetise(3, PacketFrame(c, 0), 1400));
    EXPECT_EQ(m.got.count(), 0u);
  }
  log::ReleaseLog();
  log::SetExecutablePathForTesting(nullptr);
  const std::string text = test::ReadFileBytes(dir.File("log/Kavrel.log"));
  const std::string line = "Frame length " + std::to_string(PacketFrame(c, 0).size()) +
                           " is larger than the frame slots (65536 bytes";
  EXPECT_NE(text.find(line), std::string::npos) << text.substr(0, 400);
}

TEST(HostilePackets, FloodsAndCyclesOfFrameIdsLeaveTheSlotsSound) {
  const StreamConfig c = Frames(3);
  for (const std::uint32_t flood : {6u, 7u, 100u, 20000u}) {
    SCOPED_TRACE(flood);
    DirectManager m(c, 0);
    ASSERT_TRUE(m.ok);
    std::mt19937 random(flood);
    Bytes payload(1400);
    for (auto& b : payload) b = static_cast<std::uint8_t>(random());
    for (std::uint32_t k = 0; k < flood; ++k) {
      // Frame ids cycle through more frames than there are slots; none is ever finished.
      const std::uint32_t id = 0x100000u + k % (flood / 2 + 1);
      const Bytes p = test::MakePacket(id, 100000, static_cast<std::uint16_t>(k % 70), 72,
                                       payload.data(), 1400);
      m.frames.PutPacket(p.data(), static_cast<std::uint32_t>(p.size()));
      if (k == flood / 2) PutAll(m.frames, test::Packetise(1, PacketFrame(c, 0), 1400));
    }
    EXPECT_EQ(m.frames.BusySlotsForTesting() + m.frames.FreeSlotsForTesting(), 5);
    PutAll(m.frames, test::Packetise(2, PacketFrame(c, 1), 1400));
    PutAll(m.frames, test::Packetise(3, PacketFrame(c, 2), 1400));
    EXPECT_EQ(m.got.count(), 3u);
    EXPECT_EQ(m.got.corrupt(), 0u);
  }
}

TEST(HostilePackets, RandomPacketsNeverMakeAFrame) {
  const StreamConfig c = Frames(2);
  DirectManager m(c, 0);
  ASSERT_TRUE(m.ok);
  std::mt19937 random(12345);
  PutAll(m.frames, test::Packetise(1, PacketFrame(c, 0), 1400));
  Bytes p(1600);
  for (int k = 0; k < 100000; ++k) {
    const std::uint32_t n = random() % p.size();
    for (std::uint32_t j = 0; j < n; ++j) p[j] = static_cast<std::uint8_t>(random());
    if (n >= kPacketHeaderSize) {
      // Half of them consistent with their own length, so they reach a slot; every frame they
      // name needs at least two packets and more bytes than one carries.
      if (k % 2 == 0) StoreU16(p.data() + 12, static_cast<std::uint16_t>(n - kPacketHeaderSize));
      p[10] |= 2;
      StoreU32(p.data() + 4, LoadU32(p.data() + 4) | 0x10000u);
    }
    m.frames.PutPacket(p.data(), n);
  }
  PutAll(m.frames, test::Packetise(2, PacketFrame(c, 1), 1400));
  EXPECT_EQ(m.got.count(), 2u);
  EXPECT_EQ(m.got.corrupt(), 0u);
}

// ---- TCP byte stream: runs of bytes as pool buffers carry them. ----

Bytes StreamOf(const StreamConfig& c, std::uint32_t first, std::uint32_t end,
               std::uint32_t* sequence, std::uint32_t piece = 1000) {
  Bytes out;
  for (std::uint32_t i = first; i < end; ++i) {
    const Bytes frame = test::ExpectedFrame(c, i);
    for (std::size_t at = 0; at < frame.size(); at += piece) {
      const std::size_t n = std::min<std::size_t>(piece, frame.size() - at);
      const Bytes packet = test::MakeStreamPacket(
          (*sequence)++, Bytes(frame.begin() + static_cast<std::ptrdiff_t>(at),
                               frame.begin() + static_cast<std::ptrdiff_t>(at + n)));
      out.insert(out.end(), packet.begin(), packet.end());
    }
  }
  return out;
}

// Feeds bytes in runs of the given sizes (the last repeats); -1 once a run fails.
std::int32_t Feed(StreamParser& frames, const Bytes& bytes, std::vector<std::uint32_t> cuts) {
  std::size_t at = 0, k = 0;
  while (at < bytes.size()) {
    const std::size_t n =
        std::min<std::size_t>(cuts[std::min(k, cuts.size() - 1)], bytes.size() - at);
    ++k;
    if (frames.PutStreamData(bytes.data() + at, static_cast<std::uint32_t>(n)) != 0) return -1;
    at += n;
  }
  return 0;
}

TEST(HostileStream, MarkerCutByAPoolBufferBorderAtEveryOffset) {
  const StreamConfig c = Frames(2);
  std::uint32_t sequence = 1;
  Bytes stream = StreamOf(c, 0, 1, &sequence);
  const std::size_t markerAt = stream.size();
  const Bytes marker = test::MakeMarker(1, 0, 100);
  stream.insert(stream.end(), marker.begin(), marker.end());
  sequence = 1;
  const Bytes after = StreamOf(c, 1, 2, &sequence);
  stream.insert(stream.end(), after.begin(), after.end());
  for (std::size_t cut = markerAt; cut <= markerAt + marker.size(); ++cut) {
    SCOPED_TRACE(cut - markerAt);
    DirectManager m(c, 1);
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.stream.PutStreamData(stream.data(), static_cast<std::uint32_t>(cut)), 0);
    ASSERT_EQ(m.stream.PutStreamData(stream.data() + cut,
                                     static_cast<std::uint32_t>(stream.size() - cut)),
              0);
    EXPECT_EQ(m.got.count(), 2u);
    EXPECT_EQ(m.got.empty(), 1u) << "the marker's empty frame";
    EXPECT_EQ(m.got.corrupt(), 0u);
  }
}

TEST(HostileStream, ParseErrorsStopTheParserWithoutDeliveringTheRest) {
  const StreamConfig c = Frames(3);
  struct Case {
    const char* what;
    Bytes bad;
  };
  std::vector<Case> cases;
  cases.push_back({"marker with a non-zero status", test::MakeMarker(1, 5)});
  cases.push_back({"marker of 72 bytes", test::MakeMarker(1, 0, 72)});
  cases.push_back({"marker of 0 bytes", test::MakeMarker(1, 0, 0)});
  cases.push_back({"sequence jump", test::MakeStreamPacket(9, Bytes(10, 1))});
  cases.push_back({"sequence 0xFFFFFFFF", test::MakeStreamPacket(0xFFFFFFFFu, Bytes(10, 1))});
  for (const Case& k : cases) {
    for (const std::uint32_t cut : {1u, 5u, 12u, 100u, 262140u}) {
      SCOPED_TRACE(std::string(k.what) + " in runs of " + std::to_string(cut));
      DirectManager m(c, 1);
      ASSERT_TRUE(m.ok);
      std::uint32_t sequence = 1;
      Bytes stream = StreamOf(c, 0, 1, &sequence);
      stream.insert(stream.end(), k.bad.begin(), k.bad.end());
      const Bytes rest = StreamOf(c, 1, 3, &sequence);
      stream.insert(stream.end(), rest.begin(), rest.end());
      EXPECT_EQ(Feed(m.stream, stream, {cut}), -1);
      // Frames are cut at the end of each pool buffer: the good frame ahead of the error is
      // delivered when its last byte came in an earlier buffer, and lost with the stream when
      // it shares the buffer with the error. Nothing after the error ever is.
      EXPECT_LE(m.got.count(), 1u);
      if (cut <= 12) {
        EXPECT_EQ(m.got.count(), 1u);
      }
      EXPECT_EQ(m.got.corrupt(), 0u);
    }
  }
}

TEST(HostileStream, FrameSizesAtTheAssemblyBufferAndPast32Bits) {
  struct Case {
    const char* what;
    std::uint32_t videoLength;
    bool fits;
  } cases[] = {
      {"frame of exactly 4 MiB", kAssemblyBufferSize - kFrameHeaderSize, true},
      {"one byte over 4 MiB", kAssemblyBufferSize - kFrameHeaderSize + 1, false},
      {"size wrapping 32 bits", 0xFFFFFFF0u, false},
      {"size of 0xFFFFFFFF", 0xFFFFFFFFu, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    StreamConfig c = Frames(2);
    DirectManager m(c, 1);
    ASSERT_TRUE(m.ok);
    std::uint32_t sequence = 1;
    Bytes stream = StreamOf(c, 0, 1, &sequence);
    // The big frame's header, then as many payload bytes as fit 4 MiB and a little more.
    Bytes frame(kFrameHeaderSize, 0);
    StoreU16(frame.data(), 1);
    StoreU32(frame.data() + 8, c.startTime + 100);
    StoreU32(frame.data() + 12, k.videoLength);
    frame.resize(std::min<std::uint64_t>(kAssemblyBufferSize + 4096,
                                         std::uint64_t{kFrameHeaderSize} + k.videoLength),
                 0x33);
    for (std::size_t at = 0; at < frame.size(); at += 60000) {
      const std::size_t n = std::min<std::size_t>(60000, frame.size() - at);
      const Bytes p = test::MakeStreamPacket(
          sequence++, Bytes(frame.begin() + static_cast<std::ptrdiff_t>(at),
                            frame.begin() + static_cast<std::ptrdiff_t>(at + n)));
      stream.insert(stream.end(), p.begin(), p.end());
    }
    const std::int32_t result = Feed(m.stream, stream, {262140});
    // The big frame, when it fits, is delivered whole; it is none of the synthetic frames, so
    // the probe counts it apart.
    EXPECT_EQ(m.got.count(), k.fits ? 2u : 1u);
    EXPECT_EQ(m.got.corrupt(), k.fits ? 1u : 0u);
    EXPECT_LE(m.stream.AssemblyLengthForTesting(), kAssemblyBufferSize);
    if (!k.fits) {
      EXPECT_EQ(result, -1) << "a frame that can never be cut is a parse error";
    }
  }
}

TEST(HostileStream, RandomBytesNeverDeliverAFrame) {
  const StreamConfig c = Frames(1);
  std::mt19937 random(99);
  for (int run = 0; run < 300; ++run) {
    DirectManager m(c, 1);
    ASSERT_TRUE(m.ok);
    Bytes bytes(random() % 5000);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    Feed(m.stream, bytes, {static_cast<std::uint32_t>(1 + random() % 700)});
    EXPECT_EQ(m.got.corrupt(), 0u) << "run " << run;
  }
}

// ---- A real session against a peer that sends what the test chooses. ----

struct Events {
  std::atomic<int> parseErrors{0};
  static std::int32_t Callback(std::int32_t, std::int32_t event, void* context) {
    if (event == 3) static_cast<Events*>(context)->parseErrors.fetch_add(1);
    return 0;
  }
};

struct SessionCase {
  const char* name;
  test::HostileTransport peer;
  test::TransportCase transport;
};

const SessionCase kSessions[] = {
    {"udp", test::HostileTransport::kUdp, test::kAllTransports[0]},
    {"rp", test::HostileTransport::kPrefixed, test::kAllTransports[1]},
    {"tcp", test::HostileTransport::kStream, test::kAllTransports[2]},
};

class HostileSession : public ::testing::TestWithParam<SessionCase> {};

// Sends one whole frame the way this transport carries it.
bool SendFrame(test::HostilePeer& peer, const SessionCase& s, const StreamConfig& c,
               std::uint32_t i, std::uint32_t* sequence) {
  if (s.peer == test::HostileTransport::kStream) {
    // The session's reads gather until 64 KiB or a lone empty data packet, as a server sends
    // after a pause to hand the data on.
    if (!peer.Send(StreamOf(c, i, i + 1, sequence))) return false;
    std::this_thread::sleep_for(20ms);
    return peer.Send(test::MakeStreamPacket((*sequence)++, {}));
  }
  for (const Bytes& p : test::Packetise(i + 1, PacketFrame(c, i), 1400)) {
    if (!peer.Send(p)) return false;
  }
  return true;
}

TEST_P(HostileSession, SurvivesGarbageBetweenGoodFrames) {
  const SessionCase& s = GetParam();
  const StreamConfig c = Frames(6);
  const test::ProcessResources before = test::BaselineResources();
  Events events;
  {
    test::HostilePeer peer(s.peer);
    Kavrel session;
    test::DeliveredFrames got(c);
    ASSERT_TRUE(session.InitModel(false, 0, 0));
    session.SetCallBack(&test::DeliveredFrames::Callback, &got);
    ASSERT_TRUE(test::ConnectSession(session, s.transport, peer.port(),
                                     reinterpret_cast<void*>(&Events::Callback), &events));
    ASSERT_TRUE(peer.AwaitRequest());
    std::uint32_t sequence = 1;
    ASSERT_TRUE(SendFrame(peer, s, c, 0, &sequence));
    ASSERT_TRUE(got.WaitFor(1, 10s));
    std::mt19937 random(5);
    Bytes payload(1500);
    for (auto& b : payload) b = static_cast<std::uint8_t>(random());
    if (s.peer == test::HostileTransport::kUdp) {
      // Datagrams shorter than their header or than their claimed payload, oversized payloads,
      // indexes past the slot, a flood of frame ids; none of them stops the stream.
      for (std::uint32_t n = 0; n < kPacketHeaderSize; ++n)
        peer.Send(Bytes(payload.begin(), payload.begin() + n));
      peer.Send(test::MakePacket(0x9000, 5000, 0, 4, payload.data(), 1400));
      Bytes shortOne = test::MakePacket(0x9001, 5000, 0, 4, payload.data(), 1400);
      shortOne.resize(700);
      peer.Send(shortOne);
      peer.Send(test::MakePacket(0x9002, 50000, 0, 34, payload.data(), 1486));
      peer.Send(test::MakePacket(0x9003, 50000, 0, 34, payload.data(), 1487));
      peer.Send(test::MakePacket(0x9004, 1048576, 2000, 2001, payload.data(), 1400));
      for (std::uint32_t id = 0; id < 2000; ++id) {
        peer.Send(test::MakePacket(0xA000 + id, 90000, 1, 60, payload.data(), 1400));
        // Paced so that the socket's receive buffer, not the session, is never what drops.
        if (id % 50 == 49) std::this_thread::sleep_for(2ms);
      }
      // A whole, well-formed frame from another address is not the server's and is discarded.
      if (test::UnderWine()) {
        // Not silently: the part is named in the output and in the test's properties.
        const char* reason = "Wine reports a datagram from 127.0.0.2 as from 127.0.0.1";
        std::printf("note: the frame from another address is not sent: %s\n", reason);
        RecordProperty("skipped_under_wine", reason);
      } else {
        StreamConfig other = c;
        other.seed = 77;
        for (const Bytes& p : test::Packetise(3, test::ExpectedPacketFrame(other, 2), 1400)) {
          Bytes forged = p;
          forged[30] ^= 0xFF;  // would show as a corrupt frame 2 if it were delivered
          peer.SendFromOtherAddress(forged);
        }
      }
    } else if (s.peer == test::HostileTransport::kPrefixed) {
      for (std::uint16_t length : {0, 1, 13, 1399, 1400}) {
        peer.Send(test::MakePacket(0x9000 + length, 90000, 1, 60, payload.data(), length));
      }
      peer.Send(test::MakePacket(0x9100, 1048576, 2000, 2001, payload.data(), 1400));
      for (std::uint32_t id = 0; id < 500; ++id) {
        peer.Send(test::MakePacket(0xA000 + id, 90000, 1, 60, payload.data(), 1400));
      }
    } else {
      // A data packet of payload length 0 passes and adds nothing; a marker ends a section.
      peer.Send(test::MakeStreamPacket(sequence++, {}));
      peer.Send(test::MakeMarker(1, 0, 200));
      sequence = 1;
    }
    std::this_thread::sleep_for(50ms);
    for (std::uint32_t i = 1; i < c.frames; ++i) ASSERT_TRUE(SendFrame(peer, s, c, i, &sequence));
    EXPECT_TRUE(got.WaitFor(c.frames, 10s)) << got.count();
    EXPECT_EQ(got.corrupt(), 0u);
    EXPECT_EQ(events.parseErrors.load(), 0);
    if (s.peer == test::HostileTransport::kStream) {
      // Then a jump in the sequence: event 3, and nothing more is delivered.
      peer.Send(test::MakeStreamPacket(sequence + 5, Bytes(100, 1)));
      std::this_thread::sleep_for(20ms);
      peer.Send(test::MakeStreamPacket(0x7777, {}));  // hands the gathered bytes on
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (events.parseErrors.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(events.parseErrors.load(), 1);
    }
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(session.Stop());
    session = Kavrel();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  EXPECT_EQ(test::WaitForResources(before, 5s), before);
}

// The sessions over TCP, where one bad length puts the rest of the stream out of step.
class HostileTcpSession : public HostileSession {};

// The designed ends of a TCP stream: a length prefix over 1400, random bytes on the byte stream.
// The stream stops (event 3 for the byte stream); the session stops and goes promptly and nothing
// corrupt was delivered. (A datagram stands alone: see EveryBadInputBetweenGoodFramesIsDropped.)
TEST_P(HostileTcpSession, OutOfStepInputEndsTheStreamCleanly) {
  const SessionCase& s = GetParam();
  const StreamConfig c = Frames(3);
  const test::ProcessResources before = test::BaselineResources();
  Events events;
  {
    test::HostilePeer peer(s.peer);
    Kavrel session;
    test::DeliveredFrames got(c);
    ASSERT_TRUE(session.InitModel(false, 0, 0));
    session.SetCallBack(&test::DeliveredFrames::Callback, &got);
    ASSERT_TRUE(test::ConnectSession(session, s.transport, peer.port(),
                                     reinterpret_cast<void*>(&Events::Callback), &events));
    ASSERT_TRUE(peer.AwaitRequest());
    std::uint32_t sequence = 1;
    ASSERT_TRUE(SendFrame(peer, s, c, 0, &sequence));
    ASSERT_TRUE(got.WaitFor(1, 10s));
    Bytes payload(1401, 0x42);
    if (s.peer == test::HostileTransport::kPrefixed) {
      peer.Send(test::MakePacket(0x9000, 5000, 0, 4, payload.data(), 1401));
    } else {
      std::mt19937 random(3);
      Bytes garbage(5000);
      for (auto& b : garbage) b = static_cast<std::uint8_t>(random());
      peer.Send(garbage);
      std::this_thread::sleep_for(20ms);
      peer.Send(test::MakeStreamPacket(0x7777, {}));  // hands the gathered bytes on
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (events.parseErrors.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(events.parseErrors.load(), 1);
    }
    for (std::uint32_t i = 1; i < c.frames; ++i) SendFrame(peer, s, c, i, &sequence);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(got.count(), 1u) << "nothing after the stream went out of step";
    EXPECT_EQ(got.corrupt(), 0u);
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(session.Stop());
    session = Kavrel();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  EXPECT_EQ(test::WaitForResources(before, 5s), before);
}

// Waits, with a generous bound, for the session's receive job to end by itself.
bool ReceiveJobEnds(Kavrel& session) {
  const ReceiveJob* job = TestAccess::SessionOf(session)->pipeline->receiveJob();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (job->runState.load() == JobState::kRunning) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A server that sends its last frames and closes the connection in order: every one of those
// frames arrives (none of them followed by an empty packet), then the receive job ends by itself
// and the socket is released.
TEST_P(HostileTcpSession, TheFramesBeforeAnOrderlyCloseAllArrive) {
  const SessionCase& s = GetParam();
  for (std::uint32_t frames : {1u, 20u, 100u}) {
    SCOPED_TRACE(std::to_string(frames) + " frames");
    const StreamConfig c = Frames(frames);
    test::HostilePeer peer(s.peer);
    Kavrel session;
    test::DeliveredFrames got(c);
    ASSERT_TRUE(session.InitModel(false, 0, 0));
    session.SetCallBack(&test::DeliveredFrames::Callback, &got);
    ASSERT_TRUE(test::ConnectSession(session, s.transport, peer.port()));
    ASSERT_TRUE(peer.AwaitRequest());
    std::uint32_t sequence = 1;
    if (s.peer == test::HostileTransport::kStream) {
      ASSERT_TRUE(peer.Send(StreamOf(c, 0, frames, &sequence)));
    } else {
      for (std::uint32_t i = 0; i < frames; ++i) {
        for (const Bytes& p : test::Packetise(i + 1, PacketFrame(c, i), 1400))
          ASSERT_TRUE(peer.Send(p));
      }
    }
    peer.EndStream();
    EXPECT_TRUE(got.WaitFor(frames, 10s)) << got.count();
    EXPECT_TRUE(ReceiveJobEnds(session)) << "the end of the stream went unnoticed";
    EXPECT_EQ(got.count(), frames);
    EXPECT_EQ(got.corrupt(), 0u);
    EXPECT_FALSE(TestAccess::SessionOf(session)->pipeline->link().activeConnection()->IsOpen());
    EXPECT_TRUE(session.Stop());
  }
}

// A live byte stream with no empty packet after a frame, or with one that shares its send with
// the frame: each frame is delivered once its bytes are in, before the next one is sent.
TEST(HostileStreamSession, AFrameThatArrivedWholeIsDeliveredWithoutWaitingForMore) {
  for (bool emptyAfter : {false, true}) {
    SCOPED_TRACE(emptyAfter ? "empty packet in the same send" : "no empty packet");
    const StreamConfig c = Frames(5);
    test::HostilePeer peer(test::HostileTransport::kStream);
    Kavrel session;
    test::DeliveredFrames got(c);
    ASSERT_TRUE(session.InitModel(false, 0, 0));
    session.SetCallBack(&test::DeliveredFrames::Callback, &got);
    ASSERT_TRUE(test::ConnectSession(session, test::kAllTransports[2], peer.port()));
    ASSERT_TRUE(peer.AwaitRequest());
    std::uint32_t sequence = 1;
    for (std::uint32_t i = 0; i < c.frames; ++i) {
      Bytes bytes = StreamOf(c, i, i + 1, &sequence);
      if (emptyAfter) {
        const Bytes empty = test::MakeStreamPacket(sequence++, {});
        bytes.insert(bytes.end(), empty.begin(), empty.end());
      }
      ASSERT_TRUE(peer.Send(bytes));
      ASSERT_TRUE(got.WaitFor(i + 1, 10s)) << "frame " << i << " held back";
    }
    EXPECT_EQ(got.corrupt(), 0u);
    EXPECT_TRUE(session.Stop());
  }
}

// A whole packet-transport frame (lead bytes included) whose header claims other lengths than
// it carries.
Bytes LyingFrame(const StreamConfig& c, std::uint32_t i, std::uint32_t videoLength,
                 std::uint16_t audioLength, std::size_t body) {
  Bytes frame = PacketFrame(c, i);
  frame.resize(kPacketFrameLead + kFrameHeaderSize + body);
  StoreU32(frame.data() + kPacketFrameLead + 12, videoLength);
  StoreU16(frame.data() + kPacketFrameLead + 20, audioLength);
  return frame;
}

// Bad input between good frames on the packet transports: each one is dropped, and every good
// frame after it arrives.
class HostilePacketSession : public HostileSession {};

TEST_P(HostilePacketSession, EveryBadInputBetweenGoodFramesIsDropped) {
  const SessionCase& s = GetParam();
  const bool udp = s.peer == test::HostileTransport::kUdp;
  struct BadInput {
    const char* name;
    bool udpOnly;  // a datagram's own length; TCP packets have none but the header's
    std::vector<Bytes> packets;
  };
  const StreamConfig c = Frames(12);
  Bytes body(1400, 0x42);
  Bytes trailing = test::MakePacket(0x9000, 5000, 0, 4, body.data(), 100);
  trailing.push_back(0x42);
  Bytes muchLonger = test::MakePacket(0x9001, 5000, 0, 4, body.data(), 100);
  muchLonger.resize(muchLonger.size() + 50, 0x42);
  Bytes claimsNothing = test::MakePacket(0x9002, 5000, 0, 4, body.data(), 0);
  claimsNothing.resize(claimsNothing.size() + 1400, 0x42);
  // A well-formed first packet of frame 3 with one byte more behind it.
  Bytes goodPlusOne = test::Packetise(0x9003, PacketFrame(c, 3), 1400)[0];
  goodPlusOne.push_back(0);
  const BadInput kInputs[] = {
      {"fifteen zero bytes", true, {Bytes(15, 0)}},
      {"a packet with one trailing byte", true, {trailing}},
      {"a packet with 50 trailing bytes", true, {muchLonger}},
      {"a header claiming 0 before 1400 bytes", true, {claimsNothing}},
      {"a good packet with one byte more", true, {goodPlusOne}},
      {"videoLength 0x7FFFFFF0 on a 100-byte body", false,
       test::Packetise(0x9100, LyingFrame(c, 4, 0x7FFFFFF0, 0, 100), 1400)},
      {"audioLength one past the body", false,
       test::Packetise(0x9101, LyingFrame(c, 5, 90, 11, 100), 1400)},
      {"lengths wrapping 32 bits", false,
       test::Packetise(0x9102, LyingFrame(c, 6, 0xFFFFFFF0, 0x20, 100), 1400)},
  };
  test::HostilePeer peer(s.peer);
  Kavrel session;
  test::DeliveredFrames got(c);
  ASSERT_TRUE(session.InitModel(false, 0, 0));
  session.SetCallBack(&test::DeliveredFrames::Callback, &got);
  ASSERT_TRUE(test::ConnectSession(session, s.transport, peer.port()));
  ASSERT_TRUE(peer.AwaitRequest());
  std::uint32_t sequence = 1;
  std::uint32_t sent = 0;
  ASSERT_TRUE(SendFrame(peer, s, c, sent++, &sequence));
  for (const BadInput& input : kInputs) {
    if (input.udpOnly && !udp) continue;
    SCOPED_TRACE(input.name);
    for (const Bytes& p : input.packets) ASSERT_TRUE(peer.Send(p));
    ASSERT_TRUE(SendFrame(peer, s, c, sent++, &sequence));
    ASSERT_TRUE(got.WaitFor(sent, 10s)) << got.count() << " of " << sent;
  }
  ASSERT_LE(sent, c.frames);
  EXPECT_EQ(got.count(), sent) << "no bad input was delivered";
  EXPECT_EQ(got.corrupt(), 0u);
  EXPECT_EQ(TestAccess::SessionOf(session)->pipeline->receiveJob()->runState.load(),
            JobState::kRunning);
  EXPECT_TRUE(session.Stop());
}

INSTANTIATE_TEST_SUITE_P(Transports, HostileSession, ::testing::ValuesIn(kSessions),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Transports, HostileTcpSession,
                         ::testing::Values(kSessions[1], kSessions[2]),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Transports, HostilePacketSession,
                         ::testing::Values(kSessions[0], kSessions[1]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrel
