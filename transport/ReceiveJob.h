// transport/ReceiveJob.h - the receive job: moves bytes from the connection into the pool.
//
// Runs on the receive thread. One of three steps, chosen once from the transport:
//   - TCP byte stream: gathers up to 262140 bytes into one pool buffer, in reads of at most
//     65536 bytes; the buffer carries the u32 byte count at offset 0 and the bytes from offset
//     4. A read that comes back short (the connection went quiet, a lone empty stream packet
//     header, the end of the stream) ends the gathering, so a busy stream fills whole buffers
//     and a quiet one hands each burst on at once. A failed read stores what was gathered and
//     stops the job. After every gathering it reports flow event 1 when 16 or fewer buffers
//     are free.
//   - length-prefixed TCP packets (transportMode 3) and UDP datagrams: one packet is received
//     whole, checked against its 14-byte header and stored in a pool buffer from offset 0, with
//     its length as u16 in the buffer's last two bytes. A datagram shorter or longer than its
//     header says is dropped; a length-prefixed packet longer than its header says (the stream
//     is out of step) or a failed read stops the job. A connection that receives datagram
//     batches (UDP) receives up to kDatagramBatch datagrams in one call, each straight into a
//     pool buffer the job holds ready; any other receives into the scratch buffer, which is
//     then copied.
//     Packets are put on the filled queue quietly; the assembly thread is woken when the
//     connection is about to wait (BeforeWait), when a read finds nothing, or after a run of
//     kQuietPutLimit packets, so that a burst costs it one wake-up. While a frame's packets come
//     in order from its first and its last has not come yet, the wait does not wake the
//     assembly thread: nothing of that frame could be finished before the next packet, so a
//     frame whose packets trickle in costs it one wake-up, not one per packet. Any other packet
//     (the frame's last, one out of order, one of another frame) ends that, and so do a read
//     that finds nothing and a control of the job.
// Given a ReceivedDataSink that takes the data of a step (TakesDataNow), the step hands every
// whole packet or run of stream bytes to it on the receive thread in place of the filled queue;
// the buffers then stay with the job (UDP) or go back free at once (TCP byte stream).
// Every Recv, packet and byte is counted in the stream's counters, and every packet dropped here
// under its reason; a job that ends by itself (not by Stop) records why and says so in the log,
// with the server, its port and the transport.
// Nothing on this path allocates: the scratch buffer is made once by the constructor and pool
// buffers circulate.
//
// The job is its connection's wait listener, and a receive on it waits without a time limit;
// Stop ends that wait through Connection::Interrupt (WakeStep). No control of the job waits for
// a step.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "jobs/BufferPool.h"
#include "jobs/FlowControl.h"
#include "jobs/Job.h"
#include "jobs/StreamCounters.h"
#include "transport/Connection.h"
#include "transport/FrameProgress.h"
#include "transport/ReceivedDataSink.h"
#include "wire/PacketFormats.h"
#include "wire/Transport.h"

namespace kavrel {

class ReceiveJob : public Job, private WaitListener {
 public:
  // Most stream bytes one pool buffer carries (262144 less the 4-byte count).
  static constexpr std::int32_t kStreamGatherLimit = 262140;
  // Largest single Recv request, and the size of the scratch buffer.
  static constexpr std::int32_t kRecvChunk = 65536;
  static constexpr std::int32_t kScratchSize = 65536;
  // A Recv of this many bytes or fewer on the stream pauses the gathering.
  static constexpr std::int32_t kShortReadBytes = 12;
  static constexpr std::int32_t kShortReadPauseMs = 10;
  static constexpr std::int32_t kNoBufferPauseMs = 10;
  // Most datagrams one receive takes, and the free buffers the job holds ready for them.
  static constexpr std::int32_t kDatagramBatch = 32;

  // Neither connection nor pool is owned. The scratch buffer is made here for the packet
  // transports; when it cannot be made, the packet and datagram steps fail and the job stops.
  ReceiveJob(Connection* connection, BufferPool* pool, Transport transport);
  ~ReceiveJob() override;

  // Clears the flow-control callback (a step in progress may still call the one it read), then
  // stops the job without waiting for it. The job's thread gives the buffers it held ready back
  // to the pool after its last step.
  void Stop() override;

  // Installs the flow-control callback; any thread, never waits. Takes effect at the next event.
  void SetFlowCallback(std::int32_t user, FlowCallback callback, void* context);

  // The sink that may take the data on the receive thread (not owned; null: always the pool).
  // Before the job is started.
  void SetDataSink(ReceivedDataSink* sink) { sink_ = sink; }

  // Number of Recv calls the stream step has made; any thread.
  std::uint64_t readCount() const { return readCount_.load(std::memory_order_relaxed); }
  // True when the stream step has read since the last call; the network input's progress test.
  bool TakeReadProgress();

  bool HasScratch() const { return scratch_ != nullptr; }

  // The stream's counters (not owned; null counts nothing). Before the job is started.
  void SetCounters(StreamCounters* counters) { counters_ = counters; }

 protected:
  bool Step() override;
  void WakeStep() override;
  void AfterLastStep() override;

 private:
  // The connection is about to wait: packets put quietly are handed on, unless the latest ones
  // are the start of a frame whose next packet is still to come.
  void BeforeWait() override;

  bool StreamStep();
  // prefixed true: length-prefixed TCP (a read of 0 fails); false: UDP (a read of 0 is nothing
  // waiting).
  bool PacketStep(bool prefixed);
  // The UDP step on a connection that receives datagram batches: every datagram goes straight
  // into a pool buffer held ready, and the good ones are put filled under one lock.
  bool DatagramBatchStep();
  // Receives one datagram into the scratch buffer and drops it: the pool is not running.
  bool DropOneDatagram();
  // True when datagram n bytes long, in buffer, is a whole packet; counts it, and a drop under
  // its reason.
  bool CheckDatagram(const std::uint8_t* buffer, std::int32_t n, std::int32_t room);

  // Counts a packet that is not whole under its reason.
  void CountDrop(PacketVerdict verdict);
  void ReportHighLevel();
  // The job ends by itself: records why in the counters and, unless a Stop ended the stream
  // first, logs the session, its transport and the reason.
  void EndOnItsOwn(ReceiveState why, const char* what);

  std::unique_ptr<std::uint8_t[]> scratch_;  // receive thread only; null for the TCP stream
  Connection* const connection_;             // not owned; set once
  BufferPool* const pool_;                   // not owned; set once
  const Transport transport_;
  StreamCounters* counters_ = nullptr;  // not owned; set once before the job runs
  FlowCallbackSlot flow_;               // any thread; its own lock
  ReceivedDataSink* sink_ = nullptr;    // not owned; set once before the job runs
  bool toSink_ = false;                 // this step's choice; receive thread only
  // Free pool buffers taken ahead for the next datagram batch; receive thread only, given back
  // after the last step.
  std::uint8_t* ready_[kDatagramBatch] = {};
  std::int32_t readyCount_ = 0;
  // Every packet put, in order; receive thread only (put to inside a step, read in BeforeWait,
  // which a step's receive calls).
  FrameProgress progress_;
  std::atomic<std::uint64_t> readCount_{0};      // written by the receive thread only
  std::atomic<std::uint64_t> readCountSeen_{0};  // swapped by TakeReadProgress
};

}  // namespace kavrel
