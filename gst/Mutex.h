// gst/Mutex.h - a mutex with clang thread-safety annotations for the plugin's own fields.
//
// The plugin is an application of the library and sees only its public header, so it carries
// its own small annotated mutex rather than the library's. A plain std::mutex underneath: the
// plugin never locks one of these twice on a thread. The macros expand to nothing outside clang.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KAVRELSRC_TSA(x) __attribute__((x))
#else
#define KAVRELSRC_TSA(x)
#endif

#define KAVRELSRC_CAPABILITY(name) KAVRELSRC_TSA(capability(name))
#define KAVRELSRC_SCOPED_CAPABILITY KAVRELSRC_TSA(scoped_lockable)
#define KAVRELSRC_GUARDED_BY(m) KAVRELSRC_TSA(guarded_by(m))
#define KAVRELSRC_REQUIRES(...) KAVRELSRC_TSA(requires_capability(__VA_ARGS__))
#define KAVRELSRC_ACQUIRE(...) KAVRELSRC_TSA(acquire_capability(__VA_ARGS__))
#define KAVRELSRC_RELEASE(...) KAVRELSRC_TSA(release_capability(__VA_ARGS__))

namespace kavrel::gstsrc {

class KAVRELSRC_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // BasicLockable, so that std::condition_variable_any waits on it directly.
  void lock() KAVRELSRC_ACQUIRE() { mutex_.lock(); }
  void unlock() KAVRELSRC_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class KAVRELSRC_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KAVRELSRC_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() KAVRELSRC_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace kavrel::gstsrc
