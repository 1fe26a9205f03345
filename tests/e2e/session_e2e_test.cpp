// A whole session against the local media server on 127.0.0.1: every transport, the player and
// the decode callback, reordering and loss, recording, flow control, stopping and teardown.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interface/Session.h"
#include "jobs/BufferPool.h"
#include "kavrel/Kavrel.h"
#include "player/VardoState.h"
#include "record/RecordReader.h"
#include "support/LoopbackPeers.h"
#include "support/NssServer.h"
#include "support/PlantedSession.h"
#include "support/ProcessCounts.h"
#include "support/SyntheticFrames.h"
#include "support/TempDir.h"
#include "support/Wine.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::NssServer;
using test::StreamConfig;
using test::ThreadCount;

#ifdef KAVREL_NSS_SERVER
const char* const kServer = KAVREL_NSS_SERVER;
#else
const char* const kServer = nullptr;
#endif

struct Transport {
  const char* name;
  const char* server;  // nss-server's --transport
  std::uint8_t tcpStream;
  std::uint32_t mode;     // InitNetwork's transportMode
  std::int32_t protocol;  // SetNssProtocolVersion
  std::uint8_t byte38;
  std::uint8_t byte39;
};

const Transport kTransports[] = {
    {"udp", "udp", 0, 0, 259, 0, 0},
    {"rp", "rp", 0, 3, 259, 0, 0},
    {"tcp258", "tcp", 1, 0, 258, 1, 0},
    {"tcp259", "tcp", 1, 0, 259, 1, 1},
};

void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

// What the decode callback saw: each frame's description and bytes, in order.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<_DECODEINFO> infos;
  std::vector<std::vector<std::uint8_t>> frames;
  std::atomic<bool> closed{false};  // set once the session's last object has gone
  std::atomic<int> lateCalls{0};    // callbacks after that
  std::atomic<int> slowFrames{0};   // sleep in the first slowFrames calls
  // When given, the sleeps end early once it is set.
  const std::atomic<bool>* slowUntil = nullptr;

  static void Callback(_DECODEINFO* info, std::int32_t, unsigned char* data, std::int32_t length,
                       void* user) {
    auto* self = static_cast<Received*>(user);
    if (self->closed.load()) self->lateCalls.fetch_add(1);
    if (self->slowFrames.load() > 0 && (self->slowUntil == nullptr || !self->slowUntil->load())) {
      self->slowFrames.fetch_sub(1);
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    self->infos.push_back(*info);
    self->frames.emplace_back(data, data + length);
    self->changed.notify_all();
  }
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return frames.size() >= count; });
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
};

StreamConfig Stream(std::uint32_t frames, std::uint32_t fps = 250) {
  StreamConfig c;
  c.frames = frames;
  c.fps = fps;
  c.videoMin = 2000;
  c.videoMax = 9000;
  c.audioMin = 0;
  c.audioMax = 300;
  return c;
}

// The index of a synthetic frame from its time (fps distinct sub-seconds per second).
std::int64_t IndexOf(const StreamConfig& c, const _DECODEINFO& info) {
  const std::uint32_t rate = synthetic::TimestampRate(c);
  const std::int64_t second = static_cast<std::uint32_t>(info.seconds) - c.startTime;
  const std::int64_t within = static_cast<std::int64_t>(info.subSecond) * rate / 1000;
  return second * rate + within;
}

