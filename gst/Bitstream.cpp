// gst/Bitstream.cpp - see Bitstream.h.
#include "Bitstream.h"

namespace kavrel::gstsrc {

namespace {

// H.264 NAL unit types (the low five bits of the one-byte header).
constexpr unsigned kH264Idr = 5;
constexpr unsigned kH264Sps = 7;
// H.265 NAL unit types (bits 1 to 6 of the first of two header bytes).
constexpr unsigned kH265IrapFirst = 16;
constexpr unsigned kH265IrapLast = 23;
constexpr unsigned kH265Vps = 32;
constexpr unsigned kH265Sps = 33;

// Calls visit(header, bytesLeft) for the first byte of every NAL unit behind an Annex B start
// code (00 00 01, which also ends a four-byte 00 00 00 01); stops when visit returns true.
template <typename Visit>
bool AnyNal(const std::uint8_t* data, std::size_t length, Visit visit) {
  if (data == nullptr) return false;
  for (std::size_t i = 0; i + 3 < length; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const std::size_t header = i + 3;
    if (visit(data + header, length - header)) return true;
    i = header - 1;  // the loop's ++i moves to the header byte
  }
  return false;
}

bool IsH264Sps(const std::uint8_t* nal, std::size_t) {
  // forbidden_zero_bit 0, nal_ref_idc not 0 (a parameter set is always referenced), type 7.
  return (nal[0] & 0x80) == 0 && (nal[0] & 0x60) != 0 && (nal[0] & 0x1F) == kH264Sps;
}

bool IsH265ParameterSet(const std::uint8_t* nal, std::size_t left) {
  if (left < 2 || (nal[0] & 0x81) != 0) return false;  // forbidden bit, layer id's high bit
  const unsigned type = (nal[0] >> 1) & 0x3F;
  // Parameter sets of the base layer have layer id 0 and temporal id 0: the second byte is 1.
  return (type == kH265Vps || type == kH265Sps) && nal[1] == 0x01;
}

}  // namespace

Codec DetectCodec(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr) return Codec::kUnknown;
  if (length >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return Codec::kJpeg;
  // An H.265 parameter set header (0x40 0x01, 0x42 0x01) reads as H.264 type 0 or 2, never 7,
  // and an H.264 sequence parameter set (0x27, 0x47, 0x67) as H.265 type 19, 35 or 51, never
  // 32 or 33: the two tests cannot both match one NAL unit.
  if (AnyNal(data, length, IsH265ParameterSet)) return Codec::kH265;
  if (AnyNal(data, length, IsH264Sps)) return Codec::kH264;
  return Codec::kUnknown;
}

bool IsKeyFrame(Codec codec, const std::uint8_t* data, std::size_t length) {
  switch (codec) {
    case Codec::kJpeg:
      return true;
    case Codec::kH264:
      return AnyNal(data, length, [](const std::uint8_t* nal, std::size_t) {
        return (nal[0] & 0x1F) == kH264Idr;
      });
    case Codec::kH265:
      return AnyNal(data, length, [](const std::uint8_t* nal, std::size_t) {
        const unsigned type = (nal[0] >> 1) & 0x3F;
        return type >= kH265IrapFirst && type <= kH265IrapLast;
      });
    case Codec::kUnknown:
      break;
  }
  return false;
}

const char* CapsName(Codec codec) {
  switch (codec) {
    case Codec::kH264:
      return "video/x-h264";
    case Codec::kH265:
      return "video/x-h265";
    case Codec::kJpeg:
      return "image/jpeg";
    case Codec::kUnknown:
      break;
  }
  return nullptr;
}

}  // namespace kavrel::gstsrc
