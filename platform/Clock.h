// platform/Clock.h - tick count, sleeps, local time formatting and thread identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace kavrel::platform {

// Seconds since 1970-01-01 UTC, 64 bits wide on every target: the C runtime's time_t is 32
// bits on 32-bit Windows and ends in 2038.
using Seconds64 = std::int64_t;

// The wall clock now, in Seconds64.
Seconds64 NowSeconds();

// Milliseconds since an arbitrary start, truncated to 32 bits: wraps like GetTickCount.
std::uint32_t TickCount();

void SleepMs(std::int32_t milliseconds);

// Formats the local time of t with strftime into out (size bytes, always zero-terminated).
// Returns the length written, 0 when the time cannot be converted.
std::size_t FormatLocalTime(char* out, std::size_t size, const char* format, Seconds64 t);

// Local broken-down time of t; false when it cannot be converted.
bool LocalTime(Seconds64 t, std::tm* out);

// The operating system's identifier of the calling thread.
std::int32_t CurrentThreadId();

}  // namespace kavrel::platform
