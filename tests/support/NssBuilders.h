// tests/support/NssBuilders.h - builds NSS packets, stream runs and frames for tests, fuzz seeds
// and benchmarks. Header-only so that the fuzz and bench targets can use it without the test
// libraries.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wire/ByteOrder.h"
#include "wire/PacketFormats.h"

namespace kavrel::test {

using Bytes = std::vector<std::uint8_t>;

// A frame: 24-byte header, then videoLength video bytes and audioLength audio bytes of a
// pattern that depends on seed, so that two frames never look alike.
inline Bytes MakeFrame(std::uint32_t videoLength, std::uint16_t audioLength, std::uint32_t seconds,
                       std::uint16_t subSecond, std::uint32_t seed) {
  Bytes frame(kFrameHeaderSize + videoLength + audioLength);
  StoreU16(frame.data(), static_cast<std::uint16_t>(0x100 + seed));
  StoreU16(frame.data() + 2, static_cast<std::uint16_t>(0x200 + seed));
  StoreU16(frame.data() + 4, 7);
  StoreU16(frame.data() + 6, subSecond);
  StoreU32(frame.data() + 8, seconds);
  StoreU32(frame.data() + 12, videoLength);
  StoreU16(frame.data() + 20, audioLength);
  for (std::size_t i = kFrameHeaderSize; i < frame.size(); ++i) {
    frame[i] = static_cast<std::uint8_t>(i * 31 + seed * 17 + (i >> 8));
  }
  return frame;
}

// A packet-transport frame: 10 leading bytes, then a frame of `total` - 10 bytes in all.
inline Bytes MakePacketFrame(std::uint32_t total, std::uint32_t seed) {
  Bytes frame(total);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<std::uint8_t>(i * 13 + seed * 101 + (i >> 9));
  }
  if (total >= kPacketFrameLead + kFrameHeaderSize) {
    const Bytes inner =
        MakeFrame(total - kPacketFrameLead - kFrameHeaderSize, 0, 1000 + seed, 0, seed);
    std::memcpy(frame.data() + kPacketFrameLead, inner.data(), inner.size());
  }
  return frame;
}

inline Bytes MakePacket(std::uint32_t frameId, std::uint32_t frameLength, std::uint32_t index,
                        std::uint32_t count, const std::uint8_t* payload,
                        std::uint16_t payloadLength) {
  Bytes packet(kPacketHeaderSize + payloadLength);
  StoreU32(packet.data(), frameId);
  StoreU32(packet.data() + 4, frameLength);
  packet[9] = static_cast<std::uint8_t>(index & 0xFF);
  packet[10] = static_cast<std::uint8_t>(count & 0xFF);
  packet[11] = static_cast<std::uint8_t>(((index >> 8) << 4) | ((count >> 8) & 0x0F));
  StoreU16(packet.data() + 12, payloadLength);
  if (payloadLength != 0) std::memcpy(packet.data() + kPacketHeaderSize, payload, payloadLength);
  return packet;
}

// Cuts a frame into packets of `stride` bytes (the last one shorter).
inline std::vector<Bytes> Packetise(std::uint32_t frameId, const Bytes& frame,
                                    std::uint32_t stride) {
  std::vector<Bytes> packets;
  const auto length = static_cast<std::uint32_t>(frame.size());
  const std::uint32_t count = length == 0 ? 1 : (length + stride - 1) / stride;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t start = i * stride;
    const std::uint32_t n = start + stride <= length ? stride : length - start;
    packets.push_back(
        MakePacket(frameId, length, i, count, frame.data() + start, static_cast<std::uint16_t>(n)));
  }
  return packets;
}

// One stream packet: a 12-byte header (payloadLength at offset 2, sequence at 8) and its
// payload.
inline Bytes MakeStreamPacket(std::uint32_t sequence, const Bytes& payload) {
  Bytes packet(kStreamHeaderSize + payload.size(), 0);
  StoreU16(packet.data() + 2, static_cast<std::uint16_t>(payload.size()));
  StoreU32(packet.data() + 8, sequence);
  std::copy(payload.begin(), payload.end(), packet.begin() + kStreamHeaderSize);
  return packet;
}

// A marker packet (sequence 0) of payloadBytes bytes with its two words.
inline Bytes MakeMarker(std::uint32_t endWord, std::uint32_t statusWord,
                        std::uint32_t payloadBytes = kMarkerPayloadMin) {
  Bytes payload(payloadBytes, 0x5A);
  if (payloadBytes >= kMarkerPayloadMin) {
    StoreU32(payload.data() + kMarkerEndWordOffset, endWord);
    StoreU32(payload.data() + kMarkerStatusWordOffset, statusWord);
  }
  return MakeStreamPacket(0, payload);
}

// Writes a TCP byte stream: data packets with running sequence numbers and marker packets.
class StreamWriter {
 public:
  void Data(const std::uint8_t* payload, std::uint16_t length) {
    Header(length, sequence_++);
    bytes_.insert(bytes_.end(), payload, payload + length);
  }
  void Data(const Bytes& payload) {
    Data(payload.data(), static_cast<std::uint16_t>(payload.size()));
  }
  // Sends a frame's bytes as data packets of at most maxPayload bytes each.
  void Frame(const Bytes& frame, std::uint32_t maxPayload) {
    std::size_t at = 0;
    while (at < frame.size()) {
      const std::size_t n = frame.size() - at < maxPayload ? frame.size() - at : maxPayload;
      Data(frame.data() + at, static_cast<std::uint16_t>(n));
      at += n;
    }
  }
  void Marker(std::uint32_t endWord, std::uint32_t statusWord = 0,
              std::uint16_t payloadLength = 80) {
    Header(payloadLength, 0);
    Bytes payload(payloadLength, 0x5A);
    if (payloadLength >= kMarkerPayloadMin) {
      StoreU32(payload.data() + kMarkerEndWordOffset, endWord);
      StoreU32(payload.data() + kMarkerStatusWordOffset, statusWord);
    }
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    sequence_ = 1;
  }
  // A data packet with a sequence number of the caller's choice.
  void RawData(const Bytes& payload, std::uint32_t sequence) {
    Header(static_cast<std::uint16_t>(payload.size()), sequence);
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  void Header(std::uint16_t payloadLength, std::uint32_t sequence) {
    std::uint8_t h[kStreamHeaderSize] = {};
    StoreU16(h, 0x1234);
    StoreU16(h + 2, payloadLength);
    StoreU32(h + 4, 0xCAFEBABE);
    StoreU32(h + 8, sequence);
    bytes_.insert(bytes_.end(), h, h + kStreamHeaderSize);
  }
  Bytes bytes_;
  std::uint32_t sequence_ = 1;
};

// The empty frame header a marker puts into the frame run.
inline Bytes EmptyFrame(bool endFlag) {
  Bytes frame(kFrameHeaderSize, 0);
  if (endFlag) frame[kFrameHeaderSize - 1] = 1;
  return frame;
}

}  // namespace kavrel::test