// True when the delivered frame is byte for byte synthetic frame i (its bytes behind the
// 24-byte header, and its description).
::testing::AssertionResult IsFrame(const StreamConfig& c, std::uint32_t i, const _DECODEINFO& info,
                                   const std::vector<std::uint8_t>& bytes) {
  const std::vector<std::uint8_t> expected = test::ExpectedFrame(c, i);
  if (bytes.size() + kFrameHeaderSize != expected.size() ||
      std::memcmp(bytes.data(), expected.data() + kFrameHeaderSize, bytes.size()) != 0) {
    return ::testing::AssertionFailure() << "frame " << i << " bytes differ";
  }
  if (static_cast<std::uint32_t>(info.seconds) != synthetic::Seconds(c, i) ||
      static_cast<std::uint32_t>(info.subSecond) != synthetic::SubSecond(c, i) ||
      static_cast<std::uint32_t>(info.videoLength) != synthetic::VideoBytes(c, i) ||
      static_cast<std::uint32_t>(info.audioLength) != synthetic::AudioBytes(c, i) ||
      info.videoInfo1 != synthetic::kVideoInfo1 || info.videoInfo2 != synthetic::kVideoInfo2 ||
      info.videoInfo3 != synthetic::kVideoInfo3 || info.reserved != 0) {
    return ::testing::AssertionFailure() << "frame " << i << " description differs";
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> ServerArgs(const Transport& t, const StreamConfig& c,
                                    std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--transport", t.server};
  for (auto& a : test::StreamArgs(c)) args.push_back(a);
  for (auto& a : extra) args.push_back(a);
  return args;
}

// A session built and connected to the server, its request sent and the stream started.
// flow: installed after InitNetwork, when the receive job exists.
bool Connect(Kavrel& session, const Transport& t, std::uint16_t port, const char* request = "ch1",
             std::uint32_t value = 9, void* flowCallback = nullptr, void* flowContext = nullptr) {
  session.SetNssProtocolVersion(t.protocol);
  if (!session.InitNetwork("127.0.0.1", port, 0, t.tcpStream, t.mode, 0)) return false;
  if (flowCallback != nullptr && session.SetTCPRecordCB(42, flowCallback, flowContext) != 0) {
    return false;
  }
  if (!session.RemoteMediaRequery(request, static_cast<std::uint32_t>(std::strlen(request)),
                                  value)) {
    return false;
  }
  return session.Start();
}

// A session built for the decode callback, connected and started.
bool StartReceiving(Kavrel& session, Received& got, const Transport& t, std::uint16_t port,
                    void* flowCallback = nullptr, void* flowContext = nullptr) {
  if (!session.InitModel(false, 0, 0)) return false;
  session.SetCallBack(&Received::Callback, &got);
  return Connect(session, t, port, "ch1", 9, flowCallback, flowContext);
}

// Waits until no more than target threads run. The test's own helpers (the media server's output
// reader) may end meanwhile, so the count can fall below target.
int WaitForThreadCount(int target, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int now = ThreadCount();
  while (now > target && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    now = ThreadCount();
  }
  return now;
}

class SessionE2E : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (kServer == nullptr) GTEST_SKIP() << "nss-server not built";
  }
};

TEST_P(SessionE2E, DecodeCallbackReceivesEveryFrameByteExactAndInOrder) {
  const Transport& t = GetParam();
  const StreamConfig c = Stream(300);
  NssServer server(kServer, ServerArgs(t, c));
  ASSERT_TRUE(server.Start()) << server.error();
  Received got;
  {
    Kavrel session;
    ASSERT_TRUE(StartReceiving(session, got, t, server.port()));
    ASSERT_TRUE(got.WaitFor(c.frames, 30s)) << "got " << got.size() << " frames";
    session.Stop();
  }
  ASSERT_EQ(got.size(), c.frames);
  for (std::uint32_t i = 0; i < c.frames; ++i) {
    ASSERT_TRUE(IsFrame(c, i, got.infos[i], got.frames[i]));
  }
  auto request = server.WaitForMessage("request", 5s);
  ASSERT_TRUE(request.has_value());
  const std::vector<std::uint8_t> bytes = request->bytes();
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_EQ(std::memcmp(bytes.data() + 8, "ch1\0", 4), 0);
  EXPECT_EQ(LoadU32(bytes.data() + 28), 9u);
  EXPECT_EQ(bytes[38], t.byte38);
  EXPECT_EQ(bytes[39], t.byte39);
}

TEST_P(SessionE2E, PlayerLibraryCountsEveryFrame) {
  const Transport& t = GetParam();
  const StreamConfig c = Stream(200);
  NssServer server(kServer, ServerArgs(t, c));
  ASSERT_TRUE(server.Start()) << server.error();
  Kavrel session;
  ASSERT_TRUE(session.InitModel(true, 11, 22));
  const std::int32_t instance = TestAccess::SessionOf(session)->playerInstance;
  ASSERT_NE(instance, 0);
  ASSERT_TRUE(Connect(session, t, server.port()));
  VardoState state{};
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(VARDO_InspectInstance(instance, &state), 1);
    if (state.videoFrames >= c.frames) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(state.videoFrames, c.frames);
  EXPECT_EQ(state.createArg1, 11);
  std::uint64_t audioFrames = 0;
  for (std::uint32_t i = 0; i < c.frames; ++i) audioFrames += synthetic::AudioBytes(c, i) > 0;
  EXPECT_EQ(state.audioFrames, audioFrames);
  // Frames that came through the gate (TCP byte stream) carry their time to the player.
  const std::uint32_t last = c.frames - 1;
  if (t.tcpStream != 0) {
    EXPECT_EQ(static_cast<std::uint32_t>(state.lastVideo.seconds), synthetic::Seconds(c, last));
  } else {
    EXPECT_EQ(state.lastVideo.seconds, 0);
  }
}

