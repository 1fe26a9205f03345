// gst/Bitstream.h - tells H.264, H.265 and JPEG apart from a frame's own bytes, and finds key
// frames.
//
// The frame description of the stream says nothing about the codec, so kavrelsrc looks at the
// bitstream: Annex B H.264 and H.265 are recognised by their parameter sets (an H.264 sequence
// parameter set; an H.265 video or sequence parameter set), JPEG by its start-of-image marker.
// A frame is only read within [data, data + length); any bytes are safe to pass.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrel::gstsrc {

enum class Codec { kUnknown, kH264, kH265, kJpeg };

// The codec whose parameter sets (or start-of-image marker) this frame carries; kUnknown when
// it carries none, which is the case for most frames of a stream between key frames.
Codec DetectCodec(const std::uint8_t* data, std::size_t length);

// True when a decoder can start at this frame: an H.264 IDR picture, an H.265 random-access
// (IRAP) picture, any JPEG picture.
bool IsKeyFrame(Codec codec, const std::uint8_t* data, std::size_t length);

// The name of the caps for a codec: "video/x-h264", "video/x-h265", "image/jpeg"; null for
// kUnknown.
const char* CapsName(Codec codec);

}  // namespace kavrel::gstsrc
