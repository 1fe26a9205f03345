// assembly/AssemblyJob.cpp - one assembly step per filled buffer.
#include "assembly/AssemblyJob.h"

#include <new>

#include "jobs/BufferPool.h"
#include "platform/Clock.h"
#include "wire/ByteOrder.h"

namespace kavrel {

AssemblyJob::~AssemblyJob() {
  delete assembly_.exchange(nullptr);
  pool_ = nullptr;
}

bool AssemblyJob::Prepare(BufferPool* pool, FrameDelivery* delivery, RecordWriter* writer,
                          Transport transport) {
  if (pool == nullptr) return false;
  auto* fresh = new (std::nothrow) FrameAssembly(transport != Transport::kTcpStreamOtherFlag);
  const bool ready = fresh != nullptr && fresh->reassembler.Setup(slotCount(), slotSize());
  if (fresh != nullptr) {
    fresh->handOff.delivery = delivery;
    fresh->handOff.writer = writer;
    fresh->handOff.transport = transport;
  }
  FrameAssembly* earlier = nullptr;
  {
    // A step in progress finishes with the earlier assembly before it is replaced.
    ControlLock lock(*this);
    pool_ = pool;
    transport_ = transport;
    earlier = assembly_.exchange(fresh, std::memory_order_acq_rel);
  }
  delete earlier;
  return ready;
}

void AssemblyJob::Stop() {
  // The gate first: a step may be waiting in a pause while it holds jobMutex.
  if (FrameHandOff* handOff = this->handOff()) handOff->StopGate();
  // runState is raised before jobMutex is taken: the loop re-takes the mutex at once after
  // every pass, and a mutex without fairness could keep Stop waiting for ever. The loop sees 2
  // at its next pass and ends; the lock then still waits for the step in progress.
  runState.store(JobState::kStopping);
  ControlLock lock(*this);
  runState.store(JobState::kStopping);
  flow_ = FlowTarget{};
}

void AssemblyJob::SetFlowCallback(std::int32_t user, FlowCallback callback, void* context) {
  ControlLock lock(*this);
  flow_.callback = callback;
  flow_.user = user;
  flow_.context = context;
}

bool AssemblyJob::SetFrameBuffer(std::int32_t count, std::int32_t size) {
  if (count <= 0 || size <= 0) return false;
  slotCount_.store(count, std::memory_order_relaxed);
  slotSize_.store(size, std::memory_order_relaxed);
  return true;
}

// Runs under jobMutex (the loop of Job holds it for the whole step).
bool AssemblyJob::Step() {
  Reassembler* frames = reassembler();
  if (frames == nullptr || pool_ == nullptr) return false;
  std::uint8_t* buffer = pool_->TakeFilled();
  if (buffer == nullptr) {
    platform::SleepMs(kEmptyPoolSleepMs);
    return true;
  }

  const auto bufferSize = static_cast<std::uint32_t>(pool_->bufferSize > 0 ? pool_->bufferSize : 0);
  if (!IsByteStream(transport_)) {
    // The receive job keeps the received length in the buffer's last two bytes.
    std::uint32_t received = 0;
    if (bufferSize >= 2) {
      received = LoadU16(buffer + bufferSize - 2);
      if (received > bufferSize - 2) received = bufferSize - 2;
    }
    frames->PutPacket(buffer, received);
    pool_->PutFree(buffer);
    return true;
  }

  // Stream mode: a u32 byte count, then the stream bytes; the count never reaches past the
  // buffer, whatever it says.
  std::uint32_t count = bufferSize >= 4 ? LoadU32(buffer) : 0;
  if (count > bufferSize - 4 && bufferSize >= 4) count = bufferSize - 4;
  if (frames->PutStreamData(buffer + 4, count) != 0) {
    if (flow_.callback != nullptr) flow_.callback(flow_.user, kFlowEventParseError, flow_.context);
    pool_->PutFree(buffer);
    return false;
  }
  pool_->PutFree(buffer);

  platform::MutexLock flowLock(pool_->flowLock);
  if (pool_->flowOpen == 0 && pool_->FreeCount() >= kFlowLowWater && flow_.callback != nullptr) {
    if (flow_.callback(flow_.user, kFlowEventLow, flow_.context) == 0) pool_->flowOpen = 1;
  }
  return true;
}

}  // namespace kavrel
