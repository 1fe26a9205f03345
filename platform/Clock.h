// platform/Clock.h - tick count, sleeps, local time formatting and thread identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace kavrel::platform {

// Milliseconds since an arbitrary start, truncated to 32 bits: wraps like GetTickCount.
std::uint32_t TickCount();

void SleepMs(std::int32_t milliseconds);

// Formats the local time of t with strftime into out (size bytes, always zero-terminated).
// Returns the length written, 0 when the time cannot be converted.
std::size_t FormatLocalTime(char* out, std::size_t size, const char* format, std::time_t t);

// Local broken-down time of t; false when it cannot be converted.
bool LocalTime(std::time_t t, std::tm* out);

// The operating system's identifier of the calling thread.
std::int32_t CurrentThreadId();

// Writes one line of text to standard error (stands in for a modal message box).
void ShowMessageLine(const char* text);

}  // namespace kavrel::platform
