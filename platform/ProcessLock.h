// platform/ProcessLock.h - a lock shared by every process of the machine, named by a text.
//
// A system-wide named mutex that only the user who runs the process can take. On POSIX it lives
// on a lock file (<folder>/<name>.lock, in a folder of the user's such as the log folder) that
// is made readable and writable by its owner alone, locked with flock(), so the kernel drops it
// the moment its holder dies; a lock file owned by another user is refused. On Windows it is a
// named mutex object whose name hashes the folder and the name together; one that another user
// made first is refused, and a mutex left by a holder that died counts as acquired. Either way a
// process killed while it holds the lock never blocks another one. Inside one process a re-entrant
// mutex orders the threads; the thread that holds the lock may take it again.
//
// POSIX: a child made by fork() does not share its parent's hold: its first Lock() opens the
// file anew. Fork only while no other thread of the process is inside Lock()..Unlock().
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Mutex.h"
#include "platform/ThreadSafety.h"

namespace kavrel::platform {

class KAVREL_CAPABILITY("process lock") ProcessLock {
 public:
  ProcessLock() = default;
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  // Opens, creating it when missing, the lock named name: one path component of at most 255
  // bytes, neither "." nor "..". Does nothing and answers true when already open. Not owned
  // on opening.
  bool OpenIn(const char* folder, const char* name);

  // Forgets the lock file. Waits for a thread of this process that holds the lock to let go;
  // from the holding thread itself the hold ends here and the matching Unlock() calls only
  // unwind the re-entrant count.
  void Close();
  bool IsOpen() const;

  // Waits without limit. False, holding nothing, when the lock is not open or cannot be taken.
  bool Lock() KAVREL_TRY_ACQUIRE(true);
  // As Lock(), but false once ms milliseconds have passed without the lock (held by another
  // process, or by another thread of this one).
  bool LockFor(std::int32_t ms) KAVREL_TRY_ACQUIRE(true);
  // As Lock(), but false at once when another process holds the lock. Another thread of this
  // process that holds it still makes this wait for it.
  bool TryLock() KAVREL_TRY_ACQUIRE(true);
  void Unlock() KAVREL_RELEASE();

 private:
  static constexpr std::size_t kMaxPathBytes = 4096;

  // waitMs: negative waits without limit, 0 not at all.
  bool Acquire(std::int32_t waitMs);
  bool Reopen() KAVREL_REQUIRES(mutex_);

  mutable Mutex mutex_;  // orders this process's threads; held from Lock() to Unlock()
#if defined(_WIN32)
  void* handle_ KAVREL_GUARDED_BY(mutex_) = nullptr;           // the named mutex object
  unsigned long long nameHash_ KAVREL_GUARDED_BY(mutex_) = 0;  // names the object
#else
  int fd_ KAVREL_GUARDED_BY(mutex_) = -1;
  int openedBy_ KAVREL_GUARDED_BY(mutex_) = 0;  // process id that opened fd_
  char path_[kMaxPathBytes] KAVREL_GUARDED_BY(mutex_) = {};
#endif
  int depth_ KAVREL_GUARDED_BY(mutex_) = 0;  // re-entrant holds of the owning thread
};

}  // namespace kavrel::platform
