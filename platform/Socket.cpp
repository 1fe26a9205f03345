// platform/Socket.cpp - the parts of the socket layer that call no operating system service, so
// both backends share this file.
#include "platform/Socket.h"

#include <cstdio>

namespace kavrel::platform {

std::size_t FormatIpv4(std::uint32_t address, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  int written = std::snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  if (written < 0) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<std::size_t>(written) < size ? static_cast<std::size_t>(written) : size - 1;
}

}  // namespace kavrel::platform
