// The receive job over real connections on 127.0.0.1: what the three transports leave in the
// pool, and how each job ends.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "jobs/JobThread.h"
#include "support/AsyncCall.h"
#include "support/LoopbackPeers.h"
#include "support/WatchedJob.h"
#include "transport/PrefixedTcpConnection.h"
#include "transport/ReceiveJob.h"
#include "transport/TcpStreamConnection.h"
#include "transport/UdpConnection.h"
#include "wire/ByteOrder.h"

namespace kavrel {
namespace {

using Clock = std::chrono::steady_clock;

using test::WatchedJob;

// Waits with a generous bound until the job has completed `reads` stream reads.
bool WaitForReads(const ReceiveJob& job, std::uint64_t reads) {
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (job.readCount() < reads) {
    if (Clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Never two zero bytes in a row, so no stretch reads as an empty stream header.
    bytes[i] = static_cast<std::uint8_t>(1 + (i * 7 + seed) % 250);
  }
  return bytes;
}

const std::vector<std::uint8_t> kEmptyHeader = {0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0};

std::vector<std::uint8_t> Datagram(std::size_t n, std::uint16_t payloadLength) {
  std::vector<std::uint8_t> bytes = Pattern(n, 3);
  if (n >= 14) StoreU16(bytes.data() + 12, payloadLength);
  return bytes;
}

// --- TCP byte stream ---

class StreamLoopbackTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_.bufferCount = kTcpPoolBuffers;
    pool_.bufferSize = kTcpPoolBufferSize;
    ASSERT_TRUE(pool_.Allocate());
    pool_.running = true;
    ASSERT_NE(server_.port(), 0);
    connection_ = std::make_unique<TcpStreamConnection>("127.0.0.1", server_.port(), 0);
    ASSERT_TRUE(connection_->Connect());
    ASSERT_TRUE(server_.AcceptOne());
    job_ = std::make_unique<WatchedJob>(connection_.get(), &pool_, Transport::kTcpStream);
    thread_ = JobThread::Launch(job_.get());
    job_->Begin();
  }
  void TearDown() override {
    if (connection_) connection_->Close();
    if (thread_) thread_->StopAndWait();
  }

  // The next filled buffer's bytes (count from offset 0); empty when none comes.
  std::vector<std::uint8_t> NextFilled() {
    test::PoolWatchdog watchdog(&pool_, 10000);
    std::uint8_t* buffer = pool_.TakeFilled();
    if (buffer == nullptr) return {};
    const std::uint32_t count = LoadU32(buffer);
    EXPECT_LE(count, 262140u);
    std::vector<std::uint8_t> bytes(buffer + 4, buffer + 4 + std::min(count, 262140u));
    pool_.PutFree(buffer);
    return bytes;
  }

  BufferPool pool_;
  test::TcpListener server_;
  std::unique_ptr<TcpStreamConnection> connection_;
  std::unique_ptr<WatchedJob> job_;
  std::unique_ptr<JobThread> thread_;
};

TEST_F(StreamLoopbackTest, AFullRunWithoutAnEmptyHeaderFillsOneBuffer) {
  const auto sent = Pattern(262140 + 1000, 1);
  ASSERT_TRUE(server_.Send(sent.data(), static_cast<std::int32_t>(sent.size())));
  const auto first = NextFilled();
  ASSERT_EQ(first.size(), 262140u);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), sent.begin()));
  // The rest goes on once the connection is quiet; the next read waits for a first byte.
  const auto second = NextFilled();
  EXPECT_TRUE(std::equal(second.begin(), second.end(), sent.begin() + 262140));
  EXPECT_EQ(second.size(), 1000u);
  EXPECT_EQ(job_->readCount(), 5u);  // three reads of 65536, one of 65532, one of the rest
}

TEST_F(StreamLoopbackTest, AnEmptyHeaderReadOnItsOwnEndsTheBufferAndIsIncluded) {
  const auto data = Pattern(65536, 2);
  ASSERT_TRUE(server_.Send(data.data(), 65536));
  // Once the first read is done every byte sent so far has been taken: the header then comes
  // alone.
  ASSERT_TRUE(WaitForReads(*job_, 1));
  ASSERT_TRUE(server_.Send(kEmptyHeader.data(), 12));
  const auto first = NextFilled();
  ASSERT_EQ(first.size(), 65536u + 12u);
  EXPECT_TRUE(std::equal(kEmptyHeader.begin(), kEmptyHeader.end(), first.end() - 12));
}

TEST_F(StreamLoopbackTest, AFirstReadOfAnEmptyHeaderGivesABufferOfTwelve) {
  ASSERT_TRUE(server_.Send(kEmptyHeader.data(), 12));
  const auto first = NextFilled();
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(first, kEmptyHeader);
}

