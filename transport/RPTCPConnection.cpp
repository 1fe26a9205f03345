// transport/RPTCPConnection.cpp - whole-packet receives over length-prefixed TCP.
#include "transport/RPTCPConnection.h"

#include <cstring>

#include "assembly/ByteOrder.h"
#include "assembly/PacketFormats.h"
#include "platform/Clock.h"

namespace kavrel {

bool RPTCPConnection::Connect() {
  if (!AdoptSocket(platform::OpenSocket(platform::SocketType::kTcp))) return false;
  SocketPass pass(*this);
  if (!pass) return false;
  platform::SetReceiveBufferSize(pass.handle(), kReceiveBufferBytes);  // a cap is no failure
  return platform::Connect(pass.handle(), ServerEndpoint());
}

bool RPTCPConnection::TakeWhenQueued(std::uint8_t* out, std::int32_t count) {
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

std::int32_t RPTCPConnection::Recv(std::uint8_t* buffer, std::int32_t length) {
  if (buffer == nullptr || length <= 0 || !IsOpen()) return kBadCall;
  // The header goes through a local copy: the caller's buffer may be shorter than a header.
  std::uint8_t header[kPacketHeaderSize];
  if (!TakeWhenQueued(header, kPacketHeaderSize)) return kFailed;
  std::int32_t body = LoadU16(header + 12);
  if (body > static_cast<std::int32_t>(kMaxPrefixedPayload)) return kFailed;
  std::int32_t total = static_cast<std::int32_t>(kPacketHeaderSize) + body;
  if (total > length) return kFailed;
  std::memcpy(buffer, header, kPacketHeaderSize);
  if (body > 0 && !TakeWhenQueued(buffer + kPacketHeaderSize, body)) return kFailed;
  return total;
}

std::int32_t RPTCPConnection::Send(const std::uint8_t* data, std::int32_t length) {
  if (data == nullptr || length <= 0 || !IsOpen()) return kBadCall;
  std::int32_t sent = 0;
  std::uint32_t lastProgress = platform::TickCount();
  while (sent < length) {
    SocketPass pass(*this);
    if (!pass) return kFailed;
    std::int32_t result = 0;
    // A failed wait counts as not writable; the stall limit ends a socket that stays so.
    if (platform::WaitWritable(pass.handle(), kPollSliceMs) == platform::WaitResult::kReady) {
      result = platform::SendBytes(pass.handle(), data + sent, length - sent);
      if (result == platform::kSocketFailed) return kFailed;
    }
    if (result > 0) {
      sent += result;
      lastProgress = platform::TickCount();
    } else if (platform::TickCount() - lastProgress >= static_cast<std::uint32_t>(kSendStallMs)) {
      return kFailed;
    }
  }
  return length;
}

}  // namespace kavrel
