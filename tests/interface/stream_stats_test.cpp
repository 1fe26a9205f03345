// Kavrel::GetStreamStats on real sessions: the record's size contract, every cause of a dropped
// datagram sent by a peer and read back from its counter, sums that add up over a lossy,
// reordered, duplicated stream and over hostile datagrams, the receive side's state after each
// way a stream ends (with the log line of a job that ended by itself), and reads from another
// thread while frames flow.
#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "interface/Session.h"
#include "kavrel/Kavrel.h"
#include "kavrel/kavrel_c.h"
#include "support/HostilePeer.h"
#include "support/LogCapture.h"
#include "support/NssServer.h"
#include "support/SessionProbe.h"
#include "support/TestAccess.h"
#include "support/Wine.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

constexpr auto kBound = 10s;  // generous bound on every wait

// Takes one snapshot through the C++ interface. A refused call is reported as a test failure but
// does not stop the test: the caller then goes on with whatever the zeroed record holds.
KavrelStreamStats Read(Kavrel& session) {
  KavrelStreamStats s{};
  // The size has to be filled in before the call, because it tells the library how much of the
  // record it may write; a size as small as 7 is refused.
  s.size = sizeof s;
  EXPECT_EQ(session.GetStreamStats(&s), static_cast<std::int32_t>(sizeof s));
  return s;
}

// Polls the stats until done(stats) holds or the bound passes; the last stats read.
KavrelStreamStats WaitUntil(Kavrel& session,
                            const std::function<bool(const KavrelStreamStats&)>& done) {
  // Running into the bound is not a failure here. The last snapshot comes back either way, so a
  // caller has to check the values it waited for. The condition is tested on a first read before
  // any sleep, so a state already reached costs no delay.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  KavrelStreamStats s = Read(session);
  while (!done(s) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    s = Read(session);
  }
  return s;
}

// Sums the drop reasons a packet can be counted under. A new reason in the record has to be added
// here too, or PacketsAddUp stops holding as soon as a packet is dropped for it.
std::uint64_t PacketDrops(const KavrelStreamStats& s) {
  return s.droppedTooShort + s.droppedShorter + s.droppedLonger + s.droppedOtherHost +
         s.droppedNoBuffer + s.droppedTooLarge + s.droppedFrameTooLarge + s.droppedIndexOutside +
         s.droppedDuplicate;
}
// A received packet is either taken into a frame or dropped for one reason. The waits below poll
// for this as well as for their own counts, so that a snapshot taken while a packet is still being
// handled is not the one that gets judged.
bool PacketsAddUp(const KavrelStreamStats& s) {
  return s.packetsReceived == s.packetsAssembled + PacketDrops(s);
}
// Frames balance in two stages. With 10 started, 7 handed off, 1 evicted and 2 pending, the first
// sum holds; the 7 then have to split again, say into 6 delivered and 1 dropped at the gate.
// Pending is part of the sum, so it can hold while frames are still unfinished.
bool FramesAddUp(const KavrelStreamStats& s) {
  return s.framesStarted ==
             s.framesHandedOff + s.framesEvicted + s.framesWithHole + s.framesPending &&
         s.framesHandedOff ==
             s.framesDelivered + s.framesGateDropped + s.framesBadLengths + s.framesDroppedStopped;
}

// Counts frames as the callback sees them, independently of the library's own counters. The count
// is atomic because a test reads it while a session may still be delivering. The user pointer
// given to SetCallBack must be a Delivered, as the cast is unchecked.
struct Delivered {
  std::atomic<std::uint64_t> frames{0};
  static void Callback(_DECODEINFO*, std::int32_t, unsigned char*, std::int32_t, void* user) {
    static_cast<Delivered*>(user)->frames.fetch_add(1);
  }
};

// ---- The record's contract. ----

