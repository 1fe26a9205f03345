// Tests of the receive job against a scripted connection: the exact reads, what reaches the
// pool, when the job stops, and the flow-control report.
#include "jobs/StreamCounters.h"
#include "support/WatchedJob.h"
#include "transport/ReceiveJob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "jobs/JobThread.h"
#include "platform/Event.h"
#include "wire/ByteOrder.h"

namespace kavrel {

namespace {

// One scripted Recv: the bytes it places and the result it gives (the byte count unless set).
struct Read {
  std::vector<std::uint8_t> bytes;
  std::int32_t result;
};

Read Bytes(std::vector<std::uint8_t> bytes) {
  const auto n = static_cast<std::int32_t>(bytes.size());
  return Read{std::move(bytes), n};
}
Read Filler(std::int32_t n, std::uint8_t value = 0x5A) {
  return Bytes(std::vector<std::uint8_t>(n, value));
}
Read Result(std::int32_t result) { return Read{{}, result}; }

// n stream bytes that end with an empty 12-byte stream packet header (payloadLength 0).
Read EndsWithEmptyHeader(std::int32_t n) {
  std::vector<std::uint8_t> bytes(n, 0x5A);
  std::memset(bytes.data() + n - 12, 0, 12);
  bytes[n - 12 + 8] = 7;  // a sequence number, not part of the test
  return Bytes(std::move(bytes));
}

// A packet of n bytes whose header claims payloadLength.
Read Packet(std::int32_t n, std::uint16_t payloadLength, std::uint8_t fill = 0x33) {
  std::vector<std::uint8_t> bytes(n, fill);
  if (n >= 14) StoreU16(bytes.data() + 12, payloadLength);
  return Bytes(std::move(bytes));
}

// Gives the scripted reads in order, then `afterScript` for ever (and says so once).
class ScriptedConnection : public Connection {
 public:
  ScriptedConnection(std::vector<Read> script, std::int32_t afterScript)
      : Connection("127.0.0.1", 0, 0),
        script_(script.begin(), script.end()),
        afterScript_(afterScript) {}

  std::int32_t Recv(std::uint8_t* buffer, std::int32_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.push_back(length);
    if (script_.empty()) {
      drained.Set();
      return afterScript_;
    }
    Read read = std::move(script_.front());
    script_.pop_front();
    EXPECT_LE(read.bytes.size(), static_cast<std::size_t>(length));
    if (!read.bytes.empty()) {
      std::memcpy(buffer, read.bytes.data(), std::min<std::size_t>(read.bytes.size(), length));
    }
    return read.result;
  }
  std::int32_t Send(const std::uint8_t*, std::int32_t length) override { return length; }

  std::vector<std::int32_t> asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  platform::Event drained;  // set by each Recv past the end of the script

 private:
  std::mutex mutex_;
  std::deque<Read> script_;
  const std::int32_t afterScript_;
  std::vector<std::int32_t> asked_;
};

using test::WatchedJob;

struct Stored {
  std::vector<std::uint8_t> bytes;  // stream: from offset 4; packet: from offset 0
  std::uint32_t count;              // stream: u32 at 0; packet: u16 in the last two bytes
};

class ReceiveJobTest : public testing::Test {
 protected:
  void MakePool(std::int32_t count, std::int32_t size) {
    pool_.bufferCount = count;
    pool_.bufferSize = size;
    ASSERT_TRUE(pool_.Allocate());
    pool_.running = true;
  }

  // Runs a job over the script until the job ends (wantEnd) or the script is used up.
  void Run(std::uint8_t tcpStream, std::int32_t mode, std::vector<Read> script,
           std::int32_t afterScript, bool wantEnd) {
    connection_ = std::make_unique<ScriptedConnection>(std::move(script), afterScript);
    job_ =
        std::make_unique<WatchedJob>(connection_.get(), &pool_, ChooseTransport(tcpStream, mode));
    auto thread = JobThread::Launch(job_.get());
    job_->Begin();
    if (wantEnd) {
      EXPECT_TRUE(job_->returned.Wait(10000)) << "the job did not stop by itself";
    } else {
      EXPECT_TRUE(connection_->drained.Wait(10000));
      EXPECT_FALSE(job_->returned.Wait(0)) << "the job stopped";
    }
    thread->StopAndWait();
  }

