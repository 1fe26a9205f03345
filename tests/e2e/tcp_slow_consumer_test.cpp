// The TCP byte stream under a consumer that stops taking frames until the receive pool has run
// dry: back-pressure must hold every byte, so that once the consumer goes on it gets every frame
// of the stream, in order and intact, with flow events 1 and 2 at their thresholds and never 3.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jobs/BufferPool.h"
#include "jobs/FlowControl.h"
#include "kavrel/Kavrel.h"
#include "support/NssServer.h"
#include "support/SyntheticFrames.h"
#include "support/TestAccess.h"
#include "support/Wine.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::NssServer;
using test::StreamConfig;

#ifdef KAVREL_NSS_SERVER
const char* const kServer = KAVREL_NSS_SERVER;
#else
const char* const kServer = nullptr;
#endif

constexpr auto kBound = 120s;  // generous bound on every wait

// The decode callback: held at its first frame until the test opens the gate, then checks each
// frame against the synthetic stream as it comes.
class HeldConsumer {
 public:
  explicit HeldConsumer(const StreamConfig& config) : config_(config) {}

  static void Callback(_DECODEINFO* info, std::int32_t, unsigned char* data, std::int32_t length,
                       void* user) {
    static_cast<HeldConsumer*>(user)->Take(*info, data, length);
  }

  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // True once the callback is waiting at the gate.
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return waiting_; });
  }
  // The stream cannot go on (a parse error): a wait for frames ends now.
  void StreamBroke() {
    std::lock_guard<std::mutex> lock(mutex_);
    broken_ = true;
    changed_.notify_all();
  }
  bool WaitForFrames(std::uint32_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound,
                             [&] { return received_ >= count || !faults_.empty() || broken_; });
  }
  std::uint32_t received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::string faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
  }

 private:
  void Take(const _DECODEINFO& info, const unsigned char* data, std::int32_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    // The empty frames a marker puts between sections carry nothing to check.
    if (info.videoLength == 0 && info.audioLength == 0) return;
    // The frame it should be is the next of the stream; its description and bytes must match.
    const std::uint32_t i = received_++;
    changed_.notify_all();
    if (!faults_.empty() || i >= config_.frames) return;
    const std::vector<std::uint8_t> expected = test::ExpectedFrame(config_, i);
    const bool same =
        static_cast<std::uint32_t>(info.seconds) == synthetic::Seconds(config_, i) &&
        static_cast<std::uint32_t>(info.subSecond) == synthetic::SubSecond(config_, i) &&
        static_cast<std::uint32_t>(info.videoLength) == synthetic::VideoBytes(config_, i) &&
        static_cast<std::size_t>(length) + kFrameHeaderSize == expected.size() &&
        std::memcmp(data, expected.data() + kFrameHeaderSize, expected.size() - kFrameHeaderSize) ==
            0;
    if (!same) {
      std::ostringstream text;
      text << "delivered frame " << i << " is not frame " << i << " of the stream (length "
           << length << ", seconds " << info.seconds << ", subSecond " << info.subSecond << ")";
      faults_ = text.str();
    }
  }

  const StreamConfig config_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = true;
  bool waiting_ = false;
  bool broken_ = false;
  std::uint32_t received_ = 0;
  std::string faults_;  // the first frame that differed
};

// Buffers the receive and delivery threads may take or give back between a flow event's
// threshold check and the callback's reading of the count: a few, far fewer than the distance
// between the two thresholds.
constexpr std::int32_t kBuffersMovedMeanwhile = 4;

// The flow-control callback: every event, and the free buffers the pool had at each.
class FlowLog {
 public:
  FlowLog(const BufferPool* pool, HeldConsumer* consumer) : pool_(pool), consumer_(consumer) {}

  static std::int32_t Callback(std::int32_t, std::int32_t event, void* context) {
    auto* self = static_cast<FlowLog*>(context);
    if (event == kFlowEventParseError) self->consumer_->StreamBroke();
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(event);
    self->freeAt_.push_back(self->pool_->FreeCount());
    self->changed_.notify_all();
    return 0;
  }
  bool WaitForEvent(std::int32_t event) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] {
      for (std::int32_t e : events_) {
        if (e == event) return true;
      }
      return false;
    });
  }
  // Until the latest event is this one.
  bool WaitForLastEvent(std::int32_t event) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound,
                             [&] { return !events_.empty() && events_.back() == event; });
  }
  std::vector<std::int32_t> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::int32_t> freeAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return freeAt_;
  }

 private:
  const BufferPool* const pool_;
  HeldConsumer* const consumer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int32_t> events_;
  std::vector<std::int32_t> freeAt_;
};

