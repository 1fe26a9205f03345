// codec/Bitstream.h - tells H.264, H.265 and MJPEG apart from a frame's own bytes, and finds
// the frames a decoder can start at.
//
// A video frame of the stream carries no codec tag, so the bitstream must say what it is. The
// decoding player, the GStreamer element kavrelsrc, avo-tool and kavrel-cli all ask here, so
// that they agree on every frame.
//
// JPEG pictures open with the start-of-image marker FF D8 FF. H.264 and H.265 in Annex B form
// are NAL units behind start codes (00 00 01, or 00 00 00 01 whose first zero belongs to the
// byte stream). Their one- and two-byte NAL unit headers overlap, so only parameter sets
// decide the codec:
//
//   H.264 SPS      forbidden bit 0, nal_ref_idc != 0, nal_unit_type 7: 27, 47 or 67
//   H.265 VPS/SPS  forbidden bit 0, nal_unit_type 32 or 33, nuh_layer_id 0, TemporalId 0:
//                  40 01 or 42 01
//
// Either H.265 parameter set is enough: a stream whose VPS went out in an access unit of its
// own, or was lost, is still known at its SPS. Neither reading can take a key frame of one
// codec for the other: an H.264 SPS byte read as an H.265 header is type 19, 35 or 51, and 40 /
// 42 read as an H.264 header are type 0 (unspecified) and 2 (data partition A, which no
// profile but Extended uses, and which never comes ahead of the SPS in a key frame). The first
// parameter set in the frame decides. Frames between key frames decide nothing.
//
// Pure functions over a byte span, safe on any thread. Bytes are read only within
// [data, data + length); any bytes may be passed, data may be null.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrel::codec {

// The numbers cross the player's C interface (VardoPictureStats::codec): never renumber.
enum class VideoCodec : std::int32_t { kUnknown = 0, kH264 = 1, kH265 = 2, kMjpeg = 3 };

// "h264", "h265", "mjpeg" or "unknown".
const char* CodecName(VideoCodec codec);

// The codec whose parameter sets (or start-of-image marker) the frame carries; kUnknown when
// it carries none, as most H.264 and H.265 frames between key frames do.
VideoCodec SniffCodec(const std::uint8_t* data, std::size_t length);

// True when a decoder can start at this frame: every JPEG picture; for H.264 an IDR slice or a
// sequence parameter set; for H.265 an IRAP picture (NAL types 16 to 23), a VPS or an SPS. A
// frame that brings its parameter sets is where a stream (re)starts, even when its picture is
// not an IDR one (an open-GOP I picture with a recovery point). kUnknown: false.
bool IsKeyFrame(VideoCodec codec, const std::uint8_t* data, std::size_t length);

// True when a NAL unit with this first header byte is a parameter set of the codec: H.264 SPS
// or PPS; H.265 VPS, SPS or PPS. False for the other codecs.
bool IsParameterSetHeader(VideoCodec codec, std::uint8_t header);

// One NAL unit of an Annex B byte stream: from its header byte up to the next start code, the
// zero bytes ahead of that start code left out. size is at least 1.
struct NalUnit {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// Walks the NAL units of a frame in order. Bytes before the first start code, and a start code
// with nothing behind it, are no NAL unit. Does not own the bytes; they must outlive it.
class NalUnitReader {
 public:
  NalUnitReader(const std::uint8_t* data, std::size_t length);

  // The next NAL unit into *unit; false when there is none left.
  bool Next(NalUnit* unit);

 private:
  // Where the start code at or after from begins, or length_ when there is none.
  std::size_t FindStartCode(std::size_t from) const;

  const std::uint8_t* data_;
  std::size_t length_;
  std::size_t next_;  // where the next start code's search begins
};

}  // namespace kavrel::codec
