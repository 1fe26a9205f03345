// tools/avo-tool/ExportAudio.cpp - see ExportAudio.h.
#include "tools/avo-tool/ExportAudio.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

namespace kavrel::avo {

namespace {

constexpr std::int64_t kMostSilenceSeconds = 60;  // a gap longer than this is not filled

// av_strerror writes a generic text for a code it does not know, so its result needs no check.
std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The match is exact and case-sensitive. Any other text gives AV_CODEC_ID_NONE, for which Add
// finds no decoder and reports the coding.
AVCodecID DecoderOf(const std::string& coding) {
  if (coding == "alaw") return AV_CODEC_ID_PCM_ALAW;
  if (coding == "mulaw") return AV_CODEC_ID_PCM_MULAW;
  if (coding == "s16le") return AV_CODEC_ID_PCM_S16LE;
  return AV_CODEC_ID_NONE;
}

}  // namespace

// Also cleans up after an Add that failed halfway, since members not reached are still null. The
// stream and the format context belong to the caller and are left alone.
AudioTrack::~AudioTrack() {
  avcodec_free_context(&decoder_);
  avcodec_free_context(&encoder_);
  swr_free(&planar_);
  if (fifo_ != nullptr) av_audio_fifo_free(fifo_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
}

// Call it once per object: the members are overwritten without freeing what they held.
bool AudioTrack::Add(AVFormatContext* format, const ExportAudio& audio, std::string* error) {
  format_ = format;
  rate_ = audio.rate;
  channels_ = audio.channels;
  const AVCodec* decoder = avcodec_find_decoder(DecoderOf(audio.coding));
  if (decoder == nullptr) {
    *error = "no decoder for the audio coding '" + audio.coding + "'";
    return false;
  }
  decoder_ = avcodec_alloc_context3(decoder);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (decoder_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
    *error = "out of memory";
    return false;
  }
  // These codings have no header of their own, so the decoder must be told the rate and channels
  // before it is opened.
  decoder_->sample_rate = rate_;
  av_channel_layout_default(&decoder_->ch_layout, channels_);
  if (avcodec_open2(decoder_, decoder, nullptr) < 0) {
    *error = "cannot open the " + audio.coding + " decoder";
    return false;
  }
  stream_ = avformat_new_stream(format, nullptr);
  if (stream_ == nullptr) {
    *error = "out of memory";
    return false;
  }
  // PCM where the container takes it (Matroska), else AAC (MP4).
  aac_ = avformat_query_codec(format->oformat, AV_CODEC_ID_PCM_S16LE, FF_COMPLIANCE_NORMAL) != 1;
  // Only a definite yes (1) from avformat_query_codec selects PCM; a container that cannot tell
  // gets AAC as well.
  if (!aac_) {
    AVCodecParameters* par = stream_->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_PCM_S16LE;
    par->sample_rate = rate_;
    av_channel_layout_default(&par->ch_layout, channels_);
    par->format = AV_SAMPLE_FMT_S16;
    par->bits_per_coded_sample = 16;
    par->block_align = 2 * channels_;
    par->bit_rate = std::int64_t{rate_} * 16 * channels_;
    // Only a wish: the muxer may choose another time base when the header is written, which is why
    // the packets are rescaled on writing.
    stream_->time_base = AVRational{1, rate_};
    return true;
  }
  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (encoder == nullptr) {
    *error = "no AAC encoder for the MP4 audio track";
    return false;
  }
  encoder_ = avcodec_alloc_context3(encoder);
  if (encoder_ == nullptr) {
    *error = "out of memory";
    return false;
  }
  encoder_->sample_rate = rate_;
  encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&encoder_->ch_layout, channels_);
  // Four bits per sample and channel, at most 128000: 8000 Hz mono gets 32000, while 48000 Hz
  // stereo would get 384000 and is capped.
  encoder_->bit_rate = std::min<std::int64_t>(128000, std::int64_t{rate_} * 4 * channels_);
  encoder_->time_base = AVRational{1, rate_};
  // Has to be set before the encoder is opened, so that its configuration goes into the extradata
  // the container stores.
  if (format->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int result = avcodec_open2(encoder_, encoder, nullptr);
  if (result < 0) {
    *error = "cannot open the AAC encoder at " + std::to_string(rate_) + " Hz: " + AvError(result);
    return false;
  }
  // Taken after opening, when the encoder has filled in its extradata.
  if ((result = avcodec_parameters_from_context(stream_->codecpar, encoder_)) < 0) {
    *error = "cannot describe the AAC track: " + AvError(result);
    return false;
  }
  stream_->time_base = encoder_->time_base;
  // Both sides have the same rate, so only the sample format changes and as many samples come out
  // as go in; Append relies on that.
  result = swr_alloc_set_opts2(&planar_, &encoder_->ch_layout, AV_SAMPLE_FMT_FLTP, rate_,
                               &decoder_->ch_layout, AV_SAMPLE_FMT_S16, rate_, 0, nullptr);
  if (result < 0 || swr_init(planar_) < 0) {
    *error = "cannot convert the samples for the AAC encoder";
    return false;
  }
  fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels_, encoder_->frame_size * 4);
  if (fifo_ == nullptr) {
    *error = "out of memory";
    return false;
  }
  return true;
}

// Silence counts too: 12000 samples at 8000 Hz are 1500 ms.
std::int64_t AudioTrack::durationMs() const { return rate_ == 0 ? 0 : placed_ * 1000 / rate_; }

bool AudioTrack::Frame(const std::uint8_t* data, std::size_t length, std::int64_t ms,
                       std::string* error) {
  if (length == 0 || length > 0xFFFFu || ms < 0) return true;  // before the first picture
  padded_.assign(data, data + length);
  // libavcodec decoders may read past the end of the packet, so zeroed padding has to follow the
  // data.
  padded_.resize(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  av_packet_unref(packet_);
  packet_->data = padded_.data();
  packet_->size = static_cast<int>(length);
  if (avcodec_send_packet(decoder_, packet_) < 0) return true;  // not audio of that coding
  // packet_ only borrowed padded_, and libavcodec copies a packet that has no buffer reference.
  // The pointer is dropped here because Append below can reach Drain, which reuses packet_ for the
  // encoder's output.
  packet_->data = nullptr;
  packet_->size = 0;
  bool first = true;
  while (avcodec_receive_frame(decoder_, frame_) == 0) {
    if (first) {
      // Where this frame's time puts it; silence up to there when the track lags a frame.
      const std::int64_t at = ms * rate_ / 1000;
      // One frame is taken as 40 ms, 320 samples at 8000 Hz. With 8000 samples placed, a frame at
      // 1040 ms (sample 8320) is close enough and simply follows on; one at 1050 ms (8400) gets
      // 400 samples of silence, as 320 and 80.
      const std::int64_t frameSamples = rate_ / 25;
      if (at > placed_ + frameSamples) {
        // The limit holds per call: a track 90 seconds behind gets 60 seconds of silence now, and
        // the next frame, finding it still behind, adds more.
        std::int64_t gap = std::min<std::int64_t>(at - placed_, kMostSilenceSeconds * rate_);
        const std::vector<std::int16_t> silence(static_cast<std::size_t>(frameSamples) * channels_,
                                                0);
        while (gap > 0) {
          const int n = static_cast<int>(std::min<std::int64_t>(gap, frameSamples));
          if (!Append(silence.data(), n, error)) return false;
          gap -= n;
        }
      }
      first = false;
    }
    // The three decoders all give interleaved 16-bit samples, so data[0] holds every channel;
    // nb_samples counts per channel.
    const bool ok =
        Append(reinterpret_cast<const std::int16_t*>(frame_->data[0]), frame_->nb_samples, error);
    av_frame_unref(frame_);
    if (!ok) return false;
  }
  ++frames_;
  return true;
}

// Sound and silence both reach the track through here, and placed_ moves on only once the samples
// are taken. The count is per channel.
bool AudioTrack::Append(const std::int16_t* samples, int count, std::string* error) {
  if (count <= 0) return true;
  if (!aac_) return WritePcm(samples, count, error);
  // To planar float, then into the FIFO; whole encoder frames go out.
  AVFrame* planar = av_frame_alloc();
  if (planar == nullptr) {
    *error = "out of memory";
    return false;
  }
  planar->nb_samples = count;
  planar->format = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_copy(&planar->ch_layout, &encoder_->ch_layout);
  planar->sample_rate = rate_;
  bool ok = av_frame_get_buffer(planar, 0) >= 0;
  const auto* in = reinterpret_cast<const std::uint8_t*>(samples);
  // With equal rates the converter holds nothing back, so a smaller count is a failure.
  ok = ok && swr_convert(planar_, planar->extended_data, count, &in, count) == count;
  ok = ok &&
       av_audio_fifo_write(fifo_, reinterpret_cast<void**>(planar->extended_data), count) == count;
  av_frame_free(&planar);
  if (!ok) {
    *error = "cannot convert the audio for the AAC encoder";
    return false;
  }
  placed_ += count;
  // Less than one encoder frame stays behind for the next call or for Finish. With 1024-sample
  // encoder frames, four pieces of 320 make 1280: one frame goes out and 256 samples wait.
  while (av_audio_fifo_size(fifo_) >= encoder_->frame_size) {
    if (!Encode(false, error)) return false;
  }
  return true;
}

bool AudioTrack::WritePcm(const std::int16_t* samples, int count, std::string* error) {
  AVPacket* p = av_packet_alloc();
  if (p == nullptr || av_new_packet(p, count * 2 * channels_) < 0) {
    av_packet_free(&p);
    *error = "out of memory";
    return false;
  }
  std::memcpy(p->data, samples, static_cast<std::size_t>(count) * 2 * channels_);
  p->stream_index = stream_->index;
  // The position before this piece is added, in samples; in a millisecond time base, sample 8320
  // at 8000 Hz becomes 1040.
  p->pts = p->dts = placed_;
  p->duration = count;
  p->flags = AV_PKT_FLAG_KEY;
  av_packet_rescale_ts(p, AVRational{1, rate_}, stream_->time_base);
  const int result = av_interleaved_write_frame(format_, p);
  av_packet_free(&p);
  if (result < 0) {
    *error = "cannot write the audio: " + AvError(result);
    return false;
  }
  placed_ += count;
  return true;
}

// Append calls this only with a full frame waiting; a shorter one comes from Finish alone. An
// empty FIFO with last set just flushes.
bool AudioTrack::Encode(bool last, std::string* error) {
  const int count = std::min(av_audio_fifo_size(fifo_), encoder_->frame_size);
  if (count > 0) {
    AVFrame* f = av_frame_alloc();
    if (f == nullptr) {
      *error = "out of memory";
      return false;
    }
    f->nb_samples = count;
    f->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_copy(&f->ch_layout, &encoder_->ch_layout);
    f->sample_rate = rate_;
    bool ok = av_frame_get_buffer(f, 0) >= 0 &&
              av_audio_fifo_read(fifo_, reinterpret_cast<void**>(f->extended_data), count) == count;
    f->pts = encoded_;
    encoded_ += count;
    const int sent = ok ? avcodec_send_frame(encoder_, f) : -1;
    av_frame_free(&f);
    if (sent < 0) {
      *error = "the AAC encoder refused the audio";
      return false;
    }
  }
  // A null frame tells the encoder to give up its tail. It takes no more audio afterwards, so this
  // must be the final call.
  if (last && avcodec_send_frame(encoder_, nullptr) < 0) {
    *error = "the AAC encoder cannot finish";
    return false;
  }
  return Drain(error);
}

bool AudioTrack::Drain(std::string* error) {
  while (true) {
    const int got = avcodec_receive_packet(encoder_, packet_);
    // Both are normal ends: EAGAIN means the encoder wants more input, EOF that the flush is
    // complete.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
    if (got < 0) {
      *error = "the AAC encoder failed: " + AvError(got);
      return false;
    }
    packet_->stream_index = stream_->index;
    av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
    const int result = av_interleaved_write_frame(format_, packet_);
    av_packet_unref(packet_);
    if (result < 0) {
      *error = "cannot write the audio: " + AvError(result);
      return false;
    }
  }
}

// Call it once, before the container's trailer is written. The rest of the FIFO goes out first as
// a short frame, then the flush; PCM is written at once and has nothing left over.
bool AudioTrack::Finish(std::string* error) {
  if (!aac_) return true;
  while (av_audio_fifo_size(fifo_) > 0) {
    if (!Encode(false, error)) return false;
  }
  return Encode(true, error);
}

}  // namespace kavrel::avo
