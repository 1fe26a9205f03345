// tools/avo-tool/ExportAudio.h - the audio track of `avo-tool export` (RecordExport.h).
//
// The record's audio bytes, decoded with libavcodec under the coding the user gave (G.711
// A-law or µ-law, 16-bit PCM), go into the container as AAC (MP4: encoded with libavcodec's
// AAC encoder, through libswresample's planar float) or as 16-bit PCM (Matroska). Samples are
// placed on the video's time line: a frame's first sample at its time from the video's first
// frame; a frame that comes more than one frame's time after where the track stands gets
// silence ahead of it, one that overlaps goes on where the track stands.
//
// One export, one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/avo-tool/RecordExport.h"

struct AVAudioFifo;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwrContext;

namespace kavrel::avo {

class AudioTrack {
 public:
  AudioTrack() = default;
  ~AudioTrack();
  AudioTrack(const AudioTrack&) = delete;
  AudioTrack& operator=(const AudioTrack&) = delete;

  // Adds the track to format, before its header is written. False with *error when the coding
  // is unknown or FFmpeg has no decoder or encoder for it.
  bool Add(AVFormatContext* format, const ExportAudio& audio, std::string* error);
  // One frame's audio, at ms from the video's first frame. Written as it goes (interleaved
  // with the video by libavformat). False with *error when writing fails; a frame that does
  // not decode is left out (silence fills its place when the next comes).
  bool Frame(const std::uint8_t* data, std::size_t length, std::int64_t ms, std::string* error);
  // The last samples, the encoder's tail. False with *error.
  bool Finish(std::string* error);

  std::uint64_t frames() const { return frames_; }
  std::int64_t durationMs() const;
  const char* codecName() const { return aac_ ? "aac" : "pcm_s16le"; }

 private:
  bool Append(const std::int16_t* samples, int count, std::string* error);
  bool WritePcm(const std::int16_t* samples, int count, std::string* error);
  bool Encode(bool last, std::string* error);
  bool Drain(std::string* error);

  AVFormatContext* format_ = nullptr;  // the caller's
  AVStream* stream_ = nullptr;
  int rate_ = 0;
  int channels_ = 0;
  bool aac_ = false;
  AVCodecContext* decoder_ = nullptr;
  AVCodecContext* encoder_ = nullptr;
  SwrContext* planar_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::int64_t placed_ = 0;   // samples on the track so far
  std::int64_t encoded_ = 0;  // of them, sent to the encoder
  std::uint64_t frames_ = 0;
  std::vector<std::uint8_t> padded_;
};

}  // namespace kavrel::avo
