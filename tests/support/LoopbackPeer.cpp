/*
 * Gives tests the server side of UDP and TCP on the loopback address. Each constructor binds to
 * port 0 and reads back the port the system chose, which the test passes to the client under test;
 * a setup failure throws, so a constructed object has a bound socket. UdpPeer stores each sender's
 * endpoint in the Datagram, ready to be handed back to SendTo for a reply. TcpListener hands out
 * accepted sockets that the caller owns, and ReadExactly reads fixed-size messages from them.
 */
#include "support/LoopbackPeer.h"

#include <chrono>
#include <stdexcept>

namespace kavrel::test {

std::uint32_t LoopbackAddress() {
  std::uint32_t address = 0;
  platform::ParseIpv4("127.0.0.1", &address);
  return address;
}

UdpPeer::UdpPeer() {
  socket_ = platform::OpenSocket(platform::SocketType::kUdp);
  platform::Ipv4Endpoint local{LoopbackAddress(), 0};
  platform::Ipv4Endpoint bound;
  if (socket_ == platform::kNoSocket || !platform::Bind(socket_, local) ||
      !platform::LocalEndpoint(socket_, &bound)) {
    throw std::runtime_error("udp peer");
  }
  port_ = bound.port;
}

UdpPeer::~UdpPeer() { platform::CloseSocket(socket_); }

bool UdpPeer::Receive(Datagram* out, std::int32_t timeoutMs) {
  if (platform::WaitReadable(socket_, timeoutMs) != platform::WaitResult::kReady) return false;
  // 65536 bytes exceed the largest UDP payload over IPv4 (65507), so no datagram is cut short. The
  // buffer shrinks to the received size below; an empty datagram gives true with empty bytes.
  out->bytes.assign(65536, 0);
  const std::int32_t n = platform::ReceiveFrom(socket_, out->bytes.data(),
                                               static_cast<std::int32_t>(out->bytes.size()),
                                               &out->from);
  if (n < 0) return false;
  out->bytes.resize(static_cast<std::size_t>(n));
  return true;
}

void UdpPeer::SendTo(const std::vector<std::uint8_t>& bytes, const platform::Ipv4Endpoint& to) {
  platform::SendTo(socket_, bytes.data(), static_cast<std::int32_t>(bytes.size()), to);
}

TcpListener::TcpListener() {
  socket_ = platform::OpenSocket(platform::SocketType::kTcp);
  platform::Ipv4Endpoint local{LoopbackAddress(), 0};
  platform::Ipv4Endpoint bound;
  if (socket_ == platform::kNoSocket || !platform::Bind(socket_, local) ||
      !platform::Listen(socket_, 8) || !platform::LocalEndpoint(socket_, &bound)) {
    throw std::runtime_error("tcp listener");
  }
  port_ = bound.port;
}

TcpListener::~TcpListener() { platform::CloseSocket(socket_); }

platform::SocketHandle TcpListener::Accept(std::int32_t timeoutMs) {
  platform::Ipv4Endpoint peer;
  return platform::Accept(socket_, timeoutMs, &peer);
}

bool ReadExactly(platform::SocketHandle socket, std::uint8_t* out, std::int32_t n,
                 std::int32_t timeoutMs) {
  // One deadline covers the whole read, so a peer that trickles bytes cannot extend it. The steady
  // clock keeps it immune to changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::int32_t have = 0;
  while (have < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    if (platform::WaitReadable(socket, static_cast<std::int32_t>(left)) !=
        platform::WaitResult::kReady) {
      return false;
    }
    // For n = 40 with 24 bytes arriving first, the next round asks for 16 at out + 24. Asking for
    // no more than the remainder leaves later bytes in the socket.
    const std::int32_t got = platform::Receive(socket, out + have, n - have);
    // 0 means the peer ended the stream before n bytes came; whatever was read until then is
    // already consumed.
    if (got <= 0) return false;
    have += got;
  }
  return true;
}

}  // namespace kavrel::test
