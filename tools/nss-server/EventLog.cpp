// tools/nss-server/EventLog.cpp - JSON lines on standard output.
#include "tools/nss-server/EventLog.h"

#include <cstdio>

namespace kavrel::nss {

void EventLog::Emit(const nlohmann::ordered_json& line) {
  // Messages carry arbitrary bytes only in hex, so the text is always valid UTF-8.
  const std::string text = line.dump() + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string EventLog::Hex(const std::uint8_t* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(count * 2, '0');
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace kavrel::nss
