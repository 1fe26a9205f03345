// tests/gateway/RecorderStreams.h - a camera's access units kept for the recorder's tests: fed
// to a SegmentRecorder as the camera's samples would be, and saved to a file for a child process.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/FrameFeed.h"

namespace kavrel::gateway::test {

// The tests feed 25 frames a second of camera time, whatever the rate they were captured at.
inline constexpr GstClockTime kFrameTime = 40 * GST_MSECOND;

struct Unit {
  std::vector<std::uint8_t> bytes;
  bool key = false;
};

struct Stream {
  std::string caps;  // as gst_caps_to_string wrote them
  std::vector<Unit> units;

  std::size_t FirstKey(std::size_t from = 0) const {
    while (from < units.size() && !units[from].key) ++from;
    return from;
  }
};

// Hands units [from, to) of the stream to the subscriber, stamped firstPts + i * kFrameTime.
inline void Feed(FrameSubscriber& subscriber, const Stream& stream, std::size_t from,
                 std::size_t to, GstClockTime firstPts = 0) {
  GstCaps* caps = gst_caps_from_string(stream.caps.c_str());
  for (std::size_t i = from; i < to && i < stream.units.size(); ++i) {
    const Unit& unit = stream.units[i];
    GstBuffer* buffer = gst_buffer_new_memdup(unit.bytes.data(), unit.bytes.size());
    GST_BUFFER_PTS(buffer) = firstPts + (i - from) * kFrameTime;
    GST_BUFFER_DURATION(buffer) = kFrameTime;
    if (!unit.key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    subscriber.OnFrame(sample);
    gst_sample_unref(sample);
    gst_buffer_unref(buffer);
  }
  gst_caps_unref(caps);
}

// The file: the caps on one line, then per unit a key byte, a 4-byte length and the bytes.
inline bool SaveStream(const std::string& path, const Stream& stream) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fprintf(file, "%s\n", stream.caps.c_str()) > 0;
  for (const Unit& unit : stream.units) {
    const std::uint8_t key = unit.key ? 1 : 0;
    const auto length = static_cast<std::uint32_t>(unit.bytes.size());
    ok = ok && std::fwrite(&key, 1, 1, file) == 1 && std::fwrite(&length, 4, 1, file) == 1 &&
         std::fwrite(unit.bytes.data(), 1, length, file) == length;
  }
  return std::fclose(file) == 0 && ok;
}

inline std::optional<Stream> LoadStream(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  Stream stream;
  int c = 0;
  while ((c = std::fgetc(file)) != EOF && c != '\n') stream.caps += static_cast<char>(c);
  std::uint8_t key = 0;
  std::uint32_t length = 0;
  while (std::fread(&key, 1, 1, file) == 1 && std::fread(&length, 4, 1, file) == 1) {
    Unit unit{std::vector<std::uint8_t>(length), key != 0};
    if (std::fread(unit.bytes.data(), 1, length, file) != length) break;
    stream.units.push_back(std::move(unit));
  }
  std::fclose(file);
  if (stream.caps.empty() || stream.units.empty()) return std::nullopt;
  return stream;
}

}  // namespace kavrel::gateway::test
