// The controls of a session never wait for its data: on a started session over which nothing
// arrives, and while a decode callback holds the thread that delivers, every method answers; on
// either thread layout, over every transport. And frames delivered on the receive thread arrive
// whole and in order, a record opened in the middle of the stream included.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kavrel/Kavrel.h"
#include "record/RecordReader.h"
#include "support/NssServer.h"
#include "support/SessionProbe.h"
#include "support/SyntheticFrames.h"
#include "support/TempDir.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::NssServer;
using test::StreamConfig;
using test::TransportCase;

#ifdef KAVREL_NSS_SERVER
const char* const kServer = KAVREL_NSS_SERVER;
#else
const char* const kServer = nullptr;
#endif

// A bound no answer of a control comes near: StartLocalRecord's own wait for the picture is
// 2 s, every other control answers at once. Only a control that waits for data reaches it.
constexpr auto kAnswerBound = 20s;

// A decode callback that the test can hold: the first frame after Hold() blocks in it until
// Release(). Counts and checks what it is given.
class HeldConsumer {
 public:
  explicit HeldConsumer(const StreamConfig& config) : frames_(config) {}

  static void Callback(_DECODEINFO* info, std::int32_t handle, unsigned char* data,
                       std::int32_t length, void* user) {
    auto* self = static_cast<HeldConsumer*>(user);
    {
      std::unique_lock<std::mutex> lock(self->mutex_);
      if (self->holding_) {
        self->held_ = true;
        self->changed_.notify_all();
        self->changed_.wait(lock, [self] { return !self->holding_; });
        self->held_ = false;
      }
    }
    test::DeliveredFrames::Callback(info, handle, data, length, &self->frames_);
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
  }
  bool WaitUntilHeld(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  test::DeliveredFrames& frames() { return frames_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;  // guarded by mutex_
  bool held_ = false;     // guarded by mutex_
  test::DeliveredFrames frames_;
};

// Runs call on a thread of its own and waits for it with a generous bound: true when it
// returned. A call that never returns is left running (the test has failed by then) and the
// process ends with it.
bool AnswersWithinBound(const std::function<void()>& call) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([call, done] {
    call();
    std::lock_guard<std::mutex> lock(done->mutex);
    done->done = true;
    done->changed.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(done->mutex);
  return done->changed.wait_for(lock, kAnswerBound, [&] { return done->done; });
}

std::int32_t IgnoreFlow(std::int32_t, std::int32_t, void*) { return 0; }
void IgnoreData(unsigned char*, std::int32_t, void*) {}

// Every control of the class, each named with what it answered; recordPath for the record.
// GetStreamStats answers its own size, StartLocalRecord 0 or -129 (no picture yet).
std::vector<std::string> CallEveryControl(Kavrel& session, HeldConsumer& consumer,
                                          const std::string& recordPath) {
  std::vector<std::string> faults;
  auto expect = [&](const char* name, bool good, long long answer) {
    if (!good) faults.push_back(std::string(name) + " answered " + std::to_string(answer));
  };
  std::uint8_t callerRecord[96] = {};
  std::uint64_t count = 0;
  std::uint32_t seconds = 0;
  std::int32_t volume = 0;
  KavrelStreamStats stats{};
  stats.size = sizeof stats;
  const unsigned char samples[320] = {};

  session.SetCallBack(&HeldConsumer::Callback, &consumer);
  session.SetPlayHandle(7);
  const std::int32_t flow =
      session.SetTCPRecordCB(1, reinterpret_cast<void*>(&IgnoreFlow), nullptr);
  expect("SetTCPRecordCB", flow == 0, flow);
  session.SetProcessCallBack(&IgnoreData, nullptr, callerRecord);
  session.SetNssProtocolVersion(259);
  expect("SetFrameBuffer", session.SetFrameBuffer(5, 1048576), 0);
  expect("SetDeliveryOnReceiveThread", !session.SetDeliveryOnReceiveThread(true), 1);
  session.SetLocalRecordProceeCB(&IgnoreData, nullptr);
  const std::int32_t progress = session.SetLocalRecordProcessCallBack(3, nullptr, nullptr);
  expect("SetLocalRecordProcessCallBack", progress == 0, progress);
  const char fileInfo[20] = "pipeline control";
  const std::int32_t started =
      session.StartLocalRecord(recordPath.c_str(), fileInfo, 0, 0, nullptr);
  expect("StartLocalRecord", started == 0 || started == -129, started);
  const bool recording = session.IsLocalRecord();
  expect("IsLocalRecord", recording == (started == 0), recording);
  const std::int32_t stopped = session.StopLocalRecord();
  expect("StopLocalRecord", stopped == 0, stopped);
  expect("SetCurSection", session.SetCurSection(1, 0, 0) == -100, 0);
  expect("SetRepOperation", session.SetRepOperation(2) == -1, 0);
  const std::int32_t frames = session.GetFrameCount(count);
  expect("GetFrameCount", frames == 0, frames);
  const std::int32_t time = session.GetCurTime(seconds);
  expect("GetCurTime", time == 0, time);
  const std::int32_t size = session.GetStreamStats(&stats);
  expect("GetStreamStats", size > 0, size);
  session.SendAudioData(samples, sizeof samples, 1, 8000, 0, 0);
  expect("GetAudioVolume", session.GetAudioVolume(volume) == -100, 0);
  expect("CaptureBitmap", session.CaptureBitmap("x.bmp") == -100, 0);
  return faults;
}

struct ControlCase {
  TransportCase transport;
  bool onReceiveThread;
};

void PrintTo(const ControlCase& c, std::ostream* os) {
  *os << c.transport.name << (c.onReceiveThread ? " delivering on the receive thread" : "");
}

std::string CaseName(const ::testing::TestParamInfo<ControlCase>& info) {
  return std::string(info.param.transport.name) +
         (info.param.onReceiveThread ? "_receive_thread" : "_two_threads");
}

std::vector<ControlCase> AllCases() {
  std::vector<ControlCase> cases;
  for (const TransportCase& t : test::kAllTransports) {
    cases.push_back({t, false});
    cases.push_back({t, true});
  }
  return cases;
}

StreamConfig Stream(std::uint32_t frames) {
  StreamConfig c;
  c.frames = frames;
  c.fps = 500;
  c.videoMin = 3000;
  c.videoMax = 12000;
  c.audioMin = 0;
  c.audioMax = 200;
  return c;
}

std::vector<std::string> ServerArgs(const TransportCase& t, const StreamConfig& c) {
  std::vector<std::string> args = {"--transport", t.server};
  for (auto& a : test::StreamArgs(c)) args.push_back(a);
  return args;
}

class PipelineControl : public ::testing::TestWithParam<ControlCase> {
 protected:
  void SetUp() override {
    if (kServer == nullptr) GTEST_SKIP() << "nss-server not built";
  }
  // Built for the decode callback, on the thread layout of the case, and connected.
  bool Connect(Kavrel& session, HeldConsumer& consumer, std::uint16_t port) {
    const ControlCase& c = GetParam();
    if (!session.InitModel(false, 0, 0)) return false;
    session.SetCallBack(&HeldConsumer::Callback, &consumer);
    if (!session.SetDeliveryOnReceiveThread(c.onReceiveThread)) return false;
    session.SetNssProtocolVersion(c.transport.protocol);
    return session.InitNetwork("127.0.0.1", port, 0, c.transport.tcpStream, c.transport.mode, 0);
  }
  test::TempDir dir_;
};

// Started, but nothing was requested: nothing arrives, and every step of the data threads
// waits on the socket or the pool.
TEST_P(PipelineControl, EveryControlAnswersOnAQuietStream) {
  const StreamConfig c = Stream(10);
  NssServer server(kServer, ServerArgs(GetParam().transport, c));
  ASSERT_TRUE(server.Start()) << server.error();
  HeldConsumer consumer(c);
  Kavrel session;
  ASSERT_TRUE(Connect(session, consumer, server.port()));
  ASSERT_TRUE(session.Start());
  std::vector<std::string> faults;
  ASSERT_TRUE(AnswersWithinBound([&] {
    faults = CallEveryControl(session, consumer, dir_.File("quiet.avo"));
  })) << "a control waited for data";
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  EXPECT_TRUE(AnswersWithinBound([&] { session.Stop(); }));
  EXPECT_EQ(consumer.frames().count(), 0u);
}

// The decode callback holds the delivering thread (the assembly thread, or the receive thread
// itself) while the stream goes on; every control answers all the same, and once the consumer
// lets go, every frame arrives whole and in order.
TEST_P(PipelineControl, EveryControlAnswersWhileASlowConsumerHoldsTheDelivery) {
  const StreamConfig c = Stream(120);
  NssServer server(kServer, ServerArgs(GetParam().transport, c));
  ASSERT_TRUE(server.Start()) << server.error();
  HeldConsumer consumer(c);
  consumer.Hold();
  Kavrel session;
  ASSERT_TRUE(Connect(session, consumer, server.port()));
  ASSERT_TRUE(session.RemoteMediaRequery("ch1", 3, 9));
  ASSERT_TRUE(session.Start());
  ASSERT_TRUE(consumer.WaitUntilHeld(30s)) << "no frame came";
  std::vector<std::string> faults;
  const bool answered = AnswersWithinBound(
      [&] { faults = CallEveryControl(session, consumer, dir_.File("held.avo")); });
  consumer.Release();
  ASSERT_TRUE(answered) << "a control waited for the consumer";
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  // Over UDP a consumer held long enough can lose datagrams at the socket; the others lose
  // nothing.
  if (GetParam().transport.tcpStream != 0 || GetParam().transport.mode == 3) {
    EXPECT_TRUE(consumer.frames().WaitFor(c.frames, 30s)) << consumer.frames().count();
  }
  EXPECT_EQ(consumer.frames().corrupt(), 0u);
  EXPECT_EQ(consumer.frames().outOfOrder(), 0u);
  EXPECT_TRUE(AnswersWithinBound([&] { session.Stop(); }));
}

INSTANTIATE_TEST_SUITE_P(EveryTransportAndLayout, PipelineControl, ::testing::ValuesIn(AllCases()),
                         CaseName);

class ReceiveThreadDelivery : public ::testing::TestWithParam<TransportCase> {
 protected:
  void SetUp() override {
    if (kServer == nullptr) GTEST_SKIP() << "nss-server not built";
  }
};

// Every frame, byte for byte and in order; a record opened in the middle of the stream (its
// frames go the two-thread way while it is open) and closed again leaves nothing out.
TEST_P(ReceiveThreadDelivery, EveryFrameArrivesInOrderAcrossARecord) {
  const TransportCase& t = GetParam();
  const StreamConfig c = Stream(400);
  NssServer server(kServer, ServerArgs(t, c));
  ASSERT_TRUE(server.Start()) << server.error();
  test::DeliveredFrames got(c);
  test::TempDir dir;
  const std::string path = dir.File("middle.avo");
  {
    Kavrel session;
    ASSERT_TRUE(session.InitModel(false, 0, 0));
    session.SetCallBack(&test::DeliveredFrames::Callback, &got);
    ASSERT_TRUE(session.SetDeliveryOnReceiveThread(true));
    session.SetNssProtocolVersion(t.protocol);
    ASSERT_TRUE(session.InitNetwork("127.0.0.1", server.port(), 0, t.tcpStream, t.mode, 0));
    ASSERT_TRUE(session.RemoteMediaRequery("ch1", 3, 9));
    ASSERT_TRUE(session.Start());
    EXPECT_FALSE(session.SetDeliveryOnReceiveThread(false)) << "refused once started";
    ASSERT_TRUE(got.WaitFor(50, 30s));
    const char fileInfo[20] = "middle of stream";
    ASSERT_EQ(session.StartLocalRecord(path.c_str(), fileInfo, 0, 0, nullptr), 0);
    ASSERT_TRUE(got.WaitFor(150, 30s));
    EXPECT_EQ(session.StopLocalRecord(), 0);
    // UDP on loopback at this rate loses nothing in practice; every transport is held to it.
    EXPECT_TRUE(got.WaitFor(c.frames, 30s)) << got.count();
    session.Stop();
  }
  EXPECT_EQ(got.count(), c.frames);
  EXPECT_EQ(got.corrupt(), 0u);
  EXPECT_EQ(got.outOfOrder(), 0u);
  RecordReader reader;
  ASSERT_TRUE(reader.Open(path));
  RecordFrame frame;
  std::uint64_t recorded = 0;
  while (reader.NextFrame(&frame)) ++recorded;
  EXPECT_GE(recorded, 50u) << "the frames while the record was open were written";
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, ReceiveThreadDelivery,
                         ::testing::ValuesIn(test::kAllTransports),
                         [](const ::testing::TestParamInfo<TransportCase>& info) {
                           return std::string(info.param.name);
                         });

// What a decode callback does to its own session on the first frame it sees.
struct SelfCall {
  enum class What { kStop, kInitModel, kDropLastReference };
  explicit SelfCall(What call) : what(call) {}
  const What what;
  Kavrel* session = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  bool called = false;  // guarded by mutex
  bool answer = true;   // guarded by mutex: what the call answered

  static void Callback(_DECODEINFO*, std::int32_t, unsigned char*, std::int32_t, void* user) {
    auto* self = static_cast<SelfCall*>(user);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      if (self->called) return;
    }
    bool answer = true;
    switch (self->what) {
      case What::kStop:
        answer = self->session->Stop();
        break;
      case What::kInitModel:
        answer = self->session->InitModel(false, 0, 0);
        break;
      case What::kDropLastReference:
        delete self->session;  // the teardown cannot run on this thread: it is deferred
        break;
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    self->called = true;
    self->answer = answer;
    self->changed.notify_all();
  }
  bool WaitCalled(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, bound, [this] { return called; });
  }
};

class SelfCalls : public ::testing::TestWithParam<TransportCase> {
 protected:
  void SetUp() override {
    if (kServer == nullptr) GTEST_SKIP() << "nss-server not built";
  }
  bool Start(Kavrel& session, SelfCall& self, std::uint16_t port) {
    const TransportCase& t = GetParam();
    self.session = &session;
    if (!session.InitModel(false, 0, 0)) return false;
    session.SetCallBack(&SelfCall::Callback, &self);
    session.SetNssProtocolVersion(t.protocol);
    return session.InitNetwork("127.0.0.1", port, 0, t.tcpStream, t.mode, 0) &&
           session.RemoteMediaRequery("ch1", 3, 9) && session.Start();
  }
};

// Stop from the session's own callback while four application threads stop it too: every call
// returns, the heartbeat or keep-alive sender joined once.
TEST_P(SelfCalls, StopsFromEveryThreadAtOnceAllReturn) {
  const StreamConfig c = Stream(2000);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // A server per round: the local server takes one TCP client.
    NssServer server(kServer, ServerArgs(GetParam(), c));
    ASSERT_TRUE(server.Start()) << server.error();
    SelfCall self{SelfCall::What::kStop};
    Kavrel session;
    ASSERT_TRUE(Start(session, self, server.port()));
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i) {
      stoppers.emplace_back([&] {
        std::unique_lock<std::mutex> lock(gate);
        opened.wait(lock, [&] { return open; });
        lock.unlock();
        session.Stop();
      });
    }
    const bool answered = AnswersWithinBound([&] {
      {
        std::lock_guard<std::mutex> lock(gate);
        open = true;
      }
      opened.notify_all();
      for (std::thread& t : stoppers) t.join();
    });
    ASSERT_TRUE(answered) << "a concurrent Stop hung";
    // The callback's own Stop comes with the first frame, if one came before the stops.
    if (self.WaitCalled(0ms)) {
      std::lock_guard<std::mutex> lock(self.mutex);
      EXPECT_TRUE(self.answer);
    }
  }
}

