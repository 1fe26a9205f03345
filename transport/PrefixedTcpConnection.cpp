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

bool PrefixedTcpConnection::TakeWhenQueued(std::uint8_t* out, std::int32_t count) {
  for (;;) {
    {
      SocketPass pass(*this);
      if (!pass) return false;
      platform::WaitResult wait = platform::WaitReadable(pass.handle(), kPollSliceMs);
      if (wait == platform::WaitResult::kFailed) return false;
      if (wait == platform::WaitResult::kTimeout) continue;
      std::int32_t queued = platform::Peek(pass.handle(), out, count);
      if (queued == platform::kSocketFailed) return false;
      if (queued == count) return platform::Receive(pass.handle(), out, count) == count;
    }
    // Part of it is there (or the peer has ended the stream): look again shortly.
    platform::SleepMs(kPeekRetryMs);
  }
}

std::int32_t PrefixedTcpConnection::Recv(std::uint8_t* buffer, std::int32_t length) {
  if (buffer == nullptr || length <= 0 || !IsOpen()) return kPrefixedBadCall;
  // The header goes through a local copy: the caller's buffer may be shorter than a header.
  std::uint8_t header[kPacketHeaderSize];
  if (!TakeWhenQueued(header, kPacketHeaderSize)) return kPrefixedFailed;
  std::int32_t body = LoadU16(header + 12);
  if (body > static_cast<std::int32_t>(kMaxPrefixedPayload)) return kPrefixedFailed;
  std::int32_t total = static_cast<std::int32_t>(kPacketHeaderSize) + body;
  if (total > length) return kPrefixedFailed;
  std::memcpy(buffer, header, kPacketHeaderSize);
  if (body > 0 && !TakeWhenQueued(buffer + kPacketHeaderSize, body)) return kPrefixedFailed;
  return total;
}

std::int32_t PrefixedTcpConnection::Send(const std::uint8_t* data, std::int32_t length) {
  if (data == nullptr || length <= 0 || !IsOpen()) return kPrefixedBadCall;
  return SendAll(data, length) ? length : kPrefixedFailed;
}

}  // namespace kavrel
