// transport/Connection.cpp - the socket shared by the three connections and its safe close.
#include "transport/Connection.h"

#include <cstring>

#include "platform/Clock.h"

namespace kavrel {

Connection::Connection(const char* address, std::int32_t remotePort, std::int32_t localPort)
    : remotePort_(remotePort), localPort_(localPort) {
  if (address != nullptr) {
    // Up to 15 characters; the last byte of the field stays the terminating zero.
    std::size_t length = ::strnlen(address, sizeof address_ - 1);
    std::memcpy(address_, address, length);
  }
}

Connection::~Connection() { Connection::Close(); }

std::int32_t Connection::RecvDatagrams(platform::DatagramSlot*, std::int32_t) { return -1; }

std::int32_t Connection::Close() {
  platform::MutexLock lock(socketMutex_);
  closed_ = true;
  if (socketHandle_ == platform::kNoSocket) return 0;
  // Shut down before closing: a thread inside a pass may be waiting in poll() on this
  // descriptor; the shutdown wakes it, and its pass then fails.
  platform::ShutdownSocket(socketHandle_);
  // The waker too: where a shutdown does not end a wait, the raised waker does.
  platform::RaiseWaker(waker_);
  if (passes_ > 0) return 0;  // the last pass to leave releases the descriptor
  return ReleaseSocket();
}

std::int32_t Connection::ReleaseSocket() {
  const std::int32_t result = platform::CloseSocket(socketHandle_);
  socketHandle_ = platform::kNoSocket;
  platform::CloseWaker(waker_);
  waker_ = platform::kNoSocket;
  return result;
}

void Connection::Interrupt() {
  platform::MutexLock lock(socketMutex_);
  if (socketHandle_ != platform::kNoSocket) platform::RaiseWaker(waker_);
}

platform::WaitResult Connection::WaitToReceive(const SocketPass& pass, std::int32_t timeoutMs) {
  if (timeoutMs != 0 && waitListener_ != nullptr) waitListener_->BeforeWait();
  if (pass.waker() == platform::kNoSocket) {
    const bool sliced = timeoutMs < 0 || timeoutMs > kPollSliceMs;
    return platform::WaitReadable(pass.handle(), sliced ? kPollSliceMs : timeoutMs);
  }
  const platform::WaitResult result =
      platform::WaitReadableOrWoken(pass.handle(), pass.waker(), timeoutMs);
  if (result == platform::WaitResult::kWoken) platform::ClearWaker(pass.waker());
  return result;
}

bool Connection::IsOpen() const {
  platform::MutexLock lock(socketMutex_);
  return !closed_ && socketHandle_ != platform::kNoSocket;
}

bool Connection::AdoptSocket(platform::SocketHandle socket) {
  if (socket == platform::kNoSocket) return false;
  platform::MutexLock lock(socketMutex_);
  if (closed_ || socketHandle_ != platform::kNoSocket) {
    platform::CloseSocket(socket);
    return false;
  }
  socketHandle_ = socket;
  waker_ = platform::OpenWaker();  // none: the receives wait in slices
  return true;
}

platform::Ipv4Endpoint Connection::ServerEndpoint() const {
  platform::Ipv4Endpoint endpoint;
  platform::ParseIpv4(address_, &endpoint.address);
  endpoint.port = static_cast<std::uint16_t>(remotePort_ & 0xFFFF);
  return endpoint;
}

bool Connection::SendAll(const std::uint8_t* data, std::int32_t length) {
  std::int32_t sent = 0;
  std::uint32_t lastProgress = platform::TickCount();
  while (sent < length) {
    SocketPass pass(*this);
    if (!pass) return false;
    const platform::WaitResult wait = platform::WaitWritable(pass.handle(), kPollSliceMs);
    if (wait == platform::WaitResult::kFailed) return false;
    std::int32_t result = 0;
    if (wait == platform::WaitResult::kReady) {
      result = platform::SendBytes(pass.handle(), data + sent, length - sent);
      if (result == platform::kSocketFailed) return false;
    }
    if (result > 0) {
      sent += result;
      lastProgress = platform::TickCount();
    } else if (platform::TickCount() - lastProgress >= static_cast<std::uint32_t>(kSendStallMs)) {
      return false;
    }
  }
  return true;
}

platform::SocketHandle Connection::BeginPass(platform::SocketHandle* waker) {
  platform::MutexLock lock(socketMutex_);
  if (closed_ || socketHandle_ == platform::kNoSocket) return platform::kNoSocket;
  ++passes_;
  *waker = waker_;
  return socketHandle_;
}

void Connection::EndPass() {
  platform::MutexLock lock(socketMutex_);
  --passes_;
  if (passes_ == 0 && closed_ && socketHandle_ != platform::kNoSocket) ReleaseSocket();
}

Connection::SocketPass::SocketPass(Connection& connection)
    : connection_(connection), handle_(connection.BeginPass(&waker_)) {}

Connection::SocketPass::~SocketPass() {
  if (handle_ != platform::kNoSocket) connection_.EndPass();
}

}  // namespace kavrel
