// tools/avo-tool/RecordExport.h - `avo-tool export`: a record's video in a standard container.
//
// The frames' video bytes go into an MP4 or Matroska file (chosen by the output's extension)
// as they are, without decoding or encoding: H.264 and H.265 (Annex B, told apart from the
// bitstream itself) and MJPEG. Each frame becomes one packet, stamped with the frame's own
// time (seconds and subSecond, in milliseconds from the first frame), so the file plays at the
// pace the stream was recorded at. Frames without video are left out; frames recorded before
// the first key frame are kept (a player starts at the key frame, as with the live stream).
//
// The audio goes in too when the record carries audio and its coding is given (the stream
// does not say how its audio is coded): decoded with libavcodec, it becomes an AAC track in
// MP4 (the one audio coding of these that MP4 takes) and 16-bit PCM in Matroska. It starts at
// its first frame's time on the video's time line and runs on sample by sample; a gap in the
// frames' times of more than a frame is filled with silence, so the sound keeps to the
// pictures.
#pragma once

#include <cstdint>
#include <string>

namespace kavrel::avo {

// How the record's audio bytes are coded; coding empty: no audio track.
struct ExportAudio {
  std::string coding;  // alaw | mulaw | s16le
  int rate = 8000;
  int channels = 1;
};

struct ExportReport {
  std::uint64_t frames = 0;  // video frames written
  std::uint64_t keyFrames = 0;
  std::string codec;  // h264 | h265 | mjpeg
  int width = 0;
  int height = 0;
  std::int64_t durationMs = 0;       // from the first frame's time to the end of the last frame
  bool damaged = false;              // the record is damaged: the frames before the damage came out
  std::uint64_t audioFrames = 0;     // frames whose audio went into the audio track
  std::int64_t audioDurationMs = 0;  // of the audio track, from the video's first frame
  std::string audioCodec;            // aac | pcm_s16le; empty without an audio track
};

// Writes the video of the record at input to output. False with *error when the record cannot
// be read, holds no video of a known codec, or the output cannot be written (no output file is
// left behind then). FFmpeg's own messages go to standard error only when verbose; otherwise
// *error says what went wrong.
bool ExportRecord(const std::string& input, const std::string& output, const ExportAudio& audio,
                  ExportReport* report, std::string* error, bool verbose = false);

}  // namespace kavrel::avo
