// tests/support/HostilePeer.h - a media-server stand-in whose every byte the test chooses.
//
// It answers a session's request on 127.0.0.1 (UDP, length-prefixed TCP or the TCP byte
// stream) and then sends whatever the test hands it: well-formed frames cut into packets, or
// bytes that no server should send. A second UDP socket on 127.0.0.2 plays "another sender".
// Builders for well-formed packets and stream packets sit beside it.
#pragma once

#include "support/NssBuilders.h"

#include <cstdint>
#include <vector>

#include "platform/Socket.h"

namespace kavrel::test {

enum class HostileTransport { kUdp, kPrefixed, kStream };

class HostilePeer {
 public:
  explicit HostilePeer(HostileTransport transport);
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the session's 40-byte request (and, on TCP, accepts its connection first).
  bool AwaitRequest(std::int32_t timeoutMs = 10000);
  // One datagram (UDP) or these bytes on the connection (TCP), as they stand.
  bool Send(const std::vector<std::uint8_t>& bytes);
  // One datagram from 127.0.0.2 to the session's port (UDP only).
  bool SendFromOtherAddress(const std::vector<std::uint8_t>& bytes);
  // Ends the TCP connection in order, as a server that has sent all it had (TCP only).
  void EndStream();

 private:
  HostileTransport transport_;
  platform::SocketHandle socket_ = platform::kNoSocket;  // UDP socket or TCP listener
  platform::SocketHandle peer_ = platform::kNoSocket;    // the accepted TCP connection
  platform::SocketHandle other_ = platform::kNoSocket;   // UDP on 127.0.0.2
  platform::Ipv4Endpoint client_;
  std::uint16_t port_ = 0;
};

// The packets it sends are built with support/NssBuilders.h.

}  // namespace kavrel::test
