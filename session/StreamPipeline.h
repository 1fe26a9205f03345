// session/StreamPipeline.h - everything one stream runs on: its link to the server, the pool of
// receive buffers, the receive thread and the delivery thread, the frame assembly with its
// hand-off and playback gate, the frame delivery, the record writer and the counters.
//
// Data path. The receive thread (ReceiveJob) reads the connection into pool buffers. By default
// the delivery thread (AssemblyJob) takes them from the pool's filled queue, reassembles frames
// and hands them off: decode callback or player, process callback, record. Asked before Start
// (SetDeliveryOnReceiveThread), the receive thread does that work itself and the pool only lends
// it receive buffers: one thread's wake per burst less, but a consumer that stalls then has only
// the socket's receive buffer as slack. While a record is open the stream goes the two-thread
// way (a disk that stalls must not stall the socket), and comes back to the receive thread once
// the delivery thread has given every buffer back.
//
// "The delivering thread", in the comments of the pieces the hand-off feeds, is whichever of
// the two runs the hand-off at the time: one at a time, the pool's locks ordering a change.
//
// Control path. Every control (callbacks, flow callback, gate, record, stop) goes to a piece
// with a lock of its own that no data step holds while it waits, or to an atomic, so that none
// waits for data: it takes effect at the next step. Connect, Start and the teardown run on the
// caller's thread; the destructor stops and joins both threads before anything they use goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "delivery/FrameDelivery.h"
#include "jobs/BufferPool.h"
#include "jobs/FlowControl.h"
#include "jobs/JobThread.h"
#include "jobs/StreamCounters.h"
#include "record/RecordWriter.h"
#include "session/AssemblyJob.h"
#include "session/FrameHandOff.h"
#include "transport/NetworkInput.h"
#include "transport/ReceiveJob.h"
#include "transport/ReceivedDataSink.h"

namespace kavrel {

class StreamPipeline final : private ReceivedDataSink {
 public:
  // counters is the session's (not owned; it outlives the pipeline). No thread yet.
  explicit StreamPipeline(StreamCounters* counters);
  // Stops, then joins the receive and delivery threads, then frees the rest.
  ~StreamPipeline();
  StreamPipeline(const StreamPipeline&) = delete;
  StreamPipeline& operator=(const StreamPipeline&) = delete;

  // Opens the connection of transport, sizes and fills the pool for it, makes the frame
  // assembly and starts both threads idle. Once per pipeline; false when it was done before,
  // the connection cannot be opened, or memory cannot be had. serverAddress and the ports were
  // checked by the caller.
  bool Connect(const char* serverAddress, std::uint32_t remotePort, std::uint32_t localPort,
               Transport transport, std::uint8_t streamFlag);
  // The media request and its repeating sender; false without a connection or after Stop.
  bool RequestMedia(const char* text, std::uint32_t length, std::uint32_t value);
  // Both jobs run; false before Connect or after Stop.
  bool Start();
  // Ends the senders, closes the connection, halts the pool and stops both jobs; never waits
  // for a thread. Any thread, the pipeline's own included; final.
  void Stop();

  // Frame slots for the Connect to come: 1 to kMaxSlotCount slots of 1 to kMaxSlotSize bytes;
  // anything else answers false, changes nothing and is named in the log.
  bool SetFrameBuffer(std::int32_t count, std::int32_t size);
  // Before Start: true hands reassembly, hand-off and delivery to the receive thread. False
  // (nothing changed) once the jobs run.
  bool SetDeliveryOnReceiveThread(bool onReceiveThread);
  bool deliversOnReceiveThread() const { return onReceiveThread_.load(); }
  // The flow-control callback for both threads; takes effect at their next event.
  void SetFlowCallback(std::int32_t user, FlowCallback callback, void* context);
  void SetProtocolVersion(std::int32_t version) { link_.SetProtocolVersion(version); }

  // True on the receive or the assembly thread, where a callback of the stream runs: the
  // pipeline cannot be destroyed from there (its destructor joins both). Any thread.
  bool RunsOnOwnThread() const;

  // True once after each read the TCP byte stream's receive completed since the last look.
  bool CheckReceiveProgress();

  // The pieces the session's methods steer. Null until Connect made them: handOff(),
  // receiveJob(). delivery() and recordWriter() live as long as the pipeline.
  FrameDelivery& delivery() { return delivery_; }
  RecordWriter& recordWriter() { return *recordWriter_; }
  FrameHandOff* handOff() const;
  NetworkInput& link() { return link_; }
  ReceiveJob* receiveJob() const { return receiveJob_.get(); }
  const BufferPool& pool() const { return pool_; }
  bool connected() const { return connected_; }
  std::int32_t slotCount() const { return slotCount_.load(std::memory_order_relaxed); }
  std::int32_t slotSize() const { return slotSize_.load(std::memory_order_relaxed); }

  // For tests: the frame assembly Connect makes for transport, without a connection or a
  // thread (null when it cannot be made); and a record writer of the test's own in place of the
  // file writer. Before frames flow.
  FrameAssembly* MakeAssemblyForTesting(Transport transport);
  void SetRecordWriterForTesting(std::unique_ptr<RecordWriter> writer);

 private:
  // The frame assembly for transport, fed by feed_; false when it cannot be made.
  bool MakeAssembly(Transport transport, const char* serverAddress, std::int32_t remotePort);

  // ReceivedDataSink: the receive thread asks, then feeds.
  bool TakesDataNow(std::int32_t buffersHeld) override;
  void TakePacket(const std::uint8_t* packet, std::uint32_t length) override;
  void TakeStreamBytes(const std::uint8_t* bytes, std::uint32_t count) override;

  StreamCounters* const counters_;  // not owned
  // Made by the constructor; the hand-off of the assembly feeds them from the data threads.
  FrameDelivery delivery_;
  std::unique_ptr<RecordWriter> recordWriter_;
  NetworkInput link_;

  // Made by Connect on the caller's thread before either thread starts; freed by the
  // destructor after both have ended.
  BufferPool pool_;
  std::unique_ptr<FrameAssembly> assembly_;
  AssemblyFeed feed_;
  std::unique_ptr<ReceiveJob> receiveJob_;
  std::unique_ptr<AssemblyJob> assemblyJob_;
  std::unique_ptr<JobThread> receiveThread_;
  std::unique_ptr<JobThread> deliveryThread_;
  bool connected_ = false;  // caller's thread

  std::atomic<std::int32_t> slotCount_{kDefaultSlotCount};
  std::atomic<std::int32_t> slotSize_{kDefaultSlotSize};
  // Asked for by the caller before Start; read by the receive thread.
  std::atomic<bool> onReceiveThread_{false};
  std::atomic<bool> started_{false};
  // Where this step's data went: receive thread only.
  bool feedingHere_ = false;
};

}  // namespace kavrel
