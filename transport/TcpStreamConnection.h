// transport/TcpStreamConnection.h - the TCP byte stream to the media server.
//
// Connect waits at most 3 seconds. Recv gathers until the caller's buffer is full, and stops
// early once at least one byte has come and then either the connection stays quiet for about
// 1 ms, or a receive brings exactly one empty stream packet header (12 bytes whose
// payloadLength is 0) on its own, as the server sends at the end of a burst: the receive job
// must not sit on the bytes of a frame that has arrived whole. A stream that keeps data queued
// still fills the buffer. When the stream ends (the peer closes it, or a wait or receive fails)
// the bytes gathered so far are returned and the next Recv reports the end. Send sends
// everything or fails.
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
  // After the first byte of a Recv, this long without anything more readable ends it.
  static constexpr std::int32_t kQuietGapMs = 1;

  using Connection::Connection;

  // Creates the socket and connects to address:remotePort within kConnectTimeoutMs. A refused
  // connection fails as soon as the refusal arrives. Called once, right after construction.
  bool Connect();

  // Returns length once the buffer is full; fewer bytes (at least 1) when the connection went
  // quiet, when one receive brought exactly an empty stream packet header (those 12 bytes
  // included), or when the stream ended after some bytes had come; kStreamPeerClosed or
  // kStreamSocketError when the stream ended before any byte of this call (or during the
  // previous call, after its bytes); kStreamBadCall. The end of the stream, the peer's or a
  // failure, closes the connection. Receive thread only.
  std::int32_t Recv(std::uint8_t* buffer, std::int32_t length) override;
  // Returns length, kStreamSocketError (also after kSendStallMs without progress) or
  // kStreamBadCall.
  std::int32_t Send(const std::uint8_t* data, std::int32_t length) override;

 private:
  // The end that a Recv met after gathering bytes, reported by the next Recv; 0 for none.
  // Recv's alone, and Recv runs on the receive thread only: no lock.
  std::int32_t pendingEnd_ = 0;
};

}  // namespace kavrel
