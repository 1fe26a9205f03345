// jobs/BufferPool.h - the free and filled queues of equal-size receive buffers.
//
// The receive thread takes free buffers and puts filled ones; the assembly thread takes filled
// buffers and puts them back free. Both takes block while the pool runs and return null within
// one wait once it stops. Everything is allocated once, by Allocate.
#pragma once

#include <atomic>
#include <cstdint>

#include "jobs/NodeRing.h"
#include "platform/Event.h"
#include "platform/Mutex.h"

namespace kavrel {

inline constexpr std::int32_t kTcpPoolBuffers = 40;
inline constexpr std::int32_t kTcpPoolBufferSize = 262144;
inline constexpr std::int32_t kPacketPoolBuffers = 256;
inline constexpr std::int32_t kPacketPoolBufferSize = 1648;
inline constexpr std::int32_t kTakeFreeWaitMs = 1000;
inline constexpr std::int32_t kTakeFilledWaitMs = 200;

class BufferPool {
 public:
  BufferPool() = default;
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Builds both rings with bufferCount + 1 nodes and fills the free queue; sets flowOpen to 1.
  // Called once on the caller's thread before either job runs.
  bool Allocate();
  // Receive thread. An empty buffer; null as soon as the pool is not running.
  std::uint8_t* TakeFree();
  // Assembly thread. The oldest filled buffer; null as soon as the pool is not running.
  std::uint8_t* TakeFilled();
  bool PutFree(std::uint8_t* buffer);
  bool PutFilled(std::uint8_t* buffer);
  void FreeAll();
  void Destroy();
  // Stops the pool and wakes both takes at once, so that a thread blocked in a take sees the
  // stop now instead of at the end of its wait.
  void Halt();

  // Free buffers now; read under flowLock without the queue's mutex, as a level gauge.
  std::int32_t FreeCount() const { return freeCount_.load(std::memory_order_relaxed); }

  std::int32_t bufferCount = 0;      // set by the session before Allocate
  std::int32_t bufferSize = 0;       // set by the session before Allocate
  std::atomic<bool> running{false};  // written by the caller's thread, read under the queue locks
  std::int32_t flowOpen KAVREL_GUARDED_BY(flowLock) = 0;
  platform::Mutex flowLock;  // guards flowOpen and the flow-control test with its callback

 private:
  platform::Mutex freeMutex_;
  platform::Mutex filledMutex_;
  NodeRing freeQueue_ KAVREL_GUARDED_BY(freeMutex_);
  NodeRing filledQueue_ KAVREL_GUARDED_BY(filledMutex_);
  platform::Event freeEvent_;
  platform::Event filledEvent_;
  std::atomic<std::int32_t> freeCount_{0};  // mirrors freeQueue_.count() for other threads
  std::uint8_t** buffers_ = nullptr;        // every buffer Allocate made, for FreeAll
  std::int32_t allocated_ = 0;
};

}  // namespace kavrel
