// transport/TCPConnection.cpp - gathering receives and complete sends over a TCP byte stream.
#include "transport/TCPConnection.h"

#include "assembly/ByteOrder.h"
#include "assembly/PacketFormats.h"
#include "platform/Clock.h"

namespace kavrel {

bool TCPConnection::Connect() {
  if (!AdoptSocket(platform::OpenSocket(platform::SocketType::kTcp))) return false;
  SocketPass pass(*this);
  if (!pass) return false;
  return platform::ConnectWithTimeout(pass.handle(), ServerEndpoint(), kConnectTimeoutMs);
}

std::int32_t TCPConnection::Recv(std::uint8_t* buffer, std::int32_t length) {
  if (buffer == nullptr || length <= 0 || !IsOpen()) return kBadCall;
  std::int32_t gathered = 0;
  bool failed = false;
  while (gathered < length) {
    SocketPass pass(*this);
    if (!pass) return kSocketError;  // closed by another thread since the call began
    platform::WaitResult wait = platform::WaitReadable(pass.handle(), kPollSliceMs);
    if (wait == platform::WaitResult::kFailed) return kSocketError;
    if (wait == platform::WaitResult::kTimeout) continue;
    std::int32_t received = platform::Receive(pass.handle(), buffer + gathered, length - gathered);
    if (received == platform::kSocketWouldBlock) continue;
    if (received == 0) {
      // A local Close shuts the socket down, which also reads as an end of stream.
      if (!IsOpen()) return kSocketError;
      return kPeerClosed;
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
    return kSocketError;
  }
  return gathered;
}

std::int32_t TCPConnection::Send(const std::uint8_t* data, std::int32_t length) {
  if (data == nullptr || length <= 0 || !IsOpen()) return kBadCall;
  std::int32_t sent = 0;
  std::uint32_t lastProgress = platform::TickCount();
  while (sent < length) {
    SocketPass pass(*this);
    if (!pass) return kSocketError;
    platform::WaitResult wait = platform::WaitWritable(pass.handle(), kPollSliceMs);
    if (wait == platform::WaitResult::kFailed) return kSocketError;
    std::int32_t result = 0;
    if (wait == platform::WaitResult::kReady) {
      result = platform::SendBytes(pass.handle(), data + sent, length - sent);
      if (result == platform::kSocketFailed) return kSocketError;
    }
    if (result > 0) {
      sent += result;
      lastProgress = platform::TickCount();
    } else if (platform::TickCount() - lastProgress >= static_cast<std::uint32_t>(kSendStallMs)) {
      return kSocketError;
    }
  }
  return length;
}

}  // namespace kavrel
