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
//     whole into the scratch buffer, checked against its 14-byte header and copied into a pool
//     buffer from offset 0, with its length as u16 in the buffer's last two bytes. A datagram
//     shorter or longer than its header says is dropped; a length-prefixed packet longer than
//     its header says (the stream is out of step) or a failed read stops the job.
// Nothing on this path allocates: the scratch buffer is made once by the constructor and pool
// buffers circulate.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "jobs/BufferPool.h"
#include "jobs/FlowControl.h"
#include "jobs/Job.h"
#include "transport/Connection.h"
#include "wire/Transport.h"

namespace kavrel {

class ReceiveJob : public Job {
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

  // Neither connection nor pool is owned. The scratch buffer is made here for the packet
  // transports; when it cannot be made, the packet and datagram steps fail and the job stops.
  ReceiveJob(Connection* connection, BufferPool* pool, Transport transport);
  ~ReceiveJob() override;

  // Sets runState to 2 and clears the flow-control callback, both under jobMutex: once Stop
  // has returned the callback is never called again. Waits for the current step.
  void Stop() override;

  // Installs the flow-control callback under jobMutex (waits for the current step).
  void SetFlowCallback(std::int32_t user, FlowCallback callback, void* context);

  // Number of Recv calls the stream step has made; any thread.
  std::uint64_t readCount() const { return readCount_.load(std::memory_order_relaxed); }
  // True when the stream step has read since the last call; the network input's progress test.
  bool TakeReadProgress();

  bool HasScratch() const { return scratch_ != nullptr; }

 protected:
  bool Step() override KAVREL_REQUIRES(jobMutex);

 private:
  bool StreamStep() KAVREL_REQUIRES(jobMutex);
  // prefixed true: length-prefixed TCP (a read of 0 fails); false: UDP (a read of 0 is nothing
  // waiting).
  bool PacketStep(bool prefixed) KAVREL_REQUIRES(jobMutex);
  void ReportHighLevel() KAVREL_REQUIRES(jobMutex);

  std::unique_ptr<std::uint8_t[]> scratch_;  // receive thread only; null for the TCP stream
  Connection* const connection_;             // not owned; set once
  BufferPool* const pool_;                   // not owned; set once
  const Transport transport_;
  FlowTarget flow_ KAVREL_GUARDED_BY(jobMutex);
  std::atomic<std::uint64_t> readCount_{0};      // written by the receive thread only
  std::atomic<std::uint64_t> readCountSeen_{0};  // swapped by TakeReadProgress
};

}  // namespace kavrel
