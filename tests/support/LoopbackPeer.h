// tests/support/LoopbackPeer.h - plain server sockets on 127.0.0.1 for tests that play the
// media server: a UDP socket and a TCP listener, both on ports the system picks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Socket.h"

namespace kavrel::test {

struct Datagram {
  std::vector<std::uint8_t> bytes;
  platform::Ipv4Endpoint from;
};

class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Next datagram within timeoutMs; false when none came.
  bool Receive(Datagram* out, std::int32_t timeoutMs);
  void SendTo(const std::vector<std::uint8_t>& bytes, const platform::Ipv4Endpoint& to);

 private:
  platform::SocketHandle socket_ = platform::kNoSocket;
  std::uint16_t port_ = 0;
};

class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }
  // The next connection within timeoutMs, or kNoSocket; the caller closes it.
  platform::SocketHandle Accept(std::int32_t timeoutMs);

 private:
  platform::SocketHandle socket_ = platform::kNoSocket;
  std::uint16_t port_ = 0;
};

// Reads exactly n bytes from a connected socket within timeoutMs overall; false otherwise.
bool ReadExactly(platform::SocketHandle socket, std::uint8_t* out, std::int32_t n,
                 std::int32_t timeoutMs);

std::uint32_t LoopbackAddress();

}  // namespace kavrel::test
