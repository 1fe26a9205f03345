// jobs/FlowControl.h - the caller's flow-control callback and the events it hears.
#pragma once

#include <cstdint>

#include "platform/Mutex.h"

namespace kavrel {

// Called as callback(user, event, context); for events 1 and 2 a result of 0 flips the pool's
// flowOpen flag.
using FlowCallback = std::int32_t (*)(std::int32_t user, std::int32_t event, void* context);

inline constexpr std::int32_t kFlowEventHigh = 1;        // 16 or fewer free buffers
inline constexpr std::int32_t kFlowEventLow = 2;         // 36 or more free buffers again
inline constexpr std::int32_t kFlowEventParseError = 3;  // the stream cannot be parsed
inline constexpr std::int32_t kFlowHighWater = 16;
inline constexpr std::int32_t kFlowLowWater = 36;

struct FlowTarget {
  FlowCallback callback = nullptr;
  std::int32_t user = 0;
  void* context = nullptr;
};

// Where a job keeps the caller's flow-control callback. The three values are installed, cleared
// and read together under a lock of their own that nothing else holds, so an installation never
// waits for a step, and a callback never meets another callback's user value or context. A step
// reads a copy and calls it with the lock released: a replacement takes effect at the next
// event, and the callback may install another one.
class FlowCallbackSlot {
 public:
  void Install(const FlowTarget& target) {
    platform::MutexLock lock(mutex_);
    target_ = target;
  }
  void Clear() { Install(FlowTarget{}); }
  FlowTarget Load() const {
    platform::MutexLock lock(mutex_);
    return target_;
  }

 private:
  mutable platform::Mutex mutex_;
  FlowTarget target_ KAVREL_GUARDED_BY(mutex_);
};

}  // namespace kavrel
