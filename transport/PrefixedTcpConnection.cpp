// transport/PrefixedTcpConnection.cpp - whole-packet receives over length-prefixed TCP.
#include "transport/PrefixedTcpConnection.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/Clock.h"
#include "wire/ByteOrder.h"
#include "wire/PacketFormats.h"

namespace kavrel {

PrefixedTcpConnection::PrefixedTcpConnection(const char* address, std::int32_t remotePort,
                                             std::int32_t localPort)
    : Connection(address, remotePort, localPort),
      ahead_(new (std::nothrow) std::uint8_t[kReadAheadBytes]) {}

PrefixedTcpConnection::~PrefixedTcpConnection() = default;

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
    if (aheadEnd_ > aheadStart_) {
      const std::int32_t piece = std::min(count - have, aheadEnd_ - aheadStart_);
      std::memcpy(out + have, ahead_.get() + aheadStart_, static_cast<std::size_t>(piece));
      aheadStart_ += piece;
      have += piece;
      continue;
    }
    SocketPass pass(*this);
    if (!pass) return false;
    // What is queued is taken at once, as much as the read-ahead buffer holds (or, without one,
    // what the packet still needs); only a socket with nothing queued is waited for.
    std::uint8_t* into = ahead_ != nullptr ? ahead_.get() : out + have;
    const std::int32_t room = ahead_ != nullptr ? kReadAheadBytes : count - have;
    const std::int32_t received = platform::Receive(pass.handle(), into, room);
    if (received == platform::kSocketWouldBlock) {
      if (WaitToReceive(pass, -1) == platform::WaitResult::kFailed) return false;
      continue;
    }
    // 0: the peer ended the stream (or a local Close shut the socket down). The rest of the
    // packet can never come.
    if (received <= 0) {
      failure_ = received == 0 && IsOpen() ? ReceiveState::kPeerClosed : ReceiveState::kReadFailed;
      return false;
    }
    if (received > room) return false;  // more than was asked for: nothing here is to be trusted
    if (ahead_ != nullptr) {
      aheadStart_ = 0;
      aheadEnd_ = received;
    } else {
      have += received;
    }
  }
  return true;
}

std::int32_t PrefixedTcpConnection::Recv(std::uint8_t* buffer, std::int32_t length) {
  if (buffer == nullptr || length <= 0 || !IsOpen()) return kPrefixedBadCall;
  // The header goes through a local copy: the caller's buffer may be shorter than a header.
  std::uint8_t header[kPacketHeaderSize];
  failure_ = ReceiveState::kReadFailed;
  if (!ReceiveExactly(header, kPacketHeaderSize)) return Failed();
  std::int32_t body = LoadU16(header + 12);
  if (body > static_cast<std::int32_t>(kMaxPrefixedPayload)) {
    failure_ = ReceiveState::kParseError;
    return kPrefixedFailed;
  }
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
