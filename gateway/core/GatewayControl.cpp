// gateway/core/GatewayControl.cpp - the names of the camera states and the loss, as the API and
// the metrics show them.
#include "core/GatewayControl.h"

#include <algorithm>
#include <iterator>

namespace kavrel::gateway {

const char* CameraStateName(CameraState state) {
  switch (state) {
    case CameraState::kConnecting:
      return "connecting";
    case CameraState::kStreaming:
      return "streaming";
    case CameraState::kRetrying:
      return "retrying";
    case CameraState::kStopped:
      return "stopped";
  }
  return "stopped";
}

namespace {

// The statistics (the library's, then the element's) that count a frame or a packet that did
// not make it into a whole frame for the viewers.
constexpr const char* kLossStatistics[] = {
    "dropped-too-short",       "dropped-shorter",        "dropped-longer",
    "dropped-other-host",      "dropped-no-buffer",      "dropped-too-large",
    "dropped-frame-too-large", "dropped-index-outside",  "dropped-duplicate",
    "frames-gate-dropped",     "frames-evicted",         "frames-with-hole",
    "frames-bad-lengths",      "frames-dropped-stopped", "stream-sequence-errors",
    "stream-parse-errors",     "frames-dropped",         "queue-full-drops",
    "not-playing-drops",       "frames-malformed",
};

}  // namespace

std::uint64_t FramesLost(const std::vector<std::pair<std::string, std::uint64_t>>& streamStats) {
  std::uint64_t lost = 0;
  for (const auto& stat : streamStats) {
    const bool isLoss = std::find_if(std::begin(kLossStatistics), std::end(kLossStatistics),
                                     [&stat](const char* loss) { return stat.first == loss; }) !=
                        std::end(kLossStatistics);
    if (isLoss) lost += stat.second;
  }
  return lost;
}

}  // namespace kavrel::gateway
