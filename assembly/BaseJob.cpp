// assembly/BaseJob.cpp - the loop every worker job runs on its thread.
#include "assembly/BaseJob.h"

#include <thread>

#include "platform/Clock.h"

namespace kavrel {

BaseJob::ControlLock::ControlLock(BaseJob& job) : job_(job) {
  job_.controlWaiters_.fetch_add(1);
  job_.jobMutex.Lock();
  job_.controlWaiters_.fetch_sub(1);
}

BaseJob::ControlLock::~ControlLock() { job_.jobMutex.Unlock(); }

std::int32_t BaseJob::Run() {
  for (;;) {
    {
      platform::MutexLock lock(jobMutex);
      const std::int32_t state = runState.load();
      if (state == kJobIdle) {
        // Idle sleeps keep the mutex, so a start waits at most about one sleep.
        platform::SleepMs(kJobIdleSleepMs);
      } else if (state == kJobStopping) {
        return 1;
      } else if (!Step()) {
        runState.store(kJobStopping);
      }
    }
    // Let a waiting owner in before the next pass takes the mutex again.
    while (controlWaiters_.load() > 0) std::this_thread::yield();
  }
}

void BaseJob::Begin() {
  ControlLock lock(*this);
  runState.store(kJobRunning);
}

}  // namespace kavrel
