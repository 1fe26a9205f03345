// Tests of the buffer pool: circulation, blocking takes, the stop and the null puts.
#include "jobs/BufferPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "platform/Event.h"

namespace kavrel {
namespace {

using Clock = std::chrono::steady_clock;

class BufferPoolTest : public testing::Test {
 protected:
  void Make(std::int32_t count, std::int32_t size = 64) {
    pool_.bufferCount = count;
    pool_.bufferSize = size;
    ASSERT_TRUE(pool_.Allocate());
    pool_.running = true;
  }
  BufferPool pool_;
};

TEST_F(BufferPoolTest, AllocateFillsTheFreeQueueAndOpensFlow) {
  Make(5);
  EXPECT_EQ(pool_.FreeCount(), 5);
  platform::MutexLock lock(pool_.flowLock);
  EXPECT_EQ(pool_.flowOpen, 1);
}

TEST_F(BufferPoolTest, TakesGiveDistinctBuffersThenBlockUntilOneIsPutBack) {
  Make(4);
  std::set<std::uint8_t*> taken;
  for (int i = 0; i < 4; ++i) {
    std::uint8_t* buffer = pool_.TakeFree();
    ASSERT_NE(buffer, nullptr);
    buffer[0] = 1;
    buffer[63] = 1;  // the whole size is usable
    taken.insert(buffer);
    EXPECT_EQ(pool_.FreeCount(), 3 - i);
  }
  EXPECT_EQ(taken.size(), 4u);

  std::atomic<std::uint8_t*> got{nullptr};
  platform::Event done;
  std::thread taker([&] {
    got = pool_.TakeFree();
    done.Set();
  });
  // The taker is blocked on an empty queue: nothing comes back within a short look.
  EXPECT_FALSE(done.Wait(50));
  std::uint8_t* back = *taken.begin();
  EXPECT_TRUE(pool_.PutFree(back));
  EXPECT_TRUE(done.Wait(5000));
  taker.join();
  EXPECT_EQ(got.load(), back);
  EXPECT_EQ(pool_.FreeCount(), 0);
}

TEST_F(BufferPoolTest, FilledBuffersComeOutInTheOrderPut) {
  Make(6);
  std::vector<std::uint8_t*> order;
  for (int i = 0; i < 6; ++i) order.push_back(pool_.TakeFree());
  for (std::uint8_t* buffer : order) EXPECT_TRUE(pool_.PutFilled(buffer));
  for (std::uint8_t* buffer : order) EXPECT_EQ(pool_.TakeFilled(), buffer);
}

TEST_F(BufferPoolTest, FilledOrderHoldsAcrossThreads) {
  Make(8);
  constexpr int kRounds = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::uint8_t* buffer = pool_.TakeFree();
      ASSERT_NE(buffer, nullptr);
      std::memcpy(buffer, &i, sizeof i);
      ASSERT_TRUE(pool_.PutFilled(buffer));
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    std::uint8_t* buffer = pool_.TakeFilled();
    ASSERT_NE(buffer, nullptr);
    int value = -1;
    std::memcpy(&value, buffer, sizeof value);
    ASSERT_EQ(value, i);
    ASSERT_TRUE(pool_.PutFree(buffer));
  }
  producer.join();
  EXPECT_EQ(pool_.FreeCount(), 8);
}

// The receive thread's quiet puts with an occasional hand-on, the assembly thread's batch takes
// and batch puts back: every buffer comes out once, in the order put, and none is lost.
TEST_F(BufferPoolTest, QuietPutsAndBatchTakesKeepTheOrderAcrossThreads) {
  Make(8);
  constexpr int kRounds = 5000;
  std::thread producer([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::uint8_t* buffer = pool_.TakeFree();
      ASSERT_NE(buffer, nullptr);
      std::memcpy(buffer, &i, sizeof i);
      ASSERT_TRUE(pool_.PutFilledQuietly(buffer));
      if (i % 7 == 0) pool_.HandOnFilled();
    }
    pool_.HandOnFilled();
  });
  int next = 0;
  while (next < kRounds) {
    std::uint8_t* batch[5] = {};
    const std::int32_t taken = pool_.TakeFilled(batch, 5);
    ASSERT_GE(taken, 1);
    ASSERT_LE(taken, 5);
    for (std::int32_t i = 0; i < taken; ++i) {
      int value = -1;
      std::memcpy(&value, batch[i], sizeof value);
      ASSERT_EQ(value, next++);
    }
    ASSERT_TRUE(pool_.PutFree(batch, taken));
  }
  producer.join();
  EXPECT_EQ(pool_.FreeCount(), 8);
}

