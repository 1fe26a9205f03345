// transport/TcpStreamConnection.h - the TCP byte stream to the media server.
//
// Connect waits at most 3 seconds. Recv gathers until the caller's buffer is full, or stops
// early when a receive brings exactly one empty stream packet header (12 bytes whose
// payloadLength is 0) on its own: the server sends one at the end of a burst, and the receive
// job must not sit on the bytes before it. Send sends everything or fails.
#pragma once

#include <cstdint>

#include "transport/Connection.h"

namespace kavrel {

class TcpStreamConnection : public Connection {
 public:
  // Recv and Send results besides a byte count.
  enum Result : std::int32_t {
    kStreamBadCall = -102,      // null buffer, length <= 0, or no socket
    kStreamPeerClosed = -103,   // the server ended the stream
    kStreamSocketError = -104,  // a wait, receive or send failed
  };
  static constexpr std::int32_t kConnectTimeoutMs = 3000;

  using Connection::Connection;

  // Creates the socket and connects to address:remotePort within kConnectTimeoutMs. A refused
  // connection fails as soon as the refusal arrives. Called once, right after construction.
  bool Connect();

  // Returns length once the buffer is full; fewer bytes (those 12 included) when one receive
  // brought exactly an empty stream packet header; kStreamPeerClosed, kStreamSocketError or
  // kStreamBadCall. A failed receive closes the connection. Receive thread.
  std::int32_t Recv(std::uint8_t* buffer, std::int32_t length) override;
  // Returns length, kStreamSocketError (also after kSendStallMs without progress) or
  // kStreamBadCall.
  std::int32_t Send(const std::uint8_t* data, std::int32_t length) override;
};

}  // namespace kavrel
