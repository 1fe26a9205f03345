// platform/win32/ProcessLock.cpp - the machine-wide lock as a named Windows mutex.
//
// The object's name is "Global\kavrel-lock-<hash>", the hash taken over the folder and the
// name, so that the same pair names the same lock in every process of the machine. Where the
// session may not make global objects the name falls back to "Local\" (one logon session).
// Windows mutexes belong to a thread: the in-process mutex keeps the hold on the thread that
// took it, and only the outermost hold waits on the object. A holder that died leaves the
// object abandoned; the next wait gets it with WAIT_ABANDONED, which counts as acquired.
//
// A Windows mutex lets the thread that owns it wait on it again through any handle, where two
// POSIX lock files of one name exclude each other even inside one process. To keep that, the
// process remembers which ProcessLock object holds each name; a wait that succeeds while
// another object of this process holds the name is undone and fails.
#include "platform/ProcessLock.h"

#include <windows.h>

#include <aclapi.h>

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

std::uint64_t NameHash(const char* folder, const char* name) {
  // "dir" and "dir/" name one folder, as they do for the POSIX lock file's path.
  std::size_t folderLength = std::strlen(folder);
  while (folderLength > 1 &&
         (folder[folderLength - 1] == '/' || folder[folderLength - 1] == '\\')) {
    --folderLength;
  }
  std::uint64_t hash = 0xcbf29ce484222325ull;
  hash = Fnv1a(hash, folder, folderLength);
  hash = Fnv1a(hash, "\0", 1);  // ("ab", "c") and ("a", "bc") differ
  return Fnv1a(hash, name, std::strlen(name));
}

// Which object of this process holds each name.
class Holders {
 public:
  // False when another object holds the name.
  bool Claim(std::uint64_t hash, const void* holder) {
    MutexLock lock(mutex_);
    for (Entry& entry : entries_) {
      if (entry.hash == hash) return entry.holder == holder;
    }
    for (Entry& entry : entries_) {
      if (entry.holder == nullptr) {
        entry = Entry{hash, holder};
        return true;
      }
    }
    return false;  // more names held at once than any caller uses
  }
  void Release(std::uint64_t hash, const void* holder) {
    MutexLock lock(mutex_);
    for (Entry& entry : entries_) {
      if (entry.hash == hash && entry.holder == holder) entry = Entry{};
    }
  }

 private:
  struct Entry {
    std::uint64_t hash = 0;
    const void* holder = nullptr;
  };
  Mutex mutex_;
  Entry entries_[64] KAVREL_GUARDED_BY(mutex_);
};

Holders& ProcessHolders() {
  static Holders holders;
  return holders;
}

// True unless the object is known to belong to another user: a mutex that another user made
// first under our name could be held by them for ever. Where the system cannot say who owns
// it, the object is taken.
bool OwnedByThisUser(HANDLE object) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
  alignas(TOKEN_USER) unsigned char userBuffer[256];
  DWORD size = 0;
  const bool haveUser =
      ::GetTokenInformation(token, TokenUser, userBuffer, sizeof userBuffer, &size) != 0;
  ::CloseHandle(token);
  if (!haveUser) return true;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return true;
  }
  const bool ours =
      owner == nullptr || ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid);
  ::LocalFree(descriptor);
  return ours;
}

HANDLE OpenNamedMutex(std::uint64_t hash) {
  for (const char* scope : {"Global\\", "Local\\"}) {
    char objectName[64];
    std::snprintf(objectName, sizeof objectName, "%skavrel-lock-%016llx", scope,
                  static_cast<unsigned long long>(hash));
    HANDLE handle = ::CreateMutexA(nullptr, FALSE, objectName);
    if (handle == nullptr) continue;
    if (::GetLastError() == ERROR_ALREADY_EXISTS && !OwnedByThisUser(handle)) {
      ::CloseHandle(handle);
      return nullptr;  // another user's object under our name: no lock rather than theirs
    }
    return handle;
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
  nameHash_ = NameHash(folder, name);
  handle_ = OpenNamedMutex(nameHash_);
  return handle_ != nullptr;
}

void ProcessLock::Close() {
  MutexLock lock(mutex_);
  if (handle_ == nullptr) return;
  // Only the holding thread gets here while depth_ > 0 (others wait on mutex_): it lets go
  // of the object now; its remaining Unlock() calls only unwind the count.
  if (depth_ > 0) {
    ProcessHolders().Release(nameHash_, this);
    ::ReleaseMutex(handle_);
  }
  ::CloseHandle(handle_);
  handle_ = nullptr;
}

bool ProcessLock::IsOpen() const {
  MutexLock lock(mutex_);
  return handle_ != nullptr;
}

bool ProcessLock::Acquire(std::int32_t waitMs) KAVREL_NO_THREAD_SAFETY_ANALYSIS {
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(waitMs > 0 ? waitMs : 0);
  if (waitMs < 0) {
    mutex_.Lock();
  } else if (!mutex_.TryLockFor(waitMs)) {
    return false;  // another thread of this process holds it
  }
  if (handle_ == nullptr) {
    mutex_.Unlock();
    return false;
  }
  if (depth_ > 0) {  // this thread holds it already
    ++depth_;
    return true;
  }
  const ULONGLONG now = ::GetTickCount64();
  const DWORD wait =
      waitMs < 0 ? INFINITE : (now >= deadline ? 0 : static_cast<DWORD>(deadline - now));
  const DWORD result = ::WaitForSingleObject(handle_, wait);
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
    mutex_.Unlock();
    return false;
  }
  if (!ProcessHolders().Claim(nameHash_, this)) {  // this thread holds it through another object
    ::ReleaseMutex(handle_);
    mutex_.Unlock();
    return false;
  }
  depth_ = 1;
  return true;
}

bool ProcessLock::Lock() { return Acquire(-1); }

bool ProcessLock::LockFor(std::int32_t ms) { return Acquire(ms < 0 ? 0 : ms); }

bool ProcessLock::TryLock() { return Acquire(0); }

void ProcessLock::Unlock() KAVREL_NO_THREAD_SAFETY_ANALYSIS {
  if (depth_ > 0 && --depth_ == 0 && handle_ != nullptr) {
    ProcessHolders().Release(nameHash_, this);
    ::ReleaseMutex(handle_);
  }
  mutex_.Unlock();
}

}  // namespace kavrel::platform
