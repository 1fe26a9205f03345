// platform/win32/FileSystem.cpp - file and folder services on the Win32 ANSI file calls.
//
// Paths may use '\' and '/' alike; both are separators wherever a path is split.
#include "platform/FileSystem.h"

#include <windows.h>

#include <cstring>

namespace kavrel::platform {

namespace {

// Texts beyond this are not asked about: the ANSI calls stop at MAX_PATH.
constexpr std::size_t kMaxPathBytes = MAX_PATH + 1;

// The three figures of GetDiskFreeSpaceExA for path, or for the folder before its last
// separator when path is not a folder (a file, or a name that does not exist yet).
bool QueryVolume(const char* path, ULARGE_INTEGER* forUser, ULARGE_INTEGER* total) {
  if (path == nullptr || path[0] == '\0') return false;
  ULARGE_INTEGER size;
  if (IsFolder(path)) return ::GetDiskFreeSpaceExA(path, forUser, &size, total) != 0;
  char folder[kMaxPathBytes];
  const std::size_t length = std::strlen(path);
  if (length >= sizeof folder) return false;
  std::memcpy(folder, path, length + 1);
  char* separator = const_cast<char*>(LastSeparator(folder));
  if (separator == nullptr) {
    std::strcpy(folder, ".");
  } else {
    separator[1] = '\0';  // keep the separator: "C:\" is the root, "C:" the drive's current folder
  }
  return ::GetDiskFreeSpaceExA(folder, forUser, &size, total) != 0;
}

bool EndsWith(const char* name, std::size_t nameLength, const char* suffix,
              std::size_t suffixLength) {
  return nameLength >= suffixLength &&
         std::memcmp(name + nameLength - suffixLength, suffix, suffixLength) == 0;
}

}  // namespace

std::size_t ExecutablePath(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  const DWORD capacity = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(size);
  const DWORD length = ::GetModuleFileNameA(nullptr, out, capacity);
  // A path that filled the buffer was cut short (older Windows does not even say so).
  if (length == 0 || length >= capacity) {
    out[0] = '\0';
    return 0;
  }
  return length;
}

bool FreeBytesForUser(const char* path, std::uint64_t* bytes) {
  ULARGE_INTEGER forUser;
  ULARGE_INTEGER total;
  if (bytes == nullptr || !QueryVolume(path, &forUser, &total)) return false;
  *bytes = forUser.QuadPart;
  return true;
}

bool FreeBytesTotal(const char* path, std::uint64_t* bytes) {
  ULARGE_INTEGER forUser;
  ULARGE_INTEGER total;
  if (bytes == nullptr || !QueryVolume(path, &forUser, &total)) return false;
  *bytes = total.QuadPart;
  return true;
}

bool MakeFolder(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  if (::CreateDirectoryA(path, nullptr) != 0) return true;
  return ::GetLastError() == ERROR_ALREADY_EXISTS && IsFolder(path);
}

bool ListFiles(const char* folder, const char* prefix, const char* suffix, FileVisitor visit,
               void* context) {
  if (folder == nullptr || prefix == nullptr || suffix == nullptr || visit == nullptr) {
    return false;
  }
  char pattern[kMaxPathBytes];
  const std::size_t folderLength = std::strlen(folder);
  const bool needsSeparator =
      folderLength > 0 && folder[folderLength - 1] != '\\' && folder[folderLength - 1] != '/';
  const int length = std::snprintf(pattern, sizeof pattern, "%s%s*",
                                   folderLength > 0 ? folder : ".\\", needsSeparator ? "\\" : "");
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof pattern) return false;
  WIN32_FIND_DATAA entry;
  HANDLE search = ::FindFirstFileA(pattern, &entry);
  if (search == INVALID_HANDLE_VALUE) {
    // An existing empty folder has no entries at all only at a root; that is no failure.
    return ::GetLastError() == ERROR_FILE_NOT_FOUND && IsFolder(folderLength > 0 ? folder : ".");
  }
  const std::size_t prefixLength = std::strlen(prefix);
  const std::size_t suffixLength = std::strlen(suffix);
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::size_t nameLength = std::strlen(entry.cFileName);
    if (nameLength < prefixLength + suffixLength) continue;
    if (std::memcmp(entry.cFileName, prefix, prefixLength) != 0) continue;
    if (!EndsWith(entry.cFileName, nameLength, suffix, suffixLength)) continue;
    visit(entry.cFileName, context);
  } while (::FindNextFileA(search, &entry) != 0);
  ::FindClose(search);
  return true;
}

bool IsFolder(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  const DWORD attributes = ::GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool PathExists(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  return ::GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

bool RemoveFile(const char* path) { return path != nullptr && ::DeleteFileA(path) != 0; }

bool RenameNoReplaceByLink(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return false;
  // CreateHardLinkA fails when to exists, so nothing is ever replaced. If the delete fails
  // the file has two names; dropping the new one keeps the old state.
  if (::CreateHardLinkA(to, from, nullptr) == 0) return false;
  if (::DeleteFileA(from) == 0) {
    ::DeleteFileA(to);
    return false;
  }
  return true;
}

bool RenameNoReplace(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return false;
  // Without MOVEFILE_REPLACE_EXISTING the move fails when to exists.
  return ::MoveFileExA(from, to, 0) != 0;
}

bool MakeOwnerReadWrite(const char* path) {
  if (path == nullptr) return false;
  const DWORD attributes = ::GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return true;
  DWORD wanted = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileAttributesA(path, wanted) != 0;
}

const char* LastSeparator(const char* path) {
  if (path == nullptr) return nullptr;
  const char* backslash = std::strrchr(path, '\\');
  const char* slash = std::strrchr(path, '/');
  if (backslash == nullptr) return slash;
  if (slash == nullptr) return backslash;
  return backslash > slash ? backslash : slash;
}

const char* LineEnding() { return "\r\n"; }

std::FILE* OpenFile(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  char notInherited[8];
  const int length = std::snprintf(notInherited, sizeof notInherited, "%sN", mode);  // _O_NOINHERIT
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof notInherited) return nullptr;
  return std::fopen(path, notInherited);
}

std::int64_t TellFile(std::FILE* file) {
  return file != nullptr ? static_cast<std::int64_t>(::_ftelli64(file)) : -1;
}

bool SeekFile(std::FILE* file, std::int64_t offset, int origin) {
  return file != nullptr && ::_fseeki64(file, static_cast<__int64>(offset), origin) == 0;
}

}  // namespace kavrel::platform
