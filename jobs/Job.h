// jobs/Job.h - a worker job: one loop on a thread of its own, steered by runState.
//
// The loop's thread alone runs steps; the owner's threads steer the job only through runState,
// which is atomic, so a start or a stop never waits for a step in progress, whatever the step is
// waiting for (a socket, a pool buffer, a slow consumer). A stop asks a step that may wait
// without a time limit to end that wait (WakeStep) and returns; the loop sees the stop after
// that step. runState: idle, running, stopping; nothing sets it back to idle.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Event.h"

namespace kavrel {

// Idle until the owner starts the job, running until it is stopped or a step fails; nothing
// goes back to idle.
enum class JobState : std::int32_t { kIdle, kRunning, kStopping };

class Job {
 public:
  Job() = default;
  virtual ~Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // The loop, on the job's thread: waits while idle, one Step() per pass while running, and
  // once runState is stopping calls AfterLastStep() and returns. A step that reports false
  // stops the job.
  virtual std::int32_t Run();
  // Any thread, the job's own included; never waits for a step. Sets runState to stopping,
  // wakes the idle wait and a step that waits (WakeStep).
  virtual void Stop();
  // The owner starts the job: runState = running (a stopped job stays stopped). Never waits.
  void Begin();

  // Written by the owner's threads and by the loop; read by both without a lock.
  std::atomic<JobState> runState{JobState::kIdle};

 protected:
  // One unit of work, on the job's thread; false ends the job.
  virtual bool Step() = 0;
  // Called by Stop on the stopping thread: a job whose step may wait without a time limit ends
  // that wait here.
  virtual void WakeStep() {}
  // The job's thread, once, after its last step: gives back what the steps held.
  virtual void AfterLastStep() {}

 private:
  platform::Event startOrStop_;  // set by Begin and Stop; the idle wait sleeps on it
};

}  // namespace kavrel
