// transport/RepeatTimer.h - the 10-second repeat loop shared by the heartbeat and keep-alive
// senders, with a clock that tests can replace.
//
// The loop notes the tick count, then looks every 10 ms: once 10000 ms or more have passed it
// sends and notes the tick count again. So the first message leaves 10 seconds after the start
// and a stop is seen within about 10 ms plus one send.
#pragma once

#include <atomic>
#include <cstdint>

namespace kavrel {

inline constexpr std::uint32_t kHeartbeatPeriodMs = 10000;
inline constexpr std::int32_t kHeartbeatLookMs = 10;

struct SenderClock {
  std::uint32_t (*tick)();
  void (*sleep)(std::int32_t milliseconds);
};

// The clock every sender uses: the platform's, unless a test installed another.
const SenderClock& CurrentSenderClock();
// Null restores the platform's clock.
void SetSenderClockForTesting(const SenderClock* clock);

class RepeatTimer {
 public:
  // Runs until keepGoing turns false (returns 0) or send() reports false (returns -1).
  template <typename SendOnce>
  static std::int32_t Run(const std::atomic<bool>& keepGoing, SendOnce&& send) {
    const SenderClock& clock = CurrentSenderClock();
    std::uint32_t noted = clock.tick();
    while (keepGoing.load(std::memory_order_acquire)) {
      // Unsigned difference: correct across the 32-bit wrap of the tick count.
      if (clock.tick() - noted >= kHeartbeatPeriodMs) {
        if (!send()) return -1;
        noted = clock.tick();
      } else {
        clock.sleep(kHeartbeatLookMs);
      }
    }
    return 0;
  }
};

}  // namespace kavrel
