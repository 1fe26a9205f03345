// transport/PrefixedTcpConnection.cpp - whole-packet receives over length-prefixed TCP.
#include "transport/PrefixedTcpConnection.h"

#include <cstring>

#include "platform/Clock.h"
#include "wire/ByteOrder.h"
#include "wire/PacketFormats.h"

namespace kavrel {

bool PrefixedTcpConnection::Connect() {
  if (!AdoptSocket(platform::OpenSocket(platform::SocketType::kTcp))) return false;
  SocketPass pass(*this);
  if (!pass) return false;
  platform::SetReceiveBufferSize(pass.handle(), kReceiveBufferBytes);  // a cap is no failure
  return platform::Connect(pass.handle(), ServerEndpoint());
}

bool PrefixedTcpConnection::ReceiveExactly(std::uint8_t* out, std::int32_t count) {
  std::int32_t have = 0;
  while (have < count) {
    SocketPass pass(*this);
    if (!pass) return false;
    // What is queued is taken at once; only a socket with nothing queued is waited for.
    const std::int32_t received = platform::Receive(pass.handle(), out + have, count - have);
    if (received == platform::kSocketWouldBlock) {
      if (platform::WaitReadable(pass.handle(), kPollSliceMs) == platform::WaitResult::kFailed) {
        return false;
      }
      continue;
    }
    // 0: the peer ended the stream (or a local Close shut the socket down). The rest of the
    // packet can never come.
    if (received <= 0) return false;
    have += received;
  }
  return true;
}

std::int32_t PrefixedTcpConnection::Recv(std::uint8_t* buffer, std::int32_t length) {
  if (buffer == nullptr || length <= 0 || !IsOpen()) return kPrefixedBadCall;
  // The header goes through a local copy: the caller's buffer may be shorter than a header.
  std::uint8_t header[kPacketHeaderSize];
  if (!ReceiveExactly(header, kPacketHeaderSize)) return Failed();
  std::int32_t body = LoadU16(header + 12);
  if (body > static_cast<std::int32_t>(kMaxPrefixedPayload)) return kPrefixedFailed;
  std::int32_t total = static_cast<std::int32_t>(kPacketHeaderSize) + body;
  if (total > length) return kPrefixedFailed;
  std::memcpy(buffer, header, kPacketHeaderSize);
  if (body > 0 && !ReceiveExactly(buffer + kPacketHeaderSize, body)) return Failed();
  return total;
}

std::int32_t PrefixedTcpConnection::Failed() {
  // The stream has ended or failed: nothing more can be read from it, and the socket goes now
  // rather than staying half closed until the session stops.
  Close();
  return kPrefixedFailed;
}

std::int32_t PrefixedTcpConnection::Send(const std::uint8_t* data, std::int32_t length) {
  if (data == nullptr || length <= 0 || !IsOpen()) return kPrefixedBadCall;
  return SendAll(data, length) ? length : kPrefixedFailed;
}

}  // namespace kavrel