TEST_P(SessionE2E, RecordHoldsExactlyTheFramesDeliveredWhileItRan) {
  const Transport& t = GetParam();
  const StreamConfig c = Stream(300, 100);
  test::TempDir dir;
  const std::string path = dir.File("stream.avo");
  NssServer server(kServer, ServerArgs(t, c));
  ASSERT_TRUE(server.Start()) << server.error();
  Received got;
  std::size_t before = 0, after = 0;
  {
    Kavrel session;
    ASSERT_TRUE(StartReceiving(session, got, t, server.port()));
    ASSERT_TRUE(got.WaitFor(50, 30s));
    char fileInfo[20] = "e2e";
    ASSERT_EQ(session.StartLocalRecord(path.c_str(), fileInfo, 3, 4, nullptr), 0);
    before = got.size();
    EXPECT_TRUE(session.IsLocalRecord());
    ASSERT_TRUE(got.WaitFor(before + 100, 30s));
    EXPECT_EQ(session.StopLocalRecord(), 0);
    after = got.size();
    EXPECT_FALSE(session.IsLocalRecord());
    session.Stop();
  }
  RecordReader reader;
  ASSERT_TRUE(reader.Open(path));
  EXPECT_TRUE(reader.Check()) << "the finished record is sound";
  reader.Rewind();
  std::vector<std::vector<std::uint8_t>> recorded;
  RecordFrame frame;
  while (reader.NextFrame(&frame)) recorded.emplace_back(frame.bytes, frame.bytes + frame.length);
  ASSERT_GT(recorded.size(), 0u);
  // The recorded frames are one unbroken run of the delivered ones, beginning at most one frame
  // before the start returned and ending at most one frame after the stop returned.
  FrameHeader header;
  FrameHeader::Read(recorded.front().data(), recorded.front().size(), &header);
  const std::uint32_t rate = synthetic::TimestampRate(c);
  const std::uint32_t start = (header.seconds - c.startTime) * rate +
                              static_cast<std::uint32_t>(header.subSecond) * rate / 1000;
  // The last recorded frame: at least the frames the test waited for before it stopped the
  // record (they were written before they were delivered), and none the library had not yet
  // handed off when the stop returned.
  const std::size_t end = start + recorded.size() - 1;
  EXPECT_LE(start, before + 1);
  EXPECT_GE(end + 2, before + 100);
  EXPECT_LE(end, after);
  for (std::size_t k = 0; k < recorded.size(); ++k) {
    ASSERT_EQ(recorded[k], test::ExpectedFrame(c, start + static_cast<std::uint32_t>(k)))
        << "record frame " << k;
  }
}

