/*
 * Builds frames with predictable bytes and logs record notices for tests to examine. Each notice
 * is decoded from its raw bytes and stored under a mutex, so a test may read the log while
 * callbacks still arrive.
 */
#include "support/RecordFrames.h"

#include <cstring>

namespace kavrel::test {

int progressCalls = 0;

std::vector<std::uint8_t> MakeFrame(std::uint32_t length, std::uint32_t seconds,
                                    std::uint8_t fill) {
  // A length of 100 gives 76 video bytes; anything below 24 gives a bare header.
  std::vector<std::uint8_t> frame(length < 24 ? 24 : length, 0);
  std::uint32_t video = static_cast<std::uint32_t>(frame.size() - 24);
  std::memcpy(frame.data() + 8, &seconds, 4);
  std::memcpy(frame.data() + 12, &video, 4);
  for (std::size_t i = 24; i < frame.size(); ++i) {
    frame[i] = static_cast<std::uint8_t>(fill + i);
  }
  return frame;
}

void NoticeLog::Callback(std::uint8_t* notice, std::int32_t length, void* user) {
  auto* log = static_cast<NoticeLog*>(user);
  SeenNotice seen;
  seen.length = length;
  seen.user = user;
  // A shorter notice is logged with just its length and user, without reading past its end.
  if (length >= kRecordNoticeBytes) {
    std::memcpy(&seen.kind, notice + 0, 4);
    std::memcpy(&seen.value, notice + 4, 8);
    std::memcpy(&seen.recordId, notice + 12, 4);
    std::memcpy(&seen.progressCallback, notice + 16, kPointerBytes);
    std::memcpy(&seen.progressUserData, notice + 16 + kPointerBytes, kPointerBytes);
  }
  {
    std::lock_guard<std::mutex> lock(log->mutex_);
    log->notices_.push_back(seen);
  }
  // Called after the lock is released, so the function may itself call notices().
  if (log->also != nullptr) log->also(log, seen);
}

std::vector<SeenNotice> NoticeLog::notices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notices_;
}

void CountingProgress(std::int32_t, std::int32_t, std::uint64_t, void*) { ++progressCalls; }

std::string PathOfLength(const std::string& folder, std::size_t length) {
  std::string path = folder + "/";
  if (path.size() < length) path.append(length - path.size(), 'r');
  return path;
}

}  // namespace kavrel::test
