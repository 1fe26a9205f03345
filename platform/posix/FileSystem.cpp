// platform/posix/FileSystem.cpp - file and folder services on POSIX and Linux system calls.
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace kavrel::platform {

namespace {

// Folder texts beyond this are not asked about; Linux paths end at 4096 bytes.
constexpr std::size_t kMaxPathBytes = 4096;

// statvfs of path, or of the folder before its last '/' when path does not exist yet.
bool VolumeOf(const char* path, struct statvfs* out) {
  if (path == nullptr || path[0] == '\0') return false;
  if (statvfs(path, out) == 0) return true;
  if (errno != ENOENT) return false;
  char folder[kMaxPathBytes];
  std::size_t length = std::strlen(path);
  if (length >= sizeof folder) return false;
  std::memcpy(folder, path, length + 1);
  while (length > 0 && folder[length - 1] == '/') folder[--length] = '\0';  // "a/b/" is "a/b"
  char* slash = std::strrchr(folder, '/');
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else if (slash == folder) {
    folder[1] = '\0';  // "/name" lives in "/"
  } else {
    *slash = '\0';
  }
  return statvfs(folder, out) == 0;
}

bool EndsWith(const char* name, std::size_t nameLength, const char* suffix,
              std::size_t suffixLength) {
  return nameLength >= suffixLength &&
         std::memcmp(name + nameLength - suffixLength, suffix, suffixLength) == 0;
}

// True when the entry is a folder or a link to one. Entries that vanish meanwhile are left
// out as well.
bool IsFolderOrGone(DIR* dir, const dirent* entry) {
  if (entry->d_type == DT_DIR) return true;
  if (entry->d_type == DT_REG) return false;
  struct stat st;
  if (fstatat(dirfd(dir), entry->d_name, &st, 0) == 0) return S_ISDIR(st.st_mode);
  return entry->d_type != DT_LNK;  // a dangling link is a file that can still be removed
}

}  // namespace

std::size_t ExecutablePath(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  ssize_t length = readlink("/proc/self/exe", out, size);
  if (length <= 0 || static_cast<std::size_t>(length) >= size) {
    out[0] = '\0';  // unreadable, or possibly cut short
    return 0;
  }
  out[length] = '\0';
  return static_cast<std::size_t>(length);
}

bool FreeBytesForUser(const char* path, std::uint64_t* bytes) {
  struct statvfs volume;
  if (bytes == nullptr || !VolumeOf(path, &volume)) return false;
  *bytes = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
  return true;
}

bool FreeBytesTotal(const char* path, std::uint64_t* bytes) {
  struct statvfs volume;
  if (bytes == nullptr || !VolumeOf(path, &volume)) return false;
  *bytes = static_cast<std::uint64_t>(volume.f_bfree) * volume.f_frsize;
  return true;
}

bool MakeFolder(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  if (mkdir(path, 0755) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFolder(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  struct stat st;
  return lstat(path, &st) == 0;
}

bool ListFiles(const char* folder, const char* prefix, const char* suffix, FileVisitor visit,
               void* context) {
  if (folder == nullptr || prefix == nullptr || suffix == nullptr || visit == nullptr) {
    return false;
  }
  DIR* dir = opendir(folder[0] != '\0' ? folder : ".");
  if (dir == nullptr) return false;
  const std::size_t prefixLength = std::strlen(prefix);
  const std::size_t suffixLength = std::strlen(suffix);
  while (const dirent* entry = readdir(dir)) {
    const std::size_t nameLength = std::strlen(entry->d_name);
    if (nameLength < prefixLength + suffixLength) continue;
    if (std::memcmp(entry->d_name, prefix, prefixLength) != 0) continue;
    if (!EndsWith(entry->d_name, nameLength, suffix, suffixLength)) continue;
    if (IsFolderOrGone(dir, entry)) continue;
    visit(entry->d_name, context);
  }
  closedir(dir);
  return true;
}

bool RemoveFile(const char* path) { return path != nullptr && unlink(path) == 0; }

bool RenameNoReplaceByLink(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return false;
  // link() fails with EEXIST when to exists, so nothing is ever replaced. If the unlink fails
  // the file has two names; dropping the new one keeps the old state.
  if (link(from, to) != 0) return false;
  if (unlink(from) != 0) {
    unlink(to);
    return false;
  }
  return true;
}

bool RenameNoReplace(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return false;
  if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  // ENOSYS: a kernel before 3.15; EINVAL: a file system without the flag.
  if (errno != ENOSYS && errno != EINVAL) return false;
  return RenameNoReplaceByLink(from, to);
}

bool MakeOwnerReadWrite(const char* path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return false;
  const mode_t wanted = (st.st_mode & 07777) | S_IRUSR | S_IWUSR;
  return (st.st_mode & 07777) == wanted || chmod(path, wanted) == 0;
}

const char* LastSeparator(const char* path) {
  return path != nullptr ? std::strrchr(path, '/') : nullptr;
}

const char* LineEnding() { return "\n"; }

std::FILE* OpenFile(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  char closeOnExec[8];
  const int length = std::snprintf(closeOnExec, sizeof closeOnExec, "%se", mode);  // O_CLOEXEC
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof closeOnExec) return nullptr;
  return std::fopen(path, closeOnExec);
}

std::int64_t TellFile(std::FILE* file) {
  return file != nullptr ? static_cast<std::int64_t>(ftello(file)) : -1;
}

bool SeekFile(std::FILE* file, std::int64_t offset, int origin) {
  return file != nullptr && fseeko(file, static_cast<off_t>(offset), origin) == 0;
}

}  // namespace kavrel::platform
