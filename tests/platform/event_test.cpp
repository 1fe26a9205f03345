// The auto-reset event: timed waits, no lost wake-up, one waiter per Set.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Event.h"

namespace {

using kavrel::platform::Event;

constexpr std::int32_t kGenerousMs = 10000;

TEST(Event, TimedWaitWithoutSetTimesOut) {
  Event event;
  EXPECT_FALSE(event.Wait(0));
  EXPECT_FALSE(event.Wait(20));
}

TEST(Event, SetBeforeWaitIsNotLostAndIsConsumedOnce) {
  Event event;
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));  // auto-reset: the first wait took the signal
}

TEST(Event, ResetClearsAPendingSignal) {
  Event event;
  event.Set();
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST(Event, SetWakesAWaiterOnAnotherThread) {
  Event event;
  Event started;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    started.Set();
    woke = event.Wait(-1);
  });
  ASSERT_TRUE(started.Wait(kGenerousMs));
  event.Set();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(Event, EverySetOfAPingPongReachesTheOtherSide) {
  // A wake-up lost between the flag and the wait would stall this exchange.
  Event ping;
  Event pong;
  constexpr int kRounds = 2000;
  std::thread peer([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!ping.Wait(kGenerousMs)) return;
      pong.Set();
    }
  });
  int answered = 0;
  for (int i = 0; i < kRounds; ++i) {
    ping.Set();
    if (!pong.Wait(kGenerousMs)) break;
    ++answered;
  }
  peer.join();
  EXPECT_EQ(answered, kRounds);
}

}  // namespace
