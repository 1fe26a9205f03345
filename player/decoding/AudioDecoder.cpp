// player/decoding/AudioDecoder.cpp - audio through libavcodec, conversion through
// libswresample.
#include "AudioDecoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace vardo {

namespace {

// More channels than this in an AAC stream are refused (ADTS can say up to 8).
constexpr int kMaxChannelsIn = 8;

// kDefault is read as mu-law. kUnusable falls through to AV_CODEC_ID_NONE, for which no decoder is
// found, so Open fails on it.
AVCodecID CodecId(AudioCoding coding) {
  switch (coding) {
    case AudioCoding::kDefault:
    case AudioCoding::kMulaw:
      return AV_CODEC_ID_PCM_MULAW;
    case AudioCoding::kAlaw:
      return AV_CODEC_ID_PCM_ALAW;
    case AudioCoding::kS16le:
      return AV_CODEC_ID_PCM_S16LE;
    case AudioCoding::kAacAdts:
      return AV_CODEC_ID_AAC;
    case AudioCoding::kUnusable:
      break;
  }
  return AV_CODEC_ID_NONE;
}

}  // namespace

AudioDecoder::AudioDecoder(int outRate, int outChannels)
    : outRate_(outRate), outChannels_(outChannels) {
  // Either allocation may give null. The constructor cannot report that, so Decode tests both on
  // each call and answers kUndecodable.
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
}

AudioDecoder::~AudioDecoder() {
  Close();
  av_packet_free(&packet_);
  av_frame_free(&frame_);
}

// Works from any half-open state, since the libav free calls accept null and reset the pointer;
// Open relies on this for its own failures. params_ is left alone, so open_ alone says whether it
// still describes a live decoder.
void AudioDecoder::Close() {
  avcodec_free_context(&context_);
  if (parser_ != nullptr) av_parser_close(parser_);
  parser_ = nullptr;
  swr_free(&resampler_);
  swrRate_ = 0;
  swrFormat_ = -1;
  swrChannels_ = 0;
  open_ = false;
}

bool AudioDecoder::Open(const AudioParams& params) {
  Close();
  params_ = params;
  const AVCodec* decoder = avcodec_find_decoder(CodecId(params.coding));
  if (decoder == nullptr) return false;
  context_ = avcodec_alloc_context3(decoder);
  if (context_ == nullptr) return false;
  // A single thread keeps decoding on the caller's thread, without the delay that frame threading
  // adds.
  context_->thread_count = 1;
  if (params.coding == AudioCoding::kAacAdts) {
    parser_ = av_parser_init(AV_CODEC_ID_AAC);
    if (parser_ == nullptr) {
      avcodec_free_context(&context_);
      return false;
    }
  } else {
    // Raw PCM bytes carry no header, so rate and channel count must be set before avcodec_open2.
    // AAC takes them from its ADTS headers instead.
    context_->sample_rate = params.rate;
    av_channel_layout_default(&context_->ch_layout, params.channels);
  }
  if (avcodec_open2(context_, decoder, nullptr) < 0) {
    Close();
    return false;
  }
  open_ = true;
  return true;
}

// The decoder stays open under the same params. The parser needs no reset here because Decode
// makes a new one for each AAC frame.
void AudioDecoder::Flush() {
  if (context_ != nullptr) avcodec_flush_buffers(context_);
  swr_free(&resampler_);  // its delay line holds samples from before the jump
  swrRate_ = 0;
}

