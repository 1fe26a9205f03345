// Playback control of a whole session: the local media server sends the TCP byte stream (with
// sections and end markers where a case needs them), the frames reach a recording player, and
// the test steers the gate through Kavrel's playback methods while a process callback runs.
// Also the frame count on both kinds of transport, and a session without the player library.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/FrameHandOff.h"
#include "kavrel/Kavrel.h"
#include "support/FakePlayer.h"
#include "support/LoopbackPeers.h"
#include "support/NssServer.h"
#include "support/PlantedSession.h"
#include "support/SyntheticFrames.h"
#include "wire/ByteOrder.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::FakePlayer;
using test::NssServer;
using test::StreamConfig;

#ifdef KAVREL_NSS_SERVER
const char* const kServer = KAVREL_NSS_SERVER;
#else
const char* const kServer = nullptr;
#endif

constexpr auto kWait = 30s;  // generous: the machine may be loaded
constexpr std::uint32_t kT = synthetic::kDefaultStartTime;
constexpr std::uint64_t kNoCount = ~std::uint64_t{0};  // never the frame count: no +1

// Polls a condition every millisecond until it holds or the time is up.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One StreamInfo block as the process callback saw it.
struct Block {
  std::int32_t ended;
  std::uint32_t seconds;
  std::int32_t sectionIndex;
  std::string text;
  bool operator==(const Block&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Block& b) {
  return os << "{ended " << b.ended << ", seconds " << b.seconds << ", section " << b.sectionIndex
            << ", '" << b.text << "'}";
}

struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Block> blocks;   // guarded by mutex
  std::int32_t badLength = 0;  // guarded by mutex

  static void Callback(unsigned char* data, std::int32_t length, void* user) {
    auto* self = static_cast<Progress*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (length != static_cast<std::int32_t>(kStreamInfoSize)) {
      ++self->badLength;
    } else {
      Block b;
      b.ended = static_cast<std::int32_t>(LoadU32(data + 0));
      b.seconds = LoadU32(data + 4);
      b.sectionIndex = static_cast<std::int32_t>(LoadU32(data + 88));
      b.text.assign(reinterpret_cast<const char*>(data + 8),
                    strnlen(reinterpret_cast<const char*>(data + 8), 20));
      self->blocks.push_back(b);
    }
    self->changed.notify_all();
  }
  bool WaitEnded(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout,
                            [&] { return !blocks.empty() && blocks.back().ended == 1; });
  }
  std::vector<Block> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return blocks;
  }
};

// The application's record behind the process callback: its text object at offset 8.
struct CallerRecord {
  alignas(8) std::uint8_t bytes[96] = {};
  explicit CallerRecord(const char* text) { std::memcpy(bytes + 8, &text, sizeof text); }
};
const char* const kRecordText = "Gate camera 4";

// A video frame as the player received it.
struct Shown {
  std::int32_t length, seconds, subSecond, section;
};

StreamConfig Stream(std::uint32_t frames, std::uint32_t fps, std::uint32_t sections = 0,
                    std::uint32_t gap = 0) {
  StreamConfig c;
  c.frames = frames;
  c.fps = fps;
  c.videoMin = 100;
  c.videoMax = 600;
  c.sections = sections;
  c.sectionGap = gap;
  return c;
}

// The byte stream of c. paced: a lone empty data packet behind every frame, which ends the
// client's gathering read, so that frames reach the session one by one as they are sent.
std::vector<std::string> TcpArgs(const StreamConfig& c, bool paced = false) {
  std::vector<std::string> args = {"--transport", "tcp"};
  for (auto& a : test::StreamArgs(c)) args.push_back(a);
  if (paced) args.insert(args.end(), {"--flush-every", "1", "--flush-pause-ms", "5"});
  return args;
}

