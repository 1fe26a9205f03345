// jobs/Job.cpp - the loop every worker job runs on its thread.
#include "jobs/Job.h"

#include <thread>

#include "platform/Clock.h"

namespace kavrel {

Job::ControlLock::ControlLock(Job& job) : job_(job) {
  job_.controlWaiters_.fetch_add(1);
  job_.jobMutex.Lock();
  job_.controlWaiters_.fetch_sub(1);
}

Job::ControlLock::~ControlLock() { job_.jobMutex.Unlock(); }

std::int32_t Job::Run() {
  for (;;) {
    {
      platform::MutexLock lock(jobMutex);
      const JobState state = runState.load();
      if (state == JobState::kIdle) {
        // Idle sleeps keep the mutex, so a start waits at most about one sleep.
        platform::SleepMs(kJobIdleSleepMs);
      } else if (state == JobState::kStopping) {
        return 1;
      } else if (!Step()) {
        runState.store(JobState::kStopping);
      }
    }
    // Let a waiting owner in before the next pass takes the mutex again.
    while (controlWaiters_.load() > 0) std::this_thread::yield();
  }
}

void Job::Begin() {
  ControlLock lock(*this);
  runState.store(JobState::kRunning);
}

}  // namespace kavrel
