// tools/nss-server/VideoSource.h - real video for nss-server: the test pattern encoded with
// libavcodec, or the video stream of a media file read with libavformat.
//
// Either way the result is a list of NSS frames (24-byte header, then the video bytes, no
// audio) ready for FrameSource: videoInfo1 and videoInfo2 are the picture's width and height,
// videoInfo3 is 1 for a key frame and 2 for any other, seconds and subSecond the frame's time.
// H.264 and H.265 go out in Annex B form with their parameter sets at every key frame, MJPEG
// as one JPEG picture a frame, so that a player can start at any key frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavrel::nss {

inline constexpr std::uint16_t kKeyFrameInfo3 = 1;
inline constexpr std::uint16_t kOtherFrameInfo3 = 2;

struct PatternVideo {
  std::string codec = "h264";  // h264 | h265 | mjpeg
  int width = 640;
  int height = 360;
  std::uint32_t fps = 25;  // the pictures' rate
  std::uint32_t gop = 0;   // a key frame every gop frames; 0: one a second
  std::uint32_t frames = 300;
  std::uint32_t startTime = 0;  // seconds of the first frame
};

// Encodes the test pattern one frame at a time, from frame 0 on, so that a server can send
// each frame as soon as it is made. One encoder on one thread at a time; two encoders opened
// with the same PatternVideo give the same bytes (one encoding thread, no B-frames).
class PatternEncoder {
 public:
  PatternEncoder();
  ~PatternEncoder();
  PatternEncoder(const PatternEncoder&) = delete;
  PatternEncoder& operator=(const PatternEncoder&) = delete;

  // False with *error when the size or rate cannot be used or the encoder cannot be had.
  bool Open(const PatternVideo& video, std::string* error);
  // The next frame of the pattern (video.frames is not looked at: the caller counts). False
  // with *error when the encoder fails.
  bool Next(std::vector<std::uint8_t>* frame, std::string* error);

 private:
  struct State;  // the FFmpeg contexts, in VideoSource.cpp
  std::unique_ptr<State> state_;
};

// Frames 0 .. frames-1 of the test pattern, all at once. False with *error when the encoder
// cannot be had.
bool EncodePattern(const PatternVideo& video, std::vector<std::vector<std::uint8_t>>* frames,
                   std::string* error);

struct SourceVideo {
  int width = 0;
  int height = 0;
  double fps = 0;     // the stream's average frame rate; 0 when the file does not say
  std::string codec;  // h264 | h265 | mjpeg
};

// The video stream of a media file (H.264, H.265 or MJPEG), at most limit frames when limit
// >= 0, times counted from startTime. False with *error when the file cannot be read or holds
// no such stream.
bool ReadMediaFile(const std::string& path, std::int64_t limit, std::uint32_t startTime,
                   SourceVideo* video, std::vector<std::vector<std::uint8_t>>* frames,
                   std::string* error);

}  // namespace kavrel::nss
