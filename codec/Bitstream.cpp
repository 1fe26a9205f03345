// codec/Bitstream.cpp - see Bitstream.h.
#include "codec/Bitstream.h"

namespace kavrel::codec {

namespace {

constexpr std::size_t kStartCodeBytes = 3;  // 00 00 01
constexpr std::size_t kH265HeaderBytes = 2;

// The start-of-image marker and the first byte of the marker after it.
constexpr std::uint8_t kJpegSoi[] = {0xFF, 0xD8, 0xFF};

// H.264: one header byte, forbidden_zero_bit (1), nal_ref_idc (2), nal_unit_type (5).
constexpr std::uint8_t kH264TypeMask = 0x1F;
constexpr std::uint8_t kH264RefIdcMask = 0x60;
constexpr std::uint8_t kH264Idr = 5;
constexpr std::uint8_t kH264Sps = 7;
constexpr std::uint8_t kH264Pps = 8;

// H.265: two header bytes, forbidden_zero_bit (1), nal_unit_type (6), nuh_layer_id (6),
// nuh_temporal_id_plus1 (3).
constexpr std::uint8_t kForbiddenBit = 0x80;
constexpr std::uint8_t kH265IrapFirst = 16;
constexpr std::uint8_t kH265IrapLast = 23;
constexpr std::uint8_t kH265Vps = 32;
constexpr std::uint8_t kH265Sps = 33;
constexpr std::uint8_t kH265Pps = 34;
// The second header byte of a base-layer parameter set: nuh_layer_id 0, TemporalId 0.
constexpr std::uint8_t kH265BaseLayerSecondByte = 0x01;

unsigned H264Type(std::uint8_t header) { return header & kH264TypeMask; }
unsigned H265Type(std::uint8_t header) { return (header >> 1) & 0x3F; }

bool IsH264Sps(const NalUnit& nal) {
  const std::uint8_t h = nal.data[0];
  // A parameter set is always referenced: nal_ref_idc is not 0.
  return (h & kForbiddenBit) == 0 && (h & kH264RefIdcMask) != 0 && H264Type(h) == kH264Sps;
}

bool IsH264KeyUnit(const NalUnit& nal) {
  return IsH264Sps(nal) ||
         ((nal.data[0] & kForbiddenBit) == 0 && H264Type(nal.data[0]) == kH264Idr);
}

// A VPS or SPS of the base layer. The high bit of nuh_layer_id is the low bit of the first
// byte, so both it and the forbidden bit must be 0.
bool IsH265VpsOrSps(const NalUnit& nal) {
  if (nal.size < kH265HeaderBytes || (nal.data[0] & 0x81) != 0) return false;
  const unsigned type = H265Type(nal.data[0]);
  return (type == kH265Vps || type == kH265Sps) && nal.data[1] == kH265BaseLayerSecondByte;
}

bool IsH265KeyUnit(const NalUnit& nal) {
  if (nal.size < kH265HeaderBytes || (nal.data[0] & kForbiddenBit) != 0) return false;
  const unsigned type = H265Type(nal.data[0]);
  return (type >= kH265IrapFirst && type <= kH265IrapLast) || type == kH265Vps || type == kH265Sps;
}

template <typename Test>
bool AnyNalUnit(const std::uint8_t* data, std::size_t length, Test test) {
  NalUnitReader reader(data, length);
  NalUnit nal;
  while (reader.Next(&nal)) {
    if (test(nal)) return true;
  }
  return false;
}

}  // namespace

const char* CodecName(VideoCodec codec) {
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

VideoCodec SniffCodec(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr) return VideoCodec::kUnknown;
  if (length >= sizeof kJpegSoi && data[0] == kJpegSoi[0] && data[1] == kJpegSoi[1] &&
      data[2] == kJpegSoi[2]) {
    return VideoCodec::kMjpeg;
  }
  NalUnitReader reader(data, length);
  NalUnit nal;
  while (reader.Next(&nal)) {
    if (IsH264Sps(nal)) return VideoCodec::kH264;
    if (IsH265VpsOrSps(nal)) return VideoCodec::kH265;
  }
  return VideoCodec::kUnknown;
}

bool IsKeyFrame(VideoCodec codec, const std::uint8_t* data, std::size_t length) {
  switch (codec) {
    case VideoCodec::kMjpeg:
      return true;
    case VideoCodec::kH264:
      return AnyNalUnit(data, length, IsH264KeyUnit);
    case VideoCodec::kH265:
      return AnyNalUnit(data, length, IsH265KeyUnit);
    case VideoCodec::kUnknown:
      break;
  }
  return false;
}

bool IsParameterSetHeader(VideoCodec codec, std::uint8_t header) {
  switch (codec) {
    case VideoCodec::kH264:
      return H264Type(header) == kH264Sps || H264Type(header) == kH264Pps;
    case VideoCodec::kH265: {
      const unsigned type = H265Type(header);
      return type >= kH265Vps && type <= kH265Pps;
    }
    case VideoCodec::kMjpeg:
    case VideoCodec::kUnknown:
      break;
  }
  return false;
}

NalUnitReader::NalUnitReader(const std::uint8_t* data, std::size_t length)
    : data_(data), length_(data == nullptr ? 0 : length), next_(0) {}

std::size_t NalUnitReader::FindStartCode(std::size_t from) const {
  for (std::size_t i = from; i + kStartCodeBytes <= length_; ++i) {
    if (data_[i] == 0 && data_[i + 1] == 0 && data_[i + 2] == 1) return i;
  }
  return length_;
}

bool NalUnitReader::Next(NalUnit* unit) {
  while (next_ < length_) {
    const std::size_t start = FindStartCode(next_);
    if (start == length_) break;
    const std::size_t begin = start + kStartCodeBytes;
    const std::size_t end = begin < length_ ? FindStartCode(begin) : length_;
    next_ = end;
    std::size_t size = end - begin;
    // Zero bytes ahead of a start code (the first byte of a four-byte one, trailing zeros)
    // belong to the byte stream, not to the unit.
    while (size > 0 && data_[begin + size - 1] == 0) --size;
    if (size == 0) continue;  // two start codes in a row, or one at the very end
    unit->data = data_ + begin;
    unit->size = size;
    return true;
  }
  next_ = length_;
  return false;
}

}  // namespace kavrel::codec
