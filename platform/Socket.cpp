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

std::int32_t ReceiveDatagramsOneByOne(SocketHandle socket, DatagramSlot* slots,
                                      std::int32_t count) {
  if (slots == nullptr || count <= 0) return kSocketFailed;
  std::int32_t received = 0;
  while (received < count && received < kMaxDatagramBatch) {
    DatagramSlot& slot = slots[received];
    const std::int32_t length = ReceiveDatagram(socket, slot.buffer, slot.capacity, &slot.from);
    if (length < 0) {
      // What came before the failure (or the empty socket) is kept; a failure repeats itself
      // on the next call.
      return received > 0 ? received : length;
    }
    slot.length = length;
    ++received;
  }
  return received;
}

}  // namespace kavrel::platform
