// jobs/JobThread.cpp - starting, stopping and joining a job's thread.
#include "jobs/JobThread.h"

#include <new>
#include <system_error>

namespace kavrel {

namespace {

// The thread's body. A job's loop must not take the host down: anything thrown out of it ends
// this job only (its scoped lock has released jobMutex on the way out).
void RunJob(Job* job) {
  try {
    job->Run();
  } catch (...) {
    job->runState.store(JobState::kStopping);
  }
}

}  // namespace

std::unique_ptr<JobThread> JobThread::Launch(Job* job) {
  std::unique_ptr<JobThread> record(new (std::nothrow) JobThread(job));
  if (record == nullptr) return nullptr;
  if (job == nullptr) return record;  // nothing to run; StopAndWait has nothing to do
  try {
    record->thread_ = std::thread(RunJob, job);
    record->id_ = record->thread_.get_id();
  } catch (const std::system_error&) {
    // The thread could not be created: the owner goes on as if the job ran, and StopAndWait
    // later only stops the job.
  }
  return record;
}

void JobThread::StopAndWait() {
  try {
    if (job_ != nullptr) job_->Stop();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // never wait for ourselves; the loop ends by itself after Stop
      } else {
        thread_.join();
      }
    }
  } catch (...) {
    // Ends quietly; a thread that could not be joined is let go so that no std::thread is
    // destroyed while joinable.
    if (thread_.joinable()) thread_.detach();
  }
}

// Only a thread still joinable needs the stop: after StopAndWait the job may already be gone.
JobThread::~JobThread() {
  if (thread_.joinable()) StopAndWait();
}

}  // namespace kavrel
