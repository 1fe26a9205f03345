// session/FrameHandOff.h - hands finished frames on: description, playback gate, process
// callback, record writer, delivery.
//
// The sink of the session's Reassembler: every frame it finishes comes to OnFrame on the
// delivering thread, is handed off and counted. The gate (pause, step, seek, time order) runs only
// for the TCP byte stream. The caller's threads steer it through SetSection, SetOperation and
// SetProcessCallback, and read frameCounter() and currentSeconds() without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "assembly/FrameSink.h"
#include "jobs/StreamCounters.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "wire/PacketFormats.h"
#include "wire/Transport.h"

namespace kavrel {

class FrameDelivery;
class RecordWriter;

inline constexpr std::int32_t kStreamInfoSize = 92;
inline constexpr std::int32_t kStreamInfoWaitMs = 2000;

// Operation types of SetOperation.
inline constexpr std::int32_t kOperationStep = 1;
inline constexpr std::int32_t kOperationPause = 2;
inline constexpr std::int32_t kOperationResume = 3;
inline constexpr std::int32_t kOperationStop = 4;

using ProcessCallback = void (*)(unsigned char* data, std::int32_t length, void* user);

class FrameHandOff : public FrameSink {
 public:
  FrameHandOff() = default;
  ~FrameHandOff() override = default;
  FrameHandOff(const FrameHandOff&) = delete;
  FrameHandOff& operator=(const FrameHandOff&) = delete;

  // HandOff, then the frame is counted. Assembly thread.
  void OnFrame(const std::uint8_t* frame, std::uint32_t length) override;

  // One finished frame, header first; its bytes are valid until HandOff returns. A frame whose
  // header's videoLength + audioLength exceed the bytes delivered with it (those behind the
  // 24-byte header, or all of a frame of 39 bytes or fewer) is dropped untouched: no gate, no
  // process callback, no record, no delivery. Assembly thread.
  void HandOff(const std::uint8_t* frame, std::uint32_t length);
  // Playback gate: 0 lets the frame through, -1 drops it. Sets info.gated.
  std::int32_t Gate(FrameInfo& info, std::uint8_t endFlag);

  // Caller's threads.
  void SetSection(std::int32_t section, std::int32_t base, std::int32_t offset);
  void SetOperation(std::int32_t type);
  // Installs callback, user pointer and the progress block filled from callerRecord (at least
  // 96 bytes; a const char* to its text at offset 8) as one unit.
  void SetProcessCallback(ProcessCallback callback, void* user, const void* callerRecord);
  // Waits at most 2000 ms for a video frame whose two stream-info words are both non-zero.
  bool WaitStreamInfo(std::uint32_t* secondWord, std::uint32_t* firstWord);

  std::uint64_t frameCounter() const { return frameCounter_.load(std::memory_order_relaxed); }
  std::uint32_t currentSeconds() const;
  bool stopped() const { return stopped_.load(std::memory_order_relaxed) != 0; }

  // The assembly job's Stop: under gateMutex sets stopped and clears paused and stepOnce, which
  // frees a gate waiting in a pause.
  void StopGate();
  // The gate as a new stream finds it: no section, seek, pause, step or stop, position 0. The
  // callback, the progress block and the frame counter stay. For a harness that runs many
  // streams through one hand-off; no job may be handing frames off meanwhile.
  void ResetGate();

  // Written once by Prepare before the assembly job runs; not owned. Without a delivery no
  // frame is handed off; without a writer nothing is recorded.
  FrameDelivery* delivery = nullptr;
  RecordWriter* writer = nullptr;
  Transport transport = Transport::kUdp;
  // The stream's counters, null for none; not owned. Written once before the job runs. Every
  // frame handed off is counted once as delivered or under the reason it was dropped.
  StreamCounters* counters = nullptr;

 private:
  std::atomic<std::uint64_t> frameCounter_{0};  // added to by the delivering thread only
  std::atomic<std::int32_t> stopped_{0};        // written under gateMutex_, read without it

  // Drop test of the frames that are not empty: pause wait, seek, time order and single step.
  std::int32_t GateFrame(FrameInfo& info) KAVREL_EXCLUDES(gateMutex_);
  void MarkEnded() KAVREL_EXCLUDES(infoMutex_);

  // The process callback, its user pointer and the progress block change together under
  // infoMutex_. The delivering thread copies all three into locals under it and calls the copy
  // with the lock released, so a caller that replaces them never meets a mix of old and new,
  // and the callback may call back into the session (or wait for another thread that does).
  platform::Mutex infoMutex_;
  ProcessCallback processCallback_ KAVREL_GUARDED_BY(infoMutex_) = nullptr;
  void* processUser_ KAVREL_GUARDED_BY(infoMutex_) = nullptr;
  // ended (0), currentSeconds (4), the caller's bytes (8..87), sectionIndex (88).
  std::uint8_t streamInfo_[kStreamInfoSize] KAVREL_GUARDED_BY(infoMutex_) = {};
  // The block's currentSeconds, mirrored for readers without the lock; written under infoMutex_.
  std::atomic<std::uint32_t> currentSeconds_{0};

  // videoInfo2 << 16 | videoInfo1: of the latest frame, and of the latest video frame whose
  // two words are both non-zero (stored before streamInfoReady_ is signalled). Written by the
  // delivering thread; one word each, so a reader always sees a pair from one frame.
  std::atomic<std::uint32_t> lastVideoInfo_{0};
  std::atomic<std::uint32_t> readyVideoInfo_{0};
  platform::Event streamInfoReady_;  // safe from any thread

  // Gate state. The caller's threads change it through SetSection, SetOperation and StopGate;
  // the delivering thread reads and moves it in Gate. All of it under gateMutex_.
  platform::Mutex gateMutex_;
  // Written under gateMutex_; read without it at hand-off for sectionIndex.
  std::atomic<std::int32_t> sectionCounter_{0};
  std::int32_t seekBackward_ KAVREL_GUARDED_BY(gateMutex_) = 1;
  std::int32_t seekPending_ KAVREL_GUARDED_BY(gateMutex_) = 0;
  std::int32_t paused_ KAVREL_GUARDED_BY(gateMutex_) = 0;
  std::int32_t stepOnce_ KAVREL_GUARDED_BY(gateMutex_) = 0;
  std::uint32_t seekOffset_ KAVREL_GUARDED_BY(gateMutex_) = 0;
  std::uint32_t positionSeconds_ KAVREL_GUARDED_BY(gateMutex_) = 0;
  std::uint16_t positionSubSecond_ KAVREL_GUARDED_BY(gateMutex_) = 0;
  std::uint32_t seekBase_ KAVREL_GUARDED_BY(gateMutex_) = 0;
};

}  // namespace kavrel
