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
  if (buffer == nullptr || length <= 0) return kStreamBadCall;
  if (pendingEnd_ != 0) {
    // The previous call handed on the bytes that came before this end.
    const std::int32_t end = pendingEnd_;
    pendingEnd_ = 0;
    return end;
  }
  if (!IsOpen()) return kStreamBadCall;
  std::int32_t gathered = 0;
  std::int32_t end = 0;  // why the stream ended during this call; 0 while it goes on
  while (gathered < length) {
    SocketPass pass(*this);
    if (!pass) {
      end = kStreamSocketError;  // closed by another thread since the call began
      break;
    }
    // Before the first byte the wait is open-ended (in slices); after it, a connection that
    // stays quiet for kQuietGapMs ends the gathering, so a frame that has arrived whole is not
    // held back until more data comes.
    const std::int32_t waitMs = gathered == 0 ? kPollSliceMs : kQuietGapMs;
    const platform::WaitResult wait = platform::WaitReadable(pass.handle(), waitMs);
    if (wait == platform::WaitResult::kFailed) {
      end = kStreamSocketError;
      break;
    }
    if (wait == platform::WaitResult::kTimeout) {
      if (gathered > 0) break;
      continue;
    }
    const std::int32_t received =
        platform::Receive(pass.handle(), buffer + gathered, length - gathered);
    if (received == platform::kSocketWouldBlock) continue;
    if (received <= 0) {
      // 0 is the peer's end of the stream, or a local Close, which shuts the socket down.
      end = received == 0 && IsOpen() ? kStreamPeerClosed : kStreamSocketError;
      break;
    }
    const std::uint8_t* piece = buffer + gathered;
    gathered += received;
    if (received == static_cast<std::int32_t>(kStreamHeaderSize) && LoadU16(piece + 2) == 0) {
      return gathered;
    }
  }
  if (end == 0) return gathered;
  // The stream is over either way: the socket goes now (the pass has ended, so it is released
  // here or by a pass still out), and no CLOSE-WAIT socket is left behind for the peer.
  Close();
  if (gathered == 0) return end;
  // What arrived before the end is handed on; the next call reports the end.
  pendingEnd_ = end;
  return gathered;
}

std::int32_t TcpStreamConnection::Send(const std::uint8_t* data, std::int32_t length) {
  if (data == nullptr || length <= 0 || !IsOpen()) return kStreamBadCall;
  return SendAll(data, length) ? length : kStreamSocketError;
}

}  // namespace kavrel
