// log/Log.cpp - the process-wide log: set-up, line writing, rotation and pruning.
//
// Every line opens the active file for appending, writes, flushes, reads the length and
// closes it again, all under the machine-wide lock, so processes that share the log folder
// interleave whole lines. When a line brings the file to kMaxLogSize bytes, the oldest of the
// module's files is deleted once there are kMaxLogFiles of them, and the active file is
// renamed to a name stamped with the line's time; the next line starts a fresh file. The
// rename never replaces a file: a rotated file of the same second makes it fail, and the
// active file keeps growing until a later line's rotation succeeds.
//
// Nothing is allocated per line beyond what stdio's fopen does; the message goes straight
// from the caller's arguments to the file, however long it is.
#include "log/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/ProcessLock.h"

namespace kavrel::log {

namespace {

constexpr std::size_t kModuleNameBytes = 64;
constexpr std::size_t kFolderBytes = 1024;
constexpr std::size_t kPathBytes = 1088;
constexpr std::size_t kTimeTextBytes = 32;
constexpr std::size_t kFileNameBytes = 256;  // one name read from a folder, terminator included
constexpr std::size_t kRotatedPathBytes = kPathBytes + kTimeTextBytes + 8;
constexpr std::size_t kCandidatePathBytes = kFolderBytes + kFileNameBytes;
constexpr const char* kLogSubfolder = "log/";
constexpr const char* kLogSuffix = ".log";
constexpr const char* kLineTimeFormat = "%Y-%m-%d %X";
constexpr const char* kRotationStampFormat = "%Y-%m-%d-%H-%M-%S";
constexpr std::int32_t kLineWaitMs = 250;
constexpr std::int32_t kInitWaitMs = 1000;

// Plain words of the application thread, read by every writer without a lock: atomics.
std::atomic<std::int32_t> logEnabled{0};
std::atomic<std::int32_t> maxLogSize{kMaxLogSize};
std::atomic<std::int32_t> maxLogFiles{kMaxLogFiles};
std::atomic<std::uint64_t> droppedLines{0};
// Set once InitLog has set the log up, cleared by ReleaseLog: lines of a log that is not set up
// are not counted as dropped.
std::atomic<bool> logReady{false};

// The machine-wide lock named by the module, in the log folder; "held" means open. It guards
// the texts below within this process as well (its in-process mutex), and the files in the log
// folder between the user's processes. No thread waits for it longer than kLineWaitMs (a line)
// or kInitWaitMs (InitLog): what cannot be written in time is dropped and counted.
platform::ProcessLock logMutex;
char moduleName[kModuleNameBytes] KAVREL_GUARDED_BY(logMutex) = {};
char logFolder[kFolderBytes] KAVREL_GUARDED_BY(logMutex) = {};  // ends in '/' or is empty
char logPath[kPathBytes] KAVREL_GUARDED_BY(logMutex) = {};      // empty: lines are lost

// Test seams.
platform::Mutex testingMutex;
char executablePathForTesting[kFolderBytes] KAVREL_GUARDED_BY(testingMutex) = {};
bool executablePathOverridden KAVREL_GUARDED_BY(testingMutex) = false;
std::atomic<FreeSpaceQuery> freeSpaceQuery{&platform::FreeBytesForUser};
std::atomic<TimeSource> timeSource{nullptr};

platform::Seconds64 Now() {
  TimeSource source = timeSource.load(std::memory_order_acquire);
  return source != nullptr ? source() : platform::NowSeconds();
}

// The host executable's path, or empty when it cannot be read or is too long to keep whole.
void ReadExecutablePath(char* out, std::size_t size) {
  {
    platform::MutexLock lock(testingMutex);
    if (executablePathOverridden) {
      std::snprintf(out, size, "%s", executablePathForTesting);
      return;
    }
  }
  platform::ExecutablePath(out, size);
}

// Copies text into out when it fits whole; empties out otherwise.
std::size_t CopyWhole(char* out, std::size_t size, const char* text) {
  if (out == nullptr || size == 0) return 0;
  const std::size_t length = std::strlen(text);
  if (length == 0 || length >= size) {
    out[0] = '\0';
    return 0;
  }
  std::memcpy(out, text, length + 1);
  return length;
}

// The log folder and the active file's path from the executable's path, into folder and path;
// false (both empty) when a text does not fit its buffer, so that a cut-short path never names
// some other folder.
bool BuildPaths(const char* name, char* folder, char* path) {
  folder[0] = '\0';
  path[0] = '\0';
  char executable[kFolderBytes] = {};
  ReadExecutablePath(executable, sizeof executable);
  // Cut after the last separator; a path without one leaves the folder empty, and the log
  // then lives in log/ of the current folder.
  char* separator = const_cast<char*>(platform::LastSeparator(executable));
  if (separator != nullptr) {
    separator[1] = '\0';
  } else {
    executable[0] = '\0';
  }
  char builtFolder[kFolderBytes];
  int length = std::snprintf(builtFolder, sizeof builtFolder, "%s%s", executable, kLogSubfolder);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof builtFolder) return false;
  char builtPath[kPathBytes];
  length = std::snprintf(builtPath, sizeof builtPath, "%s%s%s", builtFolder, name, kLogSuffix);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof builtPath) return false;
  std::memcpy(folder, builtFolder, sizeof builtFolder);
  std::memcpy(path, builtPath, sizeof builtPath);
  return true;
}

