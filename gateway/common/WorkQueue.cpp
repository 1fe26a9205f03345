// gateway/common/WorkQueue.cpp - see WorkQueue.h.
#include "common/WorkQueue.h"

#include <mutex>
#include <utility>

namespace kavrel::gateway {

using platform::MutexLock;

WorkQueue::WorkQueue(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkQueue::~WorkQueue() { Stop(); }

bool WorkQueue::Post(std::function<void()> job) {
  {
    MutexLock lock(mutex_);
    if (stopping_ || jobs_.size() >= kMostWaiting) return false;
    jobs_.push_back(std::move(job));
  }
  changed_.notify_one();
  return true;
}

void WorkQueue::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  changed_.notify_all();
  dropped.clear();  // outside the lock: a job's destructor may post or answer
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void WorkQueue::Run() {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mutex_);
      std::unique_lock<platform::Mutex> hold(mutex_, std::adopt_lock);
      changed_.wait(hold,
                    [&]() KAVREL_NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !jobs_.empty(); });
      hold.release();  // the MutexLock releases it
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace kavrel::gateway
