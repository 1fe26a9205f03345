// platform/Mutex.h - the re-entrant mutex that stands in for Windows mutexes and critical
// sections.
//
// Re-entrant on purpose: a callback that runs under a job's mutex, the gate's mutex, the pool's
// flow lock or the record writer's lock may call back into the same object on the same thread
// (Stop() from a decode callback, StopLocalRecord() from a record notice) and must not deadlock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/ThreadSafety.h"

namespace kavrel::platform {

class KAVREL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() KAVREL_ACQUIRE() { mutex_.lock(); }
  void Unlock() KAVREL_RELEASE() { mutex_.unlock(); }
  bool TryLock() KAVREL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Waits at most ms milliseconds; false, holding nothing, when the time ran out. For locks
  // that are rarely contended (the log's): the first try nearly always succeeds, and a contended
  // one is tried again each millisecond. (A timed mutex would wait in pthread_mutex_clocklock,
  // which the thread sanitizer of this toolchain does not see.)
  bool TryLockFor(std::int32_t ms) KAVREL_TRY_ACQUIRE(true) {
    if (mutex_.try_lock()) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (mutex_.try_lock()) return true;
    }
    return false;
  }

  // BasicLockable, so that std::unique_lock and condition_variable_any work with it.
  void lock() KAVREL_ACQUIRE() { mutex_.lock(); }
  void unlock() KAVREL_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a Mutex for a scope; releases it on every way out, an exception included.
class KAVREL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KAVREL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() KAVREL_RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace kavrel::platform
