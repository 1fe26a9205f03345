// The platform mutex is re-entrant for its owner and excludes other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Mutex.h"

// These tests take locks through assertions and re-enter them on purpose, which the static
// analysis cannot follow.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

using kavrel::platform::Mutex;
using kavrel::platform::MutexLock;

bool OtherThreadCanTake(Mutex& mutex) {
  bool taken = false;
  std::thread other([&] {
    taken = mutex.TryLock();
    if (taken) mutex.Unlock();
  });
  other.join();
  return taken;
}

TEST(Mutex, OwnerTakesItAgainAndOthersWaitForTheLastUnlock) {
  Mutex mutex;
  mutex.Lock();
  {
    MutexLock again(mutex);  // a callback calling back into its object on the same thread
    EXPECT_FALSE(OtherThreadCanTake(mutex));
  }
  EXPECT_FALSE(OtherThreadCanTake(mutex));  // one hold is still left
  mutex.Unlock();
  EXPECT_TRUE(OtherThreadCanTake(mutex));
}

TEST(Mutex, CountsStayWholeUnderContention) {
  Mutex mutex;
  int counter = 0;  // guarded by mutex
  constexpr int kPerThread = 20000;
  std::thread a([&] {
    for (int i = 0; i < kPerThread; ++i) {
      MutexLock lock(mutex);
      ++counter;
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kPerThread; ++i) {
      MutexLock outer(mutex);
      MutexLock inner(mutex);
      ++counter;
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(counter, 2 * kPerThread);
}

}  // namespace