AudioDecoder::Result AudioDecoder::Decode(const AudioParams& params, const std::uint8_t* data,
                                          std::size_t length, std::vector<std::int16_t>* out) {
  // The 65535 byte limit also keeps the later casts of length to int in range.
  if (packet_ == nullptr || frame_ == nullptr || data == nullptr || length == 0 ||
      length > 0xFFFFu || params.coding == AudioCoding::kUnusable) {
    return Result::kUndecodable;
  }
  if (!open_ || !(params == params_)) {
    if (!Open(params)) {
      params_ = AudioParams{AudioCoding::kUnusable, 0, 0};
      return Result::kUndecodable;
    }
  }
  // For stereo a sample frame is 2 * 2 = 4 bytes: 1920 bytes pass, 1922 leave 2 over and are
  // refused.
  if (params.coding == AudioCoding::kS16le &&
      length % (2 * static_cast<std::size_t>(params.channels)) != 0) {
    return Result::kUndecodable;  // not whole samples: damaged, and never played as noise
  }
  padded_.assign(data, data + length);
  // The added tail is zeroed, and the packet size stays at length, so the padding is never decoded
  // as audio.
  padded_.resize(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);

  // *out may already hold earlier samples. Each failure below cuts it back to this size, so only
  // this frame's samples are lost.
  const std::size_t before = out->size();
  bool any = false;
  if (parser_ == nullptr) {
    av_packet_unref(packet_);
    packet_->data = padded_.data();
    packet_->size = static_cast<int>(length);
    if (!DecodePacket(out, &any)) {
      out->resize(before);
      return Result::kUndecodable;
    }
  } else {
    // A frame's audio is whole ADTS frames: the parser starts afresh at each, so a damaged
    // frame never takes the next one's bytes with it.
    av_parser_close(parser_);
    parser_ = av_parser_init(AV_CODEC_ID_AAC);
    if (parser_ == nullptr) {
      // Without a parser the AAC path cannot go on, and a null parser_ would send the next frame
      // down the PCM path. Close clears open_, so the next Decode opens everything again.
      Close();
      return Result::kUndecodable;
    }
    const std::uint8_t* at = padded_.data();
    int left = static_cast<int>(length);
    while (left > 0) {
      std::uint8_t* unit = nullptr;
      int unitSize = 0;
      // One call may take bytes without completing a unit, so at and left advance by used whether
      // or not a packet comes out.
      const int used = av_parser_parse2(parser_, context_, &unit, &unitSize, at, left,
                                        AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (used < 0) {
        out->resize(before);
        return Result::kUndecodable;
      }
      at += used;
      left -= used;
      if (unitSize > 0) {
        av_packet_unref(packet_);
        packet_->data = unit;
        packet_->size = unitSize;
        if (!DecodePacket(out, &any)) {
          // The whole frame is dropped: a partly decoded frame would leave a click.
          out->resize(before);
          return Result::kUndecodable;
        }
      }
      // No bytes taken and no unit given means no progress; without this the loop would never end.
      if (used == 0 && unitSize == 0) break;
    }
  }
  if (out->size() > before) return Result::kSamples;
  // any tells a decoder that took a packet but gave nothing yet from input in which no whole unit
  // was found.
  return any ? Result::kNoSamples : Result::kUndecodable;
}

bool AudioDecoder::DecodePacket(std::vector<std::int16_t>* out, bool* any) {
  if (avcodec_send_packet(context_, packet_) < 0) return false;
  *any = true;
  // Draining until EAGAIN leaves the decoder ready to accept the next packet.
  while (true) {
    const int got = avcodec_receive_frame(context_, frame_);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
    if (got < 0) return false;
    const bool damaged = frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT);
    const bool converted = !damaged && Convert(frame_, out);
    // Released before the result is tested, so the failure path lets go of the frame's buffers
    // too.
    av_frame_unref(frame_);
    if (!converted) return false;
  }
}

bool AudioDecoder::Convert(const AVFrame* frame, std::vector<std::int16_t>* out) {
  const int channels = frame->ch_layout.nb_channels;
  if (frame->nb_samples <= 0 || frame->sample_rate < kMinAudioRate ||
      frame->sample_rate > kMaxAudioRate || channels < 1 || channels > kMaxChannelsIn) {
    return false;
  }
  // The resampler is kept between frames because it carries filter history across their boundary;
  // it is rebuilt only when the input's rate, format or channel count changes.
  if (resampler_ == nullptr || swrRate_ != frame->sample_rate || swrFormat_ != frame->format ||
      swrChannels_ != channels) {
    swr_free(&resampler_);
    AVChannelLayout outLayout;
    av_channel_layout_default(&outLayout, outChannels_);
    AVChannelLayout inLayout;
    // A decoder may report only a channel count; the default layout for that count then stands in.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&inLayout, channels);
    } else if (av_channel_layout_copy(&inLayout, &frame->ch_layout) < 0) {
      return false;
    }
    const int made = swr_alloc_set_opts2(&resampler_, &outLayout, AV_SAMPLE_FMT_S16, outRate_,
                                         &inLayout, static_cast<AVSampleFormat>(frame->format),
                                         frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    // Mono goes to every output channel whole: the -3 dB of a centre channel spread over two
    // speakers is for surround, and would make the stream's mono quieter than it is.
    bool mixed = true;
    if (made >= 0 && channels == 1) {
      // One gain of 1.0 per output channel, with a stride of 1 for the single input. The matrix
      // has to be set before swr_init.
      const std::vector<double> whole(static_cast<std::size_t>(outChannels_), 1.0);
      mixed = swr_set_matrix(resampler_, whole.data(), 1) >= 0;
    }
    if (made < 0 || !mixed || swr_init(resampler_) < 0) {
      swr_free(&resampler_);
      return false;
    }
    swrRate_ = frame->sample_rate;
    swrFormat_ = frame->format;
    swrChannels_ = channels;
  }
  // An upper bound that includes samples still buffered inside the resampler. From 8000 to 48000
  // Hz, 160 samples need room for at least 960 per channel, or 1920 values in stereo.
  const int room = swr_get_out_samples(resampler_, frame->nb_samples);
  if (room < 0) return false;
  const std::size_t at = out->size();
  out->resize(at + static_cast<std::size_t>(room) * outChannels_);
  std::uint8_t* target = reinterpret_cast<std::uint8_t*>(out->data() + at);
  const int made =
      swr_convert(resampler_, &target, room, const_cast<const std::uint8_t**>(frame->extended_data),
                  frame->nb_samples);
  if (made < 0) {
    out->resize(at);
    return false;
  }
  // Trims the guess to what was really written. Zero is still success, and Decode then reports
  // kNoSamples if nothing else came out.
  out->resize(at + static_cast<std::size_t>(made) * outChannels_);
  return true;
}

}  // namespace vardo
