// jobs/BufferPool.h - the free and filled queues of equal-size receive buffers.
//
// The receive thread takes free buffers and puts filled ones; the assembly thread takes filled
// buffers and puts them back free. Both takes block while the pool runs and return null within
// one wait once it stops. Everything is allocated once, by Allocate.
//
// A put wakes the other side only when it is asleep in its take. The receive thread may also
// put filled buffers quietly while more data is queued and wake the assembly thread once for
// the lot (HandOnFilled), so that a burst of datagrams costs one wake-up rather than one each;
// the assembly thread takes every filled buffer of a burst under one lock.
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
// A quiet put wakes a sleeping taker anyway once this many have gone in since the last wake.
inline constexpr std::int32_t kQuietPutLimit = 32;

class BufferPool {
 public:
  BufferPool() = default;
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Builds both rings with bufferCount + 1 nodes and fills the free queue; sets flowOpen to 1.
  // Called once on the caller's thread before either job runs.
  bool Allocate();
  // Receive thread. An empty buffer; null as soon as the pool is not running. Before it waits
  // for one, the filled buffers put quietly are handed on (HandOnFilled).
  std::uint8_t* TakeFree();
  // Receive thread. Up to max empty buffers into out under one lock; blocks like TakeFree until
  // there is one, and answers 0 as soon as the pool is not running.
  std::int32_t TakeFree(std::uint8_t** out, std::int32_t max);
  // Receive thread. Like TakeFree(out, max), but answers 0 at once when no buffer is free.
  std::int32_t TryTakeFree(std::uint8_t** out, std::int32_t max);
  // Assembly thread. The oldest filled buffer; null as soon as the pool is not running.
  std::uint8_t* TakeFilled();
  // Assembly thread. Up to max of the oldest filled buffers into out, oldest first; blocks like
  // TakeFilled until there is one, and answers 0 as soon as the pool is not running.
  std::int32_t TakeFilled(std::uint8_t** out, std::int32_t max);
  // Assembly thread. Like TakeFilled(out, max), but answers 0 after one wait of
  // kTakeFilledWaitMs (or a WakeFilledTaker) that brought nothing.
  std::int32_t TakeFilledOrWait(std::uint8_t** out, std::int32_t max);
  // Any thread: ends the current wait of a filled take at once.
  void WakeFilledTaker();
  bool PutFree(std::uint8_t* buffer);
  // Puts count buffers back free under one lock; false when any did not fit.
  bool PutFree(std::uint8_t* const* buffers, std::int32_t count);
  bool PutFilled(std::uint8_t* buffer);
  // Receive thread. Like PutFilled, but a sleeping taker is woken only every kQuietPutLimit
  // puts; HandOnFilled wakes it for those put since.
  bool PutFilledQuietly(std::uint8_t* buffer);
  // Puts count buffers filled and quietly under one lock, in order; the number put (a put
  // stops at the first that does not fit).
  std::int32_t PutFilledQuietly(std::uint8_t* const* buffers, std::int32_t count);
  void HandOnFilled();
  void FreeAll();
  void Destroy();
  // Stops the pool and wakes both takes at once, so that a thread blocked in a take sees the
  // stop now instead of at the end of its wait.
  void Halt();

  // Free buffers now, without the queue's mutex: a level gauge, and (acquire) what the puts
  // before it did is seen.
  std::int32_t FreeCount() const { return freeCount_.load(std::memory_order_acquire); }
  // Buffers Allocate made; written once by Allocate before either job runs.
  std::int32_t allocatedCount() const { return allocated_; }

  std::int32_t bufferCount = 0;      // set by the session before Allocate
  std::int32_t bufferSize = 0;       // set by the session before Allocate
  std::atomic<bool> running{false};  // written by the caller's thread, read under the queue locks
  std::int32_t flowOpen KAVREL_GUARDED_BY(flowLock) = 0;
  platform::Mutex flowLock;  // guards flowOpen and the flow-control test with its callback

 private:
  // The free take with a wait of waitMs (0: none).
  std::int32_t TakeFreeWaiting(std::uint8_t** out, std::int32_t max, std::int32_t waitMs);
  std::int32_t TakeFilledWaiting(std::uint8_t** out, std::int32_t max, bool onceOnly);

  platform::Mutex freeMutex_;
  platform::Mutex filledMutex_;
  NodeRing freeQueue_ KAVREL_GUARDED_BY(freeMutex_);
  NodeRing filledQueue_ KAVREL_GUARDED_BY(filledMutex_);
  platform::Event freeEvent_;
  platform::Event filledEvent_;
  // True while the take of the queue is asleep on its event: only then does a put signal.
  bool freeTakerAsleep_ KAVREL_GUARDED_BY(freeMutex_) = false;
  bool filledTakerAsleep_ KAVREL_GUARDED_BY(filledMutex_) = false;
  // Quiet puts since the taker was last woken; the atomic mirror lets HandOnFilled skip the
  // lock when there are none (written under filledMutex_, read by the receive thread).
  std::int32_t quietPuts_ KAVREL_GUARDED_BY(filledMutex_) = 0;
  std::atomic<std::int32_t> quietPending_{0};
  std::atomic<std::int32_t> freeCount_{0};  // mirrors freeQueue_.count() for other threads
  std::uint8_t** buffers_ = nullptr;        // every buffer Allocate made, for FreeAll
  std::int32_t allocated_ = 0;
};

}  // namespace kavrel
