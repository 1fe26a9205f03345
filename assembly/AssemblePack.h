// assembly/AssemblePack.h - the assembly job: drains the pool's filled queue into frames.
//
// Each step takes the oldest filled buffer, feeds it to the session's FrameBufferManager (one
// packet in packet mode, a run of stream bytes in stream mode) and puts the buffer back free.
// In stream mode it also reports, through the caller's flow-control callback, a stream parse
// error (event 3, which ends the job) and the recovery of the pool's fill level (event 2).
#pragma once

#include <atomic>
#include <cstdint>

#include "assembly/BaseJob.h"
#include "assembly/FlowControl.h"

namespace kavrel {

class BufferPool;
class FrameBufferManager;
class FrameManager;

inline constexpr std::int32_t kDefaultSlotCount = 5;
inline constexpr std::int32_t kDefaultSlotSize = 1048576;
inline constexpr std::int32_t kEmptyPoolSleepMs = 2;

class AssemblePack : public BaseJob {
 public:
  AssemblePack() = default;
  // Destroys the FrameBufferManager. Only after the job's thread has ended.
  ~AssemblePack() override;

  // Caller's thread (InitNetwork). Makes a FrameBufferManager with slotCount() slots of
  // slotSize() bytes and gives it the frame manager, the mode and the tag. A second Prepare
  // replaces (and destroys) the manager of the first. False for a null pool or when the
  // manager or its slots cannot be made.
  bool Prepare(BufferPool* pool, FrameManager* frameManager, std::uint8_t tcpStream,
               std::int32_t reassemblyTag);

  // Releases a playback gate that holds the assembly thread, then sets runState to 2 and clears
  // the flow-control target. Never waits for the thread.
  void Stop() override;

  // Installs the caller's flow-control callback with its user value and context as one unit.
  void SetFlowCallback(std::int32_t user, FlowCallback callback, void* context);

  // Slot count and size for the next Prepare; false (nothing changed) when either is not
  // positive.
  bool SetFrameBuffer(std::int32_t count, std::int32_t size);
  std::int32_t slotCount() const { return slotCount_.load(std::memory_order_relaxed); }
  std::int32_t slotSize() const { return slotSize_.load(std::memory_order_relaxed); }

  FrameBufferManager* frames() const { return frames_.load(std::memory_order_acquire); }

 protected:
  bool Step() KAVREL_NO_THREAD_SAFETY_ANALYSIS override;

 private:
  // Written by Prepare under jobMutex; read by steps (under jobMutex) and by Stop, which runs
  // on the session's calling thread like Prepare and never overlaps it.
  std::atomic<FrameBufferManager*> frames_{nullptr};
  BufferPool* pool_ = nullptr;  // not owned; written by Prepare under jobMutex
  // Written by SetFrameBuffer on the caller's thread, read by Prepare.
  std::atomic<std::int32_t> slotCount_{kDefaultSlotCount};
  std::atomic<std::int32_t> slotSize_{kDefaultSlotSize};
  std::uint8_t tcpStream_ = 0;  // written by Prepare under jobMutex
  FlowTarget flow_ KAVREL_GUARDED_BY(jobMutex);
};

}  // namespace kavrel
