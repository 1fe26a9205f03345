// player/decoding/StreamKind.h - tells H.264, H.265 and MJPEG apart from a frame's bytes.
//
// A video frame carries no codec tag, so the bitstream must say what it is. JPEG pictures open
// with the SOI marker FF D8 FF. H.264 and H.265 in Annex B form are NAL units behind start
// codes (00 00 01 or 00 00 00 01); their one- and two-byte NAL headers overlap, so only the
// parameter sets decide:
//
//   H.264 SPS:  forbidden bit 0, nal_ref_idc != 0, nal_unit_type 7 (0x27, 0x47, 0x67)
//   H.265 VPS:  forbidden bit 0, nal_unit_type 32, nuh_layer_id 0, temporal id + 1 == 1
//               (the two bytes 40 01)
//
// An H.264 SPS byte read as an H.265 header always has the top bit of nuh_layer_id set, and
// 40 as an H.264 header is the unused type 0, so a key frame (which carries its parameter
// sets) is never taken for the other codec. Frames between key frames decide nothing.
//
// Pure code over a byte span, header-only: the player, the media server and avo-tool share it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vardo {

enum class VideoCodec : std::int32_t { kUnknown = 0, kH264 = 1, kH265 = 2, kMjpeg = 3 };

inline const char* CodecName(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::kH264:
      return "h264";
    case VideoCodec::kH265:
      return "h265";
    case VideoCodec::kMjpeg:
      return "mjpeg";
    case VideoCodec::kUnknown:
      break;
  }
  return "unknown";
}

// Calls visit(header, bytesLeft) for the first byte of every NAL unit behind a start code;
// bytesLeft counts from that byte to the end of the span. Stops early when visit returns true,
// and then answers true.
template <typename Visit>
bool ForEachNalUnit(const std::uint8_t* data, std::size_t length, Visit visit) {
  if (data == nullptr) return false;
  for (std::size_t i = 0; i + 3 <= length; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const std::size_t at = i + 3;
    if (at < length && visit(data + at, length - at)) return true;
    i = at - 1;  // the loop's ++i moves onto the NAL header
  }
  return false;
}

inline bool IsH264ParameterSet(const std::uint8_t* nal, std::size_t left) {
  return left >= 1 && (nal[0] & 0x80) == 0 && (nal[0] & 0x60) != 0 && (nal[0] & 0x1F) == 7;
}

inline bool IsH265ParameterSet(const std::uint8_t* nal, std::size_t left) {
  return left >= 2 && nal[0] == 0x40 && nal[1] == 0x01;
}

// The codec a frame's bytes show, kUnknown when they show none (garbage, or an H.264/H.265
// frame without parameter sets).
inline VideoCodec SniffCodec(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr) return VideoCodec::kUnknown;
  if (length >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
    return VideoCodec::kMjpeg;
  }
  VideoCodec found = VideoCodec::kUnknown;
  ForEachNalUnit(data, length, [&found](const std::uint8_t* nal, std::size_t left) {
    if (IsH264ParameterSet(nal, left)) found = VideoCodec::kH264;
    if (IsH265ParameterSet(nal, left)) found = VideoCodec::kH265;
    return found != VideoCodec::kUnknown;
  });
  return found;
}

// True when the frame starts a picture sequence that decodes on its own: any JPEG picture, an
// H.264 IDR slice (type 5), an H.265 IRAP picture (types 16 to 23).
inline bool IsKeyFrame(VideoCodec codec, const std::uint8_t* data, std::size_t length) {
  switch (codec) {
    case VideoCodec::kMjpeg:
      return true;
    case VideoCodec::kH264:
      return ForEachNalUnit(
          data, length, [](const std::uint8_t* nal, std::size_t) { return (nal[0] & 0x1F) == 5; });
    case VideoCodec::kH265:
      return ForEachNalUnit(data, length, [](const std::uint8_t* nal, std::size_t) {
        const int type = (nal[0] >> 1) & 0x3F;
        return type >= 16 && type <= 23;
      });
    case VideoCodec::kUnknown:
      break;
  }
  return false;
}

}  // namespace vardo
