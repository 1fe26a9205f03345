// record/AvoRecordWriter.cpp - the record writer: header at the start, frames while
// recording, fix-ups and the final name at the end.
//
// File errors are caught and not reported: a failed header write, frame write or fix-up does
// not stop the record, and byteCount still counts the bytes that were to be written, so the
// size fields of such a file count bytes that are missing. The notices follow in every case.
#include "record/AvoRecordWriter.h"

#include <algorithm>
#include <cstring>

#include "codec/Bitstream.h"
#include "log/Log.h"
#include "platform/FileSystem.h"
#include "wire/ByteOrder.h"
#include "wire/PacketFormats.h"
#include "wire/ResultCodes.h"

namespace kavrel {

namespace {

// The seconds of a frame header sit at byte 8 of the frame.
constexpr std::uint32_t kFrameSecondsOffset = 8;

// The volume's whole free space, not only the caller's share.
bool QueryVolume(const char* folder, std::uint64_t* freeBytes) {
  return platform::FreeBytesTotal(folder, freeBytes);
}

// The folder part of path ("." for a bare file name, "/" for a file in the root), into out.
void FolderOf(const char* path, char* out, std::size_t capacity) {
  const char* slash = platform::LastSeparator(path);
  if (slash == nullptr) {
    std::snprintf(out, capacity, ".");
  } else if (slash == path) {
    std::snprintf(out, capacity, "/");
  } else {
    std::size_t length = static_cast<std::size_t>(slash - path);
    if (length >= capacity) length = capacity - 1;
    std::memcpy(out, path, length);
    out[length] = '\0';
  }
}

}  // namespace

AvoRecordWriter::AvoRecordWriter() : freeSpaceQuery_(&QueryVolume) {}

AvoRecordWriter::~AvoRecordWriter() {
  platform::MutexLock lock(writerLock);
  // A running record is closed as it stands: it keeps its .tmp name and the header of its
  // start.
  CloseFile();
}

void AvoRecordWriter::SetFreeSpaceQueryForTesting(FreeSpaceQuery query) {
  freeSpaceQuery_.store(query != nullptr ? query : &QueryVolume);
}

bool AvoRecordWriter::IsDiskFull(const char* folder) const {
  std::uint64_t freeBytes = 0;
  FreeSpaceQuery query = freeSpaceQuery_.load();
  if (folder == nullptr || !query(folder, &freeBytes)) return true;
  return freeBytes / kMiB <= kRecordMinFreeMiB;
}

bool AvoRecordWriter::GuardDiskSpace() {
  if (!IsDiskFull(volumeFolder)) return false;
  StopRecord();
  return true;
}

bool AvoRecordWriter::BeforeKeyFrame(const std::uint8_t* frame, std::uint32_t length) {
  if (streamCodec != codec::VideoCodec::kUnknown && !awaitingKeyFrame) return false;
  // The video bytes follow the header; a frame cut short gives what it holds.
  FrameHeader header;
  FrameHeader::Read(frame, length, &header);
  const std::uint32_t held = length > kFrameHeaderSize ? length - kFrameHeaderSize : 0;
  const std::uint32_t videoLength = header.IsVideo() ? std::min(header.videoLength, held) : 0;
  const std::uint8_t* video = frame + kFrameHeaderSize;
  if (videoLength > 0) {
    // A frame that names a codec names the stream's: the codec may change at a key frame.
    const codec::VideoCodec shown = codec::SniffCodec(video, videoLength);
    if (shown != codec::VideoCodec::kUnknown) streamCodec = shown;
  }
  if (!recording.load() || !awaitingKeyFrame) return false;
  if (streamCodec == codec::VideoCodec::kUnknown ||
      (videoLength > 0 && codec::IsKeyFrame(streamCodec, video, videoLength))) {
    awaitingKeyFrame = false;
    return false;
  }
  return true;
}

bool AvoRecordWriter::Append(const void* bytes, std::size_t length) {
  if (recordFile == nullptr) return false;
  return std::fwrite(bytes, 1, length, recordFile) == length;
}

bool AvoRecordWriter::WriteAt(long offset, const void* bytes, std::size_t length) {
  if (recordFile == nullptr) return false;
  if (!platform::SeekFile(recordFile, offset, SEEK_SET)) return false;
  return std::fwrite(bytes, 1, length, recordFile) == length;
}

void AvoRecordWriter::CloseFile() {
  if (recordFile == nullptr) return;
  std::fclose(recordFile);  // a failed close is not reported
  recordFile = nullptr;
}

void AvoRecordWriter::SendNotice(std::int32_t kind, std::uint64_t value) {
  if (noticeCallback == nullptr) return;
  RecordNotice notice{};
  notice.kind = kind;
  notice.value = value;
  notice.recordId = recordId;
  notice.progressCallback = progressCallback;
  notice.progressUserData = progressUserData;
  noticeCallback(reinterpret_cast<std::uint8_t*>(&notice), static_cast<std::int32_t>(sizeof notice),
                 noticeUserData);
}

std::int32_t AvoRecordWriter::StartRecord(const char* path, std::uint32_t videoWord1,
                                          std::uint32_t videoWord0, const std::uint8_t* info) {
  // The lock keeps a start from racing a stop that the disk guard runs on the assembly
  // thread: that stop clears recording before it finishes the old file.
  platform::MutexLock lock(writerLock);
  if (recording.load()) return kRecordAlreadyOpen;
  if (path == nullptr || info == nullptr) return kOutOfRange;
  videoInfo[1] = videoWord1;
  videoInfo[0] = videoWord0;
  std::memcpy(fileInfo, info, kRecordFileInfoSize);
  if (std::strlen(path) > kRecordMaxPathLength) return kOutOfRange;

  // Whether the record can be made under its final name is decided here, before anything is
  // written: an empty name would be a hidden ".tmp" in the working folder, a missing folder
  // would read as a full disk (its volume cannot be asked), and an existing file would leave
  // the record under its .tmp name for good, as nothing is ever replaced.
  char folder[kRecordPathCapacity];
  FolderOf(path, folder, sizeof folder);
  if (path[0] == '\0') {
    log::WriteLog("StartLocalRecord: the record path is empty");
    return kRecordNotCreated;
  }
  if (!platform::IsFolder(folder)) {
    log::WriteLog("StartLocalRecord: the folder %s of %s does not exist", folder, path);
    return kRecordNotCreated;
  }
  if (platform::PathExists(path)) {
    log::WriteLog("StartLocalRecord: %s exists already; it is never replaced", path);
    return kRecordNotCreated;
  }

  std::memset(finalPath, 0, sizeof finalPath);
  std::memset(tempPath, 0, sizeof tempPath);
  std::snprintf(finalPath, sizeof finalPath, "%s", path);
  std::snprintf(tempPath, sizeof tempPath, "%s.tmp", path);
  std::memcpy(volumeFolder, folder, sizeof volumeFolder);

  if (GuardDiskSpace()) return kDiskFull;

  CloseFile();
  recordFile = platform::OpenFile(tempPath, "wb");
  if (recordFile == nullptr) return kRecordNotCreated;
  // Each frame goes to the file in one write, with no buffering in between: a failed write
  // shows at once and the file's length is current after every frame.
  std::setvbuf(recordFile, nullptr, _IONBF, 0);

  RecordHeaderValues values;
  values.fileInfo = fileInfo;
  std::memcpy(values.videoInfo, videoInfo, sizeof videoInfo);
  std::memcpy(values.audioInfo, audioInfo, sizeof audioInfo);
  values.firstFrameTime = static_cast<std::uint32_t>(firstFrameTime);
  std::uint8_t header[kRecordHeaderSize];
  RecordFormat::BuildHeader(values, header);

  byteCount = 0;
  bool first = true;
  for (const RecordHeaderPiece& piece : kRecordHeaderPieces) {
    Append(header + piece.offset, piece.length);  // a failed write is not reported
    if (!first) byteCount += static_cast<std::uint32_t>(piece.length);
    first = false;
  }

  firstFrameSeen = false;
  awaitingKeyFrame = true;
  recording.store(true);
  return kDone;
}

std::int32_t AvoRecordWriter::WriteFrame(const std::uint8_t* frame, std::uint32_t length) {
  platform::MutexLock lock(writerLock);
  if (frame == nullptr || length == 0) return kOutOfRange;
  // Every frame of the stream may tell its codec, those offered outside a record as well.
  const bool beforeKeyFrame = BeforeKeyFrame(frame, length);
  if (!recording.load()) return kOutOfRange;
  if (GuardDiskSpace()) return kDiskFull;
  if (beforeKeyFrame) return kRecordBeforeKeyFrame;

  // A frame too short to hold the seconds field gives time 0; nothing outside it is read.
  std::uint32_t seconds =
      length >= kFrameSecondsOffset + 4 ? LoadU32(frame + kFrameSecondsOffset) : 0;
  if (!firstFrameSeen) {
    firstFrameSeen = true;
    firstFrameTime = seconds;
  }
  lastFrameTime = seconds;

  Append(frame, length);  // a failed write is not reported
  byteCount += length;

  if (noticeCallback != nullptr) {
    const std::int64_t position = platform::TellFile(recordFile);
    SendNotice(kRecordNoticeProgress,
               position >= 0 ? static_cast<std::uint64_t>(position) : std::uint64_t{0});
  }
  return kDone;
}

std::int32_t AvoRecordWriter::StopRecord() {
  platform::MutexLock lock(writerLock);
  if (!recording.load()) return kDone;
  recording.store(false);
  std::int32_t result = kDone;

  RecordFixUps fix = RecordFormat::MakeFixUps(byteCount, firstFrameTime, lastFrameTime);
  std::uint8_t word[4];
  StoreU32(word, fix.size);
  // When the first fix-up fails the file cannot be finished: it is closed but keeps its .tmp
  // name, so that nobody takes it for a finished record.
  if (WriteAt(kRecordOffsetSize, word, sizeof word)) {
    // Each group is tried on its own; a failed one does not stop the others.
    StoreU32(word, fix.firstFrameTime);
    if (WriteAt(kRecordOffsetStartText, fix.startText, kRecordTimeTextSize)) {
      WriteAt(kRecordOffsetFirstTime, word, sizeof word);
    }
    StoreU32(word, fix.lastFrameTime);
    if (WriteAt(kRecordOffsetEndText, fix.endText, kRecordTimeTextSize)) {
      WriteAt(kRecordOffsetLastTime, word, sizeof word);
    }
    StoreU32(word, fix.size);
    WriteAt(kRecordOffsetSize, word, sizeof word);
    StoreU32(word, fix.dataSize);
    WriteAt(kRecordOffsetDataSize, word, sizeof word);
    CloseFile();
    // Never replaces a file. The start made sure the final name was free; a file that took it
    // since leaves the finished record under tempPath, and the caller hears of it.
    if (!platform::RenameNoReplace(tempPath, finalPath)) {
      log::WriteLog("StopLocalRecord: %s could not be named %s; the record is kept as %s", tempPath,
                    finalPath, tempPath);
      result = kFailed;
    }
  } else {
    CloseFile();
  }

  SendNotice(kRecordNoticeFinished, static_cast<std::uint32_t>(byteCount + kRecordFileHeaderSize));
  progressCallback = nullptr;
  return result;
}

void AvoRecordWriter::SetAudioInfo(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2,
                                   std::uint32_t w3, std::uint32_t w4) {
  platform::MutexLock lock(writerLock);
  audioInfo[0] = w0;
  audioInfo[1] = w1;
  audioInfo[2] = w2;
  audioInfo[3] = w3;
  audioInfo[4] = w4;
}

void AvoRecordWriter::SetVideoInfo(std::uint32_t word4, std::uint32_t word3) {
  platform::MutexLock lock(writerLock);
  videoInfo[4] = word4;
  videoInfo[3] = word3;
}

void AvoRecordWriter::SetProgressCallback(RecordProgressCallback callback, void* user) {
  platform::MutexLock lock(writerLock);
  if (callback != nullptr) progressCallback = callback;
  progressUserData = user;
}

void AvoRecordWriter::SetNoticeCallback(RecordNoticeCallback callback, void* user) {
  platform::MutexLock lock(writerLock);
  if (callback != nullptr) noticeCallback = callback;
  noticeUserData = user;
}

void AvoRecordWriter::SetRecordId(std::int32_t id) {
  platform::MutexLock lock(writerLock);
  recordId = id;
}

}  // namespace kavrel
