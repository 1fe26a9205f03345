// transport/TcpStreamConnection.cpp - gathering receives and complete sends over a TCP byte stream.
#include "transport/TcpStreamConnection.h"

#include "platform/Clock.h"
#include "wire/ByteOrder.h"
#include "wire/PacketFormats.h"

namespace kavrel {

bool TcpStreamConnection::Connect() {
  if (!AdoptSocket(platform::OpenSocket(platform::SocketType::kTcp))) return false;
  SocketPass pass(*this);
  if (!pass) return false;
  return platform::ConnectWithTimeout(pass.handle(), ServerEndpoint(), kConnectTimeoutMs);
}

std::int32_t TcpStreamConnection::Recv(std::uint8_t* buffer, std::int32_t length) {
  if (buffer == nullptr || length <= 0 || !IsOpen()) return kStreamBadCall;
  std::int32_t gathered = 0;
  bool failed = false;
  while (gathered < length) {
    SocketPass pass(*this);
    if (!pass) return kStreamSocketError;  // closed by another thread since the call began
    platform::WaitResult wait = platform::WaitReadable(pass.handle(), kPollSliceMs);
    if (wait == platform::WaitResult::kFailed) return kStreamSocketError;
    if (wait == platform::WaitResult::kTimeout) continue;
    std::int32_t received = platform::Receive(pass.handle(), buffer + gathered, length - gathered);
    if (received == platform::kSocketWouldBlock) continue;
    if (received == 0) {
      // A local Close shuts the socket down, which also reads as an end of stream.
      if (!IsOpen()) return kStreamSocketError;
      return kStreamPeerClosed;
    }
    if (received < 0) {
      failed = true;
      break;
    }
    const std::uint8_t* piece = buffer + gathered;
    gathered += received;
    if (received == static_cast<std::int32_t>(kStreamHeaderSize) && LoadU16(piece + 2) == 0) {
      return gathered;
    }
  }
  if (failed) {
    Close();  // the pass has ended, so the descriptor is released here or by a pass still out
    return kStreamSocketError;
  }
  return gathered;
}

std::int32_t TcpStreamConnection::Send(const std::uint8_t* data, std::int32_t length) {
  if (data == nullptr || length <= 0 || !IsOpen()) return kStreamBadCall;
  return SendAll(data, length) ? length : kStreamSocketError;
}

}  // namespace kavrel
