// tools/nss-server/ToneAudio.h - the sine tone nss-server puts in its frames' audio bytes.
//
// Header-only and standard library only (the Windows server has no FFmpeg), so that tests can
// rebuild the bytes of any frame. The tone is one continuous signal over the whole stream:
// sample n (counted from the stream's start) is
//
//   round(kToneAmplitude * sin(2 pi * ((n * hz) mod rate) / rate))
//
// coded as G.711 A-law or µ-law (one byte a sample) or 16-bit little-endian PCM (two). A frame
// at time t (seconds from the stream's start) carries the samples from t * rate up to the next
// frame's time, so the tone runs on without a seam from frame to frame. The frame header says
// only how many audio bytes follow the video, not how they are coded: the client is told the
// coding some other way (the player's SetAudioParam, kavrelsrc's audio-coding, avo-tool
// export --audio-coding).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::synthetic {

enum class AudioCoding { kMulaw, kAlaw, kS16le };

inline constexpr std::uint32_t kDefaultToneHz = 440;
inline constexpr std::uint32_t kDefaultAudioRate = 8000;
inline constexpr double kToneAmplitude = 16384.0;  // half of full scale

struct Tone {
  std::uint32_t hz = 0;  // 0: no tone
  std::uint32_t rate = kDefaultAudioRate;
  AudioCoding coding = AudioCoding::kMulaw;
};

inline const char* AudioCodingName(AudioCoding coding) {
  switch (coding) {
    case AudioCoding::kMulaw:
      return "mulaw";
    case AudioCoding::kAlaw:
      return "alaw";
    case AudioCoding::kS16le:
      return "s16le";
  }
  return "?";
}

inline bool ParseAudioCoding(const std::string& name, AudioCoding* out) {
  for (AudioCoding c : {AudioCoding::kMulaw, AudioCoding::kAlaw, AudioCoding::kS16le}) {
    if (name == AudioCodingName(c)) {
      *out = c;
      return true;
    }
  }
  return false;
}

inline std::uint32_t BytesPerSample(AudioCoding coding) {
  return coding == AudioCoding::kS16le ? 2 : 1;
}

// G.711 µ-law of a 16-bit sample (the segment search of the ITU-T reference coder).
inline std::uint8_t MulawOf(std::int16_t sample) {
  constexpr int kBias = 0x84;
  constexpr int kClip = 32635;
  int value = sample;
  const int sign = value < 0 ? 0x80 : 0;
  if (value < 0) value = -value;
  if (value > kClip) value = kClip;
  value += kBias;
  int exponent = 7;
  for (int mask = 0x4000; (value & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (value >> (exponent + 3)) & 0x0F;
  return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

// G.711 A-law of a 16-bit sample.
inline std::uint8_t AlawOf(std::int16_t sample) {
  int value = sample >> 3;  // 13 bits
  int mask = 0xD5;
  if (value < 0) {
    mask = 0x55;
    value = -value - 1;
  }
  int segment = 0;
  while (segment < 8 && value > (0x20 << segment) - 1) ++segment;
  if (segment >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
  int coded = segment << 4;
  coded |= segment < 2 ? (value >> 1) & 0x0F : (value >> segment) & 0x0F;
  return static_cast<std::uint8_t>(coded ^ mask);
}

inline std::int16_t ToneSample(const Tone& tone, std::uint64_t n) {
  constexpr double kTwoPi = 6.283185307179586;
  const std::uint64_t step = (n % tone.rate) * tone.hz % tone.rate;  // exact phase, any n
  return static_cast<std::int16_t>(
      std::lround(kToneAmplitude * std::sin(kTwoPi * static_cast<double>(step) / tone.rate)));
}

// Samples [first, first + count) of the tone, coded.
inline std::vector<std::uint8_t> ToneBytes(const Tone& tone, std::uint64_t first,
                                           std::uint32_t count) {
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t{count} * BytesPerSample(tone.coding));
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::int16_t s = ToneSample(tone, first + k);
    switch (tone.coding) {
      case AudioCoding::kMulaw:
        out.push_back(MulawOf(s));
        break;
      case AudioCoding::kAlaw:
        out.push_back(AlawOf(s));
        break;
      case AudioCoding::kS16le:
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
        break;
    }
  }
  return out;
}

// The first sample of the frame at stream time frame / fps (+ offsetSeconds), and how many it
// carries: up to the next frame's first sample.
inline std::uint64_t ToneFirstSample(const Tone& tone, std::uint64_t frame, std::uint32_t fps,
                                     std::uint64_t offsetSeconds = 0) {
  return frame * tone.rate / fps + offsetSeconds * tone.rate;
}
inline std::uint32_t ToneSampleCount(const Tone& tone, std::uint64_t frame, std::uint32_t fps) {
  return static_cast<std::uint32_t>((frame + 1) * tone.rate / fps - frame * tone.rate / fps);
}

}  // namespace kavrel::synthetic
