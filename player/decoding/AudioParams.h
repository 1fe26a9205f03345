// player/decoding/AudioParams.h - how the decoding player reads VARDO_SetAudioParam's five
// integers, and what it assumes without them.
//
// An NSS frame header says how many audio bytes follow the video, not how they are coded, so
// the host says it, in the order of the call:
//
//   a  coding           0 = the default (G.711 µ-law), 1 = G.711 µ-law, 2 = G.711 A-law,
//                       3 = 16-bit little-endian PCM, 4 = AAC in ADTS frames
//   b  sample rate      samples a second, 1000 to 192000; 0 = 8000 (AAC: its ADTS headers
//                       say, b is not looked at)
//   c  channels         1 or 2, interleaved; 0 = 1 (AAC: its headers say)
//   d  bits per sample  0 = the coding's own; else it must be the coding's: 8 for G.711, 16
//                       for PCM (AAC: 0 or 16, not looked at)
//   e  reserved         not looked at
//
// Without a call the audio is 8 kHz mono µ-law, the common coding of cameras. A call with a
// coding or value outside these answers 0, is reported on stderr and leaves the instance with
// no coding it can play: its audio frames are then counted as undecodable and never played,
// until a call that names one.
//
// Pure code: no FFmpeg, no SDL.
#pragma once

#include <cstdint>
#include <string>

namespace vardo {

enum class AudioCoding : std::int32_t {
  kDefault = 0,
  kMulaw = 1,
  kAlaw = 2,
  kS16le = 3,
  kAacAdts = 4,
  kUnusable = -1,  // a refused call left the instance without a coding
};

struct AudioParams {
  AudioCoding coding = AudioCoding::kMulaw;
  std::int32_t rate = 8000;
  std::int32_t channels = 1;

  bool operator==(const AudioParams&) const = default;
};

inline constexpr std::int32_t kDefaultAudioRate = 8000;
inline constexpr std::int32_t kMinAudioRate = 1000;
inline constexpr std::int32_t kMaxAudioRate = 192000;

// Reads the five integers into *out. False with *why (for the report) when they name no coding
// the player plays.
inline bool ReadAudioParams(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                            std::int32_t /*reserved*/, AudioParams* out, std::string* why) {
  AudioParams p;
  std::int32_t bits = 0;
  switch (a) {
    case 0:
    case 1:
      p.coding = AudioCoding::kMulaw;
      bits = 8;
      break;
    case 2:
      p.coding = AudioCoding::kAlaw;
      bits = 8;
      break;
    case 3:
      p.coding = AudioCoding::kS16le;
      bits = 16;
      break;
    case 4:
      p.coding = AudioCoding::kAacAdts;
      *out = p;  // rate and channels come from the ADTS headers
      if (d != 0 && d != 16) {
        *why = "AAC: bits per sample " + std::to_string(d) + " (0 or 16)";
        return false;
      }
      return true;
    default:
      *why = "unknown audio coding " + std::to_string(a) +
             " (0 default, 1 mu-law, 2 A-law, 3 PCM s16le, 4 AAC ADTS)";
      return false;
  }
  p.rate = b == 0 ? kDefaultAudioRate : b;
  if (p.rate < kMinAudioRate || p.rate > kMaxAudioRate) {
    *why = "sample rate " + std::to_string(b) + " (1000 to 192000, or 0 for 8000)";
    return false;
  }
  p.channels = c == 0 ? 1 : c;
  if (p.channels != 1 && p.channels != 2) {
    *why = "channels " + std::to_string(c) + " (1 or 2, or 0 for 1)";
    return false;
  }
  if (d != 0 && d != bits) {
    *why = "bits per sample " + std::to_string(d) + " for a coding of " + std::to_string(bits);
    return false;
  }
  *out = p;
  return true;
}

}  // namespace vardo
