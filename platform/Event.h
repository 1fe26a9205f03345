// platform/Event.h - an auto-reset event with timed waits (the Windows event's semantics).
//
// Set() leaves the event signalled until one Wait() consumes it; a Set() that comes before the
// Wait() is not lost. Reset() clears it. Any thread may call any operation.
#pragma once

#include <cstdint>

#include <condition_variable>
#include <mutex>

namespace kavrel::platform {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  // Like Set, but the waiter is woken after the event's lock is released, so that it does not
  // wake only to wait for that lock. Only for an event that outlives every call to it: a waiter
  // must not destroy the event as soon as its Wait returns.
  void SetUncontended();
  void Reset();
  // Waits at most timeoutMs milliseconds (negative: without limit). True when signalled; the
  // signal is consumed.
  bool Wait(std::int32_t timeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;  // guarded by mutex_
};

}  // namespace kavrel::platform
