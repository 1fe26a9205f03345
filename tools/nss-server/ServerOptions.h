// tools/nss-server/ServerOptions.h - the command line of nss-server.
#pragma once

#include <cstdint>
#include <string>

#include "tools/nss-server/SyntheticStream.h"

namespace kavrel::nss {

enum class Transport { kUdp, kRp, kTcp };

// The most packets one frame may be cut into on udp and rp: the packet count has 12 bits.
inline constexpr std::uint32_t kMaxPacketCount = 4095;

const char* TransportName(Transport t);

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  Transport transport = Transport::kUdp;
  std::uint32_t payload = 1400;

  synthetic::StreamConfig stream;  // frames, fps, sizes, start time, seed, sections
  std::string replayFile;          // empty: synthetic stream
  std::string video;               // h264 | h265 | mjpeg: the encoded test pattern
  int videoWidth = 640;            // its size
  int videoHeight = 360;
  std::uint32_t videoGop = 0;  // a key frame every N frames; 0: one a second
  std::string sourceFile;      // a media file whose video stream is sent
  bool framesGiven = false;    // --frames given explicitly (limits a replay or a source)
  bool fpsGiven = false;       // --fps given explicitly (else a source paces itself)

  // TCP byte stream shaping.
  bool cutWrites = false;
  std::uint32_t cutMax = 4096;
  std::uint32_t emptyEvery = 0;  // an empty data packet after every N data packets
  std::uint32_t flushEvery = 0;  // a drained, lone empty data packet after every N frames
  bool flushAtEnd = true;
  std::uint32_t flushPauseMs = 20;
  std::uint32_t markerBytes = kMarkerPayloadMin;

  // Faults.
  double loss = 0;
  double reorder = 0;
  double duplicate = 0;
  std::int64_t stopAfter = -1;
  std::int64_t resetAfter = -1;
  std::int64_t badSequenceAt = -1;  // 1-based data packet number
  bool neverAnswer = false;

  bool logSent = false;  // one JSON line per packet and frame header put on the wire

  std::int64_t lingerMs = 2000;       // negative: until a signal
  std::int64_t requestTimeoutMs = 0;  // 0: wait for the request for ever
};

// Parses the command line. Returns -1 when the server should run, otherwise the exit code
// (0 after --help, 2 after a bad argument, with a one-line message on stderr).
int ParseOptions(int argc, char** argv, ServerOptions* out);

}  // namespace kavrel::nss
