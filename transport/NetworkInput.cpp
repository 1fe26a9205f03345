// transport/NetworkInput.cpp - the network input of one session.
#include "transport/NetworkInput.h"

#include <cstring>
#include <system_error>

#include "platform/Clock.h"
#include "platform/Socket.h"
#include "transport/NetworkArguments.h"
#include "transport/PrefixedTcpConnection.h"
#include "transport/RepeatTimer.h"
#include "transport/TcpStreamConnection.h"
#include "transport/UdpConnection.h"
#include "wire/ControlMessages.h"

namespace kavrel {

NetworkInput::NetworkInput() = default;

NetworkInput::~NetworkInput() {
  try {
    Stop();
    activeConnection_ = nullptr;
    udpConnection_.reset();
    tcpConnection_.reset();
    rpConnection_.reset();
  } catch (...) {
    // Teardown never throws.
  }
}

std::int32_t NetworkInput::Open(const char* address, std::int32_t remotePort,
                                std::int32_t localPort, Transport transport,
                                std::uint8_t streamFlag) {
  if (!IsDottedIpv4(address)) return -1;
  if (remotePort < 0 || !IsRemotePort(static_cast<std::uint32_t>(remotePort)) || localPort < 0 ||
      !IsLocalPort(static_cast<std::uint32_t>(localPort))) {
    return -1;
  }
  if (stopped()) return -1;
  if (activeConnection_ != nullptr) return -1;  // opened once per input
  transport_ = transport;
  streamFlag_ = streamFlag;

  try {
    if (IsByteStream(transport)) {
      tcpConnection_ = std::make_unique<TcpStreamConnection>(address, remotePort, localPort);
      if (!tcpConnection_->Connect()) return -1;
      activeConnection_ = tcpConnection_.get();
    } else if (transport == Transport::kPrefixedTcp) {
      rpConnection_ = std::make_unique<PrefixedTcpConnection>(address, remotePort, localPort);
      if (!rpConnection_->Connect()) return -1;
      activeConnection_ = rpConnection_.get();
    } else {
      udpConnection_ = std::make_unique<UdpConnection>(address, remotePort, localPort);
      if (!udpConnection_->Connect()) return -1;
      activeConnection_ = udpConnection_.get();
    }
    activeConnection_->SetCounters(counters_);
  } catch (const std::bad_alloc&) {
    return -1;
  }

  std::memset(address_, 0, sizeof address_);
  std::strncpy(address_, address, sizeof address_ - 1);
  remotePort_ = remotePort;
  return 0;
}

std::int32_t NetworkInput::Stop() {
  // First, so that a send racing the stop fails rather than meets a closing socket.
  stopped_.store(true, std::memory_order_release);
  // Before the connection closes: the receive job's failing read then finds the stream stopped
  // and does not report an end of its own.
  if (counters_ != nullptr) counters_->MarkStopped();
  heartbeat_.StopSending();
  StopKeepAlive();
  if (activeConnection_ == nullptr) return -1;
  activeConnection_->Close();
  return 0;
}

std::int32_t NetworkInput::Send(const std::uint8_t* data, std::int32_t length) {
  Connection* connection = activeConnection_;
  // A closed UDP socket would take the bytes without a word; after Stop nothing is sent.
  if (connection == nullptr || stopped()) return -1;
  platform::MutexLock lock(sendLock_);
  return connection->Send(data, length) >= 0 ? 0 : -1;
}

std::int32_t NetworkInput::RequestMedia(const char* text, std::uint32_t length,
                                        std::uint32_t value) {
  // Without an open connection no request can go out, and a repeating sender would talk to a
  // server that was never reached (or to no address at all).
  if (activeConnection_ == nullptr || stopped()) return -1;
  std::uint8_t message[RequestMessage::kSize];
  const std::int32_t textLength = length > RequestMessage::kTextSize
                                      ? static_cast<std::int32_t>(RequestMessage::kTextSize)
                                      : static_cast<std::int32_t>(length);
  RequestMessage::BuildMediaRequest(message, text, textLength, value, streamFlag_,
                                    protocolVersion_.load(std::memory_order_relaxed));
  requestSent_.store(false, std::memory_order_relaxed);
  for (std::int32_t attempt = 0; attempt < kRequestAttempts; ++attempt) {
    const bool sent = Send(message, static_cast<std::int32_t>(RequestMessage::kSize)) == 0;
    if (sent) requestSent_.store(true, std::memory_order_relaxed);
    platform::SleepMs(kRequestPauseMs);
    if (sent) break;
  }

  // The repeating sender starts whether or not an attempt went out.
  const bool keepAlive = transport_ == Transport::kPrefixedTcp ||
                         (transport_ == Transport::kTcpStream &&
                          protocolVersion_.load(std::memory_order_relaxed) >= kKeepAliveProtocol);
  if (keepAlive) {
    StartKeepAlive(value, text, length);
  } else if (transport_ == Transport::kUdp || transport_ == Transport::kTcpStreamOtherFlag) {
    std::uint32_t serverIp = 0;
    platform::ParseIpv4(address_, &serverIp);
    heartbeat_.StartSending(serverIp, remotePort_, text, length, value);
  }
  return 0;
}

bool NetworkInput::StartKeepAlive(std::uint32_t value, const char* text, std::uint32_t length) {
  if (text == nullptr) return false;
  platform::MutexLock lock(keepAliveMutex_);
  // Never more than one keep-alive thread: a running one is left as it is.
  if (keepAliveThread_.joinable()) return true;
  keepAliveValue_ = value;
  RequestMessage::CopyKeepAliveText(keepAliveText_, text, length);
  keepAliveRunning_.store(true, std::memory_order_release);
  keepAliveStop_.Reset();
  try {
    keepAliveThread_ = std::thread([this] { KeepAliveLoop(); });
    keepAliveStarted_.store(true, std::memory_order_release);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void NetworkInput::StopKeepAlive() {
  // A second stop, on another thread, waits here for the first and then finds nothing to join.
  platform::MutexLock lock(keepAliveMutex_);
  if (!keepAliveThread_.joinable()) return;
  keepAliveRunning_.store(false, std::memory_order_release);
  keepAliveStop_.Set();
  keepAliveThread_.join();
  keepAliveStarted_.store(false, std::memory_order_release);
}

std::int32_t NetworkInput::KeepAliveLoop() {
  // A failed send ends the thread; the flag and the handle stay until StopKeepAlive.
  return RepeatTimer::Run(keepAliveRunning_, keepAliveStop_, [this] {
    std::uint8_t message[RequestMessage::kSize];
    RequestMessage::BuildKeepAlive(message, keepAliveText_, keepAliveValue_);
    return Send(message, static_cast<std::int32_t>(RequestMessage::kSize)) == 0;
  });
}

}  // namespace kavrel
