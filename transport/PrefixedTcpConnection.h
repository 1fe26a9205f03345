// transport/PrefixedTcpConnection.h - TCP carrying length-prefixed packets.
//
// Every packet is a 14-byte PacketHeader whose payloadLength (at most 1400) gives the body that
// follows. Recv returns exactly one whole packet per call: it takes the header and then the body
// as their bytes arrive, waiting in poll for readability whenever nothing is queued. The end of
// the stream (a read of 0) or a failure fails the Recv and closes the connection.
//
// The connection reads ahead: each read takes whatever the socket has queued, up to
// kReadAheadBytes, into a buffer of its own, and the packets are cut from there, so a burst of
// packets costs one read rather than two per packet. Only bytes that arrived are handed out;
// what follows a packet stays for the next Recv.
#pragma once

#include <cstdint>
#include <memory>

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
  static constexpr std::int32_t kReadAheadBytes = 65536;

  // The read-ahead buffer is made here; when it cannot be made, every read takes only the bytes
  // the packet still needs.
  PrefixedTcpConnection(const char* address, std::int32_t remotePort, std::int32_t localPort);
  ~PrefixedTcpConnection() override;

  // Creates the socket, asks for a 512 KiB receive buffer and connects (blocking, with the
  // system's own time limit). Called once, right after construction.
  bool Connect();

  // One packet: 14 + its payloadLength bytes, header first. kPrefixedFailed when the socket fails
  // or the peer ends the stream (both close the connection), the connection is closed during the
  // call, the header claims more than 1400 bytes, or the packet would not fit in length bytes
  // (the header is then consumed). Receive thread.
  std::int32_t Recv(std::uint8_t* buffer, std::int32_t length) override;
  // Returns length; kPrefixedFailed when a send fails, the connection is closed during the call, or
  // kSendStallMs pass without progress; kPrefixedBadCall.
  std::int32_t Send(const std::uint8_t* data, std::int32_t length) override;

  // Why the latest Recv failed: the peer's orderly end, a length prefix over 1400 (the stream is
  // out of step: a parse error), or a failed read. Receive thread.
  ReceiveState FailureReason() const override { return failure_; }

 private:
  // Takes count bytes into out as they arrive. False when the stream ends or fails first, or
  // the connection is closed.
  bool ReceiveExactly(std::uint8_t* out, std::int32_t count);
  // Closes the connection after the stream ended or failed; kPrefixedFailed.
  std::int32_t Failed();

  ReceiveState failure_ = ReceiveState::kReadFailed;  // Recv's alone (receive thread): no lock
  // Bytes read ahead: ahead_[aheadStart_ .. aheadEnd_) arrived and are not handed out yet. Recv's
  // alone (receive thread): no lock.
  std::unique_ptr<std::uint8_t[]> ahead_;
  std::int32_t aheadStart_ = 0;
  std::int32_t aheadEnd_ = 0;
};

}  // namespace kavrel