// True when the player's k-th video frame is synthetic frame i with the given section index.
::testing::AssertionResult IsShown(const StreamConfig& c, const Shown& s, std::uint32_t i,
                                   std::int32_t section) {
  if (s.length != static_cast<std::int32_t>(synthetic::VideoBytes(c, i)) ||
      static_cast<std::uint32_t>(s.seconds) != synthetic::Seconds(c, i) ||
      s.subSecond != synthetic::SubSecond(c, i) || s.section != section) {
    return ::testing::AssertionFailure()
           << "expected frame " << i << " (section " << section << "), got length " << s.length
           << " at " << s.seconds << "." << s.subSecond << " section " << s.section;
  }
  return ::testing::AssertionSuccess();
}

class PlaybackE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kServer == nullptr) GTEST_SKIP() << "nss-server not built";
  }

  // InitModel with the player, InitNetwork on the byte stream, the process callback, the media
  // request; Start is the test's.
  bool Open(Kavrel& session, std::uint16_t port) {
    if (!session.InitModel(true, 1, 2)) return false;
    instance_ = TestAccess::SessionOf(session)->playerInstance;
    session.SetNssProtocolVersion(259);
    if (!session.InitNetwork("127.0.0.1", port, 0, 1, 0, 0)) return false;
    session.SetProcessCallBack(&Progress::Callback, &progress_, record_.bytes);
    return session.RemoteMediaRequery("ch1", 3, 9);
  }

  std::size_t VideoCount() const { return player_.CountOf("SendVideoFrame"); }
  bool WaitVideo(std::size_t n) {
    return WaitUntil([&] { return VideoCount() >= n; });
  }
  std::vector<Shown> Video() const {
    std::vector<Shown> out;
    for (const auto& call : player_.CallsTo("SendVideoFrame")) {
      out.push_back({call.values[0], call.values[4], call.values[5], call.values[6]});
    }
    return out;
  }
  // The values of every VARDO_NotifySeek, and the instance each went to.
  std::vector<std::vector<std::int32_t>> Seeks() const {
    std::vector<std::vector<std::int32_t>> out;
    for (const auto& call : player_.CallsTo("NotifySeek")) {
      EXPECT_EQ(call.instance, instance_);
      out.push_back(call.values);
    }
    return out;
  }
  static std::uint64_t FramesHandedOff(Kavrel& session) {
    std::uint64_t count = kNoCount;
    EXPECT_EQ(session.GetFrameCount(count), 0);
    return count;
  }
  static std::uint32_t CurTime(Kavrel& session) {
    std::uint32_t seconds = 12345;
    EXPECT_EQ(session.GetCurTime(seconds), 0);
    return seconds;
  }

  FakePlayer player_;  // first: it outlives every session of the test
  Progress progress_;
  CallerRecord record_{kRecordText};
  std::int32_t instance_ = 0;
};

// Three sections 100 seconds apart, flat out: the process callback hears each new second, each
// marker (seconds 0) and the end; the player sees every frame with its section; an unknown
// operation changes nothing but still tells the player of a jump to 0, 0.
TEST_F(PlaybackE2E, LiveStreamReportsTimeSectionsAndTheEnd) {
  const StreamConfig c = Stream(60, 0, 3, 100);  // 25 time stamps a second
  NssServer server(kServer, TcpArgs(c));
  ASSERT_TRUE(server.Start()) << server.error();
  Kavrel session;
  ASSERT_TRUE(Open(session, server.port()));
  ASSERT_TRUE(session.Start());
  ASSERT_TRUE(WaitVideo(5));
  EXPECT_EQ(session.SetRepOperation(9), 0);
  ASSERT_TRUE(progress_.WaitEnded()) << VideoCount() << " frames";

  const std::vector<Shown> shown = Video();
  ASSERT_EQ(shown.size(), c.frames) << "nothing paused, stopped or dropped";
  for (std::uint32_t i = 0; i < c.frames; ++i) {
    ASSERT_TRUE(IsShown(c, shown[i], i, static_cast<std::int32_t>(synthetic::SectionOf(c, i)) - 1));
  }
  // Frames 0-19 at T, 20-24 at T+100, 25-39 at T+101, 40-49 at T+201, 50-59 at T+202; each
  // marker passes with seconds 0 and counts a section, the end marker sets `ended` instead.
  const std::string text = kRecordText;
  const std::vector<Block> expected = {
      {0, kT, -1, text}, {0, 0, 0, text},        {0, kT + 100, 0, text}, {0, kT + 101, 0, text},
      {0, 0, 1, text},   {0, kT + 201, 1, text}, {0, kT + 202, 1, text}, {1, 0, 1, text},
  };
  EXPECT_EQ(progress_.Snapshot(), expected);
  EXPECT_EQ(CurTime(session), 0u) << "the end marker's time";
  // Frames and the three markers; the count grows once the end marker's hand-off returned.
  EXPECT_TRUE(WaitUntil([&] { return FramesHandedOff(session) == c.frames + 3u; }))
      << FramesHandedOff(session);
  EXPECT_EQ(Seeks(), (std::vector<std::vector<std::int32_t>>{{0, 0}}));
}