void PrepareLog(const char* name) {
  const std::size_t nameLength = std::strlen(name);
  if (nameLength >= kModuleNameBytes) return;
  char folder[kFolderBytes];
  char path[kPathBytes];
  const bool built = BuildPaths(name, folder, path);
  // The lock lives in the log folder, which must exist first. The result does not matter: a
  // folder that cannot be made loses the lines (no lock, no file).
  if (built) platform::MakeFolder(folder);
  // The folder may differ from the last InitLog's: the lock of this one is opened afresh.
  logReady.store(false, std::memory_order_release);
  logMutex.Close();
  // The user's own lock beside the files it guards: another user of the machine cannot take
  // it. No lock: nothing is set up and lines are dropped.
  if (!built || !logMutex.OpenIn(folder, name)) return;
  if (!logMutex.LockFor(kInitWaitMs)) {
    droppedLines.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::memset(moduleName, 0, sizeof moduleName);
  std::memcpy(moduleName, name, nameLength);
  std::memcpy(logFolder, folder, sizeof logFolder);
  std::memcpy(logPath, path, sizeof logPath);
  logMutex.Unlock();
  logReady.store(true, std::memory_order_release);
}

// What RemoveOldestLog gathers from one search of the log folder.
struct OldestSearch {
  const char* activeName;
  std::int32_t count = 0;
  char chosen[kFileNameBytes] = {};  // the smallest name other than the active file's
};

void VisitLogFile(const char* name, void* context) {
  auto* search = static_cast<OldestSearch*>(context);
  ++search->count;
  if (std::strcmp(name, search->activeName) == 0) return;
  // strcmp compares bytes as unsigned and ranks a prefix first.
  if (search->chosen[0] == '\0' || std::strcmp(search->chosen, name) > 0) {
    std::snprintf(search->chosen, sizeof search->chosen, "%s", name);
  }
}

// Deletes the smallest-named of the module's files other than the active one, once the
// module's files (the active one too; folders never) reach maxLogFiles.
void RemoveOldestLog() KAVREL_REQUIRES(logMutex) {
  char activeName[kModuleNameBytes + 8];
  std::snprintf(activeName, sizeof activeName, "%s%s", moduleName, kLogSuffix);
  OldestSearch search;
  search.activeName = activeName;
  if (!platform::ListFiles(logFolder, moduleName, kLogSuffix, &VisitLogFile, &search)) return;
  if (search.count < maxLogFiles.load(std::memory_order_relaxed) || search.chosen[0] == '\0') {
    return;
  }
  char path[kCandidatePathBytes];
  const int length = std::snprintf(path, sizeof path, "%s%s", logFolder, search.chosen);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof path) platform::RemoveFile(path);
}

