// wire/Transport.h - which of the wire forms a session speaks, decided once from the caller's
// two transport arguments.
#pragma once

#include <cstdint>

namespace kavrel {

// transportMode that selects length-prefixed packets when the stream flag is 0.
inline constexpr std::uint32_t kPrefixedTransportMode = 3;

enum class Transport : std::uint8_t {
  kUdp,          // datagrams, each one packet; heartbeats over a UDP socket of their own
  kPrefixedTcp,  // TCP carrying length-prefixed packets; keep-alives over the connection
  kTcpStream,    // the TCP byte stream (stream flag 1); keep-alives from protocol 259 on
  // The TCP byte stream under a stream flag other than 0 and 1: heartbeats over UDP, and its
  // frames are cut from the stream but never handed on.
  kTcpStreamOtherFlag,
};

// The stream flag (non-zero: the TCP byte stream) and transportMode as InitNetwork takes them.
constexpr Transport ChooseTransport(std::uint8_t streamFlag, std::uint32_t transportMode) {
  if (streamFlag == 1) return Transport::kTcpStream;
  if (streamFlag != 0) return Transport::kTcpStreamOtherFlag;
  return transportMode == kPrefixedTransportMode ? Transport::kPrefixedTcp : Transport::kUdp;
}

// True for both forms of the TCP byte stream.
constexpr bool IsByteStream(Transport transport) {
  return transport == Transport::kTcpStream || transport == Transport::kTcpStreamOtherFlag;
}

// A short name for log lines.
constexpr const char* TransportName(Transport transport) {
  switch (transport) {
    case Transport::kUdp:
      return "udp";
    case Transport::kPrefixedTcp:
      return "prefixed tcp";
    case Transport::kTcpStream:
    case Transport::kTcpStreamOtherFlag:
      return "tcp stream";
  }
  return "unknown";
}

}  // namespace kavrel
