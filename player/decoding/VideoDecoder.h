// player/decoding/VideoDecoder.h - one stream's decoder: encoded frames in, RGB pictures out.
//
// The codec is taken from the bitstream (codec/Bitstream.h) and the decoder is opened the first
// time a frame shows it, and opened anew when a later key frame shows another one. Frames
// before that, frames the decoder refuses or makes nothing of, and pictures it marks as damaged
// count as undecodable: the caller never gets a picture made from garbage, and every frame
// comes out as a picture, as undecodable, or (only while the decoder reorders) held back.
//
// One thread only (the instance's decode thread). Single-threaded decoding: the frames arrive
// one at a time and are small, and it keeps FFmpeg's own threads out of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Picture.h"
#include "codec/Bitstream.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace vardo {

using kavrel::codec::VideoCodec;

class VideoDecoder {
 public:
  enum class Result { kPicture, kNoPicture, kUndecodable };

  VideoDecoder();
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Decodes one frame's bytes. kPicture: *out holds the newest picture that came out.
  // kNoPicture: the decoder took the frame and holds its picture back, which only a decoder
  // that reorders does, for as many frames as it reorders. kUndecodable: the bytes are not a
  // frame of a known codec, the decoder refused them or made no picture of them.
  Result Decode(const std::uint8_t* data, std::size_t length, Picture* out);

  // Forgets the pictures in flight (a seek); the next key frame starts afresh.
  void Flush();

  VideoCodec codec() const { return codec_; }

 private:
  bool Open(VideoCodec codec);
  void Close();
  bool Convert(const AVFrame* frame, Picture* out);

  VideoCodec codec_ = VideoCodec::kUnknown;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* scaler_ = nullptr;
  int held_ = 0;                      // frames taken whose pictures the decoder still holds back
  std::vector<std::uint8_t> padded_;  // the frame's bytes with the padding FFmpeg reads past
};

}  // namespace vardo
