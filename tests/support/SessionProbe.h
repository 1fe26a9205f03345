// tests/support/SessionProbe.h - what the reliability tests watch of a session from outside:
// the frames its decode callback delivered, checked byte for byte against the synthetic stream,
// and the process's threads and file descriptors.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kavrel/Kavrel.h"
#include "support/ProcessCounts.h"
#include "support/SyntheticFrames.h"

namespace kavrel::test {

// One transport as the session and nss-server name it.
struct TransportCase {
  const char* name;
  const char* server;  // nss-server's --transport
  std::uint8_t tcpStream;
  std::uint32_t mode;     // InitNetwork's transportMode
  std::int32_t protocol;  // SetNssProtocolVersion
};

inline const TransportCase kAllTransports[] = {
    {"udp", "udp", 0, 0, 259},
    {"rp", "rp", 0, 3, 259},
    {"tcp", "tcp", 1, 0, 259},
};

inline void PrintTo(const TransportCase& t, std::ostream* os) { *os << t.name; }

struct ProcessResources {
  int threads = 0;
  int fds = 0;
  bool operator==(const ProcessResources&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ProcessResources& r) {
  return os << r.threads << " threads, " << r.fds << " descriptors";
}

// Where the system gives no handle count (Wine), only the threads are compared.
inline ProcessResources CurrentResources() {
  static const bool handlesCounted = [] {
    if (!HandleCountIsReal()) {
      std::cerr << "note: this system reports no handle count: only threads are compared\n";
    }
    return HandleCountIsReal();
  }();
  return {ThreadCount(), handlesCounted ? HandleCount() : 0};
}

// The counts to come back to. A first thread is started and joined before counting, so that a
// runtime that adds a helper thread of its own at the first thread creation (ThreadSanitizer
// does) has done so already.
inline ProcessResources BaselineResources() {
  std::thread([] {}).join();
  return CurrentResources();
}

// Threads end a moment after they are joined or detached; waits for the counts to come back.
inline ProcessResources WaitForResources(const ProcessResources& target,
                                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ProcessResources now = CurrentResources();
  while (!(now == target) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = CurrentResources();
  }
  return now;
}

// The index of a synthetic frame from its time.
inline std::int64_t SyntheticIndex(const StreamConfig& c, std::uint32_t seconds,
                                   std::uint32_t subSecond) {
  const std::uint32_t rate = synthetic::TimestampRate(c);
  const std::int64_t second = static_cast<std::int64_t>(seconds) - c.startTime;
  return second * rate + static_cast<std::int64_t>(subSecond) * rate / 1000;
}

// What a decode callback saw. Each frame is compared with the synthetic frame its time names as
// it arrives, so that a long stream keeps no copies.
class DeliveredFrames {
 public:
  explicit DeliveredFrames(const StreamConfig& config) : config_(config) {}

  static void Callback(_DECODEINFO* info, std::int32_t, unsigned char* data, std::int32_t length,
                       void* user) {
    static_cast<DeliveredFrames*>(user)->Add(*info, data, length);
  }

  void Add(const _DECODEINFO& info, const unsigned char* data, std::int32_t length) {
    if (info.videoLength == 0 && info.audioLength == 0 && info.seconds == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++empty_;  // the empty frame a stream marker puts into the run
      return;
    }
    const std::int64_t i = SyntheticIndex(config_, static_cast<std::uint32_t>(info.seconds),
                                          static_cast<std::uint32_t>(info.subSecond));
    bool good = i >= 0 && i < config_.frames && length >= 0;
    if (good) {
      const std::vector<std::uint8_t> expected =
          ExpectedFrame(config_, static_cast<std::uint32_t>(i));
      good = static_cast<std::size_t>(length) + kFrameHeaderSize == expected.size() &&
             std::memcmp(data, expected.data() + kFrameHeaderSize,
                         static_cast<std::size_t>(length)) == 0 &&
             static_cast<std::uint32_t>(info.videoLength) ==
                 synthetic::VideoBytes(config_, static_cast<std::uint32_t>(i)) &&
             static_cast<std::uint32_t>(info.audioLength) ==
                 synthetic::AudioBytes(config_, static_cast<std::uint32_t>(i));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (!good) ++corrupt_;
    if (good && i <= last_) ++outOfOrder_;
    if (good) last_ = i;
    changed_.notify_all();
  }

  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::size_t empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    return empty_;
  }
  std::size_t corrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return corrupt_;
  }
  // Good frames that came at or before one delivered earlier.
  std::size_t outOfOrder() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outOfOrder_;
  }

 private:
  const StreamConfig config_;
  std::mutex mutex_;
  std::condition_variable changed_;  // with mutex_: a frame arrived
  std::size_t count_ = 0;            // guarded by mutex_
  std::size_t corrupt_ = 0;          // guarded by mutex_
  std::size_t empty_ = 0;            // guarded by mutex_
  std::size_t outOfOrder_ = 0;       // guarded by mutex_
  std::int64_t last_ = -1;           // index of the latest good frame; guarded by mutex_
};

// Builds, connects and starts a session against 127.0.0.1:port with the usual request.
inline bool ConnectSession(Kavrel& session, const TransportCase& t, std::uint16_t port,
                           void* flowCallback = nullptr, void* flowContext = nullptr) {
  session.SetNssProtocolVersion(t.protocol);
  if (!session.InitNetwork("127.0.0.1", port, 0, t.tcpStream, t.mode, 0)) return false;
  if (flowCallback != nullptr && session.SetTCPRecordCB(7, flowCallback, flowContext) != 0) {
    return false;
  }
  const char request[] = "ch1";
  if (!session.RemoteMediaRequery(request, 3, 9)) return false;
  return session.Start();
}

}  // namespace kavrel::test
