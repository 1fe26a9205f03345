// tests/support/LoopbackPeers.h - server ends on 127.0.0.1 for tests of the connections and
// the receive job: a TCP listener that accepts one client, a UDP sender, and a watchdog that
// stops a pool so that a blocked take cannot hang a failing test.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "jobs/BufferPool.h"
#include "platform/Event.h"
#include "platform/Socket.h"
#include "support/SocketPeers.h"

namespace kavrel::test {

// Sends all bytes on a blocking or non-blocking TCP socket; false when the socket fails.
bool SendAll(platform::SocketHandle socket, const void* data, std::int32_t length);

// Listens on 127.0.0.1 at a port the system picks.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Accepts one client within timeoutMs; the accepted socket is kept as peer().
  bool AcceptOne(std::int32_t timeoutMs = 5000);
  platform::SocketHandle peer() const { return peer_; }
  bool Send(const void* data, std::int32_t length) { return SendAll(peer_, data, length); }
  // Ends the stream in order (the client reads 0).
  void ClosePeer();

 private:
  platform::SocketHandle listener_ = platform::kNoSocket;
  platform::SocketHandle peer_ = platform::kNoSocket;
  std::uint16_t port_ = 0;
};

// A UDP socket on 127.0.0.1 that sends datagrams to a local port.
class UdpSender {
 public:
  UdpSender();
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  std::uint16_t port() const { return port_; }
  std::int32_t SendTo(std::uint16_t port, const void* data, std::int32_t length);

 private:
  platform::SocketHandle socket_ = platform::kNoSocket;
  std::uint16_t port_ = 0;
};

// Sets pool->running to false when not disarmed within timeoutMs, so that a test waiting in
// TakeFilled for a buffer that never comes fails instead of hanging.
class PoolWatchdog {
 public:
  PoolWatchdog(BufferPool* pool, std::int32_t timeoutMs);
  ~PoolWatchdog();  // disarms
  PoolWatchdog(const PoolWatchdog&) = delete;
  PoolWatchdog& operator=(const PoolWatchdog&) = delete;

 private:
  platform::Event disarm_;
  std::thread thread_;
};

}  // namespace kavrel::test