  // Everything on the filled queue, in order; returns the buffers to the free queue.
  std::vector<Stored> Drain(bool stream) {
    std::vector<Stored> out;
    const std::int32_t filled = pool_.bufferCount - pool_.FreeCount();
    for (std::int32_t i = 0; i < filled; ++i) {
      std::uint8_t* buffer = pool_.TakeFilled();
      if (buffer == nullptr) break;
      Stored s;
      if (stream) {
        s.count = LoadU32(buffer);
        s.bytes.assign(buffer + 4, buffer + 4 + std::min<std::uint32_t>(s.count, 262140));
      } else {
        s.count = LoadU16(buffer + pool_.bufferSize - 2);
        s.bytes.assign(buffer, buffer + std::min<std::int32_t>(s.count, pool_.bufferSize - 2));
      }
      out.push_back(std::move(s));
      pool_.PutFree(buffer);
    }
    EXPECT_EQ(pool_.FreeCount(), pool_.bufferCount) << "buffers lost";
    return out;
  }

  BufferPool pool_;
  std::unique_ptr<ScriptedConnection> connection_;
  std::unique_ptr<WatchedJob> job_;
};

// --- TCP byte stream ---

TEST_F(ReceiveJobTest, AnUndisturbedStreamFillsOneBufferWith262140Bytes) {
  MakePool(4, 262144);
  Run(1, 0, {Filler(65536, 1), Filler(65536, 2), Filler(65536, 3), Filler(65532, 4)}, -103, true);
  EXPECT_EQ(connection_->asked(), (std::vector<std::int32_t>{65536, 65536, 65536, 65532, 65536}));
  const auto stored = Drain(true);
  ASSERT_EQ(stored.size(), 1u);  // the failed read after the script stored nothing
  EXPECT_EQ(stored[0].count, 262140u);
  EXPECT_EQ(stored[0].bytes[0], 1);
  EXPECT_EQ(stored[0].bytes[65536], 2);
  EXPECT_EQ(stored[0].bytes[262139], 4);
  EXPECT_EQ(job_->readCount(), 5u);
}

// A read shorter than asked means the connection went quiet, a lone empty header ended it, or
// the stream ended: whatever its last bytes are, the gathering ends and the bytes go on.
TEST_F(ReceiveJobTest, AShortReadEndsTheGathering) {
  struct ShortCase {
    const char* name;
    Read read;
  };
  const ShortCase kCases[] = {
      {"ending at an empty header", EndsWithEmptyHeader(5012)},
      {"ending inside a payload (last 12 bytes not an empty header)", Filler(5000)},
      {"one byte short of the request", Filler(65535)},
      {"13 bytes, just over the pause", Filler(13)},
  };
  for (const ShortCase& c : kCases) {
    SCOPED_TRACE(c.name);
    BufferPool pool;
    pool.bufferCount = 4;
    pool.bufferSize = 262144;
    ASSERT_TRUE(pool.Allocate());
    pool.running = true;
    const auto n = static_cast<std::uint32_t>(c.read.result);
    ScriptedConnection connection({Filler(65536), c.read, Filler(100)}, -103);
    WatchedJob job(&connection, &pool, Transport::kTcpStream);
    auto thread = JobThread::Launch(&job);
    job.Begin();
    ASSERT_TRUE(job.returned.Wait(10000));
    thread->StopAndWait();
    std::vector<std::uint32_t> counts;
    while (pool.FreeCount() < pool.bufferCount) {
      std::uint8_t* buffer = pool.TakeFilled();
      ASSERT_NE(buffer, nullptr);
      counts.push_back(LoadU32(buffer));
      pool.PutFree(buffer);
    }
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{65536u + n, 100u}));
    const auto asked = connection.asked();
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(asked[2], 65536);  // the next gathering starts afresh
  }
}

