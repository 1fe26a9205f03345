// log/Log.h - the process-wide log in the folder log/ beside the host executable.
//
// Lines: "[<local time>] : ThreadID[<id>] : <message>\n". The active file <module>.log rotates
// at 5242880 bytes to <module>-<Y-m-d-H-M-S>.log; once 10 of the module's files exist the
// smallest-named rotated one is deleted. Every access to the files is serialised by a lock that
// all the user's processes share and that dies with its holder: a lock file of the user's own
// in the log folder (another user of the machine cannot take it). No line waits long for it:
// one that cannot be written within 250 ms is dropped and counted (DroppedLineCount).
//
// InitLog, EnableLog and ReleaseLog belong to the application thread; WriteLog may be called
// from any thread at any time, also while those run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/Clock.h"

namespace kavrel::log {

inline constexpr std::int32_t kMaxLogSize = 5242880;
inline constexpr std::int32_t kMaxLogFiles = 10;
inline constexpr std::uint64_t kMinFreeBytes = 104857600;
inline constexpr const char* kModuleName = "Kavrel";

// Switches lines on, makes the log folder, opens the lock named after the module in it and sets
// up the paths (again, on a second call). Waits at most 1 s for the lock.
void InitLog();
// Any non-zero value switches lines on, 0 off.
void EnableLog(std::int32_t enable);
// Closes the lock; lines are dropped until the next InitLog. Waits for a line that another
// thread of this process is writing.
void ReleaseLog();

// Appends one printf-style line; does nothing while the log is off or not set up.
void WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Lines dropped since the process started because the lock could not be had in time.
std::uint64_t DroppedLineCount();

// The active log file and the log folder (ending in '/') as InitLog set them up, copied into
// out (always zero-terminated). Returns the length; 0 when the log is not set up or the text
// does not fit.
std::size_t CopyActiveLogPath(char* out, std::size_t size);
std::size_t CopyLogFolder(char* out, std::size_t size);

// Seams for tests; each takes effect from the next call that uses it.
// The executable path InitLog starts from; nullptr returns to the real one.
void SetExecutablePathForTesting(const char* path);
// The query of the user's free space in the log folder; nullptr returns to the real one.
using FreeSpaceQuery = bool (*)(const char* folder, std::uint64_t* bytes);
void SetFreeSpaceQueryForTesting(FreeSpaceQuery query);
// The clock of the line's time and the rotation stamp; nullptr returns to the wall clock.
using TimeSource = platform::Seconds64 (*)();
void SetTimeSourceForTesting(TimeSource source);

}  // namespace kavrel::log
