// session/StreamPipeline.cpp - wiring one stream's pieces together, and taking them apart.
#include "session/StreamPipeline.h"

#include <new>

#include "log/Log.h"
#include "record/AvoRecordWriter.h"
#include "wire/Transport.h"

namespace kavrel {

StreamPipeline::StreamPipeline(StreamCounters* counters)
    : counters_(counters), recordWriter_(std::make_unique<AvoRecordWriter>()) {
  link_.SetStreamCounters(counters_);
}

StreamPipeline::~StreamPipeline() {
  try {
    Stop();
    // The receive thread first: it may feed the assembly, and it gives its buffers back.
    if (receiveThread_) receiveThread_->StopAndWait();
    if (deliveryThread_) deliveryThread_->StopAndWait();
    receiveThread_.reset();
    deliveryThread_.reset();
    receiveJob_.reset();
    assemblyJob_.reset();
    pool_.Destroy();
  } catch (...) {
    // Teardown never throws.
  }
}

bool StreamPipeline::Connect(const char* serverAddress, std::uint32_t remotePort,
                             std::uint32_t localPort, Transport transport,
                             std::uint8_t streamFlag) {
  if (connected_) return false;
  connected_ = true;  // one attempt: a failed one leaves what it made to the destructor
  // A failed open shows later, when Start reports false for want of a receive job.
  const bool opened = link_.Open(serverAddress, static_cast<std::int32_t>(remotePort),
                                 static_cast<std::int32_t>(localPort), transport, streamFlag) == 0;

  if (IsByteStream(transport)) {
    pool_.bufferCount = kTcpPoolBuffers;
    pool_.bufferSize = kTcpPoolBufferSize;
  } else {
    pool_.bufferCount = kPacketPoolBuffers;
    pool_.bufferSize = kPacketPoolBufferSize;
  }
  try {
    if (!pool_.Allocate()) return false;
    pool_.running.store(true);
    if (!MakeAssembly(transport, serverAddress, static_cast<std::int32_t>(remotePort))) {
      return false;
    }
    assemblyJob_ = std::make_unique<AssemblyJob>(&pool_, &feed_);
    deliveryThread_ = JobThread::Launch(assemblyJob_.get());
    if (!opened) return true;  // Start refuses later: nothing is received
    receiveJob_ = std::make_unique<ReceiveJob>(link_.activeConnection(), &pool_, transport);
    receiveJob_->SetCounters(counters_);
    receiveJob_->SetDataSink(this);
    if (IsByteStream(transport)) {
      const FlowTarget flow = feed_.flowCallback();  // one given before the connection
      receiveJob_->SetFlowCallback(flow.user, flow.callback, flow.context);
    }
    receiveThread_ = JobThread::Launch(receiveJob_.get());
  } catch (const std::bad_alloc&) {
    return false;
  }
  return receiveThread_ != nullptr && deliveryThread_ != nullptr;
}

bool StreamPipeline::MakeAssembly(Transport transport, const char* serverAddress,
                                  std::int32_t remotePort) {
  // Frames of the byte stream under a flag other than 1 are cut but never handed on.
  assembly_ = std::make_unique<FrameAssembly>(transport != Transport::kTcpStreamOtherFlag);
  FrameHandOff& handOff = assembly_->handOff;
  handOff.delivery = &delivery_;
  handOff.writer = recordWriter_.get();
  handOff.transport = transport;
  handOff.counters = counters_;
  assembly_->reassembler.SetCounters(counters_);
  assembly_->parser.SetCounters(counters_);
  if (!assembly_->reassembler.Setup(slotCount(), slotSize())) return false;
  feed_.Attach(assembly_.get(), transport, counters_, serverAddress, remotePort);
  return true;
}

FrameAssembly* StreamPipeline::MakeAssemblyForTesting(Transport transport) {
  try {
    return MakeAssembly(transport, "test", 0) ? assembly_.get() : nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void StreamPipeline::SetRecordWriterForTesting(std::unique_ptr<RecordWriter> writer) {
  recordWriter_ = std::move(writer);
  if (assembly_ != nullptr) assembly_->handOff.writer = recordWriter_.get();
}

bool StreamPipeline::RequestMedia(const char* text, std::uint32_t length, std::uint32_t value) {
  return link_.RequestMedia(text, length, value) == 0;
}

bool StreamPipeline::Start() {
  if (!receiveJob_ || !assemblyJob_ || link_.stopped()) return false;
  started_.store(true);
  if (counters_ != nullptr) counters_->MarkRunning();
  assemblyJob_->Begin();
  receiveJob_->Begin();
  return true;
}

void StreamPipeline::Stop() {
  // No take waits beyond one more wait, the senders end, the connection closes (so a blocked
  // receive returns) and both jobs stop.
  pool_.Halt();
  link_.Stop();
  if (receiveJob_) receiveJob_->Stop();
  if (assemblyJob_) assemblyJob_->Stop();
}

bool StreamPipeline::SetFrameBuffer(std::int32_t count, std::int32_t size) {
  if (count <= 0 || size <= 0 || count > kMaxSlotCount || size > kMaxSlotSize) {
    log::WriteLog("SetFrameBuffer: %d slots of %d bytes refused: 1-%d slots of 1-%d bytes",
                  static_cast<int>(count), static_cast<int>(size), static_cast<int>(kMaxSlotCount),
                  static_cast<int>(kMaxSlotSize));
    return false;
  }
  slotCount_.store(count, std::memory_order_relaxed);
  slotSize_.store(size, std::memory_order_relaxed);
  return true;
}

bool StreamPipeline::SetDeliveryOnReceiveThread(bool onReceiveThread) {
  if (started_.load()) return false;
  onReceiveThread_.store(onReceiveThread);
  return true;
}

void StreamPipeline::SetFlowCallback(std::int32_t user, FlowCallback callback, void* context) {
  const FlowTarget target{callback, user, context};
  // Events 1 come from the receive side of the byte stream only; events 2 and 3 from the feed.
  if (receiveJob_ && IsByteStream(link_.transport())) {
    receiveJob_->SetFlowCallback(user, callback, context);
  }
  feed_.SetFlowCallback(target);
}

bool StreamPipeline::CheckReceiveProgress() {
  if (!receiveJob_ || link_.transport() != Transport::kTcpStream) return false;
  return receiveJob_->TakeReadProgress();
}

bool StreamPipeline::RunsOnOwnThread() const {
  return (receiveThread_ && receiveThread_->IsCurrentThread()) ||
         (deliveryThread_ && deliveryThread_->IsCurrentThread());
}

FrameHandOff* StreamPipeline::handOff() const {
  return assembly_ != nullptr ? &assembly_->handOff : nullptr;
}

bool StreamPipeline::TakesDataNow(std::int32_t buffersHeld) {
  if (!onReceiveThread_.load(std::memory_order_relaxed)) return false;
  if (recordWriter_->recording.load(std::memory_order_relaxed)) {
    feedingHere_ = false;  // a record is open: the delivery thread writes it
    return false;
  }
  if (!feedingHere_) {
    // Back from the two-thread way only once the delivery thread holds no buffer: every one is
    // free or held here, so it has fed the assembly its last bytes and will not touch it again
    // until a record opens (the pool's lock orders its last feed before this one).
    feedingHere_ = pool_.FreeCount() + buffersHeld == pool_.allocatedCount();
  }
  return feedingHere_;
}

void StreamPipeline::TakePacket(const std::uint8_t* packet, std::uint32_t length) {
  feed_.FeedPacket(packet, length);
}

void StreamPipeline::TakeStreamBytes(const std::uint8_t* bytes, std::uint32_t count) {
  feed_.FeedStream(bytes, count);
}

}  // namespace kavrel
