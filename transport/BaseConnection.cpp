// transport/BaseConnection.cpp - the socket shared by the three connections and its safe close.
#include "transport/BaseConnection.h"

#include <cstring>

namespace kavrel {

BaseConnection::BaseConnection(const char* address, std::int32_t remotePort, std::int32_t localPort)
    : remotePort_(remotePort), localPort_(localPort) {
  if (address != nullptr) {
    // Up to 15 characters; the last byte of the field stays the terminating zero.
    std::size_t length = ::strnlen(address, sizeof address_ - 1);
    std::memcpy(address_, address, length);
  }
}

BaseConnection::~BaseConnection() { BaseConnection::Close(); }

std::int32_t BaseConnection::Close() {
  platform::MutexLock lock(socketMutex_);
  closed_ = true;
  if (socketHandle_ == platform::kNoSocket) return 0;
  // Shut down before closing: a thread inside a pass may be waiting in poll() on this
  // descriptor; the shutdown wakes it, and its pass then fails.
  platform::ShutdownSocket(socketHandle_);
  if (passes_ > 0) return 0;  // the last pass to leave releases the descriptor
  std::int32_t result = platform::CloseSocket(socketHandle_);
  socketHandle_ = platform::kNoSocket;
  return result;
}

bool BaseConnection::IsOpen() const {
  platform::MutexLock lock(socketMutex_);
  return !closed_ && socketHandle_ != platform::kNoSocket;
}

bool BaseConnection::AdoptSocket(platform::SocketHandle socket) {
  if (socket == platform::kNoSocket) return false;
  platform::MutexLock lock(socketMutex_);
  if (closed_ || socketHandle_ != platform::kNoSocket) {
    platform::CloseSocket(socket);
    return false;
  }
  socketHandle_ = socket;
  return true;
}

platform::Ipv4Endpoint BaseConnection::ServerEndpoint() const {
  platform::Ipv4Endpoint endpoint;
  platform::ParseIpv4(address_, &endpoint.address);
  endpoint.port = static_cast<std::uint16_t>(remotePort_ & 0xFFFF);
  return endpoint;
}

platform::SocketHandle BaseConnection::BeginPass() {
  platform::MutexLock lock(socketMutex_);
  if (closed_ || socketHandle_ == platform::kNoSocket) return platform::kNoSocket;
  ++passes_;
  return socketHandle_;
}

void BaseConnection::EndPass() {
  platform::MutexLock lock(socketMutex_);
  --passes_;
  if (passes_ == 0 && closed_ && socketHandle_ != platform::kNoSocket) {
    platform::CloseSocket(socketHandle_);
    socketHandle_ = platform::kNoSocket;
  }
}

BaseConnection::SocketPass::SocketPass(BaseConnection& connection)
    : connection_(connection), handle_(connection.BeginPass()) {}

BaseConnection::SocketPass::~SocketPass() {
  if (handle_ != platform::kNoSocket) connection_.EndPass();
}

}  // namespace kavrel
