// player/decoding/AudioDecoder.h - one stream's audio decoder: a frame's audio bytes in,
// 16-bit interleaved samples at the output device's rate and channel count out.
//
// libavcodec decodes (pcm_mulaw, pcm_alaw, pcm_s16le, aac); libswresample converts the
// decoder's rate, layout and sample format to the device's. The decoder is opened for the
// AudioParams it is given and opened anew when they change. AAC comes in ADTS frames, any
// number of them in one NSS frame, split by libavcodec's parser; the PCM codings take a
// frame's bytes whole.
//
// A frame that cannot be decoded (a PCM frame that does not hold whole samples, AAC that the
// decoder refuses, audio under a coding the player does not know) gives no samples at all:
// what is heard in its place is silence, never the bytes as noise.
//
// One thread only (the instance's audio thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "AudioParams.h"

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace vardo {

class AudioDecoder {
 public:
  enum class Result { kSamples, kNoSamples, kUndecodable };

  AudioDecoder(int outRate, int outChannels);
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // Decodes one frame's audio under params, appending its samples to *out (interleaved,
  // outChannels a sample frame). kNoSamples: taken, nothing came out yet (AAC's first frame).
  Result Decode(const AudioParams& params, const std::uint8_t* data, std::size_t length,
                std::vector<std::int16_t>* out);

  // Forgets what is in flight (a seek).
  void Flush();

  int outRate() const { return outRate_; }
  int outChannels() const { return outChannels_; }

 private:
  bool Open(const AudioParams& params);
  void Close();
  // Sends packet_ to the decoder and converts every frame that comes out. False on an error.
  bool DecodePacket(std::vector<std::int16_t>* out, bool* any);
  bool Convert(const AVFrame* frame, std::vector<std::int16_t>* out);

  const int outRate_;
  const int outChannels_;
  AudioParams params_;
  bool open_ = false;
  AVCodecContext* context_ = nullptr;
  AVCodecParserContext* parser_ = nullptr;  // AAC only
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwrContext* resampler_ = nullptr;
  // What resampler_ was made for: the decoder's output can change (AAC's headers).
  int swrRate_ = 0;
  int swrFormat_ = -1;
  int swrChannels_ = 0;
  std::vector<std::uint8_t> padded_;  // the frame's bytes with the padding FFmpeg reads past
};

}  // namespace vardo