TEST_P(SessionE2E, StopAndTeardownEndEveryThreadOfTheSession) {
  const Transport& t = GetParam();
  const StreamConfig c = Stream(2000, 200);
  NssServer server(kServer, ServerArgs(t, c));
  ASSERT_TRUE(server.Start()) << server.error();
  const int threadsBefore = ThreadCount();
  Received got;
  {
    Kavrel session;
    ASSERT_TRUE(StartReceiving(session, got, t, server.port()));
    ASSERT_TRUE(got.WaitFor(20, 30s));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(session.Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  EXPECT_LE(WaitForThreadCount(threadsBefore, 5s), threadsBefore);
}

TEST_P(SessionE2E, NoCallbackArrivesAfterTheLastObjectIsDestroyed) {
  const Transport& t = GetParam();
  const StreamConfig c = Stream(3000, 500);
  NssServer server(kServer, ServerArgs(t, c));
  ASSERT_TRUE(server.Start()) << server.error();
  Received got;
  auto* session = new Kavrel();
  ASSERT_TRUE(StartReceiving(*session, got, t, server.port()));
  ASSERT_TRUE(got.WaitFor(30, 30s));
  Kavrel copy(*session);
  delete session;  // the copy keeps the stream going
  const std::size_t seen = got.size();
  EXPECT_TRUE(got.WaitFor(seen + 5, 30s)) << "frames still flow through the copy";
  const auto started = std::chrono::steady_clock::now();
  copy = Kavrel();  // the last reference goes while frames flow
  got.closed = true;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got.lateCalls.load(), 0);
}

TEST_P(SessionE2E, StopThroughACopyStopsTheStreamTheOriginalStarted) {
  const Transport& t = GetParam();
  const StreamConfig c = Stream(3000, 200);
  NssServer server(kServer, ServerArgs(t, c));
  ASSERT_TRUE(server.Start()) << server.error();
  Received got;
  Kavrel original;
  ASSERT_TRUE(StartReceiving(original, got, t, server.port()));
  ASSERT_TRUE(got.WaitFor(10, 30s));
  {
    Kavrel copy = original;
    EXPECT_TRUE(copy.Stop());
  }
  // The copy's end did not tear the session down: the original still answers.
  EXPECT_FALSE(original.IsLocalRecord());
  std::this_thread::sleep_for(100ms);
  const std::size_t settled = got.size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(got.size(), settled) << "no frame after Stop";
}

INSTANTIATE_TEST_SUITE_P(Transports, SessionE2E, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

class SessionFaults : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (kServer == nullptr) GTEST_SKIP() << "nss-server not built";
  }
};

