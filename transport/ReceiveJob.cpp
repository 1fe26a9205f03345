// transport/ReceiveJob.cpp - the three receive steps.
#include "transport/ReceiveJob.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/Clock.h"
#include "wire/ByteOrder.h"
#include "wire/PacketFormats.h"

namespace kavrel {

ReceiveJob::ReceiveJob(Connection* connection, BufferPool* pool, Transport transport)
    : connection_(connection), pool_(pool), transport_(transport) {
  if (!IsByteStream(transport_)) scratch_.reset(new (std::nothrow) std::uint8_t[kScratchSize]);
}

ReceiveJob::~ReceiveJob() = default;

void ReceiveJob::Stop() {
  ControlLock lock(*this);
  runState.store(JobState::kStopping);
  flow_ = FlowTarget{};
}

void ReceiveJob::SetFlowCallback(std::int32_t user, FlowCallback callback, void* context) {
  ControlLock lock(*this);
  flow_ = FlowTarget{callback, user, context};
}

bool ReceiveJob::TakeReadProgress() {
  const std::uint64_t now = readCount_.load();
  return readCountSeen_.exchange(now) != now;
}

bool ReceiveJob::Step() {
  if (IsByteStream(transport_)) return StreamStep();
  return PacketStep(transport_ == Transport::kPrefixedTcp);
}

void ReceiveJob::ReportHighLevel() {
  // The test and the change of flowOpen are shared with the assembly job under flowLock; the
  // callback runs inside it.
  platform::MutexLock lock(pool_->flowLock);
  if (pool_->flowOpen == 1 && pool_->FreeCount() <= kFlowHighWater && flow_.callback != nullptr) {
    if (flow_.callback(flow_.user, kFlowEventHigh, flow_.context) == 0) pool_->flowOpen = 0;
  }
}

bool ReceiveJob::StreamStep() {
  if (connection_ == nullptr || pool_ == nullptr) return false;
  std::uint8_t* buffer = pool_->TakeFree();
  if (buffer == nullptr) {
    platform::SleepMs(kNoBufferPauseMs);  // the pool is not running
    return true;
  }
  // The 4-byte count comes first; a pool of smaller buffers than the stream expects is filled
  // only as far as its buffers reach.
  const std::int32_t capacity = std::min(kStreamGatherLimit, pool_->bufferSize - 4);
  std::int32_t gathered = 0;
  std::int32_t room = capacity;
  while (room > 0 && runState.load() == JobState::kRunning) {
    const std::int32_t asked = std::min(room, kRecvChunk);
    const std::int32_t result = connection_->Recv(buffer + 4 + gathered, asked);
    readCount_.fetch_add(1, std::memory_order_relaxed);
    if (result < 0 || result > asked) {
      // A failed read (or one claiming more than was asked) ends the job after this step; what
      // was gathered is still stored.
      runState.store(JobState::kStopping);
      break;
    }
    gathered += result;
    room -= result;
    if (result <= kShortReadBytes) {
      platform::SleepMs(kShortReadPauseMs);
      break;
    }
    // A read that came back short ended at a quiet connection, at a lone empty stream packet
    // header or at the end of the stream: the bytes go on now. A stream that keeps data queued
    // fills every read, and so the buffer.
    if (result < asked) break;
  }
  ReportHighLevel();
  if (gathered >= 1 && gathered <= capacity) {
    StoreU32(buffer, static_cast<std::uint32_t>(gathered));
    if (!pool_->PutFilled(buffer)) pool_->PutFree(buffer);
  } else {
    pool_->PutFree(buffer);
  }
  return true;
}

bool ReceiveJob::PacketStep(bool prefixed) {
  if (connection_ == nullptr || pool_ == nullptr || scratch_ == nullptr) return false;
  std::uint8_t* scratch = scratch_.get();
  const std::int32_t n = connection_->Recv(scratch, kScratchSize);
  if (n < 0 || n > kScratchSize) return false;
  if (n == 0) return !prefixed;  // UDP: nothing waiting; length-prefixed: a failed read
  // Only bytes of this packet may be read: a packet too short for its header, or for the
  // payload its header claims, is dropped rather than completed from stale scratch bytes.
  if (n < static_cast<std::int32_t>(kPacketHeaderSize)) return true;
  const std::int32_t limit = static_cast<std::int32_t>(kPacketHeaderSize) + LoadU16(scratch + 12);
  // Longer than its header says. A length-prefixed packet cannot be (its connection reads exactly
  // what the header says), so there the stream is out of step and the job stops. A datagram stands
  // alone: any host can send one to the port, so it is dropped and the next one is read.
  if (n > limit) return !prefixed;
  if (n < limit) return true;
  // Would overwrite the length word, or not fit in it: dropped.
  if (n > pool_->bufferSize - 2 || n > 0xFFFF) return true;
  std::uint8_t* buffer = pool_->TakeFree();
  if (buffer == nullptr) return true;  // the pool is not running; dropped
  std::memcpy(buffer, scratch, static_cast<std::size_t>(n));
  StoreU16(buffer + pool_->bufferSize - 2, static_cast<std::uint16_t>(n));
  if (!pool_->PutFilled(buffer)) pool_->PutFree(buffer);
  return true;
}

}  // namespace kavrel