TEST_F(StreamLoopbackTest, APeerCloseStoresWhatWasGatheredAndEndsTheJob) {
  const auto data = Pattern(65536 + 100, 4);
  ASSERT_TRUE(server_.Send(data.data(), 65536));
  ASSERT_TRUE(WaitForReads(*job_, 1));
  server_.ClosePeer();
  ASSERT_TRUE(job_->returned.Wait(10000));  // ended by itself
  const auto first = NextFilled();
  EXPECT_EQ(first.size(), 65536u);
  EXPECT_EQ(pool_.FreeCount(), kTcpPoolBuffers);
}

TEST_F(StreamLoopbackTest, ThePeersLastBytesBeforeItClosesAreStored) {
  // Closed in the middle of a read: the bytes of that read are not lost with the end.
  const auto data = Pattern(5000, 6);
  ASSERT_TRUE(server_.Send(data.data(), static_cast<std::int32_t>(data.size())));
  server_.ClosePeer();
  ASSERT_TRUE(job_->returned.Wait(10000));  // ended by itself
  EXPECT_EQ(NextFilled(), data);
  EXPECT_EQ(pool_.FreeCount(), kTcpPoolBuffers);
}

TEST_F(StreamLoopbackTest, BytesThatArrivedWholeGoOnWhileTheConnectionIsQuiet) {
  // No empty header and no close: once nothing more comes, each burst is its own buffer.
  for (std::uint8_t seed : {7, 8}) {
    const auto data = Pattern(3000, seed);
    ASSERT_TRUE(server_.Send(data.data(), static_cast<std::int32_t>(data.size())));
    EXPECT_EQ(NextFilled(), data);
  }
  EXPECT_FALSE(job_->returned.Wait(0));
}

TEST_F(StreamLoopbackTest, ALocalCloseEndsAJobWaitingForData) {
  ASSERT_FALSE(job_->returned.Wait(50));  // nothing sent: the job waits in its read
  connection_->Close();
  EXPECT_TRUE(job_->returned.Wait(10000));
  EXPECT_EQ(pool_.FreeCount(), kTcpPoolBuffers);
}

// --- datagrams ---

class DatagramLoopbackTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_.bufferCount = kPacketPoolBuffers;
    pool_.bufferSize = kPacketPoolBufferSize;
    ASSERT_TRUE(pool_.Allocate());
    pool_.running = true;
    ASSERT_NE(sender_.port(), 0);
    connection_ = std::make_unique<UdpConnection>("127.0.0.1", sender_.port(), 0);
    ASSERT_TRUE(connection_->Connect());
    port_ = connection_->BoundPort();
    ASSERT_NE(port_, 0);
    job_ = std::make_unique<WatchedJob>(connection_.get(), &pool_, Transport::kUdp);
    thread_ = JobThread::Launch(job_.get());
    job_->Begin();
  }
  void TearDown() override {
    connection_->Close();
    thread_->StopAndWait();
  }
  void Send(const std::vector<std::uint8_t>& datagram) {
    ASSERT_EQ(sender_.SendTo(port_, datagram.data(), static_cast<std::int32_t>(datagram.size())),
              static_cast<std::int32_t>(datagram.size()));
  }
  // The next stored datagram (by its length word); empty when none comes.
  std::vector<std::uint8_t> NextFilled() {
    test::PoolWatchdog watchdog(&pool_, 10000);
    std::uint8_t* buffer = pool_.TakeFilled();
    if (buffer == nullptr) return {};
    const std::uint16_t n = LoadU16(buffer + kPacketPoolBufferSize - 2);
    std::vector<std::uint8_t> bytes(buffer, buffer + std::min<std::int32_t>(n, 1646));
    pool_.PutFree(buffer);
    return bytes;
  }

  BufferPool pool_;
  test::UdpSender sender_;
  std::unique_ptr<UdpConnection> connection_;
  std::uint16_t port_ = 0;
  std::unique_ptr<WatchedJob> job_;
  std::unique_ptr<JobThread> thread_;
};

TEST_F(DatagramLoopbackTest, ADatagramAsLongAsItsHeaderSaysIsStored) {
  const auto datagram = Datagram(20, 6);
  Send(datagram);
  EXPECT_EQ(NextFilled(), datagram);
}

TEST_F(DatagramLoopbackTest, DroppedDatagramsLeaveTheJobRunning) {
  Send(Datagram(1500, 1486));              // leaves a long header in the scratch buffer
  Send(Datagram(1647, 1633));              // would overwrite the length word
  Send(Datagram(1647, 1700));              // shorter than its claimed payload
  Send(Datagram(10, 0));                   // shorter than a header
  Send(Datagram(20, 100));                 // shorter than its claimed payload
  Send(Datagram(21, 6));                   // one byte longer than its header says
  Send(std::vector<std::uint8_t>(15, 0));  // longer than the empty packet its header makes
  Send(Datagram(9000, 8986));              // longer than a pool buffer: its tail is cut off
  const auto last = Datagram(30, 16);
  Send(last);
  EXPECT_EQ(NextFilled().size(), 1500u);
  EXPECT_EQ(NextFilled(), last);
  EXPECT_FALSE(job_->returned.Wait(0));
}

