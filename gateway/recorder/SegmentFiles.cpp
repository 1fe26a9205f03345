// gateway/recorder/SegmentFiles.cpp - segment names, the retention rule and the sweep over a
// folder.
#include "recorder/SegmentFiles.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace kavrel::gateway {
namespace {

namespace fs = std::filesystem;

// "-YYYYMMDD-HHMMSS"
constexpr std::size_t kStampLength = 16;
// More files than this in one second of one camera means something loops: give up naming.
constexpr unsigned kMaxSequence = 100000;

bool IsFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool Digits(std::string_view text, std::size_t from, std::size_t count, int* value) {
  if (from + count > text.size()) return false;
  int v = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

std::string Stamp(std::time_t start) {
  std::tm utc{};
  gmtime_r(&start, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "-%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

bool Older(const SegmentFile& a, const SegmentFile& b) {
  if (a.name.start != b.name.start) return a.name.start < b.name.start;
  if (a.name.sequence != b.name.sequence) return a.name.sequence < b.name.sequence;
  return a.path < b.path;
}

}  // namespace

std::string CameraFolder(const std::string& camera, const RecordingSettings& settings) {
  if (!IsFolderName(camera)) return {};
  return (fs::path(settings.folder) / camera).string();
}

std::string NextSegmentPath(const std::string& camera, const RecordingSettings& settings,
                            std::time_t start, const char* extension, std::string* error) {
  const std::string folder = CameraFolder(camera, settings);
  if (folder.empty()) {
    if (error != nullptr) *error = "camera name \"" + camera + "\" cannot name a folder";
    return {};
  }
  std::error_code code;
  fs::create_directories(folder, code);
  if (code || !fs::is_directory(folder, code)) {
    if (error != nullptr) {
      *error = "cannot create the folder " + folder + (code ? ": " + code.message() : "");
    }
    return {};
  }
  // After the highest sequence of that second already there, not in a gap a deletion left:
  // a reused name would sort before files that are newer.
  bool taken = false;
  unsigned highest = 0;
  for (fs::directory_iterator it(folder, code); !code && it != fs::directory_iterator();
       it.increment(code)) {
    const auto name = ParseSegmentName(camera, it->path().filename().string());
    if (!name || name->start != start) continue;
    taken = true;
    highest = std::max(highest, name->sequence);
  }
  if (code) {
    if (error != nullptr) *error = "cannot list " + folder + ": " + code.message();
    return {};
  }
  const std::string stem = (fs::path(folder) / (camera + Stamp(start))).string();
  const std::string dotExtension = std::string(".") + extension;
  if (!taken) return stem + dotExtension;
  if (highest >= kMaxSequence) {
    if (error != nullptr) *error = "no free segment name for " + stem;
    return {};
  }
  return stem + "-" + std::to_string(highest + 1) + dotExtension;
}

std::optional<SegmentName> ParseSegmentName(std::string_view camera, std::string_view fileName) {
  if (camera.empty() || fileName.size() < camera.size() + kStampLength ||
      fileName.substr(0, camera.size()) != camera) {
    return std::nullopt;
  }
  std::string_view rest = fileName.substr(camera.size());
  std::string_view extension;
  for (const char* candidate : {kMp4Extension, kMovExtension, kAvoExtension}) {
    const std::string dotted = std::string(".") + candidate;
    if (rest.size() > dotted.size() && rest.substr(rest.size() - dotted.size()) == dotted) {
      extension = candidate;
      rest.remove_suffix(dotted.size());
      break;
    }
  }
  if (extension.empty() || rest.size() < kStampLength || rest[0] != '-' || rest[9] != '-') {
    return std::nullopt;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(rest, 1, 4, &year) || !Digits(rest, 5, 2, &month) || !Digits(rest, 7, 2, &day) ||
      !Digits(rest, 10, 2, &hour) || !Digits(rest, 12, 2, &minute) ||
      !Digits(rest, 14, 2, &second)) {
    return std::nullopt;
  }
  SegmentName name;
  std::string_view suffix = rest.substr(kStampLength);
  if (!suffix.empty()) {
    // "-N", N >= 1 without a leading zero, as NextSegmentPath writes it.
    if (suffix.size() < 2 || suffix.size() > 7 || suffix[0] != '-' || suffix[1] == '0') {
      return std::nullopt;
    }
    int sequence = 0;
    if (!Digits(suffix, 1, suffix.size() - 1, &sequence)) return std::nullopt;
    name.sequence = static_cast<unsigned>(sequence);
  }
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  const std::time_t start = timegm(&utc);
  // timegm normalises 31 February into March: a name it had to change is not one of ours.
  if (start == static_cast<std::time_t>(-1) || utc.tm_year != year - 1900 ||
      utc.tm_mon != month - 1 || utc.tm_mday != day || utc.tm_hour != hour ||
      utc.tm_min != minute || utc.tm_sec != second) {
    return std::nullopt;
  }
  name.start = start;
  return name;
}

std::vector<std::string> SegmentsToDelete(std::vector<SegmentFile> files, std::time_t now,
                                          const RetentionLimits& limits,
                                          const std::string& inProgress) {
  std::sort(files.begin(), files.end(), Older);
  std::uint64_t total = 0;
  for (const SegmentFile& file : files) total += file.bytes;

  std::vector<std::string> doomed;
  for (std::size_t i = 0; i + 1 < files.size(); ++i) {  // never the newest
    const SegmentFile& file = files[i];
    if (!inProgress.empty() && file.path == inProgress) continue;
    const bool tooOld = limits.maxAgeSeconds > 0 && now > file.name.start &&
                        static_cast<std::uint64_t>(now - file.name.start) > limits.maxAgeSeconds;
    const bool overTotal = limits.maxTotalBytes > 0 && total > limits.maxTotalBytes;
    if (!tooOld && !overTotal) continue;
    doomed.push_back(file.path);
    total -= file.bytes;
  }
  return doomed;
}

SweepResult SweepSegments(const std::string& camera, const RecordingSettings& settings,
                          const std::string& inProgress, std::time_t now) {
  SweepResult result;
  if (settings.maxAgeSeconds == 0 && settings.maxTotalBytes == 0) return result;
  const std::string folder = CameraFolder(camera, settings);
  if (folder.empty()) {
    result.error = "camera name \"" + camera + "\" cannot name a folder";
    return result;
  }
  std::vector<SegmentFile> files;
  std::error_code code;
  fs::directory_iterator it(folder, code);
  if (code) {
    // Nothing recorded yet is not a fault.
    if (code != std::errc::no_such_file_or_directory) {
      result.error = "cannot list " + folder + ": " + code.message();
    }
    return result;
  }
  for (; it != fs::directory_iterator(); it.increment(code)) {
    if (code) break;
    const fs::directory_entry& entry = *it;
    std::error_code entryCode;
    if (!entry.is_regular_file(entryCode)) continue;
    const auto name = ParseSegmentName(camera, entry.path().filename().string());
    if (!name) continue;
    const std::uint64_t bytes = entry.file_size(entryCode);
    if (entryCode) continue;  // deleted under us
    files.push_back({entry.path().string(), *name, bytes});
  }
  if (code && result.error.empty()) result.error = "cannot list " + folder + ": " + code.message();

  std::uint64_t total = 0;
  for (const SegmentFile& file : files) total += file.bytes;
  const RetentionLimits limits{settings.maxAgeSeconds, settings.maxTotalBytes};
  for (const std::string& path : SegmentsToDelete(files, now, limits, inProgress)) {
    const auto found = std::find_if(files.begin(), files.end(),
                                    [&](const SegmentFile& file) { return file.path == path; });
    std::error_code removeCode;
    if (fs::remove(path, removeCode)) {
      ++result.deleted;
      result.bytesDeleted += found->bytes;
      total -= found->bytes;
    } else if (removeCode && result.error.empty()) {
      result.error = "cannot delete " + path + ": " + removeCode.message();
    }
  }
  result.bytesKept = total;
  return result;
}

}  // namespace kavrel::gateway