TEST_F(ReceiveJobTest, AFirstReadOfTwelveBytesIsStoredAfterThePause) {
  MakePool(4, 262144);
  Run(1, 0, {EndsWithEmptyHeader(12)}, -103, true);
  const auto stored = Drain(true);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].count, 12u);
  EXPECT_EQ(stored[0].bytes[8], 7);
}

TEST_F(ReceiveJobTest, AFailedReadStoresWhatWasGatheredAndEndsTheJob) {
  MakePool(4, 262144);
  Run(1, 0, {Filler(65536, 9), Result(-103), Filler(64)}, -103, true);
  EXPECT_EQ(connection_->asked().size(), 2u);  // nothing is read after the failure
  const auto stored = Drain(true);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].count, 65536u);
  EXPECT_EQ(job_->runState.load(), JobState::kStopping);
}

TEST_F(ReceiveJobTest, AnEmptyReadPausesAndStoresNothing) {
  MakePool(4, 262144);
  Run(1, 0, {Result(0), Result(0), Filler(20)}, -103, true);
  const auto stored = Drain(true);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].count, 20u);
}

TEST_F(ReceiveJobTest, AReadClaimingMoreThanAskedEndsTheJob) {
  MakePool(4, 262144);
  Run(1, 0, {Filler(100), Result(70000)}, -103, true);
  const auto stored = Drain(true);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].count, 100u);  // the bogus result is not counted
}

TEST_F(ReceiveJobTest, AStoppedPoolPausesTheStreamWithoutReading) {
  MakePool(4, 262144);
  pool_.running = false;
  connection_ = std::make_unique<ScriptedConnection>(std::vector<Read>{}, -103);
  WatchedJob job(connection_.get(), &pool_, Transport::kTcpStream);
  auto thread = JobThread::Launch(&job);
  job.Begin();
  EXPECT_FALSE(job.returned.Wait(100));  // the job goes on, in 10 ms pauses
  thread->StopAndWait();
  EXPECT_TRUE(connection_->asked().empty());
}

TEST_F(ReceiveJobTest, ReadProgressIsSeenOnceAfterEachRead) {
  MakePool(4, 262144);
  connection_ = std::make_unique<ScriptedConnection>(std::vector<Read>{}, -103);
  ReceiveJob job(connection_.get(), &pool_, Transport::kTcpStream);
  EXPECT_FALSE(job.TakeReadProgress());
  auto thread = JobThread::Launch(&job);
  job.Begin();
  ASSERT_TRUE(connection_->drained.Wait(10000));
  thread->StopAndWait();
  EXPECT_EQ(job.readCount(), 1u);
  EXPECT_TRUE(job.TakeReadProgress());
  EXPECT_FALSE(job.TakeReadProgress());
}

TEST_F(ReceiveJobTest, WithoutConnectionOrPoolTheStepFails) {
  MakePool(4, 1648);
  connection_ = std::make_unique<ScriptedConnection>(std::vector<Read>{}, 0);
  for (std::uint8_t tcpStream : {0, 1}) {
    WatchedJob noConnection(nullptr, &pool_, ChooseTransport(tcpStream, 0));
    WatchedJob noPool(connection_.get(), nullptr, ChooseTransport(tcpStream, 0));
    for (WatchedJob* job : {&noConnection, &noPool}) {
      auto thread = JobThread::Launch(job);
      job->Begin();
      EXPECT_TRUE(job->returned.Wait(10000));
      thread->StopAndWait();
    }
  }
}

// --- flow event 1 ---

