// Readers of the NSS packet, stream packet and frame headers, and the frame description.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "wire/ByteOrder.h"
#include "wire/PacketFormats.h"

namespace kavrel {
namespace {

// Heap copy of exactly the given bytes, so that AddressSanitizer sees any read past them.
std::unique_ptr<std::uint8_t[]> ExactCopy(const std::vector<std::uint8_t>& bytes) {
  // For zero bytes this still yields a non-null pointer, so a size of 0 exercises the length check
  // and not the null check.
  auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  return copy;
}

// Header bytes 9 to 11 and the two 12-bit values they must give. Byte 9 is the low part of the
// index and byte 10 that of the count; byte 11 carries the index's top four bits in its high
// nibble and the count's in its low one. So 05 20 31 reads as index 0x305 = 773 and count 0x120 =
// 288.
struct IndexCase {
  const char* name;
  std::uint8_t byte9, byte10, byte11;
  std::uint16_t index, count;
};

TEST(PacketHeaderTest, IndexAndCountComeFromTheirTwelveBits) {
  const IndexCase kCases[] = {
      {"mixed nibbles", 0x05, 0x20, 0x31, 773, 288},
      {"largest frame", 0xFF, 0xFF, 0xFF, 4095, 4095},
      {"high index nibble only", 0x00, 0x00, 0xF0, 3840, 0},
      {"high count nibble only", 0x00, 0x00, 0x0F, 0, 3840},
      {"first packet", 0x00, 0x01, 0x00, 0, 1},
  };
  for (const auto& c : kCases) {
    std::vector<std::uint8_t> bytes(kPacketHeaderSize, 0);
    StoreU32(bytes.data(), 0x11223344);
    // 70000 does not fit 16 bits: a reader that took only two bytes would give 4464.
    StoreU32(bytes.data() + 4, 70000);
    bytes[8] = 0xAA;  // not interpreted
    bytes[9] = c.byte9;
    bytes[10] = c.byte10;
    bytes[11] = c.byte11;
    StoreU16(bytes.data() + 12, 1400);
    auto exact = ExactCopy(bytes);
    PacketHeader header;
    ASSERT_TRUE(PacketHeader::Read(exact.get(), bytes.size(), &header)) << c.name;
    EXPECT_EQ(header.packetIndex, c.index) << c.name;
    EXPECT_EQ(header.packetCount, c.count) << c.name;
    EXPECT_EQ(header.frameId, 0x11223344u) << c.name;
    EXPECT_EQ(header.frameLength, 70000u) << c.name;
    EXPECT_EQ(header.payloadLength, 1400) << c.name;
  }
}

TEST(PacketHeaderTest, ShortInputIsRefusedWithoutReadingPastIt) {
  // The 0xFF filling makes a field taken from a partial header show up as nonzero.
  for (std::size_t size = 0; size < kPacketHeaderSize; ++size) {
    auto exact = ExactCopy(std::vector<std::uint8_t>(size, 0xFF));
    PacketHeader header;
    // Set beforehand so that the zero expected below proves that a refused Read clears the output
    // instead of leaving it alone.
    header.payloadLength = 7;
    EXPECT_FALSE(PacketHeader::Read(exact.get(), size, &header)) << size;
    EXPECT_EQ(header.payloadLength, 0) << size;
    EXPECT_EQ(header.frameLength, 0u) << size;
  }
  PacketHeader header;
  // The length claims enough bytes, so only the pointer can be the reason for refusal.
  EXPECT_FALSE(PacketHeader::Read(nullptr, 100, &header));
}

TEST(StreamPacketHeaderTest, ReadsLengthAndSequence) {
  std::vector<std::uint8_t> bytes(kStreamHeaderSize, 0xEE);  // uninterpreted bytes set
  // The largest 16-bit length, which would come out as -1 if it were read as signed.
  StoreU16(bytes.data() + 2, 0xFFFF);
  StoreU32(bytes.data() + 8, 0);
  auto exact = ExactCopy(bytes);
  StreamPacketHeader header;
  ASSERT_TRUE(StreamPacketHeader::Read(exact.get(), bytes.size(), &header));
  EXPECT_EQ(header.payloadLength, 65535);
  EXPECT_EQ(header.sequence, 0u);  // a marker packet

  // The same header object is reused: it still holds 65535 from the successful read, so the first
  // short read has to reset it.
  for (std::size_t size = 0; size < kStreamHeaderSize; ++size) {
    auto shortCopy = ExactCopy(std::vector<std::uint8_t>(size, 0x01));
    EXPECT_FALSE(StreamPacketHeader::Read(shortCopy.get(), size, &header)) << size;
    EXPECT_EQ(header.payloadLength, 0) << size;
  }
}

// A whole frame header with the given lengths. Three of the first four 16-bit words have their top
// bit set, so that sign extension in a reader would show.
std::vector<std::uint8_t> FrameHeaderBytes(std::uint32_t videoLength, std::uint16_t audioLength) {
  std::vector<std::uint8_t> bytes(kFrameHeaderSize, 0);
  StoreU16(bytes.data(), 0xFFFF);
  StoreU16(bytes.data() + 2, 0x8001);
  StoreU16(bytes.data() + 4, 0x7FFF);
  StoreU16(bytes.data() + 6, 0xFFFE);
  StoreU32(bytes.data() + 8, 1700000000);
  StoreU32(bytes.data() + 12, videoLength);
  StoreU32(bytes.data() + 16, 0xDEADBEEF);  // not interpreted
  StoreU16(bytes.data() + 20, audioLength);
  bytes[22] = 0x55;  // not interpreted
  return bytes;
}

// The frame size is the 24-byte header plus both lengths, as in 24 + 100 + 20 = 144. A video
// length with the top bit set still counts towards the size and keeps the frame from being empty,
// yet IsVideo denies it.
TEST(FrameHeaderTest, SizeAndKindFollowTheLengths) {
  struct Case {
    const char* name;
    std::uint32_t video;
    std::uint16_t audio;
    std::uint32_t size;
    bool empty, isVideo;
  };
  const Case kCases[] = {
      {"video and audio", 100, 20, 144, false, true},
      {"audio only", 0, 320, 344, false, false},
      {"empty (marker)", 0, 0, 24, true, false},
      {"video length with the sign bit is no video", 0x80000000u, 0, 0x80000018u, false, false},
  };
  for (const auto& c : kCases) {
    auto exact = ExactCopy(FrameHeaderBytes(c.video, c.audio));
    FrameHeader header;
    ASSERT_TRUE(FrameHeader::Read(exact.get(), kFrameHeaderSize, &header)) << c.name;
    EXPECT_EQ(header.FrameSize(), c.size) << c.name;
    EXPECT_EQ(header.IsEmpty(), c.empty) << c.name;
    EXPECT_EQ(header.IsVideo(), c.isVideo) << c.name;
  }
}

TEST(FrameHeaderTest, FrameSizeWrapsIn32BitsButNotIn64) {
  auto exact = ExactCopy(FrameHeaderBytes(0xFFFFFFF0u, 0xFFFF));
  FrameHeader header;
  ASSERT_TRUE(FrameHeader::Read(exact.get(), kFrameHeaderSize, &header));
  // The 32-bit sum passes 2^32 and leaves 65543, a small and plausible size; the 64-bit one below
  // is 4295032839. Code that checks a length against a limit needs the latter.
  EXPECT_EQ(header.FrameSize(), 0xFFFFFFF0u + 0xFFFFu + 24u);  // wrapped
  EXPECT_EQ(header.FrameSize64(), 0xFFFFFFF0ull + 0xFFFFull + 24ull);
}

// Unlike the packet headers, a short frame header still fills in what it can while Read returns
// false. A caller must therefore go by the result, not by the fields looking filled.
TEST(FrameHeaderTest, ShortInputReadsOnlyWhatIsGiven) {
  const auto full = FrameHeaderBytes(100, 20);
  for (std::size_t size = 0; size < kFrameHeaderSize; ++size) {
    std::vector<std::uint8_t> part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
    auto exact = ExactCopy(part);
    FrameHeader header;
    EXPECT_FALSE(FrameHeader::Read(exact.get(), size, &header)) << size;
    // The given bytes are read, the missing ones read as zero.
    EXPECT_EQ(header.videoInfo1, size >= 2 ? 0xFFFF : (size == 1 ? 0x00FF : 0)) << size;
    EXPECT_EQ(header.videoLength, size > 12 ? 100u : 0u) << size;  // 0x64 is its low byte
    // The length starts at byte 20, so 21 bytes already give its low byte, 20, and the missing
    // high byte counts as zero.
    EXPECT_EQ(header.audioLength, size > 20 ? 20 : 0) << size;
    EXPECT_EQ(header.endFlag, 0) << size;
  }
}

TEST(FrameInfoTest, WordsComeFromTheHeaderZeroExtended) {
  auto bytes = FrameHeaderBytes(100, 20);
  auto exact = ExactCopy(bytes);
  FrameHeader header;
  ASSERT_TRUE(FrameHeader::Read(exact.get(), kFrameHeaderSize, &header));
  // 144 is the frame length that matches this header, 24 + 100 + 20; a zero here takes the other
  // path, tested below.
  FrameInfo info = FrameInfo::FromHeader(header, 144);
  EXPECT_EQ(info.videoInfo1, 65535u);
  EXPECT_EQ(info.videoInfo2, 0x8001u);
  EXPECT_EQ(info.videoInfo3, 0x7FFFu);
  EXPECT_EQ(info.videoLength, 100u);
  EXPECT_EQ(info.audioLength, 20u);
  EXPECT_EQ(info.seconds, 1700000000u);
  EXPECT_EQ(info.subSecond, 0xFFFEu);
  EXPECT_EQ(info.playerInstance, 0u);
  EXPECT_EQ(info.gated, 0u);
  EXPECT_EQ(info.sectionIndex, 0);

  // Lengths first, then seconds, then subSecond: the order the consumers receive.
  std::uint8_t raw[sizeof(FrameInfo)];
  // The named checks above would still pass if fields were reordered; copying out the raw bytes
  // pins their offsets.
  std::memcpy(raw, &info, sizeof info);
  EXPECT_EQ(LoadU32(raw + 12), 100u);
  EXPECT_EQ(LoadU32(raw + 16), 20u);
  EXPECT_EQ(LoadU32(raw + 20), 1700000000u);
  EXPECT_EQ(LoadU32(raw + 24), 0xFFFEu);
}

TEST(FrameInfoTest, FrameLengthZeroGivesAllZeroWords) {
  auto exact = ExactCopy(FrameHeaderBytes(100, 20));
  FrameHeader header;
  ASSERT_TRUE(FrameHeader::Read(exact.get(), kFrameHeaderSize, &header));
  // The header is valid and full of nonzero values, so the zeros can only come from the length
  // argument.
  FrameInfo info = FrameInfo::FromHeader(header, 0);
  std::uint8_t raw[sizeof(FrameInfo)];
  std::memcpy(raw, &info, sizeof info);
  // Going byte by byte also covers fields that have no check of their own.
  for (std::size_t i = 0; i < sizeof raw; ++i) EXPECT_EQ(raw[i], 0) << i;
}

}  // namespace
}  // namespace kavrel
