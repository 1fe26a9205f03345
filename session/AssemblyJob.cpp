// session/AssemblyJob.cpp - feeding the frame assembly, and the delivery thread's steps.
#include "session/AssemblyJob.h"

#include <cstring>

#include "jobs/BufferPool.h"
#include "log/Log.h"
#include "wire/ByteOrder.h"

namespace kavrel {

void AssemblyFeed::Attach(FrameAssembly* assembly, Transport transport, StreamCounters* counters,
                          const char* server, std::int32_t port) {
  assembly_ = assembly;
  transport_ = transport;
  counters_ = counters;
  std::memset(server_, 0, sizeof server_);
  if (server != nullptr) std::memcpy(server_, server, ::strnlen(server, sizeof server_ - 1));
  port_ = port;
  parseFailed_ = false;
}

void AssemblyFeed::FeedPacket(const std::uint8_t* packet, std::uint32_t length) {
  if (assembly_ != nullptr) assembly_->reassembler.PutPacket(packet, length);
}

bool AssemblyFeed::FeedStream(const std::uint8_t* bytes, std::uint32_t count) {
  if (parseFailed_ || assembly_ == nullptr) return false;
  if (assembly_->parser.PutStreamData(bytes, count) == 0) return true;
  parseFailed_ = true;
  const FlowTarget flow = flow_.Load();
  if (flow.callback != nullptr) {
    if (counters_ != nullptr) counters_->assembled.flowParseError.Add();
    flow.callback(flow.user, kFlowEventParseError, flow.context);
  }
  // The stream cannot be followed past this point; the receive side goes on until Stop.
  if (counters_ == nullptr || counters_->MarkEnded(ReceiveState::kParseError)) {
    log::WriteLog("Assembly of %s:%d (%s) ended by itself: the stream could not be parsed", server_,
                  static_cast<int>(port_), TransportName(transport_));
  }
  return false;
}

void AssemblyJob::Stop() {
  // The gate first: a step may be waiting in a pause.
  if (FrameAssembly* assembly = feed_ != nullptr ? feed_->assembly() : nullptr) {
    assembly->handOff.StopGate();
  }
  if (feed_ != nullptr) feed_->ClearFlowCallback();
  Job::Stop();
}

void AssemblyJob::WakeStep() {
  if (pool_ != nullptr) pool_->WakeFilledTaker();
}

bool AssemblyJob::Step() {
  if (pool_ == nullptr || feed_ == nullptr || feed_->assembly() == nullptr) return false;
  const auto bufferSize = static_cast<std::uint32_t>(pool_->bufferSize > 0 ? pool_->bufferSize : 0);
  if (!IsByteStream(feed_->transport())) {
    // Every packet filled so far, up to a batch, under one take and one put back.
    std::uint8_t* batch[kPacketBatch];
    const std::int32_t taken = pool_->TakeFilledOrWait(batch, kPacketBatch);
    for (std::int32_t i = 0; i < taken; ++i) {
      // A stop that came during the batch leaves the rest unassembled, as it would have
      // left them queued.
      if (runState.load() != JobState::kRunning) break;
      // The receive job keeps the received length in the buffer's last two bytes.
      std::uint32_t received = 0;
      if (bufferSize >= 2) {
        received = LoadU16(batch[i] + bufferSize - 2);
        if (received > bufferSize - 2) received = bufferSize - 2;
      }
      feed_->FeedPacket(batch[i], received);
    }
    if (taken > 0) pool_->PutFree(batch, taken);
    return true;
  }

  std::uint8_t* buffer = nullptr;
  if (pool_->TakeFilledOrWait(&buffer, 1) == 0) return true;
  // Stream mode: a u32 byte count, then the stream bytes; the count never reaches past the
  // buffer, whatever it says.
  std::uint32_t count = bufferSize >= 4 ? LoadU32(buffer) : 0;
  if (count > bufferSize - 4 && bufferSize >= 4) count = bufferSize - 4;
  const bool parsed = feed_->FeedStream(buffer + 4, count);
  pool_->PutFree(buffer);
  if (!parsed) return false;
  ReportLowLevel();
  return true;
}

void AssemblyJob::ReportLowLevel() {
  platform::MutexLock flowLock(pool_->flowLock);
  if (pool_->flowOpen != 0 || pool_->FreeCount() < kFlowLowWater) return;
  const FlowTarget flow = feed_->flowCallback();
  if (flow.callback == nullptr) return;
  if (StreamCounters* counters = feed_->counters()) counters->assembled.flowLow.Add();
  if (flow.callback(flow.user, kFlowEventLow, flow.context) == 0) pool_->flowOpen = 1;
}

}  // namespace kavrel