// The receive thread's side in batches too: free buffers taken several at a time (waiting only
// when it holds none, after handing on what it put), filled ones put several at a time.
// Nothing is lost or reordered.
TEST_F(BufferPoolTest, BatchFreeTakesAndBatchQuietPutsKeepTheOrderAcrossThreads) {
  Make(8);
  constexpr int kRounds = 5000;
  std::thread producer([&] {
    std::uint8_t* held[3] = {};
    std::int32_t holding = 0;
    int i = 0;
    while (i < kRounds) {
      holding += pool_.TryTakeFree(held + holding, 3 - holding);
      if (holding == 0) {
        pool_.HandOnFilled();  // about to wait for the other side: it must have what was put
        holding = pool_.TakeFree(held, 3);
      }
      ASSERT_GE(holding, 1);
      ASSERT_LE(holding, 3);
      const std::int32_t use = std::min<std::int32_t>(holding, kRounds - i);
      for (std::int32_t k = 0; k < use; ++k, ++i) std::memcpy(held[k], &i, sizeof i);
      ASSERT_EQ(pool_.PutFilledQuietly(held, use), use);
      std::copy(held + use, held + holding, held);
      holding -= use;
      if (i % 5 == 0) pool_.HandOnFilled();
    }
    pool_.HandOnFilled();
    if (holding > 0) pool_.PutFree(held, holding);
  });
  int next = 0;
  while (next < kRounds) {
    std::uint8_t* batch[5] = {};
    const std::int32_t taken = pool_.TakeFilled(batch, 5);
    ASSERT_GE(taken, 1);
    for (std::int32_t k = 0; k < taken; ++k) {
      int value = -1;
      std::memcpy(&value, batch[k], sizeof value);
      ASSERT_EQ(value, next++);
    }
    ASSERT_TRUE(pool_.PutFree(batch, taken));
  }
  producer.join();
  EXPECT_EQ(pool_.FreeCount(), 8);
}

TEST_F(BufferPoolTest, BatchTakesAndPutsOnTheReceiveSideStopWhereTheyMust) {
  Make(3);
  std::uint8_t* held[4] = {};
  ASSERT_EQ(pool_.TakeFree(held, 4), 3);  // all there is
  const auto start = Clock::now();
  EXPECT_EQ(pool_.TryTakeFree(held + 3, 1), 0);  // none free: no wait
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(150));
  // A put stops at a null and says how many went in.
  std::uint8_t* puts[3] = {held[0], nullptr, held[2]};
  EXPECT_EQ(pool_.PutFilledQuietly(puts, 3), 1);
  EXPECT_EQ(pool_.PutFilledQuietly(puts, 0), 0);
  std::uint8_t* out[3] = {};
  ASSERT_EQ(pool_.TakeFilled(out, 3), 1);
  EXPECT_EQ(out[0], held[0]);
  pool_.running = false;
  ASSERT_TRUE(pool_.PutFree(held, 3));
  EXPECT_EQ(pool_.TakeFree(held, 4), 0);
  EXPECT_EQ(pool_.TryTakeFree(held, 4), 0);
}

