// assembly/BaseJob.h - a worker job: one loop on a thread of its own, steered by runState.
//
// Every step of the loop runs while the thread holds jobMutex, so Stop() and a start wait until
// the current step is over. runState: 0 idle, 1 running, 2 stopping; nothing sets it back to 0.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Mutex.h"

namespace kavrel {

inline constexpr std::int32_t kJobIdle = 0;
inline constexpr std::int32_t kJobRunning = 1;
inline constexpr std::int32_t kJobStopping = 2;
inline constexpr std::int32_t kJobIdleSleepMs = 10;

class BaseJob {
 public:
  BaseJob() = default;
  virtual ~BaseJob() = default;
  BaseJob(const BaseJob&) = delete;
  BaseJob& operator=(const BaseJob&) = delete;

  // The loop: idle sleeps of 10 ms while holding jobMutex, one Step() per pass while running,
  // return once runState is 2. A step that reports false sets runState to 2.
  virtual std::int32_t Run();
  // Sets runState to 2 under jobMutex and clears the job's flow-control callback.
  virtual void Stop() = 0;

  // The owner starts the job: runState = 1 under jobMutex.
  void Begin();

  // Holds jobMutex for a scope on behalf of a thread other than the loop's (Stop, a start, a
  // callback installation). The loop releases the mutex only for an instant between two passes
  // and Linux mutexes are not fair, so a plain lock from another thread could wait for many
  // passes; while a ControlLock is waiting, the loop steps aside after its release until the
  // waiter has the mutex. Re-entrant like the mutex: a callback on the loop's own thread may
  // take it too.
  class KAVREL_SCOPED_CAPABILITY ControlLock {
   public:
    explicit ControlLock(BaseJob& job) KAVREL_ACQUIRE(job.jobMutex);
    ~ControlLock() KAVREL_RELEASE();
    ControlLock(const ControlLock&) = delete;
    ControlLock& operator=(const ControlLock&) = delete;

   private:
    BaseJob& job_;
  };

  platform::Mutex jobMutex;
  // Written under jobMutex; atomic so that owners may read it without the lock.
  std::atomic<std::int32_t> runState{kJobIdle};

 protected:
  // One unit of work, run under jobMutex; false ends the job.
  virtual bool Step() = 0;

 private:
  // Number of ControlLocks waiting for jobMutex; atomic, read by the loop between passes.
  std::atomic<std::int32_t> controlWaiters_{0};
};

}  // namespace kavrel
