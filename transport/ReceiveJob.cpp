// transport/ReceiveJob.cpp - the three receive steps.
#include "transport/ReceiveJob.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "log/Log.h"
#include "platform/Clock.h"
#include "wire/ByteOrder.h"
#include "wire/PacketFormats.h"

namespace kavrel {

ReceiveJob::ReceiveJob(Connection* connection, BufferPool* pool, Transport transport)
    : connection_(connection), pool_(pool), transport_(transport) {
  if (!IsByteStream(transport_)) scratch_.reset(new (std::nothrow) std::uint8_t[kScratchSize]);
  if (connection_ != nullptr) connection_->SetWaitListener(this);
}

ReceiveJob::~ReceiveJob() = default;

void ReceiveJob::Stop() {
  flow_.Clear();
  Job::Stop();
}

void ReceiveJob::AfterLastStep() {
  if (readyCount_ > 0 && pool_ != nullptr) pool_->PutFree(ready_, readyCount_);
  readyCount_ = 0;
}

void ReceiveJob::SetFlowCallback(std::int32_t user, FlowCallback callback, void* context) {
  flow_.Install(FlowTarget{callback, user, context});
}

void ReceiveJob::WakeStep() {
  if (connection_ != nullptr) connection_->Interrupt();
}

void ReceiveJob::BeforeWait() {
  if (!progress_.moreOfFrameDue() && pool_ != nullptr) pool_->HandOnFilled();
}

bool ReceiveJob::TakeReadProgress() {
  const std::uint64_t now = readCount_.load();
  return readCountSeen_.exchange(now) != now;
}

bool ReceiveJob::Step() {
  toSink_ = sink_ != nullptr && sink_->TakesDataNow(readyCount_);
  if (IsByteStream(transport_)) return StreamStep();
  return PacketStep(transport_ == Transport::kPrefixedTcp);
}

void ReceiveJob::ReportHighLevel() {
  // The test and the change of flowOpen are shared with the assembly job under flowLock; the
  // callback runs inside it.
  platform::MutexLock lock(pool_->flowLock);
  if (pool_->flowOpen != 1 || pool_->FreeCount() > kFlowHighWater) return;
  const FlowTarget flow = flow_.Load();
  if (flow.callback == nullptr) return;
  if (counters_ != nullptr) counters_->received.flowHigh.Add();
  if (flow.callback(flow.user, kFlowEventHigh, flow.context) == 0) pool_->flowOpen = 0;
}

void ReceiveJob::EndOnItsOwn(ReceiveState why, const char* what) {
  if (counters_ != nullptr && !counters_->MarkEnded(why)) return;  // a Stop ended the stream
  const char* reason = why == ReceiveState::kPeerClosed   ? "the server closed the connection"
                       : why == ReceiveState::kParseError ? "the stream is out of step"
                                                          : "a receive failed";
  log::WriteLog("Receive job of %s:%d (%s) ended by itself: %s (%s)",
                connection_ != nullptr ? connection_->address() : "?",
                connection_ != nullptr ? static_cast<int>(connection_->remotePort()) : 0,
                TransportName(transport_), reason, what);
}

bool ReceiveJob::StreamStep() {
  if (connection_ == nullptr || pool_ == nullptr) {
    EndOnItsOwn(ReceiveState::kReadFailed, "no connection or pool");
    return false;
  }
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
    if (counters_ != nullptr) counters_->received.tcpReads.Add();
    if (result < 0 || result > asked) {
      // A failed read (or one claiming more than was asked) ends the job after this step; what
      // was gathered is still stored.
      runState.store(JobState::kStopping);
      EndOnItsOwn(result < 0 ? connection_->FailureReason() : ReceiveState::kReadFailed,
                  "stream read");
      break;
    }
    if (counters_ != nullptr) counters_->received.bytes.Add(static_cast<std::uint64_t>(result));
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
  if (toSink_) {
    if (gathered >= 1 && gathered <= capacity) {
      sink_->TakeStreamBytes(buffer + 4, static_cast<std::uint32_t>(gathered));
    }
    pool_->PutFree(buffer);
    return true;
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
  if (connection_ == nullptr || pool_ == nullptr || scratch_ == nullptr) {
    EndOnItsOwn(ReceiveState::kReadFailed, "no connection, pool or scratch buffer");
    return false;
  }
  if (!prefixed && connection_->ReceivesDatagramBatches() &&
      pool_->bufferSize - 2 >= static_cast<std::int32_t>(kPacketHeaderSize)) {
    return DatagramBatchStep();
  }
  std::uint8_t* scratch = scratch_.get();
  const std::int32_t n = connection_->Recv(scratch, kScratchSize);
  if (n <= 0) pool_->HandOnFilled();  // nothing more is coming now
  StreamCounters::Received* counted = counters_ != nullptr ? &counters_->received : nullptr;
  if (counted != nullptr && prefixed) counted->tcpReads.Add();
  if (n < 0 || n > kScratchSize || (n == 0 && prefixed)) {
    // UDP: a failed receive; length-prefixed: the stream ended, failed or is out of step.
    EndOnItsOwn(n < 0 ? connection_->FailureReason() : ReceiveState::kReadFailed,
                prefixed ? "packet read" : "datagram read");
    return false;
  }
  if (n == 0) return true;  // UDP: nothing waiting
  if (counted != nullptr) {
    counted->packets.Add();
    counted->bytes.Add(static_cast<std::uint64_t>(n));
  }
  // Only bytes of this packet are read: one that is not whole is dropped rather than completed
  // from stale scratch bytes. A length-prefixed packet longer than its header says means the
  // stream is out of step (its connection reads exactly what the header says), and the job
  // stops. A datagram stands alone: any host can send one to the port, so it is dropped and
  // the next one is read. The room: what a pool buffer holds beside its length word.
  const std::int32_t room = std::min(pool_->bufferSize - 2, 0xFFFF);
  const PacketVerdict verdict = CheckPacket(scratch, static_cast<std::size_t>(n),
                                            static_cast<std::size_t>(room > 0 ? room : 0));
  if (verdict != PacketVerdict::kWhole) {
    CountDrop(verdict);
    if (prefixed && verdict == PacketVerdict::kLonger) {
      EndOnItsOwn(ReceiveState::kParseError, "packet longer than its header");
      return false;
    }
    return true;
  }
  if (toSink_) {
    sink_->TakePacket(scratch, static_cast<std::uint32_t>(n));
    return true;
  }
  std::uint8_t* buffer = pool_->TakeFree();
  if (buffer == nullptr) {  // the pool is not running; dropped
    if (counted != nullptr) counted->droppedNoBuffer.Add();
    return true;
  }
  std::memcpy(buffer, scratch, static_cast<std::size_t>(n));
  StoreU16(buffer + pool_->bufferSize - 2, static_cast<std::uint16_t>(n));
  if (!pool_->PutFilledQuietly(buffer)) {
    pool_->PutFree(buffer);
    if (counted != nullptr) counted->droppedNoBuffer.Add();
    return true;
  }
  progress_.Put(buffer);
  return true;
}

bool ReceiveJob::DatagramBatchStep() {
  // The room: the buffer less its length word, and no more than the word can count.
  const std::int32_t room = std::min(pool_->bufferSize - 2, 0xFFFF);
  // Topped up without waiting while some are held; waited for only when none is.
  if (readyCount_ == 0) {
    readyCount_ = pool_->TakeFree(ready_, kDatagramBatch);
  } else if (readyCount_ < kDatagramBatch) {
    readyCount_ += pool_->TryTakeFree(ready_ + readyCount_, kDatagramBatch - readyCount_);
  }
  if (readyCount_ == 0) return DropOneDatagram();
  platform::DatagramSlot slots[kDatagramBatch];
  for (std::int32_t i = 0; i < readyCount_; ++i) {
    slots[i].buffer = ready_[i];
    slots[i].capacity = room;
  }
  const std::int32_t n = connection_->RecvDatagrams(slots, readyCount_);
  if (n <= 0) pool_->HandOnFilled();  // nothing more is coming now
  if (n < 0 || n > readyCount_) {
    EndOnItsOwn(n < 0 ? connection_->FailureReason() : ReceiveState::kReadFailed, "datagram read");
    return false;  // the buffers held stay ready until Stop gives them back
  }
  // Every slot still holds one of the buffers held ready, in some order: the whole packets go
  // on, and the buffers of the rest and of the slots not used are held ready again.
  std::uint8_t* filled[kDatagramBatch];
  std::int32_t filledCount = 0;
  const std::int32_t held = readyCount_;
  readyCount_ = 0;
  if (toSink_) {
    // Handed on in place, in order; every buffer stays ready for the next batch.
    for (std::int32_t i = 0; i < held; ++i) {
      auto* buffer = static_cast<std::uint8_t*>(slots[i].buffer);
      if (i < n && CheckDatagram(buffer, slots[i].length, room)) {
        sink_->TakePacket(buffer, static_cast<std::uint32_t>(slots[i].length));
      }
      ready_[readyCount_++] = buffer;
    }
    return true;
  }
  for (std::int32_t i = 0; i < held; ++i) {
    auto* buffer = static_cast<std::uint8_t*>(slots[i].buffer);
    if (i < n && CheckDatagram(buffer, slots[i].length, room)) {
      StoreU16(buffer + pool_->bufferSize - 2, static_cast<std::uint16_t>(slots[i].length));
      filled[filledCount++] = buffer;
    } else {
      ready_[readyCount_++] = buffer;
    }
  }
  const std::int32_t put = filledCount > 0 ? pool_->PutFilledQuietly(filled, filledCount) : 0;
  for (std::int32_t i = put; i < filledCount; ++i) {
    ready_[readyCount_++] = filled[i];
    if (counters_ != nullptr) counters_->received.droppedNoBuffer.Add();
  }
  for (std::int32_t i = 0; i < put; ++i) progress_.Put(filled[i]);
  return true;
}

bool ReceiveJob::CheckDatagram(const std::uint8_t* buffer, std::int32_t n, std::int32_t room) {
  StreamCounters::Received* counted = counters_ != nullptr ? &counters_->received : nullptr;
  if (counted != nullptr) {
    counted->packets.Add();
    counted->bytes.Add(static_cast<std::uint64_t>(n));
  }
  const PacketVerdict verdict =
      CheckPacket(buffer, static_cast<std::size_t>(n > 0 ? n : 0), static_cast<std::size_t>(room));
  if (verdict == PacketVerdict::kWhole) return true;
  CountDrop(verdict);
  return false;
}

void ReceiveJob::CountDrop(PacketVerdict verdict) {
  if (counters_ == nullptr) return;
  StreamCounters::Received& counted = counters_->received;
  switch (verdict) {
    case PacketVerdict::kTooShort:
      counted.droppedTooShort.Add();
      break;
    case PacketVerdict::kTooLarge:
      counted.droppedTooLarge.Add();
      break;
    case PacketVerdict::kShorter:
      counted.droppedShorter.Add();
      break;
    case PacketVerdict::kLonger:
      counted.droppedLonger.Add();
      break;
    case PacketVerdict::kWhole:
      break;
  }
}

bool ReceiveJob::DropOneDatagram() {
  const std::int32_t n = connection_->Recv(scratch_.get(), kScratchSize);
  if (n < 0 || n > kScratchSize) {
    EndOnItsOwn(n < 0 ? connection_->FailureReason() : ReceiveState::kReadFailed, "datagram read");
    return false;
  }
  if (n > 0 && counters_ != nullptr) {
    counters_->received.packets.Add();
    counters_->received.bytes.Add(static_cast<std::uint64_t>(n));
    counters_->received.droppedNoBuffer.Add();
  }
  return true;
}

}  // namespace kavrel