TEST_F(BufferPoolTest, ABatchTakeTakesAtMostItsRoomAndLeavesTheRestInOrder) {
  Make(6);
  std::vector<std::uint8_t*> order;
  for (int i = 0; i < 6; ++i) order.push_back(pool_.TakeFree());
  for (std::uint8_t* buffer : order) EXPECT_TRUE(pool_.PutFilledQuietly(buffer));
  std::uint8_t* batch[4] = {};
  ASSERT_EQ(pool_.TakeFilled(batch, 4), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(batch[i], order[i]);
  ASSERT_EQ(pool_.TakeFilled(batch, 4), 2);
  EXPECT_EQ(batch[0], order[4]);
  EXPECT_EQ(batch[1], order[5]);
  EXPECT_EQ(pool_.TakeFilled(batch, 0), 0);
  // A null among the buffers put back fails the put; the others still go back.
  std::uint8_t* back[3] = {order[0], nullptr, order[1]};
  EXPECT_FALSE(pool_.PutFree(back, 3));
  EXPECT_EQ(pool_.FreeCount(), 2);
  pool_.running = false;
  EXPECT_EQ(pool_.TakeFilled(batch, 4), 0);
}

TEST_F(BufferPoolTest, AStoppedPoolGivesNothingAtOnceEvenWithFreeBuffers) {
  Make(3);
  std::uint8_t* filled = pool_.TakeFree();
  ASSERT_TRUE(pool_.PutFilled(filled));
  pool_.running = false;
  const auto start = Clock::now();
  EXPECT_EQ(pool_.TakeFree(), nullptr);
  EXPECT_EQ(pool_.TakeFilled(), nullptr);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(150));  // no wait taken
  EXPECT_EQ(pool_.FreeCount(), 2);
  pool_.running = true;  // running again: the buffers are still there
  EXPECT_EQ(pool_.TakeFilled(), filled);
}

TEST_F(BufferPoolTest, AConstructedPoolGivesNothing) {
  EXPECT_EQ(pool_.TakeFree(), nullptr);
  EXPECT_EQ(pool_.TakeFilled(), nullptr);
}

struct StopCase {
  const char* name;
  bool freeSide;
  std::chrono::milliseconds bound;  // one wait slice, with room for a loaded machine
};

TEST_F(BufferPoolTest, ABlockedTakeReturnsWithinOneWaitAfterTheStop) {
  const StopCase kCases[] = {
      {"filled side, 200 ms slices", false, std::chrono::milliseconds(2000)},
      {"free side, 1000 ms slices", true, std::chrono::milliseconds(4000)},
  };
  Make(1);
  std::uint8_t* held = pool_.TakeFree();  // the free queue is empty now, as is the filled
  for (const StopCase& c : kCases) {
    SCOPED_TRACE(c.name);
    pool_.running = true;
    platform::Event started;
    platform::Event done;
    std::atomic<bool> gotNull{false};
    std::thread taker([&] {
      started.Set();
      gotNull = (c.freeSide ? pool_.TakeFree() : pool_.TakeFilled()) == nullptr;
      done.Set();
    });
    ASSERT_TRUE(started.Wait(5000));
    EXPECT_FALSE(done.Wait(20));
    const auto stop = Clock::now();
    pool_.running = false;
    ASSERT_TRUE(done.Wait(10000));
    EXPECT_LT(Clock::now() - stop, c.bound);
    taker.join();
    EXPECT_TRUE(gotNull);
  }
  pool_.running = true;
  EXPECT_TRUE(pool_.PutFree(held));
}

