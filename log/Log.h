// log/Log.h - the process-wide log in the folder log/ beside the host executable.
//
// Lines: "[<local time>] : ThreadID[<id>] : <message>\n". The active file <module>.log rotates
// at 5242880 bytes to <module>-<Y-m-d-H-M-S>.log; once 10 of the module's files exist the
// smallest-named rotated one is deleted. Every access to the files is serialised by a lock that
// all processes share and that dies with its holder.
#pragma once

#include <cstdint>

namespace kavrel::log {

inline constexpr std::int32_t kMaxLogSize = 5242880;
inline constexpr std::int32_t kMaxLogFiles = 10;
inline constexpr std::uint64_t kMinFreeBytes = 104857600;
inline constexpr const char* kModuleName = "Kavrel";

void InitLog();
void EnableLog(std::int32_t enable);
void ReleaseLog();

// Appends one printf-style line; does nothing while the log is off or not set up.
void WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kavrel::log
