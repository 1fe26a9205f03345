// transport/Heartbeat.cpp - the UDP heartbeat sender.
#include "transport/Heartbeat.h"

#include <cstring>
#include <system_error>

#include "platform/Clock.h"
#include "platform/Socket.h"
#include "transport/RepeatTimer.h"
#include "transport/UdpConnection.h"
#include "wire/ControlMessages.h"

namespace kavrel {

Heartbeat::Heartbeat() = default;

Heartbeat::~Heartbeat() { StopSending(); }

void Heartbeat::StartSending(std::uint32_t serverIp, std::int32_t serverPort, const char* text,
                             std::uint32_t textLength, std::uint32_t value) {
  platform::MutexLock lock(controlMutex_);
  if (senderThread_.joinable()) return;  // a running sender keeps its settings
  serverIp_ = serverIp;
  serverPort_ = serverPort;
  requestValue_ = value;
  if (text != nullptr) {
    // Cleared first, so a shorter text never keeps the tail of an earlier, longer one.
    RequestMessage::CopyKeepAliveText(requestText_, text, textLength);
  }
  if (!udpConnection_) {
    char dotted[platform::kIpv4TextSize] = {};
    platform::FormatIpv4(serverIp_, dotted, sizeof dotted);
    auto connection = std::make_unique<UdpConnection>(dotted, serverPort_, 0);
    if (!connection->Connect()) return;  // no heartbeats; the caller is not told
    udpConnection_ = std::move(connection);
  }
  sending_.store(true, std::memory_order_release);
  stopSending_.Reset();
  try {
    senderThread_ = std::thread([this] { SenderLoop(); });
    running_.store(true, std::memory_order_release);
  } catch (const std::system_error&) {
    // No thread: sending stays set and the socket open; a later start tries again.
  }
}

void Heartbeat::StopSending() {
  try {
    platform::MutexLock lock(controlMutex_);
    if (senderThread_.joinable()) {
      sending_.store(false, std::memory_order_release);
      stopSending_.Set();
      senderThread_.join();
      running_.store(false, std::memory_order_release);
    }
    udpConnection_.reset();
  } catch (...) {
    // Stopping never throws to its caller.
  }
}

std::int32_t Heartbeat::SenderLoop() {
  return RepeatTimer::Run(sending_, stopSending_, [this] { return SendOne(); });
}

bool Heartbeat::SendOne() {
  if (!udpConnection_) return false;
  std::uint8_t message[RequestMessage::kSize];
  RequestMessage::BuildKeepAlive(message, requestText_, requestValue_);
  // A heartbeat that cannot be sent is simply lost.
  udpConnection_->Send(message, static_cast<std::int32_t>(RequestMessage::kSize));
  return true;
}

}  // namespace kavrel
