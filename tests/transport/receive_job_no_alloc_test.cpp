// The receive path allocates nothing: socket -> receive job -> filled queue -> free queue, for
// many packets, with every global operator new of the process counted.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <malloc.h>
#endif

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "jobs/JobThread.h"
#include "kavrel/Kavrel.h"
#include "session/StreamPipeline.h"
#include "support/LoopbackPeers.h"
#include "support/NssBuilders.h"
#include "transport/ReceiveJob.h"
#include "transport/TcpStreamConnection.h"
#include "transport/UdpConnection.h"
#include "wire/ByteOrder.h"

namespace {

// Swaps the process's global operator new and delete for malloc-backed versions that count calls
// while a flag is up, then pushes traffic through loopback sockets and expects a count of zero.
// Each transport test runs uncounted warm-up rounds first, then repeats the same round lambda
// inside a CountedStretch, and finally checks how many packets, blocks or frames came through, so
// a silent path cannot pass as allocation-free. Flag and count are process-wide atomics, which is
// how work on the receive thread is seen from the test's thread.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

// Asks malloc for one byte when size is 0, because malloc(0) may return null and that would be
// thrown as bad_alloc.
void* Allocate(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  const auto a = static_cast<std::size_t>(align);
#if defined(_WIN32)
  void* p = _aligned_malloc(size == 0 ? 1 : size, a);  // msvcrt has no aligned_alloc
#else
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100 bytes
  // at alignment 64 become 163 / 64 * 64 = 128.
  void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
#endif
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Memory from _aligned_malloc must go back through _aligned_free, so this has to branch in the
// same way as AllocateAligned.
void FreeAligned(void* p) {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
// The nothrow forms are counted too; the catch turns bad_alloc into null, since an exception
// leaving a noexcept function would end the process.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }

namespace kavrel {
namespace {

// Counts the allocations of every thread while it lives.
class CountedStretch {
 public:
  CountedStretch() {
    // Cleared before the flag goes up; the other way round, an allocation made in between would be
    // wiped from the count.
    allocations = 0;
    counting = true;
  }
  // Lowers the flag before reading the count, so whatever the caller allocates afterwards, such as
  // an assertion message, stays out of it.
  long Stop() {
    counting = false;
    return allocations.load();
  }
  ~CountedStretch() { counting = false; }
};

// Without this the zero counts below could come from a replacement that is not in use.
TEST(ReceiveNoAllocationTest, TheCounterSeesAnAllocation) {
  CountedStretch stretch;
  auto* p = new std::vector<int>(3);
  const long counted = stretch.Stop();
  delete p;
  EXPECT_GE(counted, 1);
}

TEST(ReceiveNoAllocationTest, DatagramsReachTheFilledQueueWithoutAllocating) {
  BufferPool pool;
  pool.bufferCount = kPacketPoolBuffers;
  pool.bufferSize = kPacketPoolBufferSize;
  ASSERT_TRUE(pool.Allocate());
  // Needed before the job begins: a pool that is not running gives out no buffer, and the
  // datagrams would be dropped.
  pool.running = true;
  test::UdpSender sender;
  UdpConnection connection("127.0.0.1", sender.port(), 0);
  ASSERT_TRUE(connection.Connect());
  const std::uint16_t port = connection.BoundPort();
  ReceiveJob job(&connection, &pool, Transport::kUdp);
  auto thread = JobThread::Launch(&job);
  test::PoolWatchdog watchdog(&pool, 60000);
  job.Begin();

  std::vector<std::uint8_t> datagram(1000, 0x21);
  // The length field holds the payload after the 14-byte header, here 986. A datagram whose size
  // disagrees with it is dropped and would never reach the filled queue.
  StoreU16(datagram.data() + 12, 1000 - 14);
  constexpr int kBatch = 50;  // well inside the socket's receive buffer
  long stored = 0;
  // Reports failure as a bool because gtest's ASSERT macros return void and cannot be used in a
  // lambda that returns a value.
  auto round = [&] {
    for (int i = 0; i < kBatch; ++i) {
      if (sender.SendTo(port, datagram.data(), 1000) != 1000) return false;
    }
    for (int i = 0; i < kBatch; ++i) {
      std::uint8_t* buffer = pool.TakeFilled();
      if (buffer == nullptr) return false;
      // The last two bytes of a pool buffer hold the stored packet's length; the comparison adds 1
      // for a whole datagram and 0 otherwise.
      stored += LoadU16(buffer + kPacketPoolBufferSize - 2) == 1000;
      pool.PutFree(buffer);
    }
    return true;
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(round());  // warm-up
  long counted;
  {
    CountedStretch stretch;
    bool ok = true;
    for (int i = 0; i < 100 && ok; ++i) ok = round();
    counted = stretch.Stop();
    ASSERT_TRUE(ok);
  }
  EXPECT_EQ(counted, 0);
  // 4 warm-up and 100 counted rounds of 50 datagrams make 5200.
  EXPECT_EQ(stored, 104L * kBatch);
  connection.Close();
  thread->StopAndWait();
}

TEST(ReceiveNoAllocationTest, TheTcpStreamReachesTheFilledQueueWithoutAllocating) {
  BufferPool pool;
  pool.bufferCount = kTcpPoolBuffers;
  pool.bufferSize = kTcpPoolBufferSize;
  ASSERT_TRUE(pool.Allocate());
  pool.running = true;
  test::TcpListener server;
  TcpStreamConnection connection("127.0.0.1", server.port(), 0);
  ASSERT_TRUE(connection.Connect());
  ASSERT_TRUE(server.AcceptOne());
  ReceiveJob job(&connection, &pool, Transport::kTcpStream);
  auto thread = JobThread::Launch(&job);
  test::PoolWatchdog watchdog(&pool, 60000);
  job.Begin();

  // One block is exactly one full gathering, read as three times 65536 bytes and then 65532, so
  // each send yields one filled buffer.
  std::vector<std::uint8_t> block(ReceiveJob::kStreamGatherLimit, 0x21);
  long full = 0;
  auto round = [&] {
    if (!server.Send(block.data(), static_cast<std::int32_t>(block.size()))) return false;
    std::uint8_t* buffer = pool.TakeFilled();
    if (buffer == nullptr) return false;
    // A stream buffer starts with its byte count as a u32, and the data follows from offset 4.
    full += LoadU32(buffer) == 262140u;
    pool.PutFree(buffer);
    return true;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(round());
  long counted;
  {
    CountedStretch stretch;
    bool ok = true;
    for (int i = 0; i < 40 && ok; ++i) ok = round();
    counted = stretch.Stop();
    ASSERT_TRUE(ok);
  }
  EXPECT_EQ(counted, 0);
  EXPECT_EQ(full, 43);
  connection.Close();
  thread->StopAndWait();
}

// Delivering on the receive thread: socket -> reassembly -> hand-off -> decode callback, with no
// pool hand-off between them, allocates nothing either.
std::atomic<long> framesSeen{0};
std::atomic<long> framesTarget{0};
// Points at an Event local to the test and must be set before the first packet is sent, as
// CountFrame uses it without a null check.
platform::Event* framesReached = nullptr;

// fetch_add gives the old value, so adding 1 numbers this frame. Testing for equality signals once
// per round: with a target of 80, only the 80th frame sets the event.
void CountFrame(_DECODEINFO*, std::int32_t, unsigned char*, std::int32_t, void*) {
  if (framesSeen.fetch_add(1) + 1 == framesTarget.load()) framesReached->Set();
}

TEST(ReceiveNoAllocationTest, FramesDeliveredOnTheReceiveThreadAllocateNothing) {
  test::UdpSender sender;
  StreamPipeline pipeline(nullptr);
  pipeline.delivery().mode = DeliveryMode::kCallback;
  ASSERT_TRUE(pipeline.delivery().SetCallBack(&CountFrame, nullptr));
  ASSERT_TRUE(pipeline.SetDeliveryOnReceiveThread(true));
  ASSERT_TRUE(pipeline.Connect("127.0.0.1", sender.port(), 0, Transport::kUdp, 0));
  const std::uint16_t port =
      static_cast<UdpConnection*>(pipeline.link().activeConnection())->BoundPort();
  ASSERT_TRUE(pipeline.Start());
  platform::Event reached;
  framesReached = &reached;

  // Frames of three packets each, every one of them built before the counting starts.
  constexpr int kFrames = 40;
  // Holds 600 packets: 200 frames for one warm-up and four counted rounds, so the index below
  // stays in range.
  std::vector<std::vector<std::uint8_t>> packets;
  for (int id = 1; id <= 5 * kFrames; ++id) {
    for (auto& packet :
         test::Packetise(static_cast<std::uint32_t>(id),
                         test::MakePacketFrame(3000, static_cast<std::uint32_t>(id)), 1400)) {
      packets.push_back(std::move(packet));
    }
  }
  std::size_t next = 0;
  // The target is set before anything is sent, or frames could pass it unseen. The packet index
  // carries on between rounds, so no frame id is sent twice. A lost frame makes the wait time out
  // and the round fail.
  auto round = [&] {
    framesTarget = framesSeen.load() + kFrames;
    for (int i = 0; i < 3 * kFrames; ++i, ++next) {
      const auto& p = packets[next];
      if (sender.SendTo(port, p.data(), static_cast<std::int32_t>(p.size())) !=
          static_cast<std::int32_t>(p.size())) {
        return false;
      }
    }
    return reached.Wait(60000);
  };
  ASSERT_TRUE(round());  // warm-up
  long counted;
  {
    CountedStretch stretch;
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) ok = round();
    counted = stretch.Stop();
    ASSERT_TRUE(ok);
  }
  EXPECT_EQ(counted, 0);
  EXPECT_EQ(framesSeen.load(), 5L * kFrames);
  pipeline.Stop();
}

}  // namespace
}  // namespace kavrel
