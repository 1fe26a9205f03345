// jobs/BufferPool.cpp - the two queues between the receive and the assembly thread.
//
// A take waits on its queue's event in bounded slices and looks at running before the queue,
// so a stopped pool hands out nothing even while buffers are free. The waiter marks itself
// asleep and resets the event while it still holds the queue's mutex. A put looks at the mark
// under the same mutex and, when it is set, clears it and signals once the mutex is released:
// the reset came before the put's look, so the signal after it is not missed, and the woken
// taker does not find the queue still locked by the put that woke it. A put while nobody
// sleeps signals nothing. A signal that arrives late, after the taker has woken for another
// reason and gone back to sleep, only makes it look at the queue once more.
#include "jobs/BufferPool.h"

#include <new>
#include <utility>

namespace kavrel {

namespace {

// One take from a queue: up to max of the oldest items into out, 0 once the pool is not
// running. A waitMs of 0 answers 0 at once for an empty queue instead of waiting; waits of
// waitMs follow one another until an item comes, or, with onceOnly, the take answers 0 after
// the first. beforeSleep runs, outside the queue's mutex, each time the take is about to wait.
template <typename AfterPop, typename BeforeSleep>
std::int32_t TakeFrom(platform::Mutex& mutex, NodeRing& queue, platform::Event& event, bool& asleep,
                      const std::atomic<bool>& running, std::int32_t waitMs, bool onceOnly,
                      std::uint8_t** out, std::int32_t max, AfterPop afterPop,
                      BeforeSleep beforeSleep) KAVREL_NO_THREAD_SAFETY_ANALYSIS {
  if (max <= 0) return 0;
  for (bool waited = false;; waited = true) {
    {
      platform::MutexLock lock(mutex);
      asleep = false;
      if (!running.load()) return 0;
      if (queue.count() > 0) {
        std::int32_t taken = 0;
        while (taken < max && queue.count() > 0) {
          out[taken++] = static_cast<std::uint8_t*>(queue.PopFront());
        }
        afterPop();
        return taken;
      }
      if (waitMs == 0 || (onceOnly && waited)) return 0;
      asleep = true;
      event.Reset();
    }
    beforeSleep();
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
  std::uint8_t* buffer = nullptr;
  TakeFree(&buffer, 1);
  return buffer;
}

std::int32_t BufferPool::TakeFree(std::uint8_t** out, std::int32_t max) {
  return TakeFreeWaiting(out, max, kTakeFreeWaitMs);
}

std::int32_t BufferPool::TryTakeFree(std::uint8_t** out, std::int32_t max) {
  return TakeFreeWaiting(out, max, 0);
}

std::int32_t BufferPool::TakeFreeWaiting(std::uint8_t** out, std::int32_t max,
                                         std::int32_t waitMs) {
  // The assembly thread gives buffers back only for those it was handed: what was put quietly
  // goes on before the wait, or the two sides could wait on each other for a whole wait.
  return TakeFrom(
      freeMutex_, freeQueue_, freeEvent_, freeTakerAsleep_, running, waitMs, false, out, max,
      [this]() KAVREL_NO_THREAD_SAFETY_ANALYSIS { freeCount_.store(freeQueue_.count()); },
      [this]() { HandOnFilled(); });
}

std::uint8_t* BufferPool::TakeFilled() {
  std::uint8_t* buffer = nullptr;
  TakeFilled(&buffer, 1);
  return buffer;
}

std::int32_t BufferPool::TakeFilled(std::uint8_t** out, std::int32_t max) {
  return TakeFilledWaiting(out, max, false);
}

std::int32_t BufferPool::TakeFilledOrWait(std::uint8_t** out, std::int32_t max) {
  return TakeFilledWaiting(out, max, true);
}

void BufferPool::WakeFilledTaker() {
  platform::MutexLock lock(filledMutex_);
  filledEvent_.Set();
}

std::int32_t BufferPool::TakeFilledWaiting(std::uint8_t** out, std::int32_t max, bool onceOnly) {
  return TakeFrom(
      filledMutex_, filledQueue_, filledEvent_, filledTakerAsleep_, running, kTakeFilledWaitMs,
      onceOnly, out, max,
      [this]() KAVREL_NO_THREAD_SAFETY_ANALYSIS {
        // Whatever was put quietly is taken now; nothing is left to hand on.
        quietPuts_ = 0;
        quietPending_.store(0, std::memory_order_relaxed);
      },
      [] {});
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

bool BufferPool::PutFree(std::uint8_t* buffer) { return PutFree(&buffer, 1); }

bool BufferPool::PutFree(std::uint8_t* const* buffers, std::int32_t count) {
  if (buffers == nullptr) return false;
  bool all = true;
  bool wake = false;
  {
    platform::MutexLock lock(freeMutex_);
    for (std::int32_t i = 0; i < count; ++i) {
      all = buffers[i] != nullptr && freeQueue_.PushBack(buffers[i]) != -1 && all;
    }
    freeCount_.store(freeQueue_.count());
    wake = std::exchange(freeTakerAsleep_, false);  // whether or not the pushes succeeded
  }
  if (wake) freeEvent_.SetUncontended();
  return all && count > 0;
}

bool BufferPool::PutFilled(std::uint8_t* buffer) {
  if (buffer == nullptr) return false;
  std::int32_t result = -1;
  bool wake = false;
  {
    platform::MutexLock lock(filledMutex_);
    result = filledQueue_.PushBack(buffer);
    wake = std::exchange(filledTakerAsleep_, false);
    quietPuts_ = 0;
    quietPending_.store(0, std::memory_order_relaxed);
  }
  if (wake) filledEvent_.SetUncontended();
  return result != -1;
}

bool BufferPool::PutFilledQuietly(std::uint8_t* buffer) {
  return PutFilledQuietly(&buffer, 1) == 1;
}

std::int32_t BufferPool::PutFilledQuietly(std::uint8_t* const* buffers, std::int32_t count) {
  if (buffers == nullptr || count <= 0) return 0;
  std::int32_t put = 0;
  bool wake = false;
  {
    platform::MutexLock lock(filledMutex_);
    while (put < count && buffers[put] != nullptr && filledQueue_.PushBack(buffers[put]) != -1) {
      ++put;
    }
    quietPuts_ += put;
    if (quietPuts_ >= kQuietPutLimit && filledTakerAsleep_) {
      wake = true;
      filledTakerAsleep_ = false;
      quietPuts_ = 0;
    }
    quietPending_.store(quietPuts_, std::memory_order_relaxed);
  }
  if (wake) filledEvent_.SetUncontended();
  return put;
}

void BufferPool::HandOnFilled() {
  if (quietPending_.load(std::memory_order_relaxed) == 0) return;
  bool wake = false;
  {
    platform::MutexLock lock(filledMutex_);
    wake = quietPuts_ > 0 && std::exchange(filledTakerAsleep_, false);
    quietPuts_ = 0;
    quietPending_.store(0, std::memory_order_relaxed);
  }
  if (wake) filledEvent_.SetUncontended();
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
