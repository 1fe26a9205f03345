// platform/win32/ProcessLock.cpp - the machine-wide lock as a named Windows mutex.
//
// The object's name is "Global\kavrel-lock-<hash>", the hash taken over the folder and the
// name, so that the same pair names the same lock in every process of the machine. Where the
// session may not make global objects the name falls back to "Local\" (one logon session).
// Windows mutexes belong to a thread: the in-process mutex keeps the hold on the thread that
// took it, and only the outermost hold waits on the object. A holder that died leaves the
// object abandoned; the next wait gets it with WAIT_ABANDONED, which counts as acquired.
#include "platform/ProcessLock.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kavrel::platform {

namespace {

// 64-bit FNV-1a over bytes, continued from hash.
std::uint64_t Fnv1a(std::uint64_t hash, const char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= static_cast<unsigned char>(bytes[i]);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

HANDLE OpenNamedMutex(const char* folder, const char* name) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  hash = Fnv1a(hash, folder, std::strlen(folder));
  hash = Fnv1a(hash, "\0", 1);  // ("ab", "c") and ("a", "bc") differ
  hash = Fnv1a(hash, name, std::strlen(name));
  for (const char* scope : {"Global\\", "Local\\"}) {
    char objectName[64];
    std::snprintf(objectName, sizeof objectName, "%skavrel-lock-%016llx", scope,
                  static_cast<unsigned long long>(hash));
    HANDLE handle = ::CreateMutexA(nullptr, FALSE, objectName);
    if (handle != nullptr) return handle;
  }
  return nullptr;
}

}  // namespace

ProcessLock::~ProcessLock() { Close(); }

bool ProcessLock::OpenIn(const char* folder, const char* name) {
  if (folder == nullptr || name == nullptr) return false;
  const std::size_t nameLength = std::strlen(name);
  if (nameLength == 0 || nameLength > 255 || std::strchr(name, '/') != nullptr ||
      std::strchr(name, '\\') != nullptr || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0) {
    return false;
  }
  MutexLock lock(mutex_);
  if (handle_ != nullptr) return true;
  handle_ = OpenNamedMutex(folder, name);
  return handle_ != nullptr;
}

void ProcessLock::Close() {
  MutexLock lock(mutex_);
  if (handle_ == nullptr) return;
  // Only the holding thread gets here while depth_ > 0 (others wait on mutex_): it lets go
  // of the object now; its remaining Unlock() calls only unwind the count.
  if (depth_ > 0) ::ReleaseMutex(handle_);
  ::CloseHandle(handle_);
  handle_ = nullptr;
}

bool ProcessLock::IsOpen() const {
  MutexLock lock(mutex_);
  return handle_ != nullptr;
}

bool ProcessLock::Acquire(bool wait) KAVREL_NO_THREAD_SAFETY_ANALYSIS {
  mutex_.Lock();
  if (handle_ == nullptr) {
    mutex_.Unlock();
    return false;
  }
  if (depth_ > 0) {  // this thread holds it already
    ++depth_;
    return true;
  }
  const DWORD result = ::WaitForSingleObject(handle_, wait ? INFINITE : 0);
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
    mutex_.Unlock();
    return false;
  }
  depth_ = 1;
  return true;
}

bool ProcessLock::Lock() { return Acquire(true); }

bool ProcessLock::TryLock() { return Acquire(false); }

void ProcessLock::Unlock() KAVREL_NO_THREAD_SAFETY_ANALYSIS {
  if (depth_ > 0 && --depth_ == 0 && handle_ != nullptr) ::ReleaseMutex(handle_);
  mutex_.Unlock();
}

}  // namespace kavrel::platform