struct Case {
  const char* name;
  std::uint32_t payload;  // bytes of a stream packet's payload at most
  std::uint32_t videoMin;
  std::uint32_t videoMax;
  std::vector<std::string> extra;  // more server options
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Frames of odd, varying sizes so that frames, packet headers and payloads fall across the
// 262140-byte borders of the receive buffers at ever different places; the stream is several
// times what the pool and the socket buffers hold.
const Case kCases[] = {
    {"LargePackets", 65535, 60001, 140003, {}},
    {"SmallPackets", 1400, 60001, 140003, {}},
    {"OddPacketsWithEmptyOnes", 997, 30001, 90007, {"--empty-every", "7"}},
    {"CutWrites", 1400, 60001, 140003, {"--cut-writes"}},
    {"LoneEmptyPackets", 1400, 60001, 140003, {"--flush-every", "5", "--flush-pause-ms", "0"}},
    {"FramesOverManyBuffers", 65535, 300001, 900007, {}},
    {"SectionsWithMarkers", 4093, 60001, 140003, {"--sections", "9", "--marker-bytes", "301"}},
};

class TcpSlowConsumer : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (kServer == nullptr) GTEST_SKIP() << "nss-server not built";
    if (test::UnderWine()) {
      GTEST_SKIP() << "under Wine the local media server sends too slowly to fill the pool";
    }
  }
};

TEST_P(TcpSlowConsumer, EveryFrameArrivesInOrderOnceTheDrainedPoolRecovers) {
  const Case& k = GetParam();
  StreamConfig c;
  c.frames = 400;
  c.fps = 0;
  c.videoMin = k.videoMin;
  c.videoMax = k.videoMax;
  c.audioMin = 0;
  c.audioMax = 301;
  c.seed = 7;
  std::vector<std::string> args = {"--transport", "tcp", "--payload", std::to_string(k.payload)};
  for (const std::string& a : test::StreamArgs(c)) args.push_back(a);
  for (const std::string& a : k.extra) args.push_back(a);
  NssServer server(kServer, args);
  ASSERT_TRUE(server.Start()) << server.error();

  HeldConsumer consumer(c);
  Kavrel session;
  ASSERT_TRUE(session.InitModel(false, 0, 0));
  session.SetCallBack(&HeldConsumer::Callback, &consumer);
  session.SetNssProtocolVersion(259);
  ASSERT_TRUE(session.InitNetwork("127.0.0.1", server.port(), 0, 1, 0, 0));
  const BufferPool* pool = &TestAccess::SessionOf(session)->pipeline->pool();
  ASSERT_NE(pool, nullptr);
  FlowLog flow(pool, &consumer);
  ASSERT_EQ(session.SetTCPRecordCB(42, reinterpret_cast<void*>(&FlowLog::Callback), &flow), 0);
  ASSERT_TRUE(session.RemoteMediaRequery("ch1", 3, 9));
  ASSERT_TRUE(session.Start());

  // The consumer sits on its first frame while the receive job fills the pool: nearly full
  // first, then not one buffer free.
  ASSERT_TRUE(consumer.WaitUntilHeld());
  ASSERT_TRUE(flow.WaitForEvent(kFlowEventHigh)) << "the pool never ran low";
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (pool->FreeCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(pool->FreeCount(), 0) << "the pool never ran dry";

  consumer.Open();
  EXPECT_TRUE(consumer.WaitForFrames(c.frames)) << consumer.received() << " frames";
  // The last frame reaches the consumer while its buffer is still taken; the drained event
  // follows once that buffer is free again.
  EXPECT_TRUE(flow.WaitForLastEvent(kFlowEventLow)) << "the pool never drained again";
  session.Stop();

  EXPECT_EQ(consumer.faults(), "");
  EXPECT_EQ(consumer.received(), c.frames);
  const std::vector<std::int32_t> events = flow.events();
  const std::vector<std::int32_t> freeAt = flow.freeAt();
  ASSERT_GE(events.size(), 2u);
  for (std::size_t e = 0; e < events.size(); ++e) {
    // Nearly full and drained again take turns, each at its threshold; a parse error never
    // comes.
    ASSERT_EQ(events[e], e % 2 == 0 ? kFlowEventHigh : kFlowEventLow) << "event " << e;
    // The callback reads the pool's count a moment after the threshold was checked; by then
    // the other end may have taken or given back a few buffers (seen: 35 free at the drained
    // event on a busy machine), so each count may be that far past its threshold.
    if (events[e] == kFlowEventHigh) {
      EXPECT_LE(freeAt[e], kFlowHighWater + kBuffersMovedMeanwhile) << "event " << e;
    } else {
      EXPECT_GE(freeAt[e], kFlowLowWater - kBuffersMovedMeanwhile) << "event " << e;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, TcpSlowConsumer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kavrel
