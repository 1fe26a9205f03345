// record/AvoRecordWriter.h - writes the frames of one session into a local record file.
//
// StartRecord creates "<path>.tmp", writes the 192-byte fixed header and opens the record;
// WriteFrame appends each frame the hand-off offers, byte for byte, after a free-space check of
// the volume that holds the record's folder, from the record's first key frame on (below);
// StopRecord fills in the sizes and the times of the
// first and last frame, closes the file and gives it its final name. A start whose final name
// is taken, whose folder is missing or whose path is empty is refused; should a file take the
// final name while the record runs, the record stays under the .tmp name (nothing is ever
// replaced) and StopRecord reports it. When the volume
// runs low during a record, the record is finished as by StopRecord and later frames are
// refused.
//
// A record begins with a key frame, so that a player can decode it from its first frame on. The
// writer is offered every frame of the stream, recording or not, and keeps the codec the latest
// frame naming one showed (codec/Bitstream.h: a key frame's parameter sets, a JPEG picture).
// While a record waits for its first key frame, every frame before it (video, audio, empty) is
// left out and answered kRecordBeforeKeyFrame. A stream whose codec is unknown when the record's
// first frame comes (no H.264, H.265 or MJPEG the writer can read) is recorded from that frame
// on, as it comes. Once the codec is known the writer reads a frame's bytes only while a record
// waits: the frames of a running record, and of a stream that is not recorded, are not scanned.
//
// Threads: WriteFrame runs on the delivering thread, the rest on the application's threads.
// writerLock (re-entrant) serialises every operation that touches the record: the guard stops
// the record from inside WriteFrame, and a notice callback may call StopRecord on its own
// thread. Notices are delivered under writerLock on the thread of the operation.
//
// The writer owns its file; destroying it closes an open record without finishing it (the
// file keeps its .tmp name and the header of its start).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "codec/Bitstream.h"
#include "platform/Mutex.h"
#include "record/RecordFormat.h"
#include "record/RecordWriter.h"

namespace kavrel {

// Below this many whole mebibytes of free space (or when the space cannot be queried) no record
// starts and a running record is finished: free / 1048576 <= 100.
inline constexpr std::uint64_t kRecordMinFreeMiB = 100;
inline constexpr std::uint64_t kMiB = 1048576;
// Room for a path, ".tmp" and the terminating zero.
inline constexpr std::size_t kRecordPathCapacity = 256;
inline constexpr std::size_t kRecordMaxPathLength = kRecordPathCapacity - 5;  // 251

class AvoRecordWriter : public RecordWriter {
 public:
  // Asks for the total free bytes of the volume that holds folder; false when that fails.
  using FreeSpaceQuery = bool (*)(const char* folder, std::uint64_t* freeBytes);

  AvoRecordWriter();
  ~AvoRecordWriter() override;
  AvoRecordWriter(const AvoRecordWriter&) = delete;
  AvoRecordWriter& operator=(const AvoRecordWriter&) = delete;

  // Finishes the open record, if any: kDone, or kFailed when the finished record could not take
  // its final name (a file took it meanwhile; the log names the .tmp file that holds the record).
  // Sends the finished notice when a notice callback is set, then forgets the progress
  // callback.
  std::int32_t StopRecord() override;
  // kDone appended; kRecordBeforeKeyFrame left out, the record waits for its first key frame;
  // kOutOfRange null frame, length 0 or no record open; kDiskFull the volume is full (the record
  // has been finished and the frame is not written).
  std::int32_t WriteFrame(const std::uint8_t* frame, std::uint32_t length) override;
  // kDone recording; kRecordAlreadyOpen a record is open (nothing changes); kOutOfRange null path
  // or information, or a path of 252 characters or more (the V_IF words and the information are
  // kept even then); kRecordNotCreated an empty path, a folder that does not exist, a final path
  // that exists already, or a file that cannot be created; kDiskFull too little free space. The
  // first three are logged. The codes are those of wire/ResultCodes.h, which StartLocalRecord
  // and StopLocalRecord pass on.
  std::int32_t StartRecord(const char* path, std::uint32_t videoWord1, std::uint32_t videoWord0,
                           const std::uint8_t* fileInfo) override;
  void SetAudioInfo(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3,
                    std::uint32_t w4) override;
  void SetVideoInfo(std::uint32_t word4, std::uint32_t word3) override;
  // A null callback keeps the one set; the user data is taken in every case.
  void SetProgressCallback(RecordProgressCallback callback, void* user) override;
  void SetNoticeCallback(RecordNoticeCallback callback, void* user) override;
  void SetRecordId(std::int32_t id) override;

