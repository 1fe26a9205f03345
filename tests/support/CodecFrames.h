// tests/support/CodecFrames.h - small video frames of each codec as the bitstream sniffer
// (codec/Bitstream.h) reads them, and NSS frames that carry them.
//
// Key frames bring their parameter sets (a baseline 64 x 48 H.264 SPS and PPS; an H.265 VPS, SPS
// and PPS before an IDR picture); delta frames bring none.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace kavrel::test {

using CodecBytes = std::vector<std::uint8_t>;

inline const CodecBytes kH264Sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0A, 0xF4, 0xF2};
inline const CodecBytes kH264Pps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
inline const CodecBytes kH264Idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0};
inline const CodecBytes kH264Delta = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x04, 0x10};
inline const CodecBytes kH265Key = {
    0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0, 0, 0, 1,    0x42, 0x01, 0x01, 0x01, 0x60,
    0, 0, 0, 1, 0x44, 0x01, 0xC1, 0x72, 0,    0, 0, 1, 0x26, 0x01, 0xAF, 0x06, 0xB8};
// A trailing picture (TRAIL_R, NAL type 1) of the base layer.
inline const CodecBytes kH265Delta = {0, 0, 0, 1, 0x02, 0x01, 0xD0, 0x2F, 0x81};
inline const CodecBytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F',  0,
                                 1,    1,    0,    0,    1,    0,    1,   0,   0,   0xFF, 0xD9};

inline CodecBytes Join(std::initializer_list<CodecBytes> parts) {
  CodecBytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// An H.264 key frame as an encoder sends it: SPS, PPS and the IDR slice.
inline CodecBytes H264Key() { return Join({kH264Sps, kH264Pps, kH264Idr}); }

// An NSS frame: picture words 64 x 48, the time, the video bytes and audioLength audio bytes.
inline CodecBytes CodecFrame(std::uint32_t seconds, std::uint16_t subSecond,
                             const CodecBytes& video, std::uint16_t audioLength = 0) {
  CodecBytes f(24 + video.size() + audioLength, 0);
  const std::uint16_t width = 64, height = 48;
  const auto length = static_cast<std::uint32_t>(video.size());
  std::memcpy(f.data(), &width, 2);
  std::memcpy(f.data() + 2, &height, 2);
  std::memcpy(f.data() + 6, &subSecond, 2);
  std::memcpy(f.data() + 8, &seconds, 4);
  std::memcpy(f.data() + 12, &length, 4);
  std::memcpy(f.data() + 20, &audioLength, 2);
  if (!video.empty()) std::memcpy(f.data() + 24, video.data(), video.size());
  for (std::size_t i = 24 + video.size(); i < f.size(); ++i) f[i] = 0x5A;
  return f;
}

}  // namespace kavrel::test