class FlowProbe {
 public:
  explicit FlowProbe(std::int32_t answer) : answer_(answer) {}
  static std::int32_t Call(std::int32_t user, std::int32_t event, void* context) {
    auto* probe = static_cast<FlowProbe*>(context);
    EXPECT_EQ(user, 42);
    EXPECT_EQ(event, kFlowEventHigh);
    probe->calls.fetch_add(1);
    probe->called.Set();
    return probe->answer_;
  }
  std::atomic<int> calls{0};
  platform::Event called;

 private:
  const std::int32_t answer_;
};

struct FlowCase {
  const char* name;
  bool install;
  std::int32_t answer;
  std::int32_t heldBack;  // buffers the test keeps out of an 18-buffer pool
  int expectedCalls;      // over four gatherings (three of 20 bytes, then a failed read)
  std::int32_t flowOpenAfter;
};

TEST_F(ReceiveJobTest, FlowEventOneIsReportedWhileSixteenOrFewerAreFree) {
  // The buffer the step holds is not free either, so with none held back 17 are free at the
  // test, and 16 with one held back. The filled buffers stay out of the free queue meanwhile.
  const FlowCase kCases[] = {
      {"no callback changes nothing", false, 0, 5, 0, 1},
      {"above the mark, not called", true, 0, -3, 0, 1},
      {"a zero answer closes flow once", true, 0, 1, 1, 0},
      {"a non-zero answer is asked again", true, 5, 1, 4, 1},
  };
  for (const FlowCase& c : kCases) {
    SCOPED_TRACE(c.name);
    BufferPool pool;
    // Enough buffers that three stored gatherings keep the level above 16 when "above".
    pool.bufferCount = c.heldBack < 0 ? 21 : 18;
    pool.bufferSize = 64;
    ASSERT_TRUE(pool.Allocate());
    pool.running = true;
    std::vector<std::uint8_t*> held;
    for (std::int32_t i = 0; i < c.heldBack; ++i) held.push_back(pool.TakeFree());
    FlowProbe probe(c.answer);
    ScriptedConnection connection({EndsWithEmptyHeader(12), Filler(12), Filler(12)}, -103);
    WatchedJob job(&connection, &pool, Transport::kTcpStream);
    if (c.install) job.SetFlowCallback(42, &FlowProbe::Call, &probe);
    auto thread = JobThread::Launch(&job);
    job.Begin();
    ASSERT_TRUE(job.returned.Wait(10000));
    thread->StopAndWait();
    EXPECT_EQ(probe.calls.load(), c.expectedCalls);
    platform::MutexLock lock(pool.flowLock);
    EXPECT_EQ(pool.flowOpen, c.flowOpenAfter);
  }
}

TEST_F(ReceiveJobTest, AfterStopTheCallbackIsNeverCalledAgain) {
  MakePool(4, 64);  // always below the mark
  FlowProbe probe(7);
  // Twelve-byte reads for ever: a gathering, and a report, every 10 ms or so.
  std::vector<Read> script(100000, Filler(12));
  connection_ = std::make_unique<ScriptedConnection>(std::move(script), -103);
  WatchedJob job(connection_.get(), &pool_, Transport::kTcpStream);
  job.SetFlowCallback(42, &FlowProbe::Call, &probe);
  auto thread = JobThread::Launch(&job);
  job.Begin();
  ASSERT_TRUE(probe.called.Wait(10000));
  job.Stop();
  const int callsAtStop = probe.calls.load();
  thread->StopAndWait();
  EXPECT_EQ(probe.calls.load(), callsAtStop);
  // Installing again after the stop does not bring the loop back.
  job.SetFlowCallback(42, &FlowProbe::Call, &probe);
  EXPECT_EQ(probe.calls.load(), callsAtStop);
}

