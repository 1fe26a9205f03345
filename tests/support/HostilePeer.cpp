// tests/support/HostilePeer.cpp
#include "support/HostilePeer.h"

#include <algorithm>

#include "support/LoopbackPeers.h"
#include "wire/ByteOrder.h"
#include "wire/PacketFormats.h"

namespace kavrel::test {

namespace {
std::uint32_t Address(const char* text) {
  std::uint32_t a = 0;
  platform::ParseIpv4(text, &a);
  return a;
}
}  // namespace

HostilePeer::HostilePeer(HostileTransport transport) : transport_(transport) {
  // kPrefixed and kStream get the same TCP listener. The peer adds no length prefix itself, so the
  // test has to put it into the bytes it sends.
  const bool udp = transport == HostileTransport::kUdp;
  socket_ = platform::OpenSocket(udp ? platform::SocketType::kUdp : platform::SocketType::kTcp);
  platform::Bind(socket_, {Address("127.0.0.1"), 0});
  if (!udp) platform::Listen(socket_, 1);
  // Port 0 in the bind lets the system choose, so the real port can be read back only now. If that
  // fails, port() stays 0.
  platform::Ipv4Endpoint local;
  if (platform::LocalEndpoint(socket_, &local)) port_ = local.port;
  if (udp) {
    other_ = platform::OpenSocket(platform::SocketType::kUdp);
    platform::Bind(other_, {Address("127.0.0.2"), 0});
  }
}

HostilePeer::~HostilePeer() {
  for (platform::SocketHandle s : {peer_, socket_, other_}) {
    if (s != platform::kNoSocket) platform::CloseSocket(s);
  }
}

bool HostilePeer::AwaitRequest(std::int32_t timeoutMs) {
  std::uint8_t request[64];
  if (transport_ == HostileTransport::kUdp) {
    if (platform::WaitReadable(socket_, timeoutMs) != platform::WaitResult::kReady) return false;
    // The buffer is larger than 40 bytes so that an oversized datagram is not cut down to a
    // matching length. The sender's address kept in client_ is where both UDP send methods aim, so
    // this call must come before them.
    return platform::ReceiveFrom(socket_, request, sizeof request, &client_) == 40;
  }
  peer_ = platform::Accept(socket_, timeoutMs, nullptr);
  if (peer_ == platform::kNoSocket) return false;
  // TCP may deliver the request in pieces, hence the exact read. The timeout applies anew here, so
  // accept and read together can take up to twice timeoutMs.
  return ReadExactly(peer_, request, 40, timeoutMs);
}

bool HostilePeer::Send(const std::vector<std::uint8_t>& bytes) {
  if (transport_ == HostileTransport::kUdp) {
    if (platform::WaitWritable(socket_, 1000) != platform::WaitResult::kReady) return false;
    return platform::SendTo(socket_, bytes.data(), static_cast<std::int32_t>(bytes.size()),
                            client_) == static_cast<std::int32_t>(bytes.size());
  }
  return SendAll(peer_, bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

void HostilePeer::EndStream() {
  if (peer_ == platform::kNoSocket) return;
  platform::CloseSocket(peer_);
  // Clearing the handle keeps the destructor from closing it a second time.
  peer_ = platform::kNoSocket;
}

bool HostilePeer::SendFromOtherAddress(const std::vector<std::uint8_t>& bytes) {
  // other_ is opened for UDP alone, so on TCP this reports false.
  if (other_ == platform::kNoSocket) return false;
  return platform::SendTo(other_, bytes.data(), static_cast<std::int32_t>(bytes.size()), client_) ==
         static_cast<std::int32_t>(bytes.size());
}

}  // namespace kavrel::test
