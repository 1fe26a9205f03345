// tools/nss-server/SyntheticStream.h - the deterministic stream that nss-server sends.
//
// Header-only so that tests can rebuild every frame the server sends from the same settings
// and compare byte for byte. A frame i (0-based, counted over the whole stream) is:
//
//   FrameHeader (24 bytes, little-endian):
//     videoInfo1 = 0x0102, videoInfo2 = 0x0304, videoInfo3 = 0x0506 (never zero)
//     subSecond  = (i % rate) * 1000 / rate          (milliseconds within the second)
//     seconds    = startTime + i / rate + section(i) * sectionGap
//     videoLength = VideoBytes(i), bytes 16..19 = i (frame number, not interpreted),
//     audioLength = AudioBytes(i), byte 22 = 0, endFlag = 0
//   body: videoLength + audioLength bytes, body byte k = (i * 131 + k * 7) & 0xFF
//
// With a tone (config.tone.hz != 0) the audio bytes are the tone instead (ToneAudio.h): the
// samples of the frame's time, i / rate + section(i) * sectionGap seconds from the start.
//
// where rate = fps, or 25 when fps is 0 (sent flat out). Sizes drawn from a range come from a
// hash of (seed, i), not from a running generator, so frame i can be rebuilt on its own.
// The packet transports put 10 lead bytes ahead of the header: lead byte j = 0xA0 + j.
// With sections, frames are split evenly: section s holds frames [s*N/S, (s+1)*N/S).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tools/nss-server/ToneAudio.h"
#include "wire/ByteOrder.h"
#include "wire/PacketFormats.h"

namespace kavrel::synthetic {

inline constexpr std::uint16_t kVideoInfo1 = 0x0102;
inline constexpr std::uint16_t kVideoInfo2 = 0x0304;
inline constexpr std::uint16_t kVideoInfo3 = 0x0506;
inline constexpr std::uint32_t kDefaultStartTime = 1767225600;  // 2026-01-01 00:00:00 UTC
inline constexpr std::uint32_t kTimestampRateWhenFlatOut = 25;
inline constexpr std::uint8_t kLeadByteBase = 0xA0;

struct StreamConfig {
  std::uint32_t frames = 300;
  std::uint32_t fps = 25;
  std::uint32_t videoMin = 4000;
  std::uint32_t videoMax = 4000;
  std::uint32_t audioMin = 0;
  std::uint32_t audioMax = 0;
  std::uint32_t startTime = kDefaultStartTime;
  std::uint64_t seed = 1;
  std::uint32_t sections = 0;    // 0: one live run without markers
  std::uint32_t sectionGap = 0;  // seconds added to the clock at each new section
  Tone tone;                     // hz 0: the audio bytes are the body pattern
};

// splitmix64: a fixed, portable mixer.
inline std::uint64_t Mix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

inline std::uint32_t PickInRange(std::uint64_t seed, std::uint64_t salt, std::uint32_t index,
                                 std::uint32_t lo, std::uint32_t hi) {
  if (hi <= lo) return lo;
  const std::uint64_t span = std::uint64_t{hi} - lo + 1;
  return lo + static_cast<std::uint32_t>(Mix64(seed ^ Mix64(salt + index)) % span);
}

inline std::uint32_t VideoBytes(const StreamConfig& c, std::uint32_t i) {
  return PickInRange(c.seed, 0x766964656Full, i, c.videoMin, c.videoMax);
}
inline std::uint32_t TimestampRate(const StreamConfig& c) {
  return c.fps == 0 ? kTimestampRateWhenFlatOut : c.fps;
}
inline std::uint32_t AudioBytes(const StreamConfig& c, std::uint32_t i) {
  if (c.tone.hz != 0) {
    return ToneSampleCount(c.tone, i, TimestampRate(c)) * BytesPerSample(c.tone.coding);
  }
  return PickInRange(c.seed, 0x617564696Full, i, c.audioMin, c.audioMax);
}

inline std::uint8_t BodyByte(std::uint32_t frame, std::uint32_t k) {
  return static_cast<std::uint8_t>((frame * 131u + k * 7u) & 0xFFu);
}

// Section of frame i (0 when there are no sections).
inline std::uint32_t SectionOf(const StreamConfig& c, std::uint32_t i) {
  if (c.sections <= 1 || c.frames == 0) return 0;
  // Smallest s with i < (s+1)*N/S.
  for (std::uint32_t s = 0; s < c.sections; ++s) {
    if (i < static_cast<std::uint64_t>(s + 1) * c.frames / c.sections) return s;
  }
  return c.sections - 1;
}

// Frames [first, end) of section s.
inline std::uint32_t SectionBegin(const StreamConfig& c, std::uint32_t s) {
  if (c.sections <= 1) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(s) * c.frames / c.sections);
}

inline std::uint32_t Seconds(const StreamConfig& c, std::uint32_t i) {
  return c.startTime + i / TimestampRate(c) + SectionOf(c, i) * c.sectionGap;
}
inline std::uint16_t SubSecond(const StreamConfig& c, std::uint32_t i) {
  const std::uint32_t rate = TimestampRate(c);
  return static_cast<std::uint16_t>((i % rate) * 1000u / rate);
}

// Frame i as the stream carries it: 24-byte header, video, audio.
inline std::vector<std::uint8_t> BuildFrame(const StreamConfig& c, std::uint32_t i) {
  const std::uint32_t video = VideoBytes(c, i);
  const std::uint32_t audio = AudioBytes(c, i);
  std::vector<std::uint8_t> f(kFrameHeaderSize + std::size_t{video} + audio, 0);
  StoreU16(f.data() + 0, kVideoInfo1);
  StoreU16(f.data() + 2, kVideoInfo2);
  StoreU16(f.data() + 4, kVideoInfo3);
  StoreU16(f.data() + 6, SubSecond(c, i));
  StoreU32(f.data() + 8, Seconds(c, i));
  StoreU32(f.data() + 12, video);
  StoreU32(f.data() + 16, i);
  StoreU16(f.data() + 20, static_cast<std::uint16_t>(audio));
  const std::uint32_t body = c.tone.hz != 0 ? video : video + audio;
  for (std::uint32_t k = 0; k < body; ++k) f[kFrameHeaderSize + k] = BodyByte(i, k);
  if (c.tone.hz != 0) {
    const std::vector<std::uint8_t> tone = ToneBytes(
        c.tone,
        ToneFirstSample(c.tone, i, TimestampRate(c), std::uint64_t{SectionOf(c, i)} * c.sectionGap),
        ToneSampleCount(c.tone, i, TimestampRate(c)));
    std::copy(tone.begin(), tone.end(), f.begin() + kFrameHeaderSize + video);
  }
  return f;
}

// The 10 bytes the packet transports put ahead of every frame.
inline void FillLeadBytes(std::uint8_t* out) {
  for (std::uint32_t j = 0; j < kPacketFrameLead; ++j) {
    out[j] = static_cast<std::uint8_t>(kLeadByteBase + j);
  }
}

// A frame (header + body) as a packet transport reassembles it: 10 lead bytes first.
inline std::vector<std::uint8_t> WithLead(const std::vector<std::uint8_t>& frame) {
  std::vector<std::uint8_t> out(kPacketFrameLead + frame.size());
  FillLeadBytes(out.data());
  std::copy(frame.begin(), frame.end(), out.begin() + kPacketFrameLead);
  return out;
}

}  // namespace kavrel::synthetic
