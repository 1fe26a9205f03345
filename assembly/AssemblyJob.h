// assembly/AssemblyJob.h - the assembly job: drains the pool's filled queue into frames.
//
// Each step takes the oldest filled buffer, feeds it to the session's Reassembler (a run of
// stream bytes in stream mode) and puts the buffer back free; in packet mode a step takes every
// filled buffer there is, up to kPacketBatch, and feeds their packets in order;
// the reassembler hands every finished frame to the job's FrameHandOff.
// In stream mode it also reports, through the caller's flow-control callback, a stream parse
// error (event 3, which ends the job) and the recovery of the pool's fill level (event 2).
#pragma once

#include <atomic>
#include <cstdint>

#include "assembly/FrameHandOff.h"
#include "assembly/Reassembler.h"
#include "jobs/FlowControl.h"
#include "jobs/Job.h"
#include "jobs/StreamCounters.h"
#include "wire/Transport.h"

namespace kavrel {

class BufferPool;
class FrameDelivery;
class RecordWriter;

// The hand-off and the reassembler that feeds it, made and replaced together.
struct FrameAssembly {
  explicit FrameAssembly(bool handFramesOn) : reassembler(handFramesOn ? &handOff : nullptr) {}
  FrameHandOff handOff;
  Reassembler reassembler;
};

inline constexpr std::int32_t kDefaultSlotCount = 5;
inline constexpr std::int32_t kDefaultSlotSize = 1048576;
inline constexpr std::int32_t kEmptyPoolSleepMs = 2;
// Most packets one assembly step takes from the pool.
inline constexpr std::int32_t kPacketBatch = 32;

class AssemblyJob : public Job {
 public:
  AssemblyJob() = default;
  // Destroys the frame assembly. Only after the job's thread has ended.
  ~AssemblyJob() override;

  // Caller's thread (InitNetwork). Makes a frame assembly whose reassembler has slotCount()
  // slots of slotSize() bytes and whose hand-off feeds delivery and writer (neither owned).
  // Frames of the byte stream under a flag other than 1 are cut but never handed on. A second
  // Prepare replaces (and destroys) the assembly of the first. False for a null pool or when
  // the assembly or its slots cannot be made.
  bool Prepare(BufferPool* pool, FrameDelivery* delivery, RecordWriter* writer,
               Transport transport);

  // Releases a playback gate that holds the assembly thread, then sets runState to 2 and clears
  // the flow-control target. Never waits for the thread.
  void Stop() override;

  // The stream's counters (not owned; null counts nothing) and the session's name for the log
  // ("server:port"), for the assemblies the next Prepare makes. Caller's thread, before Prepare.
  void SetStreamCounters(StreamCounters* counters, const char* server, std::int32_t port);

  // Installs the caller's flow-control callback with its user value and context as one unit.
  void SetFlowCallback(std::int32_t user, FlowCallback callback, void* context);

  // Slot count and size for the next Prepare; false (nothing changed) when either is not
  // positive.
  bool SetFrameBuffer(std::int32_t count, std::int32_t size);
  std::int32_t slotCount() const { return slotCount_.load(std::memory_order_relaxed); }
  std::int32_t slotSize() const { return slotSize_.load(std::memory_order_relaxed); }

  // Null until Prepare. Any thread; what they point to lives until the next Prepare or the
  // job's destruction.
  FrameHandOff* handOff() const {
    FrameAssembly* assembly = assembly_.load(std::memory_order_acquire);
    return assembly != nullptr ? &assembly->handOff : nullptr;
  }
  Reassembler* reassembler() const {
    FrameAssembly* assembly = assembly_.load(std::memory_order_acquire);
    return assembly != nullptr ? &assembly->reassembler : nullptr;
  }

 protected:
  bool Step() KAVREL_NO_THREAD_SAFETY_ANALYSIS override;

 private:
  // Written by Prepare under jobMutex; read by steps (under jobMutex) and by Stop, which runs
  // on the session's calling thread like Prepare and never overlaps it.
  std::atomic<FrameAssembly*> assembly_{nullptr};
  BufferPool* pool_ = nullptr;  // not owned; written by Prepare under jobMutex
  // Written by SetFrameBuffer on the caller's thread, read by Prepare.
  std::atomic<std::int32_t> slotCount_{kDefaultSlotCount};
  std::atomic<std::int32_t> slotSize_{kDefaultSlotSize};
  Transport transport_ = Transport::kUdp;  // written by Prepare under jobMutex
  FlowTarget flow_ KAVREL_GUARDED_BY(jobMutex);
  // Written by SetStreamCounters before Prepare, on the caller's thread; read by Prepare and by
  // steps, which start only after it.
  StreamCounters* counters_ = nullptr;
  char server_[16] = {};
  std::int32_t port_ = 0;
};

}  // namespace kavrel