TEST_F(DatagramLoopbackTest, ABurstComesOutWholeAndInOrder) {
  // More than a run of quiet puts, and more than a batch of the assembly job.
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::int32_t i = 0; i < 100; ++i) {
    auto datagram = Datagram(40 + i, static_cast<std::uint16_t>(26 + i));
    datagram.back() = static_cast<std::uint8_t>(i);
    sent.push_back(datagram);
    Send(datagram);
  }
  for (const auto& datagram : sent) ASSERT_EQ(NextFilled(), datagram);
}

TEST_F(DatagramLoopbackTest, AStopEndsAJobWaitingForADatagramWithoutAClose) {
  // Nothing arrives: the job waits for the socket without a time limit. The stop (and any
  // other control of the job) ends that wait; the socket stays open.
  const bool openDuringStop = connection_->IsOpen();
  {
    // A stop that hangs fails the test; the close then ends the wait instead.
    test::AsyncCall stop(
        [&] {
          thread_->StopAndWait();
          return 0;
        },
        [&] { connection_->Close(); });
    EXPECT_TRUE(stop.WaitDone(10000));
  }
  EXPECT_TRUE(openDuringStop);
  EXPECT_TRUE(job_->returned.Wait(0));
}

// The job takes free buffers ahead for its next batch of datagrams; a stop gives every one of
// them back, so a pool used again has all its buffers.
TEST_F(DatagramLoopbackTest, AStopGivesBackTheBuffersHeldForTheNextBatch) {
  const auto datagram = Datagram(20, 6);
  Send(datagram);
  ASSERT_EQ(NextFilled(), datagram);
  thread_->StopAndWait();
  EXPECT_EQ(pool_.FreeCount(), pool_.bufferCount);
}

TEST_F(DatagramLoopbackTest, AClosedSocketKeepsTheJobPollingUntilItIsStopped) {
  connection_->Close();
  EXPECT_FALSE(job_->returned.Wait(100));
  thread_->StopAndWait();
  EXPECT_TRUE(job_->returned.Wait(0));
}

// --- length-prefixed packets ---

TEST(PacketLoopbackTest, PacketsAreStoredWholeAndALocalCloseEndsTheJob) {
  BufferPool pool;
  pool.bufferCount = kPacketPoolBuffers;
  pool.bufferSize = kPacketPoolBufferSize;
  ASSERT_TRUE(pool.Allocate());
  pool.running = true;
  test::TcpListener server;
  PrefixedTcpConnection connection("127.0.0.1", server.port(), 0);
  ASSERT_TRUE(connection.Connect());
  ASSERT_TRUE(server.AcceptOne());
  WatchedJob job(&connection, &pool, Transport::kPrefixedTcp);
  auto thread = JobThread::Launch(&job);
  job.Begin();
  std::vector<std::uint8_t> stream;
  for (std::uint16_t payload : {0, 6, 1400}) {
    const auto packet = Datagram(14u + payload, payload);
    stream.insert(stream.end(), packet.begin(), packet.end());
  }
  ASSERT_TRUE(server.Send(stream.data(), static_cast<std::int32_t>(stream.size())));
  std::vector<std::uint16_t> lengths;
  {
    test::PoolWatchdog watchdog(&pool, 10000);
    for (int i = 0; i < 3; ++i) {
      std::uint8_t* buffer = pool.TakeFilled();
      ASSERT_NE(buffer, nullptr);
      lengths.push_back(LoadU16(buffer + kPacketPoolBufferSize - 2));
      pool.PutFree(buffer);
    }
  }
  EXPECT_EQ(lengths, (std::vector<std::uint16_t>{14, 20, 1414}));
  connection.Close();
  EXPECT_TRUE(job.returned.Wait(10000));
  thread->StopAndWait();
}

TEST(PacketLoopbackTest, ThePeerEndingTheStreamEndsTheJobByItself) {
  BufferPool pool;
  pool.bufferCount = kPacketPoolBuffers;
  pool.bufferSize = kPacketPoolBufferSize;
  ASSERT_TRUE(pool.Allocate());
  pool.running = true;
  test::TcpListener server;
  PrefixedTcpConnection connection("127.0.0.1", server.port(), 0);
  ASSERT_TRUE(connection.Connect());
  ASSERT_TRUE(server.AcceptOne());
  WatchedJob job(&connection, &pool, Transport::kPrefixedTcp);
  auto thread = JobThread::Launch(&job);
  job.Begin();
  const auto packet = Datagram(14 + 100, 100);
  ASSERT_TRUE(server.Send(packet.data(), static_cast<std::int32_t>(packet.size())));
  server.ClosePeer();
  EXPECT_TRUE(job.returned.Wait(10000)) << "the end of the stream went unnoticed";
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_EQ(pool.FreeCount(), kPacketPoolBuffers - 1);  // the packet before the end is stored
  thread->StopAndWait();
}

}  // namespace
}  // namespace kavrel
