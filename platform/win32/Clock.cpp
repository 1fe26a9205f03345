// platform/win32/Clock.cpp - Windows time services.
//
// The C runtime's time_t is 32 bits on 32-bit Windows (msvcrt), so times go through the
// 64-bit variants (_time64, _localtime64_s) and stay valid beyond 2038.
#include "platform/Clock.h"

#include <windows.h>

#include <cstdio>
#include <ctime>

namespace kavrel::platform {

std::uint32_t TickCount() { return static_cast<std::uint32_t>(::GetTickCount()); }

void SleepMs(std::int32_t milliseconds) {
  if (milliseconds > 0) ::Sleep(static_cast<DWORD>(milliseconds));
}

Seconds64 NowSeconds() { return static_cast<Seconds64>(::_time64(nullptr)); }

bool LocalTime(Seconds64 t, std::tm* out) {
  if (out == nullptr) return false;
  const __time64_t value = static_cast<__time64_t>(t);
  return ::_localtime64_s(out, &value) == 0;
}

std::size_t FormatLocalTime(char* out, std::size_t size, const char* format, Seconds64 t) {
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  std::tm parts{};
  if (!LocalTime(t, &parts)) return 0;
  return std::strftime(out, size, format, &parts);
}

std::int32_t CurrentThreadId() { return static_cast<std::int32_t>(::GetCurrentThreadId()); }

}  // namespace kavrel::platform
