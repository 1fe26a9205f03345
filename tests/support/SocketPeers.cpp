// tests/support/SocketPeers.cpp - connection test peers built on the platform socket layer.
#include "support/SocketPeers.h"

#include "platform/Clock.h"

namespace kavrel::test {
namespace {

platform::Ipv4Endpoint Loopback(const char* address, std::uint16_t port) {
  platform::Ipv4Endpoint endpoint;
  platform::ParseIpv4(address, &endpoint.address);
  endpoint.port = port;
  return endpoint;
}

// Reads back the port the system chose for a bind to port 0. A failed lookup gives 0, the same
// value port_ starts with.
std::uint16_t BoundPort(platform::SocketHandle socket) {
  platform::Ipv4Endpoint local;
  return platform::LocalEndpoint(socket, &local) ? local.port : 0;
}

// The unsigned subtraction gives the elapsed time even when a 32-bit tick count wraps: start
// 0xFFFFFFF0 and a current tick of 0x10 give 0x20, so 32 ticks have passed.
bool TimeLeft(std::uint32_t start, std::int32_t limitMs = kPeerWaitMs) {
  return platform::TickCount() - start < static_cast<std::uint32_t>(limitMs);
}

}  // namespace

PeerStream& PeerStream::operator=(PeerStream&& other) noexcept {
  // Without this check a self-move would close the socket and then lose its handle.
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = platform::kNoSocket;
  }
  return *this;
}

bool PeerStream::SendAll(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t sent = 0;
  // The clock starts once for the whole transfer, so progress does not extend the limit. Waiting
  // in slices of 50 lets the loop look at the limit again while the peer takes nothing.
  std::uint32_t start = platform::TickCount();
  while (sent < size && TimeLeft(start)) {
    if (platform::WaitWritable(handle_, 50) != platform::WaitResult::kReady) continue;
    std::int32_t result =
        platform::SendBytes(handle_, bytes + sent, static_cast<std::int32_t>(size - sent));
    if (result == platform::kSocketFailed) return false;
    // A result that is neither a failure nor a positive count leaves sent as it is, and the loop
    // waits for room again.
    if (result > 0) sent += static_cast<std::size_t>(result);
  }
  return sent == size;
}

bool ReadExactly(platform::SocketHandle socket, void* out, std::size_t n, std::int32_t timeoutMs) {
  auto* bytes = static_cast<std::uint8_t*>(out);
  std::size_t got = 0;
  std::uint32_t start = platform::TickCount();
  while (got < n && TimeLeft(start, timeoutMs)) {
    if (platform::WaitReadable(socket, 50) != platform::WaitResult::kReady) continue;
    std::int32_t result =
        platform::Receive(socket, bytes + got, static_cast<std::int32_t>(n - got));
    // A zero result counts as the end of the connection, so a partial read returns false at once
    // instead of waiting out the limit. Bytes already received stay in out.
    if (result == 0 || result == platform::kSocketFailed) return false;
    if (result > 0) got += static_cast<std::size_t>(result);
  }
  return got == n;
}

bool PeerStream::ReadExactly(void* out, std::size_t size) {
  // The test:: qualifier picks the free function; inside the class the plain name finds this
  // member, which takes no socket.
  return test::ReadExactly(handle_, out, size);
}

void PeerStream::Reset() {
  if (handle_ == platform::kNoSocket) return;
  // The reset option has to be set while the handle is still open, so it comes before Close.
  platform::SetResetOnClose(handle_);
  Close();
}

void PeerStream::Close() {
  if (handle_ != platform::kNoSocket) platform::CloseSocket(handle_);
  // Clearing the handle makes a second Close, or the destructor after a Reset, do nothing.
  handle_ = platform::kNoSocket;
}

StreamListener::StreamListener() : socket_(platform::OpenSocket(platform::SocketType::kTcp)) {
  // Port 0 lets the system choose a free port. If any step fails the chain stops and port_ stays
  // 0.
  if (socket_ && platform::Bind(socket_.handle(), Loopback("127.0.0.1", 0)) &&
      platform::Listen(socket_.handle(), 8)) {
    port_ = BoundPort(socket_.handle());
  }
}

PeerStream StreamListener::Accept(std::int32_t timeoutMs) {
  return PeerStream(platform::Accept(socket_.handle(), timeoutMs, nullptr));
}

DatagramPeer::DatagramPeer(const char* address)
    : socket_(platform::OpenSocket(platform::SocketType::kUdp)) {
  if (socket_ && platform::Bind(socket_.handle(), Loopback(address, 0))) {
    port_ = BoundPort(socket_.handle());
  } else {
    // Giving up the unbound socket is what makes ok() return false after a failed bind.
    socket_.Close();
  }
}

bool DatagramPeer::SendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
  // Only a send of the full size counts as success; the comparison covers both an error and a
  // short count.
  return platform::SendTo(socket_.handle(), bytes.data(), static_cast<std::int32_t>(bytes.size()),
                          Loopback("127.0.0.1", port)) == static_cast<std::int32_t>(bytes.size());
}

std::int32_t DatagramPeer::ReceiveWithin(std::uint8_t* out, std::int32_t size,
                                         std::int32_t timeoutMs, platform::Ipv4Endpoint* from) {
  if (platform::WaitReadable(socket_.handle(), timeoutMs) != platform::WaitResult::kReady) {
    return -1;
  }
  return platform::ReceiveFrom(socket_.handle(), out, size, from);
}

ClosedTcpPort::ClosedTcpPort() : socket_(platform::OpenSocket(platform::SocketType::kTcp)) {
  // The socket is bound but never set to listen, so the port is taken while connections to it find
  // no listener.
  if (socket_ && platform::Bind(socket_.handle(), Loopback("127.0.0.1", 0))) {
    port_ = BoundPort(socket_.handle());
  }
}

std::vector<std::uint8_t> PatternBytes(std::size_t size, std::size_t start) {
  std::vector<std::uint8_t> bytes(size);
  // 251 is no divisor of 256, so data shifted by a power of two shows: offset 256 holds 5, not 0.
  // The start argument continues a pattern, so size 3 from start 250 gives 250, 0, 1.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((start + i) % 251);
  return bytes;
}

}  // namespace kavrel::test
