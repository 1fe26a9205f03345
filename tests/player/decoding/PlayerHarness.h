// tests/player/decoding/PlayerHarness.h - feeds the decoding player encoded test-pattern
// frames through its C functions and waits for what it reports.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "decoding/VardoPictures.h"
#include "kavrel/VardoDecoder.h"
#include "tools/nss-server/VideoSource.h"

namespace kavrel::test {

inline constexpr int kWidth = 320;
inline constexpr int kHeight = 240;
inline constexpr std::uint32_t kHeaderBytes = 24;  // ahead of the video bytes in an NSS frame

// Frames 0 .. count-1 of the pattern, each an NSS frame (header, then the video bytes).
inline std::vector<std::vector<std::uint8_t>> PatternFrames(const std::string& codec,
                                                            std::uint32_t count, int width = kWidth,
                                                            int height = kHeight) {
  nss::PatternVideo video;
  video.codec = codec;
  video.width = width;
  video.height = height;
  video.frames = count;
  std::vector<std::vector<std::uint8_t>> frames;
  std::string error;
  EXPECT_TRUE(nss::EncodePattern(video, &frames, &error)) << error;
  return frames;
}

inline VardoPictureStats Stats(std::int32_t instance) {
  VardoPictureStats stats{};
  EXPECT_EQ(VARDO_InspectPictures(instance, &stats), 1);
  return stats;
}

// Polls the instance's figures until done says so, for at most bound. False on time-out.
inline bool WaitFor(std::int32_t instance,
                    const std::function<bool(const VardoPictureStats&)>& done,
                    std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    VardoPictureStats stats{};
    if (VARDO_InspectPictures(instance, &stats) == 1 && done(stats)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Every frame is done with: decoded (or found undecodable), or dropped.
inline bool AllTaken(const VardoPictureStats& s, std::uint64_t sent) {
  return s.taken + s.dropped + s.flushed >= sent;
}

// Sends each frame's video as the assembly thread does (live frames: no time).
inline void Send(std::int32_t instance, const std::vector<std::vector<std::uint8_t>>& frames) {
  for (const auto& f : frames) {
    ASSERT_GT(f.size(), kHeaderBytes);
    const std::int32_t width = f[0] | f[1] << 8;
    const std::int32_t height = f[2] | f[3] << 8;
    ASSERT_EQ(VARDO_SendVideoFrame(instance, f.data() + kHeaderBytes,
                                   static_cast<std::int32_t>(f.size() - kHeaderBytes), width,
                                   height, f[4], 0, 0, 0),
              1);
  }
}

}  // namespace kavrel::test
