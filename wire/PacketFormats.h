// wire/PacketFormats.h - the NSS layouts the media server sends, and the frame description.
//
// Packet transports (UDP, length-prefixed TCP): every packet is a 14-byte PacketHeader and one
// piece of a frame. TCP byte stream: a run of 12-byte StreamPacketHeaders with payloads whose
// joined data packets form the frames. Every frame starts with a 24-byte FrameHeader.
//
// Each reader takes the bytes and their count; given fewer bytes than the header needs, it
// reads only what is there and leaves the rest zero (and says so through its result).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wire/ByteOrder.h"

namespace kavrel {

inline constexpr std::uint32_t kPacketHeaderSize = 14;
inline constexpr std::uint32_t kStreamHeaderSize = 12;
inline constexpr std::uint32_t kFrameHeaderSize = 24;
// Bytes ahead of the FrameHeader in a frame reassembled from packets.
inline constexpr std::uint32_t kPacketFrameLead = 10;
// A packet-transport frame of this many bytes or fewer is handed off whole.
inline constexpr std::uint32_t kShortFrameLimit = 39;
// Largest payload reassembly accepts: a whole packet of at most 1500 bytes.
inline constexpr std::uint32_t kMaxPacketPayload = 1486;
inline constexpr std::uint32_t kMaxPacketBytes = 1500;
// Largest body the length-prefixed TCP connection accepts.
inline constexpr std::uint32_t kMaxPrefixedPayload = 1400;
// A marker packet's payload carries its two words within its first 73 bytes.
inline constexpr std::uint32_t kMarkerPayloadMin = 73;
inline constexpr std::uint32_t kMarkerEndWordOffset = 65;
inline constexpr std::uint32_t kMarkerStatusWordOffset = 69;

struct PacketHeader {
  std::uint32_t frameId = 0;
  std::uint32_t frameLength = 0;
  std::uint16_t packetIndex = 0;  // 0..4095
  std::uint16_t packetCount = 0;  // 0..4095
  std::uint16_t payloadLength = 0;

  // Reads the header; false (and a zero header) when fewer than 14 bytes are given.
  static bool Read(const std::uint8_t* bytes, std::size_t count, PacketHeader* out) {
    *out = PacketHeader{};
    if (bytes == nullptr || count < kPacketHeaderSize) return false;
    out->frameId = LoadU32(bytes);
    out->frameLength = LoadU32(bytes + 4);
    out->packetIndex = static_cast<std::uint16_t>((bytes[11] >> 4) * 256 + bytes[9]);
    out->packetCount = static_cast<std::uint16_t>((bytes[11] & 0x0F) * 256 + bytes[10]);
    out->payloadLength = LoadU16(bytes + 12);
    return true;
  }
};

// What a received packet is, judged by its own header. Checked in this order, so that every
// receiver gives one packet the same reason.
enum class PacketVerdict {
  kWhole,     // exactly a header and the payload it claims
  kTooShort,  // shorter than a packet header
  kTooLarge,  // longer than room (its tail was lost), or a payload over 1486 bytes claimed
  kShorter,   // shorter than its header says
  kLonger,    // longer than its header says
};

// Judges the length bytes that arrived at packet (only those are read). room is the most bytes
// the receiver keeps of one packet: a packet reported longer than that lost its tail. On
// kWhole, header (when not null) holds the packet's header.
inline PacketVerdict CheckPacket(const std::uint8_t* packet, std::size_t length, std::size_t room,
                                 PacketHeader* header = nullptr) {
  PacketHeader read;
  if (!PacketHeader::Read(packet, length, &read)) return PacketVerdict::kTooShort;
  if (length > room || read.payloadLength > kMaxPacketPayload) return PacketVerdict::kTooLarge;
  const std::size_t claimed = kPacketHeaderSize + read.payloadLength;
  if (length < claimed) return PacketVerdict::kShorter;
  if (length > claimed) return PacketVerdict::kLonger;
  if (header != nullptr) *header = read;
  return PacketVerdict::kWhole;
}

struct StreamPacketHeader {
  std::uint16_t payloadLength = 0;
  std::uint32_t sequence = 0;  // 0: marker packet

  static bool Read(const std::uint8_t* bytes, std::size_t count, StreamPacketHeader* out) {
    *out = StreamPacketHeader{};
    if (bytes == nullptr || count < kStreamHeaderSize) return false;
    out->payloadLength = LoadU16(bytes + 2);
    out->sequence = LoadU32(bytes + 8);
    return true;
  }
};

struct FrameHeader {
  std::uint16_t videoInfo1 = 0;
  std::uint16_t videoInfo2 = 0;
  std::uint16_t videoInfo3 = 0;
  std::uint16_t subSecond = 0;
  std::uint32_t seconds = 0;
  std::uint32_t videoLength = 0;
  std::uint16_t audioLength = 0;
  std::uint8_t endFlag = 0;

  // Reads as much of the 24-byte header as count allows; missing bytes read as zero. Returns
  // true only when the whole header was there.
  static bool Read(const std::uint8_t* bytes, std::size_t count, FrameHeader* out) {
    std::uint8_t raw[kFrameHeaderSize] = {};
    if (bytes != nullptr && count > 0) {
      std::memcpy(raw, bytes, count < kFrameHeaderSize ? count : kFrameHeaderSize);
    }
    out->videoInfo1 = LoadU16(raw);
    out->videoInfo2 = LoadU16(raw + 2);
    out->videoInfo3 = LoadU16(raw + 4);
    out->subSecond = LoadU16(raw + 6);
    out->seconds = LoadU32(raw + 8);
    out->videoLength = LoadU32(raw + 12);
    out->audioLength = LoadU16(raw + 20);
    out->endFlag = raw[23];
    return bytes != nullptr && count >= kFrameHeaderSize;
  }

  // 24 + videoLength + audioLength in 32-bit unsigned arithmetic (it may wrap; callers that
  // must not trust it use FrameSize64).
  std::uint32_t FrameSize() const { return kFrameHeaderSize + videoLength + audioLength; }
  std::uint64_t FrameSize64() const {
    return std::uint64_t{kFrameHeaderSize} + videoLength + audioLength;
  }
  bool IsEmpty() const { return videoLength == 0 && audioLength == 0; }
  bool IsVideo() const { return static_cast<std::int32_t>(videoLength) > 0; }
};

// The fixed-size description that travels with a frame to its consumers (ten 32-bit words).
struct FrameInfo {
  std::uint32_t videoInfo1 = 0;
  std::uint32_t videoInfo2 = 0;
  std::uint32_t videoInfo3 = 0;
  std::uint32_t videoLength = 0;
  std::uint32_t audioLength = 0;
  std::uint32_t seconds = 0;
  std::uint32_t subSecond = 0;
  std::uint32_t playerInstance = 0;  // written by frame delivery
  std::uint32_t gated = 0;           // 1 when the playback gate examined the frame
  std::int32_t sectionIndex = 0;     // section counter minus 1 at hand-off

  // Words 0..6 from the header when length is not 0; all zero otherwise.
  static FrameInfo FromHeader(const FrameHeader& header, std::uint32_t length) {
    FrameInfo info;
    if (length == 0) return info;
    info.videoInfo1 = header.videoInfo1;
    info.videoInfo2 = header.videoInfo2;
    info.videoInfo3 = header.videoInfo3;
    info.videoLength = header.videoLength;
    info.audioLength = header.audioLength;
    info.seconds = header.seconds;
    info.subSecond = header.subSecond;
    return info;
  }
};
static_assert(sizeof(FrameInfo) == 40);

}  // namespace kavrel
