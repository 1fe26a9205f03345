// platform/posix/ProcessLock.cpp - the machine-wide lock on flock() over a lock file.
//
// flock() locks belong to an open file description. Threads of one process share one
// description, so the in-process mutex does their ordering and only the outermost hold takes
// the flock. A forked child inherits the description and with it its parent's hold, so a
// child opens its own description before it locks. The file may be deleted and made anew by
// someone else (a temporary-folder cleaner): after each flock() the path is checked to still
// name the locked file, and the lock is taken again on the new file if not.
#include "platform/ProcessLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kavrel::platform {

namespace {

constexpr int kMaxReplacedFileRetries = 8;

// The user's own lock file: made 0600, and refused when it is not a regular file of ours (a
// file another user made could be held by them for ever).
int OpenLockFile(const char* path) {
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return -1;
  }
  // Nobody else may open it, whatever the umask made of an older file.
  if ((st.st_mode & 077) != 0) fchmod(fd, st.st_mode & 0700);
  return fd;
}

// Milliseconds of a steady clock, for the bounded waits.
std::int64_t SteadyMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool StillNamesFile(int fd, const char* path) {
  struct stat held;
  struct stat named;
  if (fstat(fd, &held) != 0 || stat(path, &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

ProcessLock::~ProcessLock() { Close(); }

bool ProcessLock::OpenIn(const char* folder, const char* name) {
  if (folder == nullptr || name == nullptr) return false;
  const std::size_t nameLength = std::strlen(name);
  if (nameLength == 0 || nameLength > 255 || std::strchr(name, '/') != nullptr ||
      std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    return false;
  }
  MutexLock lock(mutex_);
  if (fd_ >= 0) return true;
  char path[kMaxPathBytes];
  const int length = std::snprintf(path, sizeof path, "%s/%s.lock", folder, name);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) return false;
  const int fd = OpenLockFile(path);
  if (fd < 0) return false;
  std::memcpy(path_, path, static_cast<std::size_t>(length) + 1);
  fd_ = fd;
  openedBy_ = static_cast<int>(getpid());
  return true;
}

void ProcessLock::Close() {
  MutexLock lock(mutex_);
  if (fd_ < 0) return;
  // Closing our last descriptor drops a hold; in a forked child the parent's hold stays.
  close(fd_);
  fd_ = -1;
}

bool ProcessLock::IsOpen() const {
  MutexLock lock(mutex_);
  return fd_ >= 0;
}

bool ProcessLock::Reopen() {
  const int fd = OpenLockFile(path_);
  if (fd < 0) return false;
  close(fd_);
  fd_ = fd;
  openedBy_ = static_cast<int>(getpid());
  return true;
}

bool ProcessLock::Acquire(std::int32_t waitMs) KAVREL_NO_THREAD_SAFETY_ANALYSIS {
  const std::int64_t deadline = SteadyMs() + (waitMs > 0 ? waitMs : 0);
  if (waitMs < 0) {
    mutex_.Lock();
  } else if (!mutex_.TryLockFor(waitMs)) {
    return false;  // another thread of this process holds it
  }
  if (fd_ < 0) {
    mutex_.Unlock();
    return false;
  }
  if (depth_ > 0) {  // this thread holds it already
    ++depth_;
    return true;
  }
  if (openedBy_ != static_cast<int>(getpid()) && !Reopen()) {
    mutex_.Unlock();
    return false;
  }
  for (int attempt = 0;; ++attempt) {
    int result;
    for (;;) {
      result = flock(fd_, waitMs < 0 ? LOCK_EX : LOCK_EX | LOCK_NB);
      if (result == 0 || errno == EINTR) {
        if (result == 0) break;
        continue;
      }
      // Held by another process: a bounded wait looks again each millisecond until its end.
      if (errno != EWOULDBLOCK || waitMs <= 0 || SteadyMs() >= deadline) break;
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
    if (result != 0) {
      mutex_.Unlock();
      return false;
    }
    if (attempt >= kMaxReplacedFileRetries || StillNamesFile(fd_, path_)) break;
    // The file was replaced while we waited: whoever uses the new one is not excluded by
    // our hold on the old one.
    if (!Reopen()) break;  // keep the hold we have rather than none
  }
  depth_ = 1;
  return true;
}

bool ProcessLock::Lock() { return Acquire(-1); }

bool ProcessLock::LockFor(std::int32_t ms) { return Acquire(ms < 0 ? 0 : ms); }

bool ProcessLock::TryLock() { return Acquire(0); }

void ProcessLock::Unlock() KAVREL_NO_THREAD_SAFETY_ANALYSIS {
  if (depth_ > 0 && --depth_ == 0 && fd_ >= 0) flock(fd_, LOCK_UN);
  mutex_.Unlock();
}

}  // namespace kavrel::platform
