// transport/UdpConnection.cpp - datagrams to and from the media server.
#include "transport/UdpConnection.h"

#include <algorithm>
#include <utility>

#include "platform/Clock.h"

namespace kavrel {

UdpConnection::UdpConnection(const char* address, std::int32_t remotePort, std::int32_t localPort)
    : Connection(address, remotePort, localPort), server_(ServerEndpoint()) {}

bool UdpConnection::Connect() {
  if (!AdoptSocket(platform::OpenSocket(platform::SocketType::kUdp))) return false;
  SocketPass pass(*this);
  if (!pass) return false;
  platform::Ipv4Endpoint local;
  local.port = static_cast<std::uint16_t>(localPort_ & 0xFFFF);
  if (!platform::Bind(pass.handle(), local)) return false;
  platform::SetReceiveBufferSize(pass.handle(), kReceiveBufferBytes);  // a cap is no failure
  if (platform::kWaitingBatchReceive) {
    // The waiting batch receive's longest wait: a stop that does not close the socket is seen
    // within it.
    platform::SetReceiveTimeout(pass.handle(), kWaitingReceiveSliceMs);
  }
  return true;
}

std::int32_t UdpConnection::Recv(std::uint8_t* buffer, std::int32_t length) {
  if (buffer == nullptr || length <= 0) return kDatagramBadCall;
  platform::DatagramSlot slot{buffer, length, 0, {}};
  const std::int32_t received = RecvDatagrams(&slot, 1);
  return received == 1 ? slot.length : received;
}

std::int32_t UdpConnection::RecvDatagrams(platform::DatagramSlot* slots, std::int32_t count) {
  if (slots == nullptr || count <= 0) return kDatagramBadCall;
  {
    SocketPass pass(*this);
    if (pass) {
      const std::int32_t asked = std::min(count, platform::kMaxDatagramBatch);
      // A batch that came back short emptied the queue: the next one waits first instead of
      // asking an empty socket.
      std::int32_t received = 0;
      if (queueEmptied_ && platform::kWaitingBatchReceive && HasWaitListener()) {
        // One blocking batch receive per wake, no poll before it: it waits for the first
        // datagram and takes whatever else is queued. A Close shuts the socket down, which ends
        // the wait; anything else is seen after at most kWaitingReceiveSliceMs.
        queueEmptied_ = false;
        TellListenerBeforeWait();
        received = platform::ReceiveDatagramsWaiting(pass.handle(), slots, asked);
        if (received == platform::kSocketWouldBlock) return 0;
      } else {
        received = queueEmptied_ ? platform::kSocketWouldBlock
                                 : platform::ReceiveDatagrams(pass.handle(), slots, asked);
      }
      queueEmptied_ = false;
      if (received == platform::kSocketWouldBlock) {
        const std::int32_t waitMs = HasWaitListener() ? -1 : kPollSliceMs;
        if (WaitToReceive(pass, waitMs) != platform::WaitResult::kReady) return 0;
        received = platform::ReceiveDatagrams(pass.handle(), slots, asked);
        if (received == platform::kSocketWouldBlock) return 0;
      }
      if (!IsOpen()) return 0;  // woken by a Close on another thread
      if (received < 0 || received > asked) return platform::kSocketFailed;
      queueEmptied_ = received < asked;
      // The server's datagrams move to the front in their order; a slot of another host's
      // trades places with the next kept one, so every slot keeps its own buffer.
      std::int32_t kept = 0;
      for (std::int32_t i = 0; i < received; ++i) {
        if (!FromServer(slots[i].from, slots[i].length)) continue;
        if (i != kept) std::swap(slots[i], slots[kept]);
        ++kept;
      }
      return kept;
    }
  }
  platform::SleepMs(kPollSliceMs);
  return 0;
}

bool UdpConnection::FromServer(const platform::Ipv4Endpoint& from, std::int32_t length) {
  if (from.address == server_.address) return true;
  if (counters_ != nullptr) {
    counters_->received.packets.Add();
    counters_->received.bytes.Add(static_cast<std::uint64_t>(length));
    counters_->received.droppedOtherHost.Add();
  }
  return false;
}

std::int32_t UdpConnection::Send(const std::uint8_t* data, std::int32_t length) {
  if (data == nullptr || length < 0) return 0;
  SocketPass pass(*this);
  if (!pass) return 0;
  if (platform::WaitWritable(pass.handle(), kPollSliceMs) != platform::WaitResult::kReady) {
    return 0;
  }
  std::int32_t result = platform::SendTo(pass.handle(), data, length, server_);
  return result == platform::kSocketWouldBlock ? 0 : result;
}

std::uint16_t UdpConnection::BoundPort() {
  SocketPass pass(*this);
  platform::Ipv4Endpoint local;
  if (!pass || !platform::LocalEndpoint(pass.handle(), &local)) return 0;
  return local.port;
}

}  // namespace kavrel
