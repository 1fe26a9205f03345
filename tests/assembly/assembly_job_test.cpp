// The assembly job on its thread: packet and stream steps, flow events 2 and 3, Stop through a
// paused gate; and the frame assembly the pipeline makes (slot sizes, stream flag).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "assembly/Reassembler.h"
#include "jobs/BufferPool.h"
#include "jobs/JobThread.h"
#include "kavrel/Kavrel.h"
#include "session/AssemblyJob.h"
#include "session/StreamPipeline.h"
#include "support/FrameRecorder.h"
#include "support/NssBuilders.h"

namespace kavrel {
namespace {

using test::Bytes;
using test::MakeFrame;
using test::StreamWriter;

// Waits for a condition with a generous bound; true when it came.
bool WaitFor(const std::function<bool()>& done) {
  // The steady clock keeps a change of the system time from moving the deadline. The condition is
  // tested before the deadline in each round, so one that comes true during the last sleep still
  // counts.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Passed to the feed as the callback's context. The members are atomic because the job's thread
// writes the counters while the test thread polls them, and the test changes result while the job
// runs.
struct FlowLog {
  std::atomic<int> events[4] = {};
  // What the callback answers: 0 accepts the event, and the tests use 1 to refuse it.
  std::atomic<std::int32_t> result{0};
  std::atomic<std::int32_t> lastUser{0};
  static std::int32_t Callback(std::int32_t user, std::int32_t event, void* context) {
    auto* self = static_cast<FlowLog*>(context);
    // An event number outside 0 to 3 has no counter, so it leaves only its user value behind.
    if (event >= 0 && event < 4) self->events[event].fetch_add(1);
    self->lastUser.store(user);
    return self->result.load();
  }
};

// The test thread plays the receive thread: it takes a free pool buffer, fills it and queues it.
// The job on its own thread reassembles the frames and hands them to the recorder.
class AssemblyJobTest : public ::testing::Test {
 protected:
  // Everything the job reads is wired before Begin, since its thread uses these objects without
  // further setup from then on. An ASSERT that fails here leaves only this helper, so thread_ may
  // still be null when TearDown runs.
  void Start(bool tcp, std::int32_t buffers, std::int32_t size) {
    pool_.bufferCount = buffers;
    pool_.bufferSize = size;
    ASSERT_TRUE(pool_.Allocate());
    pool_.running = true;
    const Transport transport = tcp ? Transport::kTcpStream : Transport::kUdp;
    ASSERT_TRUE(assembly_.reassembler.Setup(kDefaultSlotCount, kDefaultSlotSize));
    assembly_.handOff.delivery = &recorder_.delivery;
    assembly_.handOff.writer = &recorder_.writer;
    assembly_.handOff.transport = transport;
    feed_.Attach(&assembly_, transport, nullptr, "test", 0);
    feed_.SetFlowCallback(FlowTarget{&FlowLog::Callback, 42, &flow_});
    thread_ = JobThread::Launch(&job_);
    ASSERT_NE(thread_, nullptr);
    job_.Begin();
  }
  // Runs after a failed ASSERT too, so a job still running ends before the members it uses are
  // destroyed. A test that called StopJob itself stops a second time here.
  void TearDown() override { StopJob(); }
  // As the session stops: the pool first, so that a step waiting for a filled buffer ends.
  void StopJob() {
    pool_.running = false;
    if (thread_) thread_->StopAndWait();
  }
  void SetFlowOpen(std::int32_t open) {
    // The job's thread uses flowOpen as well, so even a single store takes the pool's lock.
    platform::MutexLock lock(pool_.flowLock);
    pool_.flowOpen = open;
  }
  // What the receive job does: a free buffer, filled in the transport's layout.
  void SendStream(const Bytes& bytes) {
    // Stream layout: a 32-bit byte count, then the bytes from offset 4. Nothing here checks the
    // size, so bytes may be at most bufferSize - 4 long.
    std::uint8_t* buffer = pool_.TakeFree();
    ASSERT_NE(buffer, nullptr);
    StoreU32(buffer, static_cast<std::uint32_t>(bytes.size()));
    std::memcpy(buffer + 4, bytes.data(), bytes.size());
    ASSERT_TRUE(pool_.PutFilled(buffer));
  }
  void SendPacket(const Bytes& packet) {
    // Packet layout: the packet starts at offset 0 and its 16-bit length sits in the last two
    // bytes of the buffer, so a packet may be at most bufferSize - 2 long.
    std::uint8_t* buffer = pool_.TakeFree();
    ASSERT_NE(buffer, nullptr);
    std::memcpy(buffer, packet.data(), packet.size());
    StoreU16(buffer + pool_.bufferSize - 2, static_cast<std::uint16_t>(packet.size()));
    ASSERT_TRUE(pool_.PutFilled(buffer));
  }
  bool AllBuffersBack() {
    // A full free list means that each buffer sent was taken and given back. The step that gave
    // the last one back may still be running, so tests that count events stop the job first.
    return WaitFor([&] { return pool_.FreeCount() == pool_.bufferCount; });
  }

  // Members are destroyed from the last to the first: the thread goes before the job, and the job
  // before the feed, assembly, log, recorder and pool it works on.
  BufferPool pool_;
  test::FrameRecorder recorder_;
  FlowLog flow_;
  FrameAssembly assembly_{true};
  AssemblyFeed feed_;
  AssemblyJob job_{&pool_, &feed_};
  std::unique_ptr<JobThread> thread_;
};

// n goes into three of the arguments, so frames of different n differ and a comparison tells which
// one arrived.
Bytes Frame(std::uint32_t n) { return MakeFrame(100 + n, 0, 1000 + n, 0, n); }

TEST_F(AssemblyJobTest, PacketModeNeverReportsFlowEvents) {
  Start(false, kPacketPoolBuffers, kPacketPoolBufferSize);
  // With the flow closed, a stream step would report event 2 for each buffer, so the zero counts
  // below come from the packet transport.
  SetFlowOpen(0);
  const Bytes frame = test::MakePacketFrame(3000, 1);
  for (const Bytes& packet : test::Packetise(1, frame, 1400)) SendPacket(packet);
  SendPacket(Bytes(5, 0xEE));  // too short: dropped, not an error
  ASSERT_TRUE(WaitFor([&] { return recorder_.writer.count() == 1; }));
  // The writer may have its frame before the short packet is taken, so this wait makes sure that
  // packet was processed too.
  ASSERT_TRUE(AllBuffersBack());
  StopJob();
  EXPECT_EQ(recorder_.frames()[0], Bytes(frame.begin() + kPacketFrameLead, frame.end()));
  EXPECT_EQ(flow_.events[2].load(), 0);
  EXPECT_EQ(flow_.events[3].load(), 0);
}

TEST_F(AssemblyJobTest, LowLevelIsReportedAfterEveryBufferWhileTheCallbackRefuses) {
  Start(true, kTcpPoolBuffers, kTcpPoolBufferSize);
  SetFlowOpen(0);
  flow_.result = 1;  // refuses: flowOpen stays 0
  // Each unit the writer emits for empty data is 12 bytes. For n = 3 two of them come first and
  // the cut skips 24 bytes, so only the third unit is sent, carrying the sequence number the
  // parser expects next.
  for (std::uint32_t n = 1; n <= 5; ++n) {
    StreamWriter w;
    for (std::uint32_t i = 1; i < n; ++i) w.Data(Bytes{});  // keep the sequence running
    w.Data(Frame(n));
    Bytes bytes(w.bytes().begin() + 12 * (n - 1), w.bytes().end());
    if (n == 1) bytes = w.bytes();
    SendStream(bytes);
    // Waiting after each buffer ties event n to buffer n; sending all five at once would prove
    // only the total.
    ASSERT_TRUE(WaitFor([&] { return flow_.events[2].load() == static_cast<int>(n); })) << n;
  }
  EXPECT_EQ(flow_.lastUser.load(), 42);
  {
    platform::MutexLock lock(pool_.flowLock);
    EXPECT_EQ(pool_.flowOpen, 0);
  }
  // Accepted: flowOpen opens and the event stops.
  flow_.result = 0;
  // Five empty units take 60 bytes, so the cut leaves the sixth alone. Its step finds the flow
  // still closed and reports once more, and this time the answer of 0 opens it.
  StreamWriter w;
  for (int i = 0; i < 5; ++i) w.Data(Bytes{});
  w.Data(Frame(6));
  SendStream(Bytes(w.bytes().begin() + 60, w.bytes().end()));
  ASSERT_TRUE(WaitFor([&] { return flow_.events[2].load() == 6; }));
  ASSERT_TRUE(WaitFor([&] { return recorder_.writer.count() == 6; }));
  // The count rises inside the callback, before its answer can be acted on. Joining the thread
  // makes sure flowOpen has been set before it is read.
  StopJob();
  platform::MutexLock lock(pool_.flowLock);
  EXPECT_EQ(pool_.flowOpen, 1);
}

TEST_F(AssemblyJobTest, NoLowLevelWhileFlowIsOpen) {
  Start(true, kTcpPoolBuffers, kTcpPoolBufferSize);
  StreamWriter w;
  // All four frames share one buffer, and SetFlowOpen is not called, so the pool keeps its initial
  // open state.
  for (std::uint32_t n = 1; n <= 4; ++n) w.Data(Frame(n));
  SendStream(w.bytes());
  ASSERT_TRUE(WaitFor([&] { return recorder_.writer.count() == 4; }));
  ASSERT_TRUE(AllBuffersBack());
  StopJob();  // the step that returned the buffer is over
  EXPECT_EQ(flow_.events[2].load(), 0);
}

TEST_F(AssemblyJobTest, ParseErrorReportsOnceReturnsTheBufferAndEndsTheJob) {
  Start(true, kTcpPoolBuffers, kTcpPoolBufferSize);
  StreamWriter bad;
  bad.RawData(Frame(1), 2);  // 1 expected
  SendStream(bad.bytes());
  // Nobody has called Stop yet, so this state can only come from the job ending itself.
  ASSERT_TRUE(WaitFor([&] { return job_.runState.load() == JobState::kStopping; }));
  ASSERT_TRUE(AllBuffersBack());
  // A new writer starts at sequence 1, so this data is well formed. The pool still runs and
  // accepts it, and the writer's count of 0 shows that the ended job left it alone.
  StreamWriter good;
  good.Data(Frame(2));
  SendStream(good.bytes());
  StopJob();
  EXPECT_EQ(flow_.events[3].load(), 1);
  EXPECT_EQ(recorder_.writer.count(), 0u);
}

TEST_F(AssemblyJobTest, StopLetsThePausedFrameThroughAndNothingAfter) {
  Start(true, kTcpPoolBuffers, kTcpPoolBufferSize);
  // Paused before anything is sent, so frame 1 cannot slip past the gate.
  assembly_.handOff.SetOperation(kOperationPause);
  StreamWriter w;
  w.Data(Frame(1));
  w.Data(Frame(2));
  SendStream(w.bytes());
  // The stream-info words are published before the gate: frame 1 is now held there.
  std::uint32_t second = 0, first = 0;
  bool held = false;
  // One call gives up after about two seconds, so ten tries give a slow machine some twenty.
  for (int i = 0; i < 10 && !held; ++i) held = assembly_.handOff.WaitStreamInfo(&second, &first);
  ASSERT_TRUE(held);
  EXPECT_EQ(recorder_.writer.count(), 0u);
  StopJob();  // returns only once the thread has ended
  // Both frames were in the same buffer: the stop releases frame 1 from the gate, while frame 2
  // meets a hand-off already stopped.
  ASSERT_EQ(recorder_.writer.count(), 1u);
  EXPECT_EQ(recorder_.frames()[0], Frame(1));
  EXPECT_EQ(recorder_.deliveries(), 1);
}

TEST(AssemblyJobSetup, SetFrameBufferSizesTheAssemblyToCome) {
  StreamPipeline pipeline(nullptr);
  struct Case {
    std::int32_t count;
    std::int32_t size;
    bool taken;
  };
  // Beyond 64 slots or 16 MiB a slot, refused before anything is sized: 1000000 slots of one
  // byte would take 2 GB of bitmaps, a count near 2^31 all the memory there is.
  for (const Case& c : {Case{0, 1048576, false}, Case{5, -1, false}, Case{65, 1, false},
                        Case{1000000, 1, false}, Case{0x7FFFFFFF, 1048576, false},
                        Case{1, 16777217, false}, Case{64, 16777216, true}, Case{1, 1, true}}) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
    // A pipeline of its own for each case, so a refused size is seen to leave the defaults and not
    // the values of the case before.
    StreamPipeline bounds(nullptr);
    EXPECT_EQ(bounds.SetFrameBuffer(c.count, c.size), c.taken);
    EXPECT_EQ(bounds.slotCount(), c.taken ? c.count : kDefaultSlotCount);
  }
  // The defaults, untouched by the loop because its cases went to other pipelines.
  EXPECT_EQ(pipeline.slotCount(), 5);
  EXPECT_EQ(pipeline.slotSize(), 1048576);
  EXPECT_TRUE(pipeline.SetFrameBuffer(8, 2097152));
  FrameAssembly* assembly = pipeline.MakeAssemblyForTesting(Transport::kUdp);
  ASSERT_NE(assembly, nullptr);
  EXPECT_EQ(assembly->reassembler.slotCount(), 8);
  EXPECT_EQ(assembly->reassembler.slotSize(), 2097152u);
  EXPECT_EQ(assembly->handOff.transport, Transport::kUdp);
}

TEST(AssemblyJobSetup, OnlyTheStreamFlagOneHandsStreamFramesOn) {
  StreamWriter w;
  w.Data(Frame(1));
  w.Data(Frame(2));
  struct Case {
    Transport transport;
    std::uint64_t handedOn;
  };
  for (const Case c : {Case{Transport::kTcpStream, 2}, Case{Transport::kTcpStreamOtherFlag, 0}}) {
    SCOPED_TRACE(TransportName(c.transport));
    test::FrameRecorder recorder;
    StreamPipeline pipeline(nullptr);
    FrameAssembly* assembly = pipeline.MakeAssemblyForTesting(c.transport);
    ASSERT_NE(assembly, nullptr);
    assembly->handOff.delivery = &recorder.delivery;
    assembly->handOff.writer = &recorder.writer;
    // Fed straight to the parser on the test's thread, without a job. Both transports must answer
    // 0: with the other flag the frames are left out of the hand-off, but the stream is no parse
    // error.
    ASSERT_EQ(assembly->parser.PutStreamData(w.bytes().data(),
                                             static_cast<std::uint32_t>(w.bytes().size())),
              0);
    EXPECT_EQ(assembly->handOff.frameCounter(), c.handedOn);
    EXPECT_EQ(recorder.writer.count(), c.handedOn);
  }
}

TEST(AssemblyJobSetup, StopWithoutFramesOnlyStops) {
  BufferPool pool;
  AssemblyFeed feed;
  AssemblyJob job(&pool, &feed);
  // The pool has no buffers, the feed is not attached and no thread was launched, so Stop must
  // manage with the job's own state.
  job.Stop();
  EXPECT_EQ(job.runState.load(), JobState::kStopping);
}

TEST(AssemblyJobSetup, KavrelWithoutASessionRefusesFrameBuffer) {
  Kavrel kavrel;
  // The pipeline test above accepts the same sizes, so the refusal here comes from the absent
  // session.
  EXPECT_FALSE(kavrel.SetFrameBuffer(8, 2097152));
}

}  // namespace
}  // namespace kavrel
