// tests/support/SyntheticFrames.h - expected frames of nss-server's synthetic stream, and
// small readers for what it sends, for tests that talk to it over plain sockets.
//
// The stream itself is defined in tools/nss-server/SyntheticStream.h; StreamArgs() turns the
// same settings into the server's command line, so a test states them once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/nss-server/SyntheticStream.h"
#include "wire/ByteOrder.h"
#include "wire/PacketFormats.h"

namespace kavrel::test {

using synthetic::StreamConfig;

// Command-line options that make the server send the stream of this configuration.
inline std::vector<std::string> StreamArgs(const StreamConfig& c) {
  auto range = [](std::uint32_t lo, std::uint32_t hi) {
    return lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
  };
  std::vector<std::string> args = {
      "--frames",      std::to_string(c.frames),      "--fps",        std::to_string(c.fps),
      "--video-bytes", range(c.videoMin, c.videoMax), "--start-time", std::to_string(c.startTime),
      "--seed",        std::to_string(c.seed)};
  if (c.tone.hz != 0) {
    args.insert(args.end(), {"--audio", "tone:" + std::to_string(c.tone.hz), "--audio-coding",
                             synthetic::AudioCodingName(c.tone.coding), "--audio-rate",
                             std::to_string(c.tone.rate)});
  } else {
    args.insert(args.end(), {"--audio-bytes", range(c.audioMin, c.audioMax)});
  }
  if (c.sections > 0) {
    args.insert(args.end(), {"--sections", std::to_string(c.sections), "--section-gap",
                             std::to_string(c.sectionGap)});
  }
  return args;
}

// Frame i as the byte stream and the record file carry it (header, video, audio).
inline std::vector<std::uint8_t> ExpectedFrame(const StreamConfig& c, std::uint32_t i) {
  return synthetic::BuildFrame(c, i);
}

// Frame i as a packet transport reassembles it (10 lead bytes, then the frame).
inline std::vector<std::uint8_t> ExpectedPacketFrame(const StreamConfig& c, std::uint32_t i) {
  return synthetic::WithLead(synthetic::BuildFrame(c, i));
}

// Collects UDP / length-prefixed packets into frames by frameId. Packets are placed at
// index * (payload of packet 0 or of any non-last packet); duplicates are ignored.
class PacketCollector {
 public:
  // False when the bytes are not one well-formed packet.
  bool Add(const std::uint8_t* bytes, std::size_t count) {
    PacketHeader h;
    if (!PacketHeader::Read(bytes, count, &h)) return false;
    if (count != kPacketHeaderSize + h.payloadLength || h.packetCount == 0 ||
        h.packetIndex >= h.packetCount) {
      return false;
    }
    Frame& f = frames_[h.frameId];
    if (f.pieces.empty()) {
      f.length = h.frameLength;
      f.pieces.resize(h.packetCount);
    }
    if (f.length != h.frameLength || f.pieces.size() != h.packetCount) return false;
    auto& piece = f.pieces[h.packetIndex];
    if (!piece.empty()) return true;  // a duplicate
    piece.assign(bytes + kPacketHeaderSize, bytes + count);
    ++f.received;
    return true;
  }

  // The reassembled frame, or empty while packets are missing.
  std::vector<std::uint8_t> Complete(std::uint32_t frameId) const {
    const auto it = frames_.find(frameId);
    if (it == frames_.end() || it->second.received != it->second.pieces.size()) return {};
    std::vector<std::uint8_t> out;
    for (const auto& p : it->second.pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  std::size_t CompleteCount() const {
    std::size_t n = 0;
    for (const auto& [id, f] : frames_) n += f.received == f.pieces.size() ? 1 : 0;
    return n;
  }

 private:
  struct Frame {
    std::uint32_t length = 0;
    std::vector<std::vector<std::uint8_t>> pieces;
    std::size_t received = 0;
  };
  std::map<std::uint32_t, Frame> frames_;
};

// One packet of the TCP byte stream.
struct StreamPacket {
  std::uint32_t sequence = 0;  // 0: marker
  std::vector<std::uint8_t> payload;
  std::uint32_t EndWord() const {
    return payload.size() >= kMarkerPayloadMin ? LoadU32(payload.data() + kMarkerEndWordOffset)
                                               : 0xFFFFFFFFu;
  }
  std::uint32_t StatusWord() const {
    return payload.size() >= kMarkerPayloadMin ? LoadU32(payload.data() + kMarkerStatusWordOffset)
                                               : 0xFFFFFFFFu;
  }
};

// Takes the whole stream packets from the front of `bytes`, leaving a partial one in place.
inline std::vector<StreamPacket> TakeStreamPackets(std::vector<std::uint8_t>* bytes) {
  std::vector<StreamPacket> out;
  std::size_t at = 0;
  StreamPacketHeader h;
  while (StreamPacketHeader::Read(bytes->data() + at, bytes->size() - at, &h) &&
         bytes->size() - at >= kStreamHeaderSize + h.payloadLength) {
    StreamPacket p;
    p.sequence = h.sequence;
    const auto first = bytes->begin() + static_cast<std::ptrdiff_t>(at + kStreamHeaderSize);
    p.payload.assign(first, first + h.payloadLength);
    out.push_back(std::move(p));
    at += kStreamHeaderSize + h.payloadLength;
  }
  bytes->erase(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

// Cuts the frames out of joined data payloads; whatever is left (a partial frame) stays.
inline std::vector<std::vector<std::uint8_t>> CutFrames(std::vector<std::uint8_t>* run) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t at = 0;
  FrameHeader h;
  while (FrameHeader::Read(run->data() + at, run->size() - at, &h) &&
         run->size() - at >= h.FrameSize64()) {
    const auto first = run->begin() + static_cast<std::ptrdiff_t>(at);
    out.emplace_back(first, first + static_cast<std::ptrdiff_t>(h.FrameSize64()));
    at += static_cast<std::size_t>(h.FrameSize64());
  }
  run->erase(run->begin(), run->begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

}  // namespace kavrel::test