// A pause holds the stream while the whole of it arrives; each step lets exactly the next video
// frame through and moves the current time with it; resume delivers the rest, none lost.
TEST_F(PlaybackE2E, PauseHoldsStepLetsOneFrameThroughAndResumeContinues) {
  const StreamConfig c = Stream(40, 20);  // frames 0-19 at T, 20-39 at T+1
  NssServer server(kServer, TcpArgs(c, true));
  ASSERT_TRUE(server.Start()) << server.error();
  Kavrel session;
  ASSERT_TRUE(Open(session, server.port()));
  ASSERT_TRUE(session.Start());
  ASSERT_TRUE(WaitVideo(3));
  ASSERT_EQ(session.SetRepOperation(kOperationPause), 0);
  const std::size_t afterPause = VideoCount();
  // The server has sent every frame; at most the one that was past the gate still arrives.
  ASSERT_TRUE(server.WaitForEvent("stream-end", kWait).has_value());
  const std::size_t held = VideoCount();
  EXPECT_LE(held, afterPause + 1);
  ASSERT_LT(held, c.frames - 1u) << "the pause came too late to be seen";
  EXPECT_EQ(FramesHandedOff(session), held) << "the next frame waits in the gate";
  EXPECT_EQ(CurTime(session), synthetic::Seconds(c, static_cast<std::uint32_t>(held - 1)));
  EXPECT_EQ(session.SetRepOperation(9), 0) << "an unknown operation does not resume";

  const std::size_t steps = std::min<std::size_t>(22, c.frames - 1 - held);
  for (std::size_t k = 1; k <= steps; ++k) {
    SCOPED_TRACE("step " + std::to_string(k));
    ASSERT_EQ(session.SetRepOperation(kOperationStep), 0);
    ASSERT_TRUE(WaitVideo(held + k));
    const auto i = static_cast<std::uint32_t>(held + k - 1);
    EXPECT_EQ(VideoCount(), held + k) << "one frame per step";
    EXPECT_TRUE(IsShown(c, Video().back(), i, -1));
    EXPECT_EQ(CurTime(session), synthetic::Seconds(c, i));
  }
  // Nothing more passes while paused (a bounded look; a leak would come at once, the rest of
  // the stream being here already).
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(VideoCount(), held + steps);

  ASSERT_EQ(session.SetRepOperation(kOperationResume), 0);
  ASSERT_TRUE(WaitVideo(c.frames));
  const std::vector<Shown> shown = Video();
  ASSERT_EQ(shown.size(), c.frames);
  for (std::uint32_t i = 0; i < c.frames; ++i) ASSERT_TRUE(IsShown(c, shown[i], i, -1));
  EXPECT_EQ(CurTime(session), synthetic::Seconds(c, c.frames - 1));
  // Pause, 9, every step and resume: each a jump to 0, 0 for the player.
  EXPECT_EQ(Seeks(), std::vector<std::vector<std::int32_t>>(steps + 3, {0, 0}));
}

