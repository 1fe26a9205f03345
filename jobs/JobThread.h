// jobs/JobThread.h - ties a job to the thread that runs its loop.
#pragma once

#include <memory>
#include <thread>

#include "jobs/Job.h"

namespace kavrel {

class JobThread {
 public:
  ~JobThread();  // StopAndWait() when the thread has not been waited for yet
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Starts a thread that runs job->Run() at once. When the thread cannot be created the record
  // is still returned, without a thread, and StopAndWait only stops the job. Null only when
  // memory cannot be had.
  static std::unique_ptr<JobThread> Launch(Job* job);

  // Calls the job's Stop(), then waits without limit for the thread (when there is one) and
  // releases it. Never from the job's own thread. A second call only calls Stop() again.
  void StopAndWait();

  bool HasThread() const { return thread_.joinable(); }
  // True on the job's own thread. Any thread.
  bool IsCurrentThread() const { return id_ == std::this_thread::get_id(); }

 private:
  explicit JobThread(Job* job) : job_(job) {}
  Job* job_;            // not owned; written once by Launch
  std::thread thread_;  // touched only by the owner's thread
  std::thread::id id_;  // the thread's id, written once by Launch; no id without a thread
};

}  // namespace kavrel
