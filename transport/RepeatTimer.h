// transport/RepeatTimer.h - the 10-second repeat loop shared by the heartbeat and keep-alive
// senders, with a clock that tests can replace.
//
// The loop notes the tick count and sleeps until 10000 ms have passed, then sends and notes the
// tick count again. So the first message leaves 10 seconds after the start. The sleep is a wait
// on the owner's stop event, which the owner sets after clearing keepGoing: a stop is seen at
// once (plus one send in progress). Under a test clock the loop looks every 10 ms instead,
// sleeping through the clock, so that the test's time decides when a message is due.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Event.h"

namespace kavrel {

inline constexpr std::uint32_t kHeartbeatPeriodMs = 10000;
inline constexpr std::int32_t kHeartbeatLookMs = 10;

struct SenderClock {
  std::uint32_t (*tick)();
  void (*sleep)(std::int32_t milliseconds);
};

// The clock every sender uses: the platform's, unless a test installed another.
const SenderClock& CurrentSenderClock();
bool IsPlatformSenderClock(const SenderClock& clock);
// Null restores the platform's clock.
void SetSenderClockForTesting(const SenderClock* clock);

class RepeatTimer {
 public:
  // Runs until keepGoing turns false (returns 0) or send() reports false (returns -1). stop:
  // set by the owner after it clears keepGoing, and reset by it before the loop starts.
  template <typename SendOnce>
  static std::int32_t Run(const std::atomic<bool>& keepGoing, platform::Event& stop,
                          SendOnce&& send) {
    const SenderClock& clock = CurrentSenderClock();
    const bool platformClock = IsPlatformSenderClock(clock);
    std::uint32_t noted = clock.tick();
    while (keepGoing.load(std::memory_order_acquire)) {
      // Unsigned difference: correct across the 32-bit wrap of the tick count.
      const std::uint32_t passed = clock.tick() - noted;
      if (passed >= kHeartbeatPeriodMs) {
        if (!send()) return -1;
        noted = clock.tick();
      } else if (platformClock) {
        stop.Wait(static_cast<std::int32_t>(kHeartbeatPeriodMs - passed));
      } else {
        clock.sleep(kHeartbeatLookMs);
      }
    }
    return 0;
  }
};

}  // namespace kavrel
