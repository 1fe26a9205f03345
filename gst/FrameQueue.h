// gst/FrameQueue.h - the bounded queue between the library's assembly thread and the
// element's streaming thread.
//
// The assembly thread (the decode callback) puts frames in; the streaming thread (the source's
// create function) takes them out. Two ways in:
//   - Push never waits: when the queue is full the oldest frame is dropped to make room and
//     counted. Live streams use it, so that a slow pipeline never stalls the assembly thread
//     (and with it the reception of the stream).
//   - PushWaiting waits while the queue is full, or while it is held and not empty: a recorded
//     stream played back loses nothing, and a held queue (the element paused) lets one frame
//     wait for the pipeline and holds the next one in the thread that delivers, as a pause should.
//     It returns at once, dropping the frame, while the queue is flushing.
// The stream's end (Finish) comes out of Pop after every frame queued before it. Flushing
// (the source's unlock) makes Pop and PushWaiting return at once until it is cleared.
//
// Item is any movable type; a dropped item is destroyed under the queue's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "platform/Mutex.h"
#include "platform/ThreadSafety.h"

namespace kavrel::gstsrc {

using platform::Mutex;
using platform::MutexLock;

enum class Ending { kNone, kEndOfStream, kParseError };

template <typename Item>
class FrameQueue {
 public:
  using Clock = std::chrono::steady_clock;
  enum class PopResult { kItem, kEnded, kFlushing, kTimedOut };

  explicit FrameQueue(std::size_t capacity) { SetCapacity(capacity); }
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Queues the item, dropping the oldest when full. Returns false when the item was not queued
  // (the stream has ended). Never waits.
  bool Push(Item item) {
    MutexLock lock(mutex_);
    if (ending_ != Ending::kNone) return false;
    while (items_.size() >= capacity_) {
      items_.pop_front();
      ++dropped_;
    }
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }

  // Queues the item once there is room and the queue is not held with a frame in it. Returns
  // false, not queuing it, when the queue is or becomes flushing, or the stream has ended.
  bool PushWaiting(Item item) {
    MutexLock lock(mutex_);
    while (!flushing_ && ending_ == Ending::kNone &&
           (items_.size() >= capacity_ || (held_ && !items_.empty()))) {
      changed_.wait(mutex_);
    }
    if (flushing_ || ending_ != Ending::kNone) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }

  // The stream has ended this way (the first ending given counts); Pop reports it once the
  // frames queued before it are taken.
  void Finish(Ending ending) {
    MutexLock lock(mutex_);
    if (ending_ == Ending::kNone) ending_ = ending;
    changed_.notify_all();
  }

  // Waits until an item is there (kItem, moved into *out), the queue is empty and the stream
  // has ended (kEnded), the queue flushes (kFlushing) or the deadline passes (kTimedOut).
  PopResult Pop(Item* out, Clock::time_point deadline) {
    MutexLock lock(mutex_);
    while (true) {
      if (flushing_) return PopResult::kFlushing;
      if (!items_.empty()) {
        *out = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return PopResult::kItem;
      }
      if (ending_ != Ending::kNone) return PopResult::kEnded;
      if (changed_.wait_until(mutex_, deadline) == std::cv_status::timeout &&
          Clock::now() >= deadline) {
        // One last look: an item or a flush may have come in with the timeout.
        if (flushing_ || !items_.empty() || ending_ != Ending::kNone) continue;
        return PopResult::kTimedOut;
      }
    }
  }

  void SetFlushing(bool flushing) {
    MutexLock lock(mutex_);
    flushing_ = flushing;
    changed_.notify_all();
  }

  void SetHeld(bool held) {
    MutexLock lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }

  // Empties the queue and forgets the ending and the flushing; keeps the drop count.
  void Reset() {
    MutexLock lock(mutex_);
    items_.clear();
    ending_ = Ending::kNone;
    flushing_ = false;
    held_ = false;
    changed_.notify_all();
  }

  Ending ending() {
    MutexLock lock(mutex_);
    return ending_;
  }
  std::uint64_t dropped() {
    MutexLock lock(mutex_);
    return dropped_;
  }
  std::size_t size() {
    MutexLock lock(mutex_);
    return items_.size();
  }
  // A smaller capacity takes effect at the next push, which drops down to it.
  void SetCapacity(std::size_t capacity) {
    MutexLock lock(mutex_);
    capacity_ = capacity == 0 ? 1 : capacity;
    changed_.notify_all();
  }

 private:
  Mutex mutex_;
  std::size_t capacity_ KAVREL_GUARDED_BY(mutex_) = 1;
  std::condition_variable_any changed_;  // with mutex_: an item, a flush, a hold or an ending
  std::deque<Item> items_ KAVREL_GUARDED_BY(mutex_);
  Ending ending_ KAVREL_GUARDED_BY(mutex_) = Ending::kNone;
  bool flushing_ KAVREL_GUARDED_BY(mutex_) = false;
  bool held_ KAVREL_GUARDED_BY(mutex_) = false;
  std::uint64_t dropped_ KAVREL_GUARDED_BY(mutex_) = 0;
};

}  // namespace kavrel::gstsrc