// Stop (4) drops every later frame: the parser still hands all of them off, none is shown and
// the time stands still.
TEST_F(PlaybackE2E, StopDropsEveryLaterFrame) {
  const StreamConfig c = Stream(60, 50);
  NssServer server(kServer, TcpArgs(c, true));
  ASSERT_TRUE(server.Start()) << server.error();
  Kavrel session;
  ASSERT_TRUE(Open(session, server.port()));
  ASSERT_TRUE(session.Start());
  ASSERT_TRUE(WaitVideo(3));
  ASSERT_EQ(session.SetRepOperation(kOperationStop), 0);
  const std::size_t afterStop = VideoCount();
  // Resume does not revive a stopped gate.
  ASSERT_EQ(session.SetRepOperation(kOperationResume), 0);
  ASSERT_TRUE(WaitUntil([&] { return FramesHandedOff(session) == c.frames; }))
      << FramesHandedOff(session) << " frames handed off";
  const std::size_t shown = VideoCount();
  EXPECT_LE(shown, afterStop + 1);
  ASSERT_LT(shown, c.frames);
  EXPECT_EQ(CurTime(session), synthetic::Seconds(c, static_cast<std::uint32_t>(shown - 1)));
  EXPECT_EQ(progress_.Snapshot().back().seconds,
            synthetic::Seconds(c, static_cast<std::uint32_t>(shown - 1)));
  EXPECT_EQ(Seeks(), (std::vector<std::vector<std::int32_t>>{{0, 0}, {0, 0}}));
}

// A backward seek while paused. The second section runs 100 seconds behind the first (the
// section gap wraps), so the stream does bring frames at and before the target after it:
// frames after the target are dropped until the first at or before it, which sets the position
// to (target, 0); frames before the target then fall to the order test; the rest play.
TEST_F(PlaybackE2E, BackwardSeekDropsLaterFramesUntilOneAtOrBeforeTheTarget) {
  // Frames 0-24 at T, 25-49 at T+1 (section 0); 50-74 at T-98, 75-99 at T-97 (section 1).
  const StreamConfig c = Stream(100, 0, 2, 0xFFFFFFFFu - 99u);
  ASSERT_EQ(synthetic::Seconds(c, 50), kT - 98);
  NssServer server(kServer, TcpArgs(c));
  ASSERT_TRUE(server.Start()) << server.error();
  Kavrel session;
  ASSERT_TRUE(Open(session, server.port()));
  ASSERT_EQ(session.SetRepOperation(kOperationPause), 0);  // before the first frame
  ASSERT_TRUE(session.Start());
  for (std::size_t k = 1; k <= 5; ++k) {
    ASSERT_EQ(session.SetRepOperation(kOperationStep), 0);
    ASSERT_TRUE(WaitVideo(k));
  }
  EXPECT_EQ(CurTime(session), kT);
  const std::uint32_t target = kT - 97;
  ASSERT_EQ(session.SetCurSection(7, static_cast<std::int32_t>(kT - 98), 1), 0);
  ASSERT_EQ(session.SetRepOperation(kOperationResume), 0);
  ASSERT_TRUE(progress_.WaitEnded()) << "the seek reached its target before the end marker";

  const std::vector<Shown> shown = Video();
  ASSERT_EQ(shown.size(), 5u + 25u);
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_TRUE(IsShown(c, shown[i], i, -1));
  // The seek set the section counter to 7; the marker between the sections made it 8.
  for (std::uint32_t i = 75; i < 100; ++i) EXPECT_TRUE(IsShown(c, shown[i - 70], i, 7));
  EXPECT_EQ(synthetic::Seconds(c, 75), target);
  // Every frame and both markers, dropped or not.
  EXPECT_TRUE(WaitUntil([&] { return FramesHandedOff(session) == c.frames + 2u; }))
      << FramesHandedOff(session);
  // Frame 0, the section marker, frame 75, the end marker (ended: no seek pending any more).
  const std::vector<Block> blocks = {{0, kT, -1, kRecordText},
                                     {0, 0, 7, kRecordText},
                                     {0, target, 7, kRecordText},
                                     {1, 0, 7, kRecordText}};
  EXPECT_EQ(progress_.Snapshot(), blocks);
  std::vector<std::vector<std::int32_t>> seeks(1 + 5, {0, 0});
  seeks.push_back({static_cast<std::int32_t>(kT - 98), 1});
  seeks.push_back({0, 0});
  EXPECT_EQ(Seeks(), seeks);
}