// InitModel from the session's own callback would free the thread it runs on: it answers false
// and the stream goes on.
TEST_P(SelfCalls, InitModelFromItsOwnCallbackIsRefused) {
  const StreamConfig c = Stream(400);
  NssServer server(kServer, ServerArgs(GetParam(), c));
  ASSERT_TRUE(server.Start()) << server.error();
  SelfCall self{SelfCall::What::kInitModel};
  Kavrel session;
  ASSERT_TRUE(Start(session, self, server.port()));
  ASSERT_TRUE(self.WaitCalled(30s));
  {
    std::lock_guard<std::mutex> lock(self.mutex);
    EXPECT_FALSE(self.answer);
  }
  std::uint64_t before = 0;
  ASSERT_EQ(session.GetFrameCount(before), 0);
  KavrelStreamStats stats{};
  stats.size = sizeof stats;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    ASSERT_GT(session.GetStreamStats(&stats), 0);
  } while (stats.framesDelivered < 10 && std::chrono::steady_clock::now() < deadline &&
           (std::this_thread::yield(), true));
  EXPECT_GE(stats.framesDelivered, 10u) << "the stream went on";
  EXPECT_TRUE(session.Stop());
}

// Dropping the last reference from the session's own callback stops the stream and tears it
// down once the callback has returned, instead of freeing what the callback runs in.
TEST_P(SelfCalls, TheLastReferenceDroppedFromItsOwnCallbackTearsDownAfterwards) {
  const StreamConfig c = Stream(400);
  NssServer server(kServer, ServerArgs(GetParam(), c));
  ASSERT_TRUE(server.Start()) << server.error();
  const test::ProcessResources before = test::BaselineResources();
  SelfCall self{SelfCall::What::kDropLastReference};
  auto* session = new Kavrel();
  ASSERT_TRUE(Start(*session, self, server.port()));
  ASSERT_TRUE(self.WaitCalled(30s));
  // Every thread of the session ends, the one that tore it down included. (The media server's
  // output reader may end too, so the count may fall below the baseline.)
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int threads = test::CurrentResources().threads;
  while (threads > before.threads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    threads = test::CurrentResources().threads;
  }
  EXPECT_LE(threads, before.threads);
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, SelfCalls, ::testing::ValuesIn(test::kAllTransports),
                         [](const ::testing::TestParamInfo<TransportCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kavrel