TEST(StreamStatsContract, SizeNullAndSessionAnswers) {
  // InitModel has not run, so there is no session behind this object. The null record still
  // answers -106 and not -100, which shows that the pointer is judged ahead of the session.
  Kavrel none;
  KavrelStreamStats s{};
  s.size = sizeof s;
  EXPECT_EQ(none.GetStreamStats(&s), -100);
  EXPECT_EQ(none.GetStreamStats(nullptr), -106);

  Kavrel session;
  ASSERT_TRUE(session.InitModel(false, 0, 0));
  // One byte less than the 8-byte head, which the next test shows to be accepted.
  s.size = 7;
  EXPECT_EQ(session.GetStreamStats(&s), -101);
  s = KavrelStreamStats{};
  s.size = sizeof s;
  EXPECT_EQ(session.GetStreamStats(&s), static_cast<std::int32_t>(sizeof(KavrelStreamStats)));
  EXPECT_EQ(s.size, sizeof s) << "the caller's size stays";
  EXPECT_EQ(s.receiveState, 0u) << "idle";

  // A fresh C handle is in the same position as a default Kavrel: it has no session until
  // kavrel_init_model succeeds, which it reports with 1. The handle has to be given back with
  // kavrel_release.
  kavrel_session* handle = kavrel_create();
  EXPECT_EQ(kavrel_get_stream_stats(nullptr, &s), KAVREL_NO_SESSION);
  EXPECT_EQ(kavrel_get_stream_stats(handle, &s), KAVREL_NO_SESSION);
  ASSERT_EQ(kavrel_init_model(handle, 0, 0, 0), 1);
  EXPECT_EQ(kavrel_get_stream_stats(handle, nullptr), KAVREL_NULL_ARGUMENT);
  EXPECT_EQ(kavrel_get_stream_stats(handle, &s), static_cast<std::int32_t>(sizeof s));
  kavrel_release(handle);
}