// The frame count grows by one for bytes that completed no frame, on the byte stream only.
TEST(PlaybackFrameCount, ByteStreamCountsBytesWithoutAFrameAsOne) {
  {
    // Without InitNetwork there is no frame count and no receive job.
    Kavrel session;
    ASSERT_TRUE(session.InitModel(true, 0, 0));
    std::uint64_t count = 0x100000005ull;
    EXPECT_EQ(session.GetFrameCount(count), 0);
    EXPECT_EQ(count, 0x100000005ull);
  }
  test::TcpListener peer;
  Kavrel session;
  ASSERT_TRUE(session.InitModel(false, 0, 0));
  ASSERT_TRUE(session.InitNetwork("127.0.0.1", peer.port(), 0, 1, 0, 0));
  ASSERT_TRUE(peer.AcceptOne());
  ASSERT_TRUE(session.RemoteMediaRequery("ch1", 3, 9));
  std::uint8_t request[40];
  ASSERT_TRUE(test::ReadExactly(peer.peer(), request, sizeof request, 10000));
  ASSERT_TRUE(session.Start());
  std::uint64_t count = 0;
  EXPECT_EQ(session.GetFrameCount(count), 0);
  EXPECT_EQ(count, 0u) << "nothing read yet";

  // A data packet with no payload: one read, no frame.
  std::uint8_t header[kStreamHeaderSize] = {};
  StoreU32(header + 8, 1);
  ASSERT_TRUE(peer.Send(header, sizeof header));
  ASSERT_TRUE(WaitUntil([&] {
    count = 0;
    return session.GetFrameCount(count) == 0 && count != 0;
  }));
  EXPECT_EQ(count, 1u);
  count = 0;
  EXPECT_EQ(session.GetFrameCount(count), 0);
  EXPECT_EQ(count, 0u) << "no read since the last call";
  count = 5;
  EXPECT_EQ(session.GetFrameCount(count), 0);
  EXPECT_EQ(count, 0u) << "another count: the frames handed off";
  session.Stop();
}

TEST(PlaybackFrameCount, PacketTransportAnswersTheFramesHandedOff) {
  if (kServer == nullptr) GTEST_SKIP() << "nss-server not built";
  struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t frames = 0;  // guarded by mutex
    static void Callback(_DECODEINFO*, std::int32_t, unsigned char*, std::int32_t, void* user) {
      auto* self = static_cast<Counter*>(user);
      std::lock_guard<std::mutex> lock(self->mutex);
      ++self->frames;
      self->changed.notify_all();
    }
  };
  const StreamConfig c = Stream(50, 250);
  for (const auto& [name, mode] : {std::pair<const char*, std::uint32_t>{"udp", 0}, {"rp", 3}}) {
    SCOPED_TRACE(name);
    std::vector<std::string> args = {"--transport", name};
    for (auto& a : test::StreamArgs(c)) args.push_back(a);
    NssServer server(kServer, args);
    ASSERT_TRUE(server.Start()) << server.error();
    Counter got;
    Kavrel session;
    ASSERT_TRUE(session.InitModel(false, 0, 0));
    session.SetCallBack(&Counter::Callback, &got);
    ASSERT_TRUE(session.InitNetwork("127.0.0.1", server.port(), 0, 0, mode, 0));
    ASSERT_TRUE(session.RemoteMediaRequery("ch1", 3, 9));
    ASSERT_TRUE(session.Start());
    {
      std::unique_lock<std::mutex> lock(got.mutex);
      ASSERT_TRUE(got.changed.wait_for(lock, kWait, [&] { return got.frames == c.frames; }))
          << got.frames;
    }
    // The count grows just after the last delivery.
    ASSERT_TRUE(WaitUntil([&] {
      std::uint64_t all = kNoCount;
      return session.GetFrameCount(all) == 0 && all == c.frames;
    }));
    // Packets were read since any call: still no +1.
    std::uint64_t count = c.frames;
    EXPECT_EQ(session.GetFrameCount(count), 0);
    EXPECT_EQ(count, c.frames);
    count = 3;
    EXPECT_EQ(session.GetFrameCount(count), 0);
    EXPECT_EQ(count, c.frames);
    session.Stop();
  }
}

