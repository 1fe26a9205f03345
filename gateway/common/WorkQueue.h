// gateway/common/WorkQueue.h - a few threads that run the slow parts of requests (waiting for a
// file to close, encoding a picture), so that the main loop never does.
//
// Jobs run in the order they were posted, on any of the queue's threads. The queue is bounded:
// Post refuses a job when kMostWaiting already wait, and the caller answers "busy" instead of
// piling up work. Stop lets the running jobs finish, drops the waiting ones (their destructors
// run, which is how a deferred HTTP answer learns it will not come) and joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/Mutex.h"

namespace kavrel::gateway {

class WorkQueue {
 public:
  static constexpr std::size_t kMostWaiting = 64;

  explicit WorkQueue(std::size_t threads);
  ~WorkQueue();  // Stop
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Any thread. False when the queue is full or stopped (the job is dropped).
  bool Post(std::function<void()> job);
  // Any thread but one of the queue's own. Idempotent.
  void Stop();

 private:
  void Run();

  platform::Mutex mutex_;
  std::condition_variable_any changed_;  // with mutex_: a job came, or stopping
  std::deque<std::function<void()>> jobs_ KAVREL_GUARDED_BY(mutex_);
  bool stopping_ KAVREL_GUARDED_BY(mutex_) = false;
  // Made by the constructor, joined by Stop (which the owner calls once it no longer posts).
  std::vector<std::thread> threads_;
};

}  // namespace kavrel::gateway
