// jobs/BufferPool.cpp - the two queues between the receive and the assembly thread.
//
// A take waits on its queue's event in bounded slices and looks at running before the queue,
// so a stopped pool hands out nothing even while buffers are free. The waiter resets the event
// while it still holds the queue's mutex and a put signals while holding the same mutex, so a
// put between the waiter's release and its wait leaves the event set and is not missed.
#include "jobs/BufferPool.h"

#include <new>

namespace kavrel {

namespace {

// One take from a queue: the oldest item, or null once the pool is not running.
template <typename AfterPop>
std::uint8_t* TakeFrom(platform::Mutex& mutex, NodeRing& queue, platform::Event& event,
                       const std::atomic<bool>& running, std::int32_t waitMs,
                       AfterPop afterPop) KAVREL_NO_THREAD_SAFETY_ANALYSIS {
  for (;;) {
    {
      platform::MutexLock lock(mutex);
      if (!running.load()) return nullptr;
      if (queue.count() > 0) {
        auto* buffer = static_cast<std::uint8_t*>(queue.PopFront());
        afterPop();
        return buffer;
      }
      event.Reset();
    }
    event.Wait(waitMs);
  }
}

}  // namespace

BufferPool::~BufferPool() { FreeAll(); }

bool BufferPool::Allocate() {
  // Once only: a second call would strand the buffers already circulating.
  if (buffers_ != nullptr) return true;
  if (bufferCount > 0) {
    // One node more than there are buffers, so a ring holding every buffer still has an empty
    // node after its tail.
    {
      platform::MutexLock lock(freeMutex_);
      freeQueue_.Build(bufferCount + 1);
    }
    {
      platform::MutexLock lock(filledMutex_);
      filledQueue_.Build(bufferCount + 1);
    }
    buffers_ = new (std::nothrow) std::uint8_t*[bufferCount];
  }
  if (buffers_ != nullptr && bufferSize > 0) {
    platform::MutexLock lock(freeMutex_);
    for (std::int32_t i = 0; i < bufferCount; ++i) {
      auto* buffer = new (std::nothrow) std::uint8_t[bufferSize];
      if (buffer == nullptr) continue;  // the pool works with fewer buffers
      if (freeQueue_.PushBack(buffer) == -1) {
        delete[] buffer;  // a ring without nodes: nothing can circulate, keep nothing
        continue;
      }
      buffers_[allocated_++] = buffer;
    }
    freeCount_.store(freeQueue_.count());
  }
  {
    platform::MutexLock lock(flowLock);
    flowOpen = 1;
  }
  return true;
}

std::uint8_t* BufferPool::TakeFree() {
  return TakeFrom(freeMutex_, freeQueue_, freeEvent_, running, kTakeFreeWaitMs,
                  [this]()
                      KAVREL_NO_THREAD_SAFETY_ANALYSIS { freeCount_.store(freeQueue_.count()); });
}

std::uint8_t* BufferPool::TakeFilled() {
  return TakeFrom(filledMutex_, filledQueue_, filledEvent_, running, kTakeFilledWaitMs, [] {});
}

void BufferPool::Halt() {
  running.store(false);
  // Signalled under the queue mutexes, like a put: a waiter that has just reset its event
  // still finds it set.
  {
    platform::MutexLock lock(freeMutex_);
    freeEvent_.Set();
  }
  platform::MutexLock lock(filledMutex_);
  filledEvent_.Set();
}

bool BufferPool::PutFree(std::uint8_t* buffer) {
  if (buffer == nullptr) return false;
  platform::MutexLock lock(freeMutex_);
  const std::int32_t result = freeQueue_.PushBack(buffer);
  freeCount_.store(freeQueue_.count());
  freeEvent_.Set();  // signalled whether or not the push succeeded
  return result != -1;
}

bool BufferPool::PutFilled(std::uint8_t* buffer) {
  if (buffer == nullptr) return false;
  platform::MutexLock lock(filledMutex_);
  const std::int32_t result = filledQueue_.PushBack(buffer);
  filledEvent_.Set();
  return result != -1;
}

void BufferPool::FreeAll() {
  {
    platform::MutexLock lock(freeMutex_);
    while (freeQueue_.PopBack() != nullptr) {
    }
    freeQueue_.FreeNodes();
    freeCount_.store(0);
  }
  {
    platform::MutexLock lock(filledMutex_);
    while (filledQueue_.PopBack() != nullptr) {
    }
    filledQueue_.FreeNodes();
  }
  // Every buffer Allocate made is released here exactly once, including one a job still held
  // when it stopped (it is in neither queue).
  for (std::int32_t i = 0; i < allocated_; ++i) delete[] buffers_[i];
  delete[] buffers_;
  buffers_ = nullptr;
  allocated_ = 0;
}

void BufferPool::Destroy() {
  running.store(false);
  FreeAll();
}

}  // namespace kavrel