TEST_F(BufferPoolTest, NullPutsFailAndDoNotWakeATaker) {
  Make(1);
  std::uint8_t* held = pool_.TakeFree();
  EXPECT_FALSE(pool_.PutFree(nullptr));
  EXPECT_FALSE(pool_.PutFilled(nullptr));
  EXPECT_EQ(pool_.FreeCount(), 0);
  // A null put queues nothing: the waiting take below must get the real buffer, not a null
  // that looks like a stopped pool.
  platform::Event done;
  std::atomic<std::uint8_t*> got{nullptr};
  std::thread taker([&] {
    got = pool_.TakeFilled();
    done.Set();
  });
  EXPECT_FALSE(pool_.PutFilled(nullptr));
  EXPECT_FALSE(done.Wait(50));
  EXPECT_TRUE(pool_.PutFilled(held));
  ASSERT_TRUE(done.Wait(5000));
  taker.join();
  EXPECT_EQ(got.load(), held);
}

TEST_F(BufferPoolTest, AFullFilledRingRefusesThePutButStillWorks) {
  Make(2);
  std::uint8_t* a = pool_.TakeFree();
  std::uint8_t* b = pool_.TakeFree();
  ASSERT_TRUE(pool_.PutFilled(a));
  ASSERT_TRUE(pool_.PutFilled(b));
  // Two buffers, three nodes: the ring holds every buffer, and one more node is left. A third
  // push of a stranger is the first that finds no node.
  std::uint8_t stranger[8];
  ASSERT_TRUE(pool_.PutFilled(stranger));
  testing::internal::CaptureStdout();
  std::uint8_t another[8];
  EXPECT_FALSE(pool_.PutFilled(another));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing reaches the host's output";
  EXPECT_EQ(pool_.TakeFilled(), a);
  EXPECT_EQ(pool_.TakeFilled(), b);
  EXPECT_EQ(pool_.TakeFilled(), stranger);
  pool_.PutFree(a);
  pool_.PutFree(b);
}

TEST_F(BufferPoolTest, DestroyStopsThePoolAndReleasesBuffersHeldOutside) {
  Make(3);
  std::uint8_t* held = pool_.TakeFree();  // as a job that stopped while holding one
  ASSERT_NE(held, nullptr);
  pool_.PutFilled(pool_.TakeFree());
  pool_.Destroy();  // the leak checker sees all three go
  EXPECT_FALSE(pool_.running);
  EXPECT_EQ(pool_.TakeFree(), nullptr);
  EXPECT_EQ(pool_.FreeCount(), 0);
  pool_.Destroy();  // a second teardown frees nothing twice
}

TEST_F(BufferPoolTest, ZeroBuffersGiveAPoolThatBlocksButStops) {
  Make(0);
  EXPECT_EQ(pool_.FreeCount(), 0);
  pool_.running = false;
  EXPECT_EQ(pool_.TakeFree(), nullptr);
}

}  // namespace
}  // namespace kavrel

namespace kavrel {
namespace {

// Halt wakes a blocked take at once rather than at the end of its wait.
TEST(BufferPoolHaltTest, HaltEndsBlockedTakesWithoutWaitingOutTheirTimeout) {
  BufferPool pool;
  pool.bufferCount = 1;
  pool.bufferSize = 64;
  ASSERT_TRUE(pool.Allocate());
  pool.running = true;
  std::uint8_t* only = pool.TakeFree();
  ASSERT_NE(only, nullptr);
  platform::Event freeDone, filledDone;
  std::uint8_t* freeResult = only;
  std::uint8_t* filledResult = only;
  std::thread freeTaker([&] {
    freeResult = pool.TakeFree();
    freeDone.Set();
  });
  std::thread filledTaker([&] {
    filledResult = pool.TakeFilled();
    filledDone.Set();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let both block
  pool.Halt();
  // Well inside the 1000 ms free-side wait; a missed wake-up would only return after it.
  EXPECT_TRUE(freeDone.Wait(900));
  EXPECT_TRUE(filledDone.Wait(900));
  freeTaker.join();
  filledTaker.join();
  EXPECT_EQ(freeResult, nullptr);
  EXPECT_EQ(filledResult, nullptr);
  EXPECT_FALSE(pool.running.load());
  pool.PutFree(only);
  pool.Destroy();
}

}  // namespace
}  // namespace kavrel