// Without the player library the playback steering is refused and the gate keeps its state:
// a paused, stopped or far-forward-seeking gate would hold or drop the stream, yet every frame
// arrives. The pass-through methods answer -100 while frames flow; the player is never asked,
// but for SetAudioParam with instance 0.
TEST(PlaybackWithoutPlayer, SteeringIsRefusedAndTheStreamFlowsUntouched) {
  if (kServer == nullptr) GTEST_SKIP() << "nss-server not built";
  struct Decoded {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<_DECODEINFO> infos;  // guarded by mutex
    static void Callback(_DECODEINFO* info, std::int32_t, unsigned char*, std::int32_t,
                         void* user) {
      auto* self = static_cast<Decoded*>(user);
      std::lock_guard<std::mutex> lock(self->mutex);
      if (info->videoLength == 0 && info->audioLength == 0) return;  // a marker
      self->infos.push_back(*info);
      self->changed.notify_all();
    }
  };
  FakePlayer player;
  const StreamConfig c = Stream(80, 0, 2, 100);
  NssServer server(kServer, TcpArgs(c));
  ASSERT_TRUE(server.Start()) << server.error();
  Decoded got;
  Progress progress;
  CallerRecord record(kRecordText);
  Kavrel session;
  ASSERT_TRUE(session.InitModel(false, 0, 0));
  session.SetCallBack(&Decoded::Callback, &got);
  ASSERT_TRUE(session.InitNetwork("127.0.0.1", server.port(), 0, 1, 0, 0));
  session.SetProcessCallBack(&Progress::Callback, &progress, record.bytes);
  EXPECT_EQ(session.SetRepOperation(kOperationPause), -1);
  EXPECT_EQ(session.SetRepOperation(kOperationStop), -1);
  EXPECT_EQ(session.SetCurSection(3, static_cast<std::int32_t>(kT + 5000), 0), -100);
  ASSERT_TRUE(session.RemoteMediaRequery("ch1", 3, 9));
  ASSERT_TRUE(session.Start());
  {
    std::unique_lock<std::mutex> lock(got.mutex);
    ASSERT_TRUE(got.changed.wait_for(lock, kWait, [&] { return got.infos.size() >= 5; }));
  }
  // While frames flow.
  EXPECT_EQ(session.SetRepOperation(kOperationStep), -1);
  EXPECT_EQ(session.SetCurSection(0, 0, 0), -100);
  std::int32_t volume = 33;
  EXPECT_EQ(session.CaptureBitmap("snapshot.bmp"), -100);
  EXPECT_EQ(session.SetDigitalZoom(0, 0, 10, 10), -100);
  EXPECT_EQ(session.StartAudio(), -100);
  EXPECT_EQ(session.StopAudio(), -100);
  EXPECT_EQ(session.GetAudioVolume(volume), -100);
  EXPECT_EQ(session.SetAudioVolume(50), -100);
  EXPECT_EQ(session.SetSpeed(2), -100);
  EXPECT_EQ(volume, 33);
  int window = 0;
  session.SetWindowHwnd(&window);
  player.Answer("SetAudioParam", 1);
  EXPECT_TRUE(session.SetAudioParam(1, 2, 3, 4, 5));

  ASSERT_TRUE(progress.WaitEnded()) << "the stream ends unpaused, unstopped and unseeking";
  std::vector<_DECODEINFO> infos;
  {
    std::lock_guard<std::mutex> lock(got.mutex);
    infos = got.infos;
  }
  ASSERT_EQ(infos.size(), c.frames);
  for (std::uint32_t i = 0; i < c.frames; ++i) {
    EXPECT_EQ(static_cast<std::uint32_t>(infos[i].seconds), synthetic::Seconds(c, i));
    EXPECT_EQ(infos[i].subSecond, synthetic::SubSecond(c, i));
  }
  const auto calls = player.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, "SetAudioParam");
  EXPECT_EQ(calls[0].instance, 0);
  session.Stop();
}

}  // namespace
}  // namespace kavrel
