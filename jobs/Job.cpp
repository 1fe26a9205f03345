// jobs/Job.cpp - the loop every worker job runs on its thread.
#include "jobs/Job.h"

namespace kavrel {

std::int32_t Job::Run() {
  for (;;) {
    const JobState state = runState.load();
    if (state == JobState::kStopping) break;
    if (state == JobState::kIdle) {
      // Woken by Begin or Stop; the bound only guards against a lost wake.
      startOrStop_.Wait(1000);
      continue;
    }
    if (!Step()) {
      JobState running = JobState::kRunning;
      runState.compare_exchange_strong(running, JobState::kStopping);
    }
  }
  AfterLastStep();
  return 1;
}

void Job::Stop() {
  runState.store(JobState::kStopping);
  startOrStop_.Set();
  WakeStep();
}

void Job::Begin() {
  JobState idle = JobState::kIdle;
  runState.compare_exchange_strong(idle, JobState::kRunning);
  startOrStop_.Set();
}

}  // namespace kavrel