// A server that stops sending, resets, or never answers never hangs Stop or the teardown.
TEST_P(SessionFaults, StopAndTeardownReturnPromptlyWhateverThePeerDoes) {
  const Transport& t = GetParam();
  const StreamConfig c = Stream(5000, 200);
  const std::vector<std::vector<std::string>> faults = {
      {"--stop-after", "200"}, {"--reset-after", "200"}, {"--never-answer"}};
  for (const auto& fault : faults) {
    if (fault[0] == "--reset-after" && t.tcpStream == 0 && t.mode != 3) continue;  // TCP only
    SCOPED_TRACE(fault[0]);
    NssServer server(kServer, ServerArgs(t, c, fault));
    ASSERT_TRUE(server.Start()) << server.error();
    const int threadsBefore = ThreadCount();
    Received got;
    std::chrono::steady_clock::duration stopTook{}, teardownTook{};
    {
      Kavrel session;
      ASSERT_TRUE(StartReceiving(session, got, t, server.port()));
      if (fault[0] != "--never-answer") {
        ASSERT_TRUE(got.WaitFor(15, 30s));
      }
      std::this_thread::sleep_for(200ms);  // let the peer's fault take effect
      auto started = std::chrono::steady_clock::now();
      session.Stop();
      stopTook = std::chrono::steady_clock::now() - started;
      started = std::chrono::steady_clock::now();
      session = Kavrel();
      teardownTook = std::chrono::steady_clock::now() - started;
    }
    EXPECT_LT(stopTook, 1s);
    EXPECT_LT(teardownTook, 1s);
    EXPECT_LE(WaitForThreadCount(threadsBefore, 5s), threadsBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, SessionFaults, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionE2EUdp, ReorderingAndDuplicationLoseNothing) {
  if (kServer == nullptr) GTEST_SKIP() << "nss-server not built";
  const StreamConfig c = Stream(300);
  NssServer server(kServer,
                   ServerArgs(kTransports[0], c, {"--reorder", "0.05", "--duplicate", "0.05"}));
  ASSERT_TRUE(server.Start()) << server.error();
  Received got;
  Kavrel session;
  ASSERT_TRUE(StartReceiving(session, got, kTransports[0], server.port()));
  ASSERT_TRUE(got.WaitFor(c.frames, 30s)) << got.size();
  session.Stop();
  std::vector<bool> seen(c.frames, false);
  for (std::size_t k = 0; k < got.size(); ++k) {
    const std::int64_t i = IndexOf(c, got.infos[k]);
    ASSERT_GE(i, 0);
    ASSERT_LT(i, c.frames);
    EXPECT_TRUE(IsFrame(c, static_cast<std::uint32_t>(i), got.infos[k], got.frames[k]));
    EXPECT_FALSE(seen[i]) << "frame " << i << " delivered twice";
    seen[i] = true;
  }
}

TEST(SessionE2EUdp, LossDropsWholeFramesAndCorruptsNone) {
  if (kServer == nullptr) GTEST_SKIP() << "nss-server not built";
  StreamConfig c = Stream(300);
  c.seed = 7;
  NssServer server(kServer, ServerArgs(kTransports[0], c, {"--loss", "0.05"}));
  ASSERT_TRUE(server.Start()) << server.error();
  Received got;
  Kavrel session;
  ASSERT_TRUE(StartReceiving(session, got, kTransports[0], server.port()));
  ASSERT_TRUE(server.WaitForEvent("done", 30s).has_value());
  got.WaitFor(c.frames, 500ms);  // whatever is still on its way
  session.Stop();
  EXPECT_LT(got.size(), c.frames) << "5% packet loss loses frames";
  EXPECT_GT(got.size(), c.frames / 2);
  for (std::size_t k = 0; k < got.size(); ++k) {
    const std::int64_t i = IndexOf(c, got.infos[k]);
    ASSERT_GE(i, 0);
    ASSERT_LT(i, c.frames);
    EXPECT_TRUE(IsFrame(c, static_cast<std::uint32_t>(i), got.infos[k], got.frames[k]));
  }
}

// Flow control over the TCP byte stream: a slow decode callback fills the pool.
struct FlowEvents {
  std::mutex mutex;
  std::vector<std::int32_t> events;
  std::atomic<bool> raised{false};  // the first "nearly full" came
  static std::int32_t Callback(std::int32_t user, std::int32_t event, void* context) {
    auto* self = static_cast<FlowEvents*>(context);
    EXPECT_EQ(user, 42);
    if (event == 1) self->raised.store(true);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.push_back(event);
    return 0;
  }
  std::vector<std::int32_t> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

TEST(SessionE2ETcp, SlowConsumerRaisesHighThenLowFlowEventsInTurn) {
  if (kServer == nullptr) GTEST_SKIP() << "nss-server not built";
  if (test::UnderWine()) {
    GTEST_SKIP() << "under Wine every socket call is a round trip to the Wine server: the local "
                    "media server sends its small stream packets at about 4 MB/s, too slowly to "
                    "fill the pool ahead of the slow consumer";
  }
  StreamConfig c = Stream(400, 0);
  c.videoMin = c.videoMax = 100000;  // 40 MB: more than the pool's 40 buffers of 256 KiB
  NssServer server(kServer, ServerArgs(kTransports[3], c));
  ASSERT_TRUE(server.Start()) << server.error();
  // Slow until the pool reports itself nearly full (at most the whole stream, 20 ms a frame),
  // however fast the machine receives.
  FlowEvents flow;
  Received got;
  got.slowFrames = static_cast<int>(c.frames);
  got.slowUntil = &flow.raised;
  Kavrel session;
  ASSERT_TRUE(StartReceiving(session, got, kTransports[3], server.port(),
                             reinterpret_cast<void*>(&FlowEvents::Callback), &flow));
  ASSERT_TRUE(got.WaitFor(c.frames, 60s)) << got.size();
  session.Stop();
  const std::vector<std::int32_t> events = flow.Snapshot();
  ASSERT_GE(events.size(), 2u);
  for (std::size_t k = 0; k < events.size(); ++k) {
    EXPECT_EQ(events[k], k % 2 == 0 ? 1 : 2) << "event " << k;
  }
}

TEST(SessionE2ETcp, WrongSequenceNumberEndsTheStreamWithEventThreeOnce) {
  if (kServer == nullptr) GTEST_SKIP() << "nss-server not built";
  const StreamConfig c = Stream(300);
  NssServer server(kServer, ServerArgs(kTransports[3], c, {"--bad-sequence-at", "100"}));
  ASSERT_TRUE(server.Start()) << server.error();
  Received got;
  FlowEvents flow;
  Kavrel session;
  ASSERT_TRUE(StartReceiving(session, got, kTransports[3], server.port(),
                             reinterpret_cast<void*>(&FlowEvents::Callback), &flow));
  ASSERT_TRUE(server.WaitForEvent("done", 30s).has_value());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (flow.Snapshot().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);
  // Event 3 comes once and first. The receive job goes on filling the pool that nobody drains
  // any more, so event 1 (the pool is high) may follow; nothing else may.
  const std::vector<std::int32_t> events = flow.Snapshot();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], 3);
  EXPECT_EQ(std::count(events.begin(), events.end(), 3), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), 2), 0);
  EXPECT_LT(got.size(), c.frames);
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_TRUE(IsFrame(c, static_cast<std::uint32_t>(k), got.infos[k], got.frames[k]));
  }
  session.Stop();
}