void RotateLog(platform::Seconds64 lineTime) KAVREL_REQUIRES(logMutex) {
  if (maxLogFiles.load(std::memory_order_relaxed) > 1) RemoveOldestLog();
  char stamp[kTimeTextBytes] = {};
  platform::FormatLocalTime(stamp, sizeof stamp, kRotationStampFormat, lineTime);
  char rotated[kRotatedPathBytes];
  const int length =
      std::snprintf(rotated, sizeof rotated, "%s%s-%s%s", logFolder, moduleName, stamp, kLogSuffix);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof rotated) return;
  // Fails, keeping both files, when a file of that name exists: the next line tries again.
  platform::RenameNoReplace(logPath, rotated);
}

}  // namespace

void InitLog() {
  logEnabled.store(1, std::memory_order_relaxed);
  maxLogSize.store(kMaxLogSize, std::memory_order_relaxed);
  maxLogFiles.store(kMaxLogFiles, std::memory_order_relaxed);
  PrepareLog(kModuleName);
}

void EnableLog(std::int32_t enable) { logEnabled.store(enable, std::memory_order_relaxed); }

void ReleaseLog() {
  logReady.store(false, std::memory_order_release);
  logMutex.Close();
}

void WriteLog(const char* format, ...) {
  if (logEnabled.load(std::memory_order_relaxed) == 0 || format == nullptr) return;
  const platform::Seconds64 lineTime = Now();
  char timeText[kTimeTextBytes] = {};
  platform::FormatLocalTime(timeText, sizeof timeText, kLineTimeFormat, lineTime);
  if (!logReady.load(std::memory_order_acquire)) return;  // not set up, or released
  if (!logMutex.LockFor(kLineWaitMs)) {
    // Held too long by another writer (or released meanwhile): the line is not worth a stall.
    droppedLines.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The free-space query reads the folder text, so it runs under the lock.
  std::uint64_t freeBytes = 0;
  FreeSpaceQuery query = freeSpaceQuery.load(std::memory_order_acquire);
  if (query(logFolder, &freeBytes) && freeBytes < kMinFreeBytes) {
    logMutex.Unlock();
    return;
  }
  // Binary mode: the line ending is written as it is, the same on every target.
  std::FILE* file = logPath[0] != '\0' ? platform::OpenFile(logPath, "ab") : nullptr;
  if (file == nullptr) {
    logMutex.Unlock();
    return;
  }
  platform::MakeOwnerReadWrite(logPath);
  std::fprintf(file, "[%s] : ThreadID[%d] : ", timeText, platform::CurrentThreadId());
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(file, format, arguments);
  va_end(arguments);
  std::fputs(platform::LineEnding(), file);
  std::fflush(file);
  std::int64_t length = -1;
  if (platform::SeekFile(file, 0, SEEK_END)) length = platform::TellFile(file);
  std::fclose(file);
  if (length >= maxLogSize.load(std::memory_order_relaxed)) RotateLog(lineTime);
  logMutex.Unlock();
}

std::uint64_t DroppedLineCount() { return droppedLines.load(std::memory_order_relaxed); }

std::size_t CopyActiveLogPath(char* out, std::size_t size) {
  if (out != nullptr && size > 0) out[0] = '\0';
  if (!logMutex.Lock()) return 0;
  const std::size_t length = CopyWhole(out, size, logPath);
  logMutex.Unlock();
  return length;
}

std::size_t CopyLogFolder(char* out, std::size_t size) {
  if (out != nullptr && size > 0) out[0] = '\0';
  if (!logMutex.Lock()) return 0;
  const std::size_t length = CopyWhole(out, size, logFolder);
  logMutex.Unlock();
  return length;
}

void SetExecutablePathForTesting(const char* path) {
  platform::MutexLock lock(testingMutex);
  executablePathOverridden = path != nullptr;
  // A text too long to keep whole stands for a path that cannot be read.
  CopyWhole(executablePathForTesting, sizeof executablePathForTesting, path != nullptr ? path : "");
}

void SetFreeSpaceQueryForTesting(FreeSpaceQuery query) {
  freeSpaceQuery.store(query != nullptr ? query : &platform::FreeBytesForUser,
                       std::memory_order_release);
}

void SetTimeSourceForTesting(TimeSource source) {
  timeSource.store(source, std::memory_order_release);
}

}  // namespace kavrel::log
