// tests/support/AsyncCall.h - runs one call on a thread of its own and tells when it returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/Event.h"

namespace kavrel::test {

// cancel, when given, runs before the join if the call has not been seen to return (a failed
// test), so that it can end the call (close the connection) instead of hanging the test.
class AsyncCall {
 public:
  explicit AsyncCall(std::function<std::int32_t()> call, std::function<void()> cancel = {})
      : cancel_(std::move(cancel)), thread_([this, call = std::move(call)] {
          result_.store(call());
          done_.Set();
        }) {}
  ~AsyncCall() {
    if (!finished_ && cancel_) cancel_();
    thread_.join();
  }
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
  std::function<void()> cancel_;
  std::thread thread_;  // last: starts once everything above is built
};

// Result of BoundedRecv when the call had to be ended by closing the connection.
inline constexpr std::int32_t kRecvDidNotReturn = -100000;

// Runs connection.Recv on a thread of its own; when it has not returned within timeoutMs the
// connection is closed to end it, and the result is kRecvDidNotReturn. A faulty Recv then fails
// the test instead of hanging it.
template <typename Connection>
std::int32_t BoundedRecv(Connection& connection, std::uint8_t* buffer, std::int32_t length,
                         std::int32_t timeoutMs = 10000) {
  AsyncCall call([&] { return connection.Recv(buffer, length); }, [&] { connection.Close(); });
  return call.WaitDone(timeoutMs) ? call.result() : kRecvDidNotReturn;
}

}  // namespace kavrel::test