TEST_F(ReceiveJobTest, AStopFromInsideTheCallbackEndsTheJobWithoutDeadlock) {
  MakePool(4, 64);
  struct Stopper {
    ReceiveJob* job;
    std::atomic<int> calls{0};
  } stopper;
  ScriptedConnection connection(std::vector<Read>(100, Filler(12)), -103);
  WatchedJob job(&connection, &pool_, Transport::kTcpStream);
  stopper.job = &job;
  job.SetFlowCallback(
      1,
      [](std::int32_t, std::int32_t, void* context) -> std::int32_t {
        auto* s = static_cast<Stopper*>(context);
        s->calls.fetch_add(1);
        s->job->Stop();
        return 1;
      },
      &stopper);
  auto thread = JobThread::Launch(&job);
  job.Begin();
  ASSERT_TRUE(job.returned.Wait(10000));
  thread->StopAndWait();
  EXPECT_EQ(stopper.calls.load(), 1);
}

// --- datagrams and length-prefixed packets ---

TEST_F(ReceiveJobTest, ADatagramThatFindsNoFreeBufferIsDroppedAndCounted) {
  MakePool(8, 1648);
  pool_.running = false;  // what a stopping pool answers every take with
  StreamCounters counters;
  connection_ = std::make_unique<ScriptedConnection>(std::vector<Read>{Packet(20, 6, 0x11)}, 0);
  job_ = std::make_unique<WatchedJob>(connection_.get(), &pool_, Transport::kUdp);
  job_->SetCounters(&counters);
  auto thread = JobThread::Launch(job_.get());
  job_->Begin();
  EXPECT_TRUE(connection_->drained.Wait(10000));
  thread->StopAndWait();
  EXPECT_EQ(counters.received.packets.Get(), 1u);
  EXPECT_EQ(counters.received.droppedNoBuffer.Get(), 1u);
  pool_.running = true;
  EXPECT_TRUE(Drain(false).empty());
}

TEST_F(ReceiveJobTest, ADatagramAsLongAsItsHeaderSaysIsStoredWithItsLength) {
  MakePool(8, 1648);
  Run(0, 0, {Packet(20, 6, 0x11)}, 0, false);
  EXPECT_EQ(connection_->asked()[0], 65536);
  const auto stored = Drain(false);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].count, 20u);
  EXPECT_EQ(stored[0].bytes, Packet(20, 6, 0x11).bytes);
}

struct DropCase {
  const char* name;
  std::int32_t mode;  // 0: datagram step, 3: packet step
  Read read;
};

TEST_F(ReceiveJobTest, DroppedPacketsLeaveTheJobRunning) {
  const DropCase kCases[] = {
      {"datagram over the buffer, header 1633", 0, Packet(1647, 1633)},
      {"packet over the buffer, header 1633", 3, Packet(1647, 1633)},
      {"datagram shorter than its header", 0, Packet(10, 0)},
      {"packet shorter than its header", 3, Packet(13, 0)},
      {"datagram shorter than its payload", 0, Packet(20, 100)},
      {"datagram of 1647 claiming 1634", 0, Packet(1647, 1634)},
      // Any host can send these to a session's port: a datagram is dropped, never the stream.
      {"datagram one byte longer than its header says", 0, Packet(21, 6)},
      {"datagram of 15 zero bytes", 0, Filler(15, 0)},
      {"datagram of 1500 bytes claiming 0", 0, Packet(1500, 0)},
      {"nothing waiting", 0, Result(0)},
  };
  for (const DropCase& c : kCases) {
    SCOPED_TRACE(c.name);
    BufferPool pool;
    pool.bufferCount = 8;
    pool.bufferSize = 1648;
    ASSERT_TRUE(pool.Allocate());
    pool.running = true;
    // A long packet first leaves its header bytes in the scratch buffer: a short packet after
    // it must not be completed from them. The last packet shows that the job went on.
    ScriptedConnection connection({Packet(1500, 1486, 0x77), c.read, Packet(30, 16, 0x22)}, 0);
    WatchedJob job(&connection, &pool, ChooseTransport(0, c.mode));
    auto thread = JobThread::Launch(&job);
    job.Begin();
    ASSERT_TRUE(connection.drained.Wait(10000) || job.returned.Wait(0));
    thread->StopAndWait();
    std::vector<std::uint32_t> counts;
    while (pool.FreeCount() < pool.bufferCount) {
      std::uint8_t* buffer = pool.TakeFilled();
      ASSERT_NE(buffer, nullptr);
      counts.push_back(LoadU16(buffer + 1646));
      pool.PutFree(buffer);
    }
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{1500, 30}));
  }
}