TEST(SessionControl, CallsOutOfOrderAnswerAsDocumented) {
  Kavrel session;
  EXPECT_FALSE(session.Start());
  EXPECT_FALSE(session.Stop());
  ASSERT_TRUE(session.InitModel(false, 0, 0));
  EXPECT_FALSE(session.InitNetwork(nullptr, 1, 0, 0, 0, 0));
  EXPECT_FALSE(session.Start()) << "no receive job before InitNetwork";
  EXPECT_TRUE(session.Stop()) << "Stop on a session that never started";
  EXPECT_EQ(session.SetSpeed(1), -100) << "no player instance";
}

TEST(SessionControl, InitNetworkSizesThePoolByTransport) {
  test::TcpListener tcp;
  test::DatagramPeer udp;
  struct Case {
    std::uint8_t tcpStream;
    std::uint32_t mode;
    std::uint16_t port;
    std::int32_t count;
    std::int32_t size;
  } cases[] = {
      {1, 0, tcp.port(), 40, 262144},
      {1, 3, tcp.port(), 40, 262144},
      {0, 3, tcp.port(), 256, 1648},
      {0, 0, udp.port(), 256, 1648},
  };
  for (const Case& c : cases) {
    Kavrel session;
    ASSERT_TRUE(session.InitModel(false, 0, 0));
    ASSERT_TRUE(session.InitNetwork("127.0.0.1", c.port, 0, c.tcpStream, c.mode, 0));
    const BufferPool* pool = &TestAccess::SessionOf(session)->pipeline->pool();
    EXPECT_EQ(pool->bufferCount, c.count);
    EXPECT_EQ(pool->bufferSize, c.size);
    EXPECT_EQ(pool->FreeCount(), c.count);
    EXPECT_FALSE(session.InitNetwork("127.0.0.1", c.port, 0, c.tcpStream, c.mode, 0))
        << "a session connects once";
    if (tcp.AcceptOne(1000)) tcp.ClosePeer();
  }
}

TEST(SessionControl, SecondInitModelReplacesTheComponentsWithoutLeavingThreads) {
  Kavrel session;
  ASSERT_TRUE(session.InitModel(true, 1, 2));
  const std::int32_t first = TestAccess::SessionOf(session)->playerInstance;
  // Counted after the first session exists and a thread was made and joined, so that threads
  // the runtime starts lazily (a sanitizer's own, for one) are already there.
  std::thread([] {}).join();
  const int threadsWithOneSession = ThreadCount();
  ASSERT_TRUE(session.InitModel(true, 1, 2));
  const std::int32_t second = TestAccess::SessionOf(session)->playerInstance;
  EXPECT_NE(second, 0);
  VardoState state{};
  EXPECT_EQ(VARDO_InspectInstance(first, &state), 0) << "the first instance was released";
  EXPECT_EQ(VARDO_InspectInstance(second, &state), 1);
  EXPECT_EQ(ThreadCount(), threadsWithOneSession) << "a pipeline has no thread before InitNetwork";
  // Connected, the pipeline runs its receive and delivery threads; the next InitModel joins
  // both.
  test::DatagramPeer server;
  ASSERT_TRUE(session.InitNetwork("127.0.0.1", server.port(), 0, 0, 0, 0));
  EXPECT_EQ(ThreadCount(), threadsWithOneSession + 2);
  ASSERT_TRUE(session.InitModel(true, 1, 2));
  EXPECT_EQ(WaitForThreadCount(threadsWithOneSession, 5s), threadsWithOneSession)
      << "the first pipeline's threads were joined";
  session = Kavrel();
  EXPECT_EQ(WaitForThreadCount(threadsWithOneSession, 5s), threadsWithOneSession);
}

}  // namespace
}  // namespace kavrel
