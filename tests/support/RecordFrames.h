// tests/support/RecordFrames.h - frames and notice capture for the record writer's tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "record/RecordWriter.h"

namespace kavrel::test {

// A whole frame of length bytes (at least 24): a frame header whose videoLength makes up the
// rest, seconds at byte 8, and a body filled from fill onwards.
std::vector<std::uint8_t> MakeFrame(std::uint32_t length, std::uint32_t seconds,
                                    std::uint8_t fill = 0x11);

// The record notice of the target the test runs on: kind (4), value (8), record id (4), then
// the progress callback and its user pointer, each a pointer wide. 24 bytes on 32-bit targets
// (callback at 16, user pointer at 20), 32 on 64-bit ones (16 and 24).
inline constexpr std::int32_t kPointerBytes = static_cast<std::int32_t>(sizeof(void*));
inline constexpr std::int32_t kRecordNoticeBytes = 16 + 2 * kPointerBytes;

// One notice as the callback received it, read field by field from the bytes at the offsets of
// the target's layout above (never through the struct).
struct SeenNotice {
  std::int32_t length = 0;
  std::int32_t kind = 0;
  std::uint64_t value = 0;
  std::int32_t recordId = 0;
  RecordProgressCallback progressCallback = nullptr;
  void* progressUserData = nullptr;
  void* user = nullptr;
};

// Collects notices; pass NoticeLog::Callback with the log as user data.
class NoticeLog {
 public:
  static void Callback(std::uint8_t* notice, std::int32_t length, void* user);
  std::vector<SeenNotice> notices() const;
  // When set, every notice also goes to this function (same thread, inside the callback).
  void (*also)(NoticeLog* log, const SeenNotice& notice) = nullptr;
  void* context = nullptr;

 private:
  mutable std::mutex mutex_;
  std::vector<SeenNotice> notices_;
};

// A progress callback that only counts its calls; the writer must never call it.
void CountingProgress(std::int32_t recordId, std::int32_t kind, std::uint64_t value, void* user);
extern int progressCalls;

// A path of exactly length characters inside folder.
std::string PathOfLength(const std::string& folder, std::size_t length);

}  // namespace kavrel::test
