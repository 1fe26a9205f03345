// tests/support/SocketPeers.h - owned peer sockets on the loopback interface for connection tests.
//
// Every socket binds a port the system picks; only 127.0.0.1 (and 127.0.0.2 where a test needs
// another sender) is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Socket.h"

namespace kavrel::test {

inline constexpr std::int32_t kPeerWaitMs = 10000;  // generous bound for any peer wait

// Reads exactly n bytes from a connected socket within timeoutMs; false when they do not come
// or the connection ends first.
bool ReadExactly(platform::SocketHandle socket, void* out, std::size_t n,
                 std::int32_t timeoutMs = kPeerWaitMs);

// One owned socket; closed when the object goes.
class PeerStream {
 public:
  PeerStream() = default;
  explicit PeerStream(platform::SocketHandle handle) : handle_(handle) {}
  ~PeerStream() { Close(); }
  PeerStream(PeerStream&& other) noexcept : handle_(other.handle_) {
    other.handle_ = platform::kNoSocket;
  }
  PeerStream& operator=(PeerStream&& other) noexcept;

  platform::SocketHandle handle() const { return handle_; }
  explicit operator bool() const { return handle_ != platform::kNoSocket; }

  // Sends every byte (waiting up to kPeerWaitMs for room); false when that fails.
  bool SendAll(const void* data, std::size_t size);
  bool SendAll(const std::vector<std::uint8_t>& bytes) {
    return SendAll(bytes.data(), bytes.size());
  }
  // Reads exactly size bytes within kPeerWaitMs; false when they do not come.
  bool ReadExactly(void* out, std::size_t size);
  // Ends the connection with a reset instead of an orderly close.
  void Reset();
  void Close();

 private:
  platform::SocketHandle handle_ = platform::kNoSocket;
};

// A listening TCP socket on 127.0.0.1.
class StreamListener {
 public:
  StreamListener();
  std::uint16_t port() const { return port_; }
  // The next connection, or an empty PeerStream when none comes within timeoutMs.
  PeerStream Accept(std::int32_t timeoutMs = kPeerWaitMs);

 private:
  PeerStream socket_;
  std::uint16_t port_ = 0;
};

// A UDP socket bound to address with a port the system picks.
class DatagramPeer {
 public:
  explicit DatagramPeer(const char* address = "127.0.0.1");
  std::uint16_t port() const { return port_; }
  bool ok() const { return static_cast<bool>(socket_); }
  bool SendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes);
  // One datagram within timeoutMs; its size, or -1.
  // from, when given, receives the sender's address.
  std::int32_t ReceiveWithin(std::uint8_t* out, std::int32_t size,
                             std::int32_t timeoutMs = kPeerWaitMs,
                             platform::Ipv4Endpoint* from = nullptr);

 private:
  PeerStream socket_;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens: a TCP socket holds it bound, so no one else takes
// it while the object lives.
class ClosedTcpPort {
 public:
  ClosedTcpPort();
  std::uint16_t port() const { return port_; }

 private:
  PeerStream socket_;
  std::uint16_t port_ = 0;
};

// Bytes 0, 1, 2, ... (mod 251) so that misplaced data shows.
std::vector<std::uint8_t> PatternBytes(std::size_t size, std::size_t start = 0);

}  // namespace kavrel::test
