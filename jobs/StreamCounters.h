// jobs/StreamCounters.h - what one stream's receive and assembly paths have seen, counted as it
// happens and readable from any thread.
//
// One per session, owned by the session record; the connection, the receive job, the
// reassembler, the hand-off and the assembly job are each given a pointer to it (a null pointer
// counts nothing). Every counter has one writer thread at a time and is kept with relaxed loads
// and stores of its own (Add), so counting costs no locked instruction, no lock and no
// allocation. (The counters of reassembly and hand-off move between the assembly thread and the
// receive thread when the receive thread delivers: the pool's locks order every change, so two
// never write at once.) Readers
// on other threads see each value whole, never torn. The counters written by the receive thread
// and those written by the assembly thread lie in cache lines of their own, so that neither
// thread's counting slows the other.
//
// How they add up, once the stream is quiet (nothing left in the pool's filled queue):
//   packetsReceived = packetsAssembled + every dropped* counter
//   framesStarted   = framesHandedOff + framesEvicted + framesWithHole + framesPending
//   framesHandedOff = framesDelivered + framesGateDropped + framesBadLengths
//                     + framesDroppedStopped
// In the TCP byte stream frames are cut from the stream, never evicted: framesStarted counts the
// frames cut and the packet counters stay 0 (streamPackets counts the stream's packets).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kavrel {

// The receive side as a whole. A stream that ended keeps the first reason it ended for.
enum class ReceiveState : std::uint32_t {
  kIdle = 0,        // not started yet
  kRunning = 1,     // Start was called and the stream has not ended
  kPeerClosed = 2,  // the server ended the TCP connection in order
  kReadFailed = 3,  // a receive failed (a reset connection, a socket error)
  kParseError = 4,  // the stream could not be followed any more
  kStopped = 5,     // Stop (or the teardown) ended it
};

// One counter with a single writer thread. Add is a relaxed load and store: no read-modify-write
// instruction is needed when only one thread ever writes.
class StreamCounter {
 public:
  StreamCounter() = default;
  StreamCounter(const StreamCounter&) = delete;
  // Copies the value: how a group of counters is set back (group = Group{}).
  StreamCounter& operator=(const StreamCounter& other) {
    Set(other.Get());
    return *this;
  }

  void Add(std::uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  void Set(std::uint64_t n) { value_.store(n, std::memory_order_relaxed); }
  std::uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "counters are read whole without a lock");

inline constexpr std::size_t kCounterLine = 64;

// The steady clock in milliseconds, never 0 (0 in lastFrameTick means no frame yet).
inline std::uint64_t SteadyMilliseconds() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  const auto ms = static_cast<std::uint64_t>(now.count());
  return ms != 0 ? ms : 1;
}

struct StreamCounters {
  // Receive thread.
  struct alignas(kCounterLine) Received {
    StreamCounter packets;  // datagrams (from any host) and length-prefixed packets read
    StreamCounter bytes;    // bytes of those, or of the TCP byte stream
    StreamCounter tcpReads;
    StreamCounter droppedTooShort;   // shorter than a packet header
    StreamCounter droppedShorter;    // shorter than its header says
    StreamCounter droppedLonger;     // longer than its header says
    StreamCounter droppedOtherHost;  // a datagram from another host than the server
    StreamCounter droppedNoBuffer;   // no free receive buffer (or no frame slot)
    StreamCounter droppedTooLarge;   // too large for a receive buffer or a packet payload
    StreamCounter flowHigh;          // flow event 1 reported
  } received;

  // Assembly thread.
  struct alignas(kCounterLine) Assembled {
    StreamCounter packets;               // packets taken into a frame slot
    StreamCounter droppedFrameTooLarge;  // their frame is larger than a frame slot
    StreamCounter droppedIndexOutside;   // index not below the count, or past the slot
    StreamCounter droppedDuplicate;      // a packet of the frame that had arrived before
    StreamCounter droppedTooShort;       // what the receive side let through, checked again
    StreamCounter droppedShorter;
    StreamCounter droppedLonger;
    StreamCounter droppedTooLarge;
    StreamCounter droppedNoSlot;
    StreamCounter framesStarted;
    StreamCounter framesEvicted;   // unfinished, their slot needed for a newer frame
    StreamCounter framesWithHole;  // every packet came, yet bytes of the frame did not
    StreamCounter framesPending;   // under reassembly now (a level, not a count)
    StreamCounter streamPackets;
    StreamCounter streamSequenceErrors;
    StreamCounter streamParseErrors;
    StreamCounter streamMarkers;
    StreamCounter flowLow;         // flow event 2 reported
    StreamCounter flowParseError;  // flow event 3 reported
  } assembled;

  // Assembly thread, at the hand-off.
  struct alignas(kCounterLine) HandedOff {
    StreamCounter frames;
    StreamCounter delivered;
    StreamCounter gateHeld;  // frames that waited in a pause
    StreamCounter gateDropped;
    StreamCounter badLengths;      // header lengths that do not fit the frame
    StreamCounter droppedStopped;  // the hand-off was stopped, or had nobody to deliver to
    StreamCounter recordedFrames;
    StreamCounter recordedBytes;
    StreamCounter beforeKeyFrame;  // left out of a record that waited for its first key frame
    StreamCounter lastFrameTick;   // steady milliseconds of the latest frame handed off; 0 none
  } handedOff;

  // Any thread; compare-and-swap, so that the first end wins.
  std::atomic<std::uint32_t> state{static_cast<std::uint32_t>(ReceiveState::kIdle)};

  ReceiveState State() const { return static_cast<ReceiveState>(state.load()); }
  // Idle becomes running; anything else stays.
  void MarkRunning() { Move(ReceiveState::kIdle, ReceiveState::kRunning); }
  // Running (or idle) becomes why; a stream already ended or stopped keeps its first reason.
  // True when the end is the job's own, false when a Stop had ended the stream first (so that
  // the job's end is no news worth a log line).
  bool MarkEnded(ReceiveState why) {
    if (!Move(ReceiveState::kRunning, why)) Move(ReceiveState::kIdle, why);
    return State() != ReceiveState::kStopped;
  }
  void MarkStopped() { MarkEnded(ReceiveState::kStopped); }

  // Back to a new stream's values. Only while no thread counts.
  void Reset();

 private:
  bool Move(ReceiveState from, ReceiveState to) {
    auto expected = static_cast<std::uint32_t>(from);
    return state.compare_exchange_strong(expected, static_cast<std::uint32_t>(to));
  }
};

inline void StreamCounters::Reset() {
  received = Received{};
  assembled = Assembled{};
  handedOff = HandedOff{};
  state.store(static_cast<std::uint32_t>(ReceiveState::kIdle));
}

}  // namespace kavrel
