// jobs/FlowControl.h - the caller's flow-control callback and the events it hears.
#pragma once

#include <cstdint>

namespace kavrel {

// Called as callback(user, event, context); for events 1 and 2 a result of 0 flips the pool's
// flowOpen flag.
using FlowCallback = std::int32_t (*)(std::int32_t user, std::int32_t event, void* context);

inline constexpr std::int32_t kFlowEventHigh = 1;        // 16 or fewer free buffers
inline constexpr std::int32_t kFlowEventLow = 2;         // 36 or more free buffers again
inline constexpr std::int32_t kFlowEventParseError = 3;  // the stream cannot be parsed
inline constexpr std::int32_t kFlowHighWater = 16;
inline constexpr std::int32_t kFlowLowWater = 36;

// The three values are installed and cleared together, under the owning job's mutex, so that a
// callback never meets another callback's user value or context.
struct FlowTarget {
  FlowCallback callback = nullptr;
  std::int32_t user = 0;
  void* context = nullptr;
};

}  // namespace kavrel
