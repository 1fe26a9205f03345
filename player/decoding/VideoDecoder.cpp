// player/decoding/VideoDecoder.cpp - decoding through libavcodec, conversion through libswscale.
#include "VideoDecoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

namespace vardo {

namespace {

// Larger pictures are refused outright: a hostile stream must not make the player allocate
// gigabytes for one RGB picture.
constexpr int kMaxPictureSide = 8192;
// The same bound handed to libavcodec, which checks it when a parameter set gives the size,
// before it allocates a picture or its per-macroblock tables: a few bytes of SPS claiming
// 16000 x 16000 would otherwise cost a gigabyte and most of a second of decoding before
// Convert could refuse the picture. With it, and the H.264 and H.265 decoded picture buffers
// held to their 16 pictures by the decoders themselves, a stream's pictures cost at most that
// many of this size.
constexpr std::int64_t kMaxPicturePixels = std::int64_t{kMaxPictureSide} * kMaxPictureSide;

AVCodecID CodecId(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::kH264:
      return AV_CODEC_ID_H264;
    case VideoCodec::kH265:
      return AV_CODEC_ID_HEVC;
    case VideoCodec::kMjpeg:
      return AV_CODEC_ID_MJPEG;
    case VideoCodec::kUnknown:
      break;
  }
  return AV_CODEC_ID_NONE;
}

}  // namespace

VideoDecoder::VideoDecoder() {
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
}

VideoDecoder::~VideoDecoder() {
  Close();
  av_packet_free(&packet_);
  av_frame_free(&frame_);
}

void VideoDecoder::Close() {
  avcodec_free_context(&context_);
  sws_freeContext(scaler_);
  scaler_ = nullptr;
  codec_ = VideoCodec::kUnknown;
}

bool VideoDecoder::Open(VideoCodec codec) {
  Close();
  const AVCodec* decoder = avcodec_find_decoder(CodecId(codec));
  if (decoder == nullptr) return false;
  context_ = avcodec_alloc_context3(decoder);
  if (context_ == nullptr) return false;
  context_->thread_count = 1;
  context_->max_pixels = kMaxPicturePixels;
  if (avcodec_open2(context_, decoder, nullptr) < 0) {
    avcodec_free_context(&context_);
    return false;
  }
  codec_ = codec;
  held_ = 0;
  return true;
}

void VideoDecoder::Flush() {
  if (context_ != nullptr) avcodec_flush_buffers(context_);
  held_ = 0;
}

VideoDecoder::Result VideoDecoder::Decode(const std::uint8_t* data, std::size_t length,
                                          Picture* out) {
  if (packet_ == nullptr || frame_ == nullptr || data == nullptr || length == 0 ||
      length > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    return Result::kUndecodable;
  }
  const VideoCodec shown = kavrel::codec::SniffCodec(data, length);
  if (shown != VideoCodec::kUnknown && shown != codec_ && !Open(shown)) {
    return Result::kUndecodable;
  }
  if (context_ == nullptr) return Result::kUndecodable;

  padded_.resize(length + AV_INPUT_BUFFER_PADDING_SIZE);
  std::memcpy(padded_.data(), data, length);
  std::memset(padded_.data() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  av_packet_unref(packet_);
  packet_->data = padded_.data();
  packet_->size = static_cast<int>(length);
  if (avcodec_send_packet(context_, packet_) < 0) return Result::kUndecodable;

  Result result = Result::kNoPicture;
  int pictures = 0;
  while (true) {
    const int received = avcodec_receive_frame(context_, frame_);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
    if (received < 0) return Result::kUndecodable;
    const bool damaged =
        (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame_->decode_error_flags != 0;
    if (damaged || !Convert(frame_, out)) {
      result = Result::kUndecodable;
    } else {
      result = Result::kPicture;
    }
    ++pictures;
    av_frame_unref(frame_);
  }
  if (pictures == 0) {
    // libavcodec takes a frame it can make nothing of (parameter sets it refused, or none but
    // parameter sets, a slice it skipped or one whose size it refused) without an error when
    // the stream's own error checks are not set to explode. Only a decoder that reorders
    // holds pictures back, and never more than its reordering buffer: a frame that gives
    // nothing beyond that gave no picture at all.
    if (held_ < context_->has_b_frames) {
      ++held_;
    } else {
      result = Result::kUndecodable;
    }
  } else {
    held_ = std::max(0, held_ + 1 - pictures);
  }
  return result;
}

bool VideoDecoder::Convert(const AVFrame* frame, Picture* out) {
  if (frame->width <= 0 || frame->height <= 0 || frame->width > kMaxPictureSide ||
      frame->height > kMaxPictureSide) {
    return false;
  }
  scaler_ = sws_getCachedContext(
      scaler_, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
      frame->height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (scaler_ == nullptr) return false;
  out->width = frame->width;
  out->height = frame->height;
  // A little slack behind the last row: the scaler's vector code may store whole words.
  out->rgb.assign(out->stride() * static_cast<std::size_t>(out->height) + 64, 0);
  std::uint8_t* planes[4] = {out->rgb.data(), nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(out->stride()), 0, 0, 0};
  const int rows =
      sws_scale(scaler_, frame->data, frame->linesize, 0, frame->height, planes, strides);
  out->rgb.resize(out->stride() * static_cast<std::size_t>(out->height));
  return rows == frame->height;
}

}  // namespace vardo