TEST(StreamStatsContract, AnOlderOrNewerRecordGetsTheWholeFieldsThatFit) {
  Kavrel session;
  ASSERT_TRUE(session.InitModel(false, 0, 0));
  // No stream runs in this test, so the counters are set by hand. Three different values at three
  // places in the record show which fields were copied and that none landed in another's place.
  TestAccess::SessionOf(session)->counters.received.packets.Set(11);
  TestAccess::SessionOf(session)->counters.received.bytes.Set(22);
  TestAccess::SessionOf(session)->counters.handedOff.beforeKeyFrame.Set(33);
  struct Case {
    const char* name;
    std::uint32_t size;
    std::size_t untouchedFrom;  // bytes from here on keep the caller's pattern
  };
  // Stands for a caller whose record is longer than the library's. The library knows nothing of
  // the added fields and must leave them alone.
  struct Newer {
    KavrelStreamStats known;
    std::uint64_t later[3];
  };
  // Only whole fields are written. With size 20, the head and packetsReceived fill bytes 0 to 15;
  // the next field would need bytes 16 to 23, so the 4 bytes that remain are left as they were and
  // untouchedFrom is 16.
  const Case kCases[] = {
      {"just the head", 8, 8},
      {"one field", 16, 16},
      {"a field and a half", 20, 16},
      {"the record before framesBeforeKeyFrame was added", 280, 280},
      {"the whole record", sizeof(KavrelStreamStats), sizeof(KavrelStreamStats)},
      {"a record with three fields more", sizeof(Newer), sizeof(KavrelStreamStats)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Newer record;
    // A nonzero pattern also catches a library that clears the space it does not fill. The size is
    // set afterwards, since this overwrites it.
    std::memset(&record, 0xAB, sizeof record);
    record.known.size = c.size;
    // The answer is the size of the library's own record whatever size the caller gave, so a
    // caller can tell whether its record is shorter or longer.
    EXPECT_EQ(session.GetStreamStats(&record.known),
              static_cast<std::int32_t>(sizeof(KavrelStreamStats)));
    EXPECT_EQ(record.known.size, c.size);
    EXPECT_EQ(record.known.receiveState, 0u);
    // A field is checked only if it lies wholly within the caller's size. Size 20 passes this test
    // but not the one for 24, so there packetsReceived reads 11 and bytesReceived is not looked
    // at.
    if (c.size >= 16) {
      EXPECT_EQ(record.known.packetsReceived, 11u);
    }
    if (c.size >= 24) {
      EXPECT_EQ(record.known.bytesReceived, 22u);
    }
    if (c.size >= sizeof(KavrelStreamStats)) {
      EXPECT_EQ(record.known.framesBeforeKeyFrame, 33u);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    // Runs to the end of the larger record and not just to the caller's size, so a write past that
    // size is caught as well as half a field written inside it.
    for (std::size_t i = c.untouchedFrom; i < sizeof record; ++i) {
      ASSERT_EQ(bytes[i], 0xAB) << "byte " << i;
    }
  }
}

// ---- Each cause of a dropped datagram, sent by a peer. ----

struct DropCase {
  const char* name;
  std::function<void(test::HostilePeer&, Kavrel&)> send;
  // A pointer to the counter the case should move, so that one loop can compare any of them before
  // and after.
  std::uint64_t KavrelStreamStats::*field;
  std::uint64_t alsoTaken = 0;  // packets of the case that are taken into a frame
};

Bytes Payload(std::size_t n) { return Bytes(n, 0x3C); }
// The frame length, index and count are free arguments that need not agree with one another or
// with the payload, which is how the cases below get headers that contradict themselves.
Bytes Packet(std::uint32_t id, std::uint32_t frameLength, std::uint32_t index, std::uint32_t count,
             std::uint16_t payload) {
  const Bytes bytes = Payload(payload);
  return test::MakePacket(id, frameLength, index, count, bytes.data(), payload);
}
// 5000 bytes cut at 1400 give four packets, three full ones and one of 800; the test below counts
// on those four.
std::vector<Bytes> GoodFrame(std::uint32_t id) {
  return test::Packetise(id, test::MakePacketFrame(5000, id), 1400);
}

// Each case sends its bad datagram, then a good frame, and compares the counters with those read
// just before. The cases are built to fail on one rule: index 4 of 4 is not below its count, while
// 999 of 1001 is, so only the slot's limit can refuse it.
TEST(StreamStatsUdp, EveryDroppedDatagramIsCountedUnderItsReason) {
  // "No free receive buffer" is shown on the receive job itself (receive_job_test): in a live
  // session the job waits with a free buffer in hand, so a test cannot time a datagram to meet
  // an empty pool.
  const DropCase kCases[] = {
      {"shorter than a header", [](auto& peer, auto&) { peer.Send(Bytes(13, 1)); },
       &KavrelStreamStats::droppedTooShort},
      {"shorter than its header says",
       [](auto& peer, auto&) {
         // The header still announces 1400 payload bytes after the datagram has been cut to 700.
         Bytes cut = Packet(0x100, 5000, 0, 4, 1400);
         cut.resize(700);
         peer.Send(cut);
       },
       &KavrelStreamStats::droppedShorter},
      {"longer than its header says",
       [](auto& peer, auto&) {
         Bytes longer = Packet(0x101, 5000, 0, 4, 1400);
         longer.push_back(0);
         peer.Send(longer);
       },
       &KavrelStreamStats::droppedLonger},
      {"from another host",
       [](auto& peer, auto&) { peer.SendFromOtherAddress(Packet(0x102, 5000, 0, 4, 1400)); },
       &KavrelStreamStats::droppedOtherHost},
      {"larger than a receive buffer",
       [](auto& peer, auto&) { peer.Send(Packet(0x103, 50000, 0, 4, 1700)); },
       &KavrelStreamStats::droppedTooLarge},
      {"payload over 1486", [](auto& peer, auto&) { peer.Send(Packet(0x104, 50000, 0, 34, 1487)); },
       &KavrelStreamStats::droppedTooLarge},
      {"its frame larger than a slot",
       [](auto& peer, auto&) { peer.Send(Packet(0x105, 2 * 1048576, 0, 1499, 1400)); },
       &KavrelStreamStats::droppedFrameTooLarge},
      {"index not below the count",
       [](auto& peer, auto&) { peer.Send(Packet(0x106, 5000, 4, 4, 1400)); },
       &KavrelStreamStats::droppedIndexOutside},
      {"index past the slot",
       [](auto& peer, auto&) { peer.Send(Packet(0x107, 5000, 999, 1001, 1400)); },
       &KavrelStreamStats::droppedIndexOutside},
      {"a packet of a frame under reassembly twice",
       [](auto& peer, auto&) {
         // The first copy is taken and starts frame 0x108, hence the 1 in alsoTaken; the second is
         // the duplicate. The frame's other three packets are never sent, so it stays unfinished.
         peer.Send(Packet(0x108, 5000, 0, 4, 1400));
         peer.Send(Packet(0x108, 5000, 0, 4, 1400));
       },
       &KavrelStreamStats::droppedDuplicate, 1},
  };
  test::HostilePeer peer(test::HostileTransport::kUdp);
  Kavrel session;
  Delivered got;
  ASSERT_TRUE(session.InitModel(false, 0, 0));
  session.SetCallBack(&Delivered::Callback, &got);
  ASSERT_TRUE(test::ConnectSession(session, test::kAllTransports[0], peer.port()));
  ASSERT_TRUE(peer.AwaitRequest());
  // Good frames count up from 1 while the bad packets use ids from 0x100, so a bad packet cannot
  // become part of a good frame.
  std::uint32_t goodId = 1;
  for (const DropCase& c : kCases) {
    SCOPED_TRACE(c.name);
    if (test::UnderWine() && std::string(c.name) == "from another host") {
      std::printf("%s: left out under Wine, which reports 127.0.0.2 as 127.0.0.1\n", c.name);
      continue;
    }
    // The counters run on through the whole session, so each case is judged by differences and not
    // by totals.
    const KavrelStreamStats before = Read(session);
    c.send(peer, session);
    // A good frame after it shows the stream goes on, and that the bad datagram was taken first.
    for (const Bytes& p : GoodFrame(goodId++)) peer.Send(p);
    const KavrelStreamStats after = WaitUntil(session, [&](const KavrelStreamStats& s) {
      return s.framesDelivered > before.framesDelivered && PacketsAddUp(s);
    });
    EXPECT_EQ(after.framesDelivered, before.framesDelivered + 1);
    EXPECT_GT(after.*c.field, before.*c.field);
    // Nothing but the case's own reason moved.
    EXPECT_EQ(PacketDrops(after) - PacketDrops(before), after.*c.field - before.*c.field);
    // Four packets from the good frame, plus what the case itself had taken: 5 for the duplicate
    // case, 4 for the others.
    EXPECT_EQ(after.packetsAssembled - before.packetsAssembled, 4u + c.alsoTaken);
    EXPECT_TRUE(PacketsAddUp(after));
    EXPECT_TRUE(FramesAddUp(after));
    // State 1 means still receiving: a bad datagram costs only itself and does not end the stream.
    EXPECT_EQ(after.receiveState, 1u);
  }
  // goodId is one past the last id used, and a case left out does not advance it, so this is the
  // number of good frames sent: 10 when all ten cases run.
  EXPECT_EQ(got.frames.load(), goodId - 1);
  EXPECT_TRUE(session.Stop());
}

// ---- Sums over a lossy, reordered, duplicated stream from the local media server. ----

TEST(StreamStatsUdp, CountsAddUpOverALossyReorderedDuplicatedStream) {
#ifndef KAVREL_NSS_SERVER
  GTEST_SKIP() << "nss-server not built";
#else
  test::NssServer server(KAVREL_NSS_SERVER,
                         {"--transport", "udp", "--frames", "300", "--fps", "250", "--video-bytes",
                          "3000-9000", "--loss", "0.03", "--reorder", "0.1", "--duplicate", "0.1",
                          "--seed", "7", "--linger-ms", "500"});
  ASSERT_TRUE(server.Start()) << server.error();
  Kavrel session;
  Delivered got;
  ASSERT_TRUE(session.InitModel(false, 0, 0));
  session.SetCallBack(&Delivered::Callback, &got);
  ASSERT_TRUE(test::ConnectSession(session, test::kAllTransports[0], server.port()));
  const auto done = server.WaitForEvent("done", 60s);
  ASSERT_TRUE(done.has_value()) << server.Stderr();
  const auto sent = static_cast<std::uint64_t>(done->Number("packets_sent"));
  const auto bytes = static_cast<std::uint64_t>(done->Number("bytes_sent"));
  // The server's totals are final once it reports done, but its last packets may still be on their
  // way through the session, so the comparison waits until they are counted.
  const KavrelStreamStats s = WaitUntil(session, [&](const KavrelStreamStats& now) {
    return now.packetsReceived >= sent && PacketsAddUp(now);
  });
  EXPECT_EQ(s.packetsReceived, sent) << "loopback loses nothing the server sent";
  EXPECT_EQ(s.bytesReceived, bytes);
  EXPECT_TRUE(PacketsAddUp(s));
  EXPECT_TRUE(FramesAddUp(s));
  EXPECT_GT(s.droppedDuplicate, 0u);
  EXPECT_GT(s.framesEvicted + s.framesPending, 0u) << "lost packets leave frames unfinished";
  // Loose bounds in place of an exact count: of 300 frames the losses must cost at least one and
  // fewer than 200.
  EXPECT_LT(s.framesDelivered, 300u);
  EXPECT_GT(s.framesDelivered, 100u);
  EXPECT_EQ(s.framesDelivered, got.frames.load());
  // Lost, late and repeated packets are still well formed, so none of them may be counted under a
  // reason meant for malformed or foreign datagrams.
  EXPECT_EQ(s.droppedTooShort + s.droppedShorter + s.droppedLonger + s.droppedOtherHost +
                s.droppedTooLarge + s.droppedIndexOutside + s.droppedNoBuffer,
            0u);
  EXPECT_NE(s.lastFrameUnixMs, 0u);
  EXPECT_TRUE(session.Stop());
  EXPECT_EQ(Read(session).receiveState, 5u);
#endif
}

// ---- The receive side's state after each way a stream ends. ----

struct EndCase {
  const char* name;
  const char* transport;  // kAllTransports name
  // Makes the stream end (or not); returns the server's port and keeps the peer alive.
  std::function<void(Kavrel&, const test::TransportCase&)> run;
  // The expected receiveState. In the cases below 2 is a close by the server, 3 a reset, 4 data
  // that breaks the stream's format and 5 a Stop; before these come 0 for idle and 1 for
  // receiving.
  std::uint32_t state;
  bool loggedAnEnd;
};

// Runs one ending against a peer that lives only inside this call. A failed ASSERT here leaves
// just this helper, and the caller's check of the state then runs all the same.
void WithHostile(test::HostileTransport kind, Kavrel& session, const test::TransportCase& t,
                 const std::function<void(test::HostilePeer&)>& then) {
  test::HostilePeer peer(kind);
  ASSERT_TRUE(test::ConnectSession(session, t, peer.port()));
  ASSERT_TRUE(peer.AwaitRequest());
  then(peer);
  // The peer must outlive the end of the stream: if it were destroyed earlier, its own closing
  // could become the reason that is recorded. The result is not needed, since the caller reads the
  // state again.
  WaitUntil(session, [](const KavrelStreamStats& s) { return s.receiveState != 1; });
}

void WithServer(std::vector<std::string> args, Kavrel& session, const test::TransportCase& t) {
#ifdef KAVREL_NSS_SERVER
  // The common arguments go in front of the case's own. 50 frames at 100 a second give about half
  // a second of stream in which the fault can strike.
  args.insert(args.begin(), {"--transport", t.server, "--frames", "50", "--fps", "100"});
  test::NssServer server(KAVREL_NSS_SERVER, args);
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_TRUE(test::ConnectSession(session, t, server.port()));
  WaitUntil(session, [](const KavrelStreamStats& s) { return s.receiveState != 1; });
#else
  (void)args;
  (void)session;
  (void)t;
#endif
}

TEST(StreamStatsState, EachEndReadsBackAsItsState) {
  const EndCase kCases[] = {
      {"tcp: the server closes", "tcp",
       [](Kavrel& k, const test::TransportCase& t) {
         WithHostile(test::HostileTransport::kStream, k, t, [](auto& peer) { peer.EndStream(); });
       },
       2, true},
      {"rp: the server closes", "rp",
       [](Kavrel& k, const test::TransportCase& t) {
         WithHostile(test::HostileTransport::kPrefixed, k, t, [](auto& peer) { peer.EndStream(); });
       },
       2, true},
      {"tcp: the server resets", "tcp",
       [](Kavrel& k, const test::TransportCase& t) {
         WithServer({"--reset-after", "3"}, k, t);
       },
       3, true},
      {"rp: the server resets", "rp",
       [](Kavrel& k, const test::TransportCase& t) {
         WithServer({"--reset-after", "3"}, k, t);
       },
       3, true},
      {"tcp: a wrong sequence number", "tcp",
       [](Kavrel& k, const test::TransportCase& t) {
         WithServer({"--bad-sequence-at", "5", "--flush-every", "1"}, k, t);
       },
       4, true},
      {"rp: a length prefix over 1400", "rp",
       [](Kavrel& k, const test::TransportCase& t) {
         WithHostile(test::HostileTransport::kPrefixed, k, t, [](auto& peer) {
           // A header of zeros except for the length at offset 12, set to 1401, one over the
           // limit. No payload follows it: the length alone has to end the stream.
           Bytes header(kPacketHeaderSize, 0);
           StoreU16(header.data() + 12, 1401);
           peer.Send(header);
         });
       },
       4, true},
      {"udp: Stop", "udp",
       [](Kavrel& k, const test::TransportCase& t) {
         // Stop runs while the peer is still open, so state 5 can come only from the stop and not
         // from a close on the other side.
         WithHostile(test::HostileTransport::kUdp, k, t, [&](auto&) { EXPECT_TRUE(k.Stop()); });
       },
       5, false},
      {"tcp: Stop", "tcp",
       [](Kavrel& k, const test::TransportCase& t) {
         WithHostile(test::HostileTransport::kStream, k, t, [&](auto&) { EXPECT_TRUE(k.Stop()); });
       },
       5, false},
      {"rp: Stop", "rp",
       [](Kavrel& k, const test::TransportCase& t) {
         WithHostile(test::HostileTransport::kPrefixed, k, t,
                     [&](auto&) { EXPECT_TRUE(k.Stop()); });
       },
       5, false},
  };
  for (const EndCase& c : kCases) {
    SCOPED_TRACE(c.name);
#ifndef KAVREL_NSS_SERVER
    if (std::string(c.name).find("server resets") != std::string::npos) continue;
#endif
    if (test::UnderWine() && std::string(c.name).find("server resets") != std::string::npos) {
      std::printf("%s: left out under Wine, which sends no reset for a close with linger 0\n",
                  c.name);
      continue;
    }
    const test::TransportCase* t = nullptr;
    for (const auto& each : test::kAllTransports) {
      if (std::string(each.name) == c.transport) t = &each;
    }
    ASSERT_NE(t, nullptr);
    // Started before the session exists, so that it covers the session's whole life.
    test::LogCapture log;
    Kavrel session;
    ASSERT_TRUE(session.InitModel(false, 0, 0));
    EXPECT_EQ(Read(session).receiveState, 0u);
    c.run(session, *t);
    EXPECT_EQ(Read(session).receiveState, c.state);
    // The stop afterwards keeps the reason the stream ended for.
    EXPECT_TRUE(session.Stop());
    EXPECT_EQ(Read(session).receiveState, c.state);
    // Drops the only reference to the session before the log is read, so lines written during its
    // teardown are searched too. That matters most for the Stop cases, where no line may say that
    // the job ended by itself.
    session = Kavrel();
    const std::string text = log.Text();
    const bool logged = text.find("ended by itself") != std::string::npos;
    EXPECT_EQ(logged, c.loggedAnEnd) << text;
    if (c.loggedAnEnd) {
      EXPECT_NE(text.find("of 127.0.0.1:"), std::string::npos) << text;
      // The log line has to name the transport that the case's tcpStream and mode select, besides
      // the server's address.
      EXPECT_NE(text.find(TransportName(ChooseTransport(t->tcpStream, t->mode))), std::string::npos)
          << text;
    }
  }
}

// ---- Reads from another thread while frames flow (the tsan preset checks the races). ----

TEST(StreamStatsThreads, ReadsFromAnotherThreadSeeCountsOnlyGrow) {
#ifndef KAVREL_NSS_SERVER
  GTEST_SKIP() << "nss-server not built";
#else
  for (const test::TransportCase& t : test::kAllTransports) {
    SCOPED_TRACE(t.name);
    std::vector<std::string> args = {"--transport", t.server, "--frames", "200", "--fps", "400"};
    if (std::string(t.server) == "tcp") args.insert(args.end(), {"--flush-every", "1"});
    test::NssServer server(KAVREL_NSS_SERVER, args);
    ASSERT_TRUE(server.Start()) << server.error();
    Kavrel session;
    Delivered got;
    ASSERT_TRUE(session.InitModel(false, 0, 0));
    session.SetCallBack(&Delivered::Callback, &got);
    std::atomic<bool> reading{true};
    std::atomic<std::uint64_t> reads{0};
    std::atomic<bool> shrank{false};
    // The reader starts before the connection is made, so its reads also cover the change from
    // idle to receiving. It reports through atomics, which are judged on the test's thread once it
    // has ended.
    std::thread reader([&] {
      KavrelStreamStats last{};
      while (reading.load()) {
        // A fresh zeroed record for each read: a call that failed would leave zeros, which show up
        // as a shrunken count once anything has been received.
        KavrelStreamStats s{};
        s.size = sizeof s;
        session.GetStreamStats(&s);
        // Only running totals are compared. A value such as framesPending may rightly fall from
        // one read to the next.
        if (s.packetsReceived < last.packetsReceived || s.bytesReceived < last.bytesReceived ||
            s.framesHandedOff < last.framesHandedOff || s.framesDelivered < last.framesDelivered) {
          shrank.store(true);
        }
        last = s;
        reads.fetch_add(1);
      }
    });
    ASSERT_TRUE(test::ConnectSession(session, t, server.port()));
    const KavrelStreamStats s =
        WaitUntil(session, [](const KavrelStreamStats& now) { return now.framesDelivered >= 200; });
    // The reader loops until this flag is cleared, so it has to come before the join or the join
    // would not return.
    reading.store(false);
    reader.join();
    EXPECT_EQ(s.framesDelivered, 200u);
    // Without at least one read, the check that nothing shrank would pass without having tested
    // anything.
    EXPECT_GT(reads.load(), 0u);
    EXPECT_FALSE(shrank.load());
    EXPECT_TRUE(session.Stop());
  }
#endif
}

}  // namespace
}  // namespace kavrel
