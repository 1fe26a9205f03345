// player/decoding/PlayerMutex.h - the decoding player's mutex, annotated for clang's
// thread-safety analysis.
//
// libstdc++'s std::mutex carries no capability attributes, so a field guarded by one cannot be
// checked. This wrapper can: VARDO_GUARDED_BY names it, and a clang build with -Wthread-safety
// proves every access holds it. The macros expand to nothing for other compilers. Waits on a
// std::condition_variable_any take the MutexLock itself.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VARDO_TSA(x) __attribute__((x))
#else
#define VARDO_TSA(x)
#endif
#define VARDO_CAPABILITY(x) VARDO_TSA(capability(x))
#define VARDO_SCOPED_CAPABILITY VARDO_TSA(scoped_lockable)
#define VARDO_GUARDED_BY(x) VARDO_TSA(guarded_by(x))
#define VARDO_REQUIRES(...) VARDO_TSA(requires_capability(__VA_ARGS__))
#define VARDO_EXCLUDES(...) VARDO_TSA(locks_excluded(__VA_ARGS__))
#define VARDO_ACQUIRE(...) VARDO_TSA(acquire_capability(__VA_ARGS__))
#define VARDO_RELEASE(...) VARDO_TSA(release_capability(__VA_ARGS__))
#define VARDO_NO_ANALYSIS VARDO_TSA(no_thread_safety_analysis)

namespace vardo {

class VARDO_CAPABILITY("mutex") Mutex {
 public:
  void lock() VARDO_ACQUIRE() { mutex_.lock(); }
  void unlock() VARDO_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds the mutex for its scope. lock() and unlock() exist for condition_variable_any, which
// releases the mutex while it waits and holds it again when it returns.
class VARDO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VARDO_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() VARDO_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For the condition variable only: it gives the mutex back before it returns, so to the
  // analysis the lock is held throughout.
  void lock() VARDO_NO_ANALYSIS { mutex_.lock(); }
  void unlock() VARDO_NO_ANALYSIS { mutex_.unlock(); }

 private:
  Mutex& mutex_;
};

}  // namespace vardo
