// tests/support/AsyncCall.h - runs one call on a thread of its own and tells when it returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/Event.h"

namespace kavrel::test {

class AsyncCall {
 public:
  explicit AsyncCall(std::function<std::int32_t()> call)
      : thread_([this, call = std::move(call)] {
          result_.store(call());
          done_.Set();
        }) {}
  ~AsyncCall() { thread_.join(); }
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;

  // True once the call has returned, waiting at most timeoutMs.
  bool WaitDone(std::int32_t timeoutMs) {
    if (finished_) return true;
    finished_ = done_.Wait(timeoutMs);
    return finished_;
  }
  std::int32_t result() const { return result_.load(); }

 private:
  platform::Event done_;
  std::atomic<std::int32_t> result_{0};
  bool finished_ = false;  // test thread only
  std::thread thread_;     // last: starts once everything above is built
};

}  // namespace kavrel::test
