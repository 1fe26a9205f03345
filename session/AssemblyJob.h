// session/AssemblyJob.h - what turns received data into handed-off frames: the feed, which runs
// the stream's frame assembly on whichever thread gives it data, and the job of the delivery
// thread, which gives it the pool's filled buffers.
//
// In packet mode a step of the job takes every filled buffer there is, up to kPacketBatch, and
// feeds their packets in order; in stream mode it takes one buffer, a run of stream bytes. The
// reassembler hands every finished frame to the hand-off. In stream mode the feed reports a
// parse error through the caller's flow-control callback (event 3; the stream cannot be followed
// past it, and later bytes are discarded), and the job reports the recovery of the pool's fill
// level (event 2).
#pragma once

#include <atomic>
#include <cstdint>

#include "assembly/Reassembler.h"
#include "assembly/StreamParser.h"
#include "jobs/FlowControl.h"
#include "jobs/Job.h"
#include "jobs/StreamCounters.h"
#include "session/FrameHandOff.h"
#include "wire/Transport.h"

namespace kavrel {

class BufferPool;

// The hand-off and what feeds it: the packet reassembler and the byte-stream parser (the
// transport uses one of them), made together.
struct FrameAssembly {
  explicit FrameAssembly(bool handFramesOn)
      : reassembler(handFramesOn ? &handOff : nullptr), parser(handFramesOn ? &handOff : nullptr) {}
  FrameHandOff handOff;
  Reassembler reassembler;
  StreamParser parser;
};

inline constexpr std::int32_t kDefaultSlotCount = 5;
inline constexpr std::int32_t kDefaultSlotSize = 1048576;
// The most frame slots, and the largest slot, SetFrameBuffer accepts: 64 frames of 16 MiB.
inline constexpr std::int32_t kMaxSlotCount = 64;
inline constexpr std::int32_t kMaxSlotSize = 16777216;
// Most packets one assembly step takes from the pool.
inline constexpr std::int32_t kPacketBatch = 32;

// Feeds one stream's frame assembly. Driven by one thread at a time: the delivery thread, or the
// receive thread when it delivers; the pool's queues order a change from one to the other.
class AssemblyFeed {
 public:
  // assembly and counters are not owned (null counters count nothing); server and port name the
  // stream in the log. Before any data is fed.
  void Attach(FrameAssembly* assembly, Transport transport, StreamCounters* counters,
              const char* server, std::int32_t port);

  void FeedPacket(const std::uint8_t* packet, std::uint32_t length);
  // False once the stream could not be parsed: the first failure reports flow event 3, marks
  // the stream ended and logs it; every later run is discarded.
  bool FeedStream(const std::uint8_t* bytes, std::uint32_t count);

  // Any thread, never waits: takes effect at the next event.
  void SetFlowCallback(const FlowTarget& target) { flow_.Install(target); }
  void ClearFlowCallback() { flow_.Clear(); }
  FlowTarget flowCallback() const { return flow_.Load(); }

  FrameAssembly* assembly() const { return assembly_; }
  Transport transport() const { return transport_; }
  StreamCounters* counters() const { return counters_; }

 private:
  FrameAssembly* assembly_ = nullptr;  // not owned; written by Attach before data flows
  Transport transport_ = Transport::kUdp;
  StreamCounters* counters_ = nullptr;
  char server_[16] = {};
  std::int32_t port_ = 0;
  FlowCallbackSlot flow_;     // any thread; its own lock
  bool parseFailed_ = false;  // the feeding thread's; handed over with the pool's buffers
};

class AssemblyJob : public Job {
 public:
  // Neither pool nor feed is owned; both outlive the job's thread.
  AssemblyJob(BufferPool* pool, AssemblyFeed* feed) : pool_(pool), feed_(feed) {}

  // Releases a playback gate that holds the delivery thread, clears the flow-control callback
  // and stops the job. Never waits for the thread.
  void Stop() override;

 protected:
  bool Step() override;
  void WakeStep() override;

 private:
  // Stream mode: flow event 2 when the pool has drained to kFlowLowWater free buffers again.
  void ReportLowLevel();

  BufferPool* const pool_;
  AssemblyFeed* const feed_;
};

}  // namespace kavrel
