// transport/PrefixedTcpConnection.h - TCP carrying length-prefixed packets.
//
// Every packet is a 14-byte PacketHeader whose payloadLength (at most 1400) gives the body that
// follows. Recv returns exactly one whole packet per call. It waits for the header and then the
// body to be queued completely (peeking, with 1 ms sleeps between looks) before it takes them,
// so a packet never arrives half read.
#pragma once

#include <cstdint>

#include "transport/Connection.h"

namespace kavrel {

class PrefixedTcpConnection : public Connection {
 public:
  // Recv and Send results besides a byte count.
  enum Result : std::int32_t {
    kPrefixedFailed = -1,   // socket failure, or a packet refused
    kPrefixedBadCall = -2,  // null buffer, length <= 0, or no socket
  };
  static constexpr std::int32_t kReceiveBufferBytes = 524288;
  static constexpr std::int32_t kPeekRetryMs = 1;

  using Connection::Connection;

  // Creates the socket, asks for a 512 KiB receive buffer and connects (blocking, with the
  // system's own time limit). Called once, right after construction.
  bool Connect();

  // One packet: 14 + its payloadLength bytes, header first. kPrefixedFailed when the socket fails,
  // the connection is closed during the call, the header claims more than 1400 bytes, or the
  // packet would not fit in length bytes (the header is then consumed). A peer that ends the
  // stream is not noticed: Recv keeps looking until Close. Receive thread.
  std::int32_t Recv(std::uint8_t* buffer, std::int32_t length) override;
  // Returns length; kPrefixedFailed when a send fails, the connection is closed during the call, or
  // kSendStallMs pass without progress; kPrefixedBadCall.
  std::int32_t Send(const std::uint8_t* data, std::int32_t length) override;

 private:
  // Waits until count bytes are queued, then takes them into out. False on any failure.
  bool TakeWhenQueued(std::uint8_t* out, std::int32_t count);
};

}  // namespace kavrel
