// transport/RepeatTimer.cpp - the senders' clock and its test seam.
#include "transport/RepeatTimer.h"

#include "platform/Clock.h"

namespace kavrel {
namespace {

const SenderClock kPlatformClock{&platform::TickCount, &platform::SleepMs};
// Installed by tests before any sender starts; read by the sender threads.
std::atomic<const SenderClock*> activeClock{&kPlatformClock};

}  // namespace

const SenderClock& CurrentSenderClock() { return *activeClock.load(std::memory_order_acquire); }

bool IsPlatformSenderClock(const SenderClock& clock) { return &clock == &kPlatformClock; }

void SetSenderClockForTesting(const SenderClock* clock) {
  activeClock.store(clock != nullptr ? clock : &kPlatformClock, std::memory_order_release);
}

}  // namespace kavrel
