// jobs/Job.h - a worker job: one loop on a thread of its own, steered by runState.
//
// Every step of the loop runs while the thread holds jobMutex, so Stop() and a start wait until
// the current step is over. runState: idle, running, stopping; nothing sets it back to idle.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Mutex.h"

namespace kavrel {

// Idle until the owner starts the job, running until it is stopped or a step fails; nothing
// goes back to idle.
enum class JobState : std::int32_t { kIdle, kRunning, kStopping };

inline constexpr std::int32_t kJobIdleSleepMs = 10;

class Job {
 public:
  Job() = default;
  virtual ~Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // The loop: idle sleeps of 10 ms while holding jobMutex, one Step() per pass while running,
  // return once runState is stopping. A step that reports false stops the job.
  virtual std::int32_t Run();
  // Sets runState to stopping under jobMutex and clears the job's flow-control callback.
  virtual void Stop() = 0;

  // The owner starts the job: runState = running under jobMutex.
  void Begin();

  // Holds jobMutex for a scope on behalf of a thread other than the loop's (Stop, a start, a
  // callback installation). The loop releases the mutex only for an instant between two passes
  // and Linux mutexes are not fair, so a plain lock from another thread could wait for many
  // passes; while a ControlLock is waiting, the loop steps aside after its release until the
  // waiter has the mutex. Re-entrant like the mutex: a callback on the loop's own thread may
  // take it too.
  class KAVREL_SCOPED_CAPABILITY ControlLock {
   public:
    explicit ControlLock(Job& job) KAVREL_ACQUIRE(job.jobMutex);
    ~ControlLock() KAVREL_RELEASE();
    ControlLock(const ControlLock&) = delete;
    ControlLock& operator=(const ControlLock&) = delete;

   private:
    Job& job_;
  };

  platform::Mutex jobMutex;
  // Written under jobMutex; atomic so that owners may read it without the lock.
  std::atomic<JobState> runState{JobState::kIdle};

 protected:
  // One unit of work, run under jobMutex; false ends the job.
  virtual bool Step() = 0;

 private:
  // Number of ControlLocks waiting for jobMutex; atomic, read by the loop between passes.
  std::atomic<std::int32_t> controlWaiters_{0};
};

}  // namespace kavrel
