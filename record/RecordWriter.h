// record/RecordWriter.h - the interface through which frames are recorded to a local file.
//
// The base records nothing; AvoRecordWriter is the one concrete writer. WriteFrame runs on
// the delivering thread, everything else on the application's threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "wire/ResultCodes.h"

namespace kavrel {

using RecordProgressCallback = void (*)(std::int32_t recordId, std::int32_t kind,
                                        std::uint64_t value, void* user);
using RecordNoticeCallback = void (*)(std::uint8_t* notice, std::int32_t length, void* user);

// What WriteFrame answers for a frame it kept out of the record because the record waits for
// its first key frame (not an error: the hand-off counts it apart from the recorded frames).
inline constexpr std::int32_t kRecordBeforeKeyFrame = 1;

// Notice kinds.
inline constexpr std::int32_t kRecordNoticeProgress = 1;  // a frame was appended
inline constexpr std::int32_t kRecordNoticeFinished = 2;  // the record was closed

// The record handed to the notice callback, with its length (sizeof). Packed little-endian:
// kind at 0, value at 4, recordId at 12, progressCallback at 16 and progressUserData after it
// (at 20 in a 32-bit build, 24 bytes in all; at 24 on x86_64, 32 bytes in all). The notice holds
// the four arguments of a progress call together with the progress callback itself; the writer
// never calls that callback, the notice callback may.
#pragma pack(push, 1)
struct RecordNotice {
  std::int32_t kind;      // kRecordNoticeProgress or kRecordNoticeFinished
  std::uint64_t value;    // progress: the file's length now; finished: the finished length
  std::int32_t recordId;  // the application's identifier of the record
  RecordProgressCallback progressCallback;  // may be null
  void* progressUserData;
};
#pragma pack(pop)
static_assert(sizeof(void*) == 8 ? sizeof(RecordNotice) == 32 : sizeof(RecordNotice) == 24,
              "RecordNotice is packed: 16 bytes of values and two pointers");
static_assert(offsetof(RecordNotice, value) == 4 && offsetof(RecordNotice, recordId) == 12 &&
                  offsetof(RecordNotice, progressCallback) == 16 &&
                  offsetof(RecordNotice, progressUserData) == 16 + sizeof(void*),
              "RecordNotice: value at 4, record id at 12, callback at 16, user pointer after it");

class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  virtual std::int32_t StopRecord() { return kDone; }
  virtual std::int32_t WriteFrame(const std::uint8_t* frame, std::uint32_t length) {
    (void)frame;
    (void)length;
    return kDone;
  }
  // Note the order: V_IF word 1 before word 0.
  virtual std::int32_t StartRecord(const char* path, std::uint32_t videoWord1,
                                   std::uint32_t videoWord0, const std::uint8_t* fileInfo) {
    (void)path;
    (void)videoWord1;
    (void)videoWord0;
    (void)fileInfo;
    return kDone;
  }
  virtual void SetAudioInfo(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3,
                            std::uint32_t w4) {
    (void)w0;
    (void)w1;
    (void)w2;
    (void)w3;
    (void)w4;
  }
  // Note the order: V_IF word 4 before word 3.
  virtual void SetVideoInfo(std::uint32_t word4, std::uint32_t word3) {
    (void)word4;
    (void)word3;
  }
  virtual void SetProgressCallback(RecordProgressCallback callback, void* user) {
    (void)callback;
    (void)user;
  }
  virtual void SetNoticeCallback(RecordNoticeCallback callback, void* user) {
    (void)callback;
    (void)user;
  }
  virtual void SetRecordId(std::int32_t id) { (void)id; }

  // True while a record file is open; read by other threads without the writer's lock.
  std::atomic<bool> recording{false};
};

}  // namespace kavrel