// A whole packet carries at most 1486 payload bytes: one that claims more is dropped where it
// is received, even though a pool buffer could hold it, so reassembly never sees it.
TEST_F(ReceiveJobTest, A1500BytePacketIsTheLargestStored) {
  MakePool(8, 1648);
  Run(0, 0, {Packet(1646, 1632, 0x44), Packet(1501, 1487, 0x45), Packet(1500, 1486, 0x46)}, 0,
      false);
  const auto stored = Drain(false);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].count, 1500u);
  EXPECT_EQ(stored[0].bytes, Packet(1500, 1486, 0x46).bytes);
}

struct EndCase {
  const char* name;
  std::int32_t mode;
  Read read;
};

TEST_F(ReceiveJobTest, FailedReadsEndThePacketJobs) {
  const EndCase kCases[] = {
      {"datagram step, negative", 0, Result(-1)},
      {"packet step, negative", 3, Result(-1)},
      {"packet step, zero", 3, Result(0)},
      {"packet step, longer than its header", 3, Packet(30, 10)},
      {"datagram step, more than asked", 0, Result(70000)},
  };
  for (const EndCase& c : kCases) {
    SCOPED_TRACE(c.name);
    BufferPool pool;
    pool.bufferCount = 4;
    pool.bufferSize = 1648;
    ASSERT_TRUE(pool.Allocate());
    pool.running = true;
    ScriptedConnection connection({c.read, Packet(20, 6)}, 0);
    WatchedJob job(&connection, &pool, ChooseTransport(0, c.mode));
    auto thread = JobThread::Launch(&job);
    job.Begin();
    EXPECT_TRUE(job.returned.Wait(10000));
    thread->StopAndWait();
    EXPECT_EQ(connection.asked().size(), 1u);
    EXPECT_EQ(pool.FreeCount(), 4);
  }
}

TEST_F(ReceiveJobTest, AStoppedPoolDropsPacketsAndTheJobGoesOn) {
  MakePool(4, 1648);
  pool_.running = false;
  Run(0, 0, {Packet(20, 6), Packet(20, 6)}, 0, false);
  EXPECT_EQ(connection_->asked().size() >= 3u, true);
  pool_.running = true;
  EXPECT_TRUE(Drain(false).empty());
}

TEST_F(ReceiveJobTest, ThePacketJobsNeitherCountReadsNorReportFlow) {
  MakePool(4, 1648);
  FlowProbe probe(0);
  connection_ =
      std::make_unique<ScriptedConnection>(std::vector<Read>{Packet(20, 6), Packet(20, 6)}, 0);
  WatchedJob job(connection_.get(), &pool_, Transport::kPrefixedTcp);
  job.SetFlowCallback(42, &FlowProbe::Call, &probe);
  auto thread = JobThread::Launch(&job);
  job.Begin();
  ASSERT_TRUE(job.returned.Wait(10000));  // the packet step fails on a read of 0
  thread->StopAndWait();
  EXPECT_EQ(job.readCount(), 0u);
  EXPECT_EQ(probe.calls.load(), 0);
  EXPECT_EQ(Drain(false).size(), 2u);
}

TEST(ReceiveJobScratch, OnlyThePacketTransportsHaveAScratchBuffer) {
  ReceiveJob stream(nullptr, nullptr, Transport::kTcpStream);
  ReceiveJob packets(nullptr, nullptr, Transport::kPrefixedTcp);
  ReceiveJob datagrams(nullptr, nullptr, Transport::kUdp);
  EXPECT_FALSE(stream.HasScratch());
  EXPECT_TRUE(packets.HasScratch());
  EXPECT_TRUE(datagrams.HasScratch());
}

}  // namespace
}  // namespace kavrel