  // True when the volume holding folder has 100 MiB or less free, or cannot be queried.
  bool IsDiskFull(const char* folder) const;

  // Replaces the free-space query (null restores the real one). Set before recording.
  void SetFreeSpaceQueryForTesting(FreeSpaceQuery query);

 private:
  // True when the record must not go on: the volume of the record's folder is full. Finishes a
  // running record through StopRecord.
  bool GuardDiskSpace() KAVREL_REQUIRES(writerLock);
  void SendNotice(std::int32_t kind, std::uint64_t value) KAVREL_REQUIRES(writerLock);
  // One seek and write of the file; false when either fails.
  bool WriteAt(long offset, const void* bytes, std::size_t length) KAVREL_REQUIRES(writerLock);
  // Appends at the current end; false when the write fails.
  bool Append(const void* bytes, std::size_t length) KAVREL_REQUIRES(writerLock);
  void CloseFile() KAVREL_REQUIRES(writerLock);
  // Learns the stream's codec from the frame while it is unknown or a record waits for its first
  // key frame; true when the frame is to be left out of the record because it comes before that
  // key frame (which ends the wait).
  bool BeforeKeyFrame(const std::uint8_t* frame, std::uint32_t length) KAVREL_REQUIRES(writerLock);

  // Re-entrant: GuardDiskSpace calls StopRecord while WriteFrame holds it, and a notice
  // callback may stop the record on its own thread.
  mutable platform::Mutex writerLock;

  std::uint64_t firstFrameTime KAVREL_GUARDED_BY(writerLock) = 0;
  std::uint64_t lastFrameTime KAVREL_GUARDED_BY(writerLock) = 0;
  // Bytes written (or meant to be written) to the record file after its first 12.
  std::uint32_t byteCount KAVREL_GUARDED_BY(writerLock) = 0;
  std::uint8_t fileInfo[kRecordFileInfoSize] KAVREL_GUARDED_BY(writerLock) = {};
  char finalPath[kRecordPathCapacity] KAVREL_GUARDED_BY(writerLock) = {};
  char tempPath[kRecordPathCapacity] KAVREL_GUARDED_BY(writerLock) = {};
  // The folder that holds finalPath: the free-space query's argument.
  char volumeFolder[kRecordPathCapacity] KAVREL_GUARDED_BY(writerLock) = {};
  bool firstFrameSeen KAVREL_GUARDED_BY(writerLock) = false;
  // The codec of the stream's latest frame that named one; kept from record to record.
  codec::VideoCodec streamCodec KAVREL_GUARDED_BY(writerLock) = codec::VideoCodec::kUnknown;
  // Set by StartRecord, cleared by the record's first frame when the codec is unknown then, or
  // by its first key frame.
  bool awaitingKeyFrame KAVREL_GUARDED_BY(writerLock) = false;
  std::FILE* recordFile KAVREL_GUARDED_BY(writerLock) = nullptr;
  std::uint32_t audioInfo[kRecordInfoWords] KAVREL_GUARDED_BY(writerLock) = {};
  std::uint32_t videoInfo[kRecordInfoWords] KAVREL_GUARDED_BY(writerLock) = {};  // word 2 stays 0
  RecordProgressCallback progressCallback KAVREL_GUARDED_BY(writerLock) = nullptr;
  void* progressUserData KAVREL_GUARDED_BY(writerLock) = nullptr;
  RecordNoticeCallback noticeCallback KAVREL_GUARDED_BY(writerLock) = nullptr;
  void* noticeUserData KAVREL_GUARDED_BY(writerLock) = nullptr;
  std::int32_t recordId KAVREL_GUARDED_BY(writerLock) = 0;

  // Written by tests before recording, read on every frame: atomic, no lock.
  std::atomic<FreeSpaceQuery> freeSpaceQuery_;
};

}  // namespace kavrel
