// tools/nss-server/EventLog.h - the JSON lines nss-server writes on standard output.
//
// One object per line, written whole and flushed, from any thread: the sending thread and the
// receiving thread both report here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace kavrel::nss {

class EventLog {
 public:
  void Emit(const nlohmann::ordered_json& line);

  // Lowercase hex of the bytes, two digits each, nothing between.
  static std::string Hex(const std::uint8_t* bytes, std::size_t count);

 private:
  std::mutex mutex_;  // keeps lines whole when two threads report at once
};

}  // namespace kavrel::nss
