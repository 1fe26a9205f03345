// tools/nss-server/FrameSource.h - the frames nss-server sends: synthetic, replayed from a
// record, real video given whole (VideoSource.h), or the test pattern encoded as it is sent.
//
// A frame here is what the stream carries: a 24-byte FrameHeader, its video, its audio. The
// packet transports add their 10 lead bytes when they cut it into packets.
//
// The source is set up on the main thread before the server starts and is read-only after
// that; each session reads it through a FrameReader of its own, on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/nss-server/SyntheticStream.h"
#include "tools/nss-server/VideoSource.h"

namespace kavrel::nss {

class FrameSource {
 public:
  explicit FrameSource(const synthetic::StreamConfig& config) : config_(config) {}

  // Loads the frames of a record file: a 192-byte header, then frames back to back. A file
  // whose header is not a record's (tags, constant fields, frames at 192) nor all zero bytes
  // is refused. A
  // trailing piece shorter than its frame is left out with a note on stderr. At most `limit`
  // frames when limit >= 0. False with a one-line message when the file cannot be used.
  bool LoadRecord(const std::string& path, std::int64_t limit, std::string* error);

  // Sends these frames (each a 24-byte header and its bytes) instead: real video.
  void UseFrames(std::vector<std::vector<std::uint8_t>> frames);

  // Sends the test pattern, video.frames of it, encoded by each reader as it reads: nothing is
  // encoded before a client asks. Opens one encoder here to find out that it can be had: false
  // with *error when not.
  bool UsePattern(const PatternVideo& video, std::string* error);

  // Puts the tone into the audio bytes of the encoded or source video, at fps frames a second
  // (the synthetic stream has its tone in its config). False with *error when a frame's share
  // of it would not fit the header's 16-bit audio length.
  bool UseTone(const synthetic::Tone& tone, std::uint32_t fps, std::string* error);

  std::uint32_t Count() const;
  // Frame i, built afresh (synthetic) or copied (replay, stored video). Not for the pattern,
  // which only a FrameReader gives.
  std::vector<std::uint8_t> Frame(std::uint32_t i) const;
  // Section of frame i; a replay has a single section and marks its own boundaries with empty
  // frames.
  std::uint32_t SectionOf(std::uint32_t i) const;
  // Frames that are not synthetic: replayed, stored or encoded video.
  bool replay() const { return replay_; }
  // Stored frames, all of them known before the first client: replay and source video.
  bool stored() const { return replay_ && !pattern_; }
  const synthetic::StreamConfig& config() const { return config_; }

 private:
  friend class FrameReader;

  synthetic::StreamConfig config_;
  bool replay_ = false;
  bool pattern_ = false;
  PatternVideo video_;
  synthetic::Tone tone_;  // hz 0: none added to the video frames
  std::uint32_t toneFps_ = 25;
  std::vector<std::vector<std::uint8_t>> recorded_;
};

// One session's way through a FrameSource, frame 0 first. Owned and used by one thread.
class FrameReader {
 public:
  explicit FrameReader(const FrameSource& source) : source_(source) {}

  // Frame i into *frame; i runs 0, 1, 2, ... (the pattern is encoded in that order), with the
  // tone's samples of its time when there is one. False with *error when the frame cannot be
  // made.
  bool Read(std::uint32_t i, std::vector<std::uint8_t>* frame, std::string* error);

 private:
  const FrameSource& source_;
  std::unique_ptr<PatternEncoder> encoder_;  // the pattern only: opened at the first Read
};

}  // namespace kavrel::nss
