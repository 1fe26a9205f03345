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
  const bool udp = transport == HostileTransport::kUdp;
  socket_ = platform::OpenSocket(udp ? platform::SocketType::kUdp : platform::SocketType::kTcp);
  platform::Bind(socket_, {Address("127.0.0.1"), 0});
  if (!udp) platform::Listen(socket_, 1);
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
    return platform::ReceiveFrom(socket_, request, sizeof request, &client_) == 40;
  }
  peer_ = platform::Accept(socket_, timeoutMs, nullptr);
  if (peer_ == platform::kNoSocket) return false;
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

bool HostilePeer::SendFromOtherAddress(const std::vector<std::uint8_t>& bytes) {
  if (other_ == platform::kNoSocket) return false;
  return platform::SendTo(other_, bytes.data(), static_cast<std::int32_t>(bytes.size()), client_) ==
         static_cast<std::int32_t>(bytes.size());
}

std::vector<std::uint8_t> MakePacket(std::uint32_t frameId, std::uint32_t frameLength,
                                     std::uint16_t index, std::uint16_t count,
                                     const std::uint8_t* payload, std::uint16_t payloadLength) {
  std::vector<std::uint8_t> p(kPacketHeaderSize + payloadLength, 0);
  StoreU32(p.data(), frameId);
  StoreU32(p.data() + 4, frameLength);
  p[9] = static_cast<std::uint8_t>(index & 0xFF);
  p[10] = static_cast<std::uint8_t>(count & 0xFF);
  p[11] = static_cast<std::uint8_t>(((index >> 8) & 0x0F) << 4 | ((count >> 8) & 0x0F));
  StoreU16(p.data() + 12, payloadLength);
  if (payloadLength > 0 && payload != nullptr) {
    std::copy(payload, payload + payloadLength, p.begin() + kPacketHeaderSize);
  }
  return p;
}

std::vector<std::vector<std::uint8_t>> Packetize(std::uint32_t frameId,
                                                 const std::vector<std::uint8_t>& frame,
                                                 std::uint32_t piece) {
  std::vector<std::vector<std::uint8_t>> out;
  const auto length = static_cast<std::uint32_t>(frame.size());
  const std::uint32_t count = (length + piece - 1) / piece;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t at = i * piece;
    const std::uint32_t n = std::min(piece, length - at);
    out.push_back(MakePacket(frameId, length, static_cast<std::uint16_t>(i),
                             static_cast<std::uint16_t>(count), frame.data() + at,
                             static_cast<std::uint16_t>(n)));
  }
  return out;
}

std::vector<std::uint8_t> MakeStreamPacket(std::uint32_t sequence,
                                           const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> p(kStreamHeaderSize + payload.size(), 0);
  StoreU16(p.data() + 2, static_cast<std::uint16_t>(payload.size()));
  StoreU32(p.data() + 8, sequence);
  std::copy(payload.begin(), payload.end(), p.begin() + kStreamHeaderSize);
  return p;
}

std::vector<std::uint8_t> MakeMarker(std::uint32_t endWord, std::uint32_t statusWord,
                                     std::uint32_t payloadBytes) {
  std::vector<std::uint8_t> payload(payloadBytes, 0x5A);
  if (payloadBytes >= kMarkerPayloadMin) {
    StoreU32(payload.data() + kMarkerEndWordOffset, endWord);
    StoreU32(payload.data() + kMarkerStatusWordOffset, statusWord);
  }
  return MakeStreamPacket(0, payload);
}

}  // namespace kavrel::test
