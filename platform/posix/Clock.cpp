// platform/posix/Clock.cpp - POSIX time services.
#include "platform/Clock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace kavrel::platform {

std::uint32_t TickCount() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  // The cast keeps the low 32 bits, so elapsed time must be taken as an unsigned 32-bit
  // difference: from 0xFFFFFFFB to 5 gives 10 ms across the wrap.
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void SleepMs(std::int32_t milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

Seconds64 NowSeconds() { return static_cast<Seconds64>(std::time(nullptr)); }

bool LocalTime(Seconds64 t, std::tm* out) {
  const std::time_t value = static_cast<std::time_t>(t);
  // With a 32-bit time_t, 2147483648 narrows to -2147483648 and no longer equals t, so it is
  // refused instead of becoming a date in 1901.
  if (static_cast<Seconds64>(value) != t) return false;  // beyond this time_t
  return localtime_r(&value, out) != nullptr;
}

std::size_t FormatLocalTime(char* out, std::size_t size, const char* format, Seconds64 t) {
  if (out == nullptr || size == 0) return 0;
  // Leaves an empty text when LocalTime refuses t.
  out[0] = '\0';
  std::tm parts{};
  if (!LocalTime(t, &parts)) return 0;
  return std::strftime(out, size, format, &parts);
}

std::int32_t CurrentThreadId() { return static_cast<std::int32_t>(syscall(SYS_gettid)); }

}  // namespace kavrel::platform
