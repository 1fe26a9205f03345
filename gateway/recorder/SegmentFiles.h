// gateway/recorder/SegmentFiles.h - where a camera's recorded segments go, what their names say,
// and which of them retention deletes.
//
// Every recording of a camera, MP4 segments (SegmentRecorder) and kavrelsrc's native .avo
// records alike, lives in FOLDER/CAMERA/ and is named CAMERA-YYYYMMDD-HHMMSS.EXT after the UTC
// second it starts; a second file started within the same second gets -1, -2, ... before the
// extension. Retention reads the start back from that name, so it never depends on the file's
// mtime (which a copy or a touch changes), and it looks at no other file in the folder.
//
// For the .avo format the gateway's camera sets kavrelsrc's record-location to
// NextSegmentPath(camera, settings, std::time(nullptr), kAvoExtension) for each session (or
// asks SegmentRecorder::BeginAvoSegment, which does the same and keeps the sweep going), and one
// .avo holds one session.
//
// SegmentsToDelete is pure (no file is touched); SweepSegments lists the folder, applies it and
// deletes. Both are safe on any thread; sweeps of one folder from two threads at once may both
// try to delete a file, which is harmless.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conf/GatewayConfig.h"

namespace kavrel::gateway {

inline constexpr const char* kMp4Extension = "mp4";
// MJPEG: mp4mux takes no JPEG, so those segments are QuickTime files (qtmux), which players
// and libavformat open as they open MP4.
inline constexpr const char* kMovExtension = "mov";
inline constexpr const char* kAvoExtension = "avo";

// FOLDER/CAMERA. Empty when the camera's name cannot be a folder name (empty, ".", "..", or
// with a '/'), which the configuration's own check should already refuse.
std::string CameraFolder(const std::string& camera, const RecordingSettings& settings);

// FOLDER/CAMERA/CAMERA-YYYYMMDD-HHMMSS.EXT for the UTC second of start, creating the folders
// when missing; with -N before the extension when a segment of that second (of any extension)
// is there, N one above the highest. A name is taken only once its file exists: two calls
// before the first file is made answer the same.
// Empty when the folder cannot be made or the name is not a folder name (see CameraFolder);
// *error (when given) then says why.
std::string NextSegmentPath(const std::string& camera, const RecordingSettings& settings,
                            std::time_t start, const char* extension, std::string* error = nullptr);

// What a segment's file name says. sequence is the -N suffix, 0 without one.
struct SegmentName {
  std::time_t start = 0;
  unsigned sequence = 0;
  bool operator==(const SegmentName&) const = default;
};

// The start of a file named by NextSegmentPath for this camera, with the extension mp4, mov or
// avo;
// nothing for any other name (another camera's, a temporary file, a date that does not exist).
std::optional<SegmentName> ParseSegmentName(std::string_view camera, std::string_view fileName);

struct SegmentFile {
  std::string path;
  SegmentName name;
  std::uint64_t bytes = 0;
};

struct RetentionLimits {
  std::uint64_t maxAgeSeconds = 0;  // a segment whose start is longer ago goes; 0: no limit
  std::uint64_t maxTotalBytes = 0;  // the oldest go until the total fits; 0: no limit
};

// The files to delete, oldest first (by start, then sequence): every segment older than
// maxAgeSeconds, then the oldest of the rest until the total of what is kept (the segment in
// progress included) is at most maxTotalBytes. Never among them: the segment in progress (its
// path as given, or empty for none), even when it alone is over the limit, and the newest
// segment, which is the one being written when a new segment began after the caller read which
// one was in progress.
std::vector<std::string> SegmentsToDelete(std::vector<SegmentFile> files, std::time_t now,
                                          const RetentionLimits& limits,
                                          const std::string& inProgress);

struct SweepResult {
  std::size_t deleted = 0;
  std::uint64_t bytesDeleted = 0;
  std::uint64_t bytesKept = 0;  // what the segments left in the folder hold
  std::string error;            // the first listing or deletion that failed, else empty
};

// Lists CameraFolder's segments (every extension above), deletes what SegmentsToDelete names.
// Does nothing when the settings set no limit. Blocks on the file system: never call it on a
// camera's streaming thread.
SweepResult SweepSegments(const std::string& camera, const RecordingSettings& settings,
                          const std::string& inProgress, std::time_t now);

}  // namespace kavrel::gateway
