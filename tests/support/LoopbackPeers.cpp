/*
 * Provides loopback server ends and a watchdog for tests of connections and the receive job. The
 * socket constructors do not throw: when a setup step fails they return early and port() stays 0.
 * TcpListener must accept a client before Send has a socket to write to, and it owns that socket
 * until ClosePeer or destruction.
 */
#include "support/LoopbackPeers.h"

#include <chrono>
#include <stdexcept>

namespace kavrel::test {

namespace {

platform::Ipv4Endpoint Loopback(std::uint16_t port) {
  platform::Ipv4Endpoint endpoint;
  platform::ParseIpv4("127.0.0.1", &endpoint.address);
  endpoint.port = port;
  return endpoint;
}

std::uint16_t BoundPort(platform::SocketHandle socket) {
  platform::Ipv4Endpoint local;
  return platform::LocalEndpoint(socket, &local) ? local.port : 0;
}

void Release(platform::SocketHandle& socket) {
  if (socket == platform::kNoSocket) return;
  platform::ShutdownSocket(socket);
  platform::CloseSocket(socket);
  // The reset through the reference makes a repeated release harmless, as when ClosePeer is
  // followed by the destructor.
  socket = platform::kNoSocket;
}

}  // namespace

bool SendAll(platform::SocketHandle socket, const void* data, std::int32_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::int32_t sent = 0;
  while (sent < length) {
    // The 5 seconds apply to each wait, not to the whole transfer.
    if (platform::WaitWritable(socket, 5000) != platform::WaitResult::kReady) return false;
    const std::int32_t n = platform::SendBytes(socket, bytes + sent, length - sent);
    // Checked ahead of the failure test so that a full send buffer leads to another wait instead
    // of an error.
    if (n == platform::kSocketWouldBlock) continue;
    if (n < 0) return false;
    sent += n;
  }
  return true;
}

TcpListener::TcpListener() {
  listener_ = platform::OpenSocket(platform::SocketType::kTcp);
  if (listener_ == platform::kNoSocket) return;
  if (!platform::Bind(listener_, Loopback(0)) || !platform::Listen(listener_, 4)) return;
  port_ = BoundPort(listener_);
}

TcpListener::~TcpListener() {
  Release(peer_);
  Release(listener_);
}

bool TcpListener::AcceptOne(std::int32_t timeoutMs) {
  peer_ = platform::Accept(listener_, timeoutMs, nullptr);
  return peer_ != platform::kNoSocket;
}

void TcpListener::ClosePeer() { Release(peer_); }

UdpSender::UdpSender() {
  socket_ = platform::OpenSocket(platform::SocketType::kUdp);
  if (socket_ == platform::kNoSocket) return;
  if (!platform::Bind(socket_, Loopback(0))) return;
  port_ = BoundPort(socket_);
}

UdpSender::~UdpSender() { Release(socket_); }

std::int32_t UdpSender::SendTo(std::uint16_t port, const void* data, std::int32_t length) {
  return platform::SendTo(socket_, data, length, Loopback(port));
}

PoolWatchdog::PoolWatchdog(BufferPool* pool, std::int32_t timeoutMs)
    : thread_([this, pool, timeoutMs] {
        // Runs on the watchdog's own thread and touches the pool only on a timeout; the pool must
        // outlive this object.
        if (!disarm_.Wait(timeoutMs)) pool->running = false;
      }) {}

PoolWatchdog::~PoolWatchdog() {
  // Setting the event first wakes the thread at once; otherwise join would sit out the rest of the
  // timeout and the pool would be stopped.
  disarm_.Set();
  thread_.join();
}

}  // namespace kavrel::test
