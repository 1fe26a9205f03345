// assembly/FrameHandOff.h - hands finished frames on: description, playback gate, process
// callback, record writer, delivery.
//
// The base of FrameBufferManager: reassembly and stream parsing call HandOff() for every frame
// they finish, on the assembly thread, then CountFrame(). The gate (pause, step, seek, time
// order) runs only for the TCP byte stream (streamMode 1). The caller's threads steer it through
// SetSection, SetOperation and SetStreamInfoSource, and read frameCounter() and
// currentSeconds() without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "assembly/PacketFormats.h"
#include "platform/Event.h"
#include "platform/Mutex.h"

namespace kavrel {

class FrameManager;

inline constexpr std::int32_t kStreamInfoSize = 92;
inline constexpr std::int32_t kStreamInfoWaitMs = 2000;

// Operation types of SetOperation.
inline constexpr std::int32_t kOperationStep = 1;
inline constexpr std::int32_t kOperationPause = 2;
inline constexpr std::int32_t kOperationResume = 3;
inline constexpr std::int32_t kOperationStop = 4;

using ProcessCallback = void (*)(unsigned char* data, std::int32_t length, void* user);

class FrameHandOff {
 public:
  FrameHandOff() = default;
  virtual ~FrameHandOff() = default;
  FrameHandOff(const FrameHandOff&) = delete;
  FrameHandOff& operator=(const FrameHandOff&) = delete;

  // One finished frame, header first; its bytes are valid until HandOff returns. Assembly
  // thread.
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

  // Written once by Prepare before the assembly job runs.
  FrameManager* frameManager = nullptr;
  std::uint8_t streamMode = 0;

 protected:
  // Reset of the gate fields that Setup performs.
  void ResetGate();
  void CountFrame() { frameCounter_.fetch_add(1, std::memory_order_relaxed); }

  // Implementation fields are the implementer's; every one names its lock or why it needs none.
  std::atomic<std::uint64_t> frameCounter_{0};
  std::atomic<std::int32_t> stopped_{0};
};

}  // namespace kavrel
