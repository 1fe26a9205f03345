// tools/nss-server/FrameSource.h - the frames nss-server sends: synthetic, replayed from a
// record, or real video given whole (VideoSource.h).
//
// A frame here is what the stream carries: a 24-byte FrameHeader, its video, its audio. The
// packet transports add their 10 lead bytes when they cut it into packets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/nss-server/SyntheticStream.h"

namespace kavrel::nss {

class FrameSource {
 public:
  explicit FrameSource(const synthetic::StreamConfig& config) : config_(config) {}

  // Loads the frames of a record file: a 192-byte header, then frames back to back. A trailing
  // piece shorter than its frame is left out with a note on stderr. At most `limit` frames
  // when limit >= 0. False with a message when the file cannot be used.
  bool LoadRecord(const std::string& path, std::int64_t limit, std::string* error);

  // Sends these frames (each a 24-byte header and its bytes) instead: real video.
  void UseFrames(std::vector<std::vector<std::uint8_t>> frames);

  std::uint32_t Count() const;
  // Frame i, built afresh (synthetic) or copied (replay).
  std::vector<std::uint8_t> Frame(std::uint32_t i) const;
  // Section of frame i; a replay has a single section and marks its own boundaries with empty
  // frames.
  std::uint32_t SectionOf(std::uint32_t i) const;
  bool replay() const { return replay_; }
  const synthetic::StreamConfig& config() const { return config_; }

 private:
  synthetic::StreamConfig config_;
  bool replay_ = false;
  std::vector<std::vector<std::uint8_t>> recorded_;
};

inline constexpr std::uint32_t kRecordHeaderSize = 192;

}  // namespace kavrel::nss
