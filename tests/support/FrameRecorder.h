// tests/support/FrameRecorder.h - collects the frames a FrameBufferManager hands off.
//
// The record writer sees every frame that passed the hand-off whole, header included; the
// decode callback counts deliveries. Frames are copied: their bytes are valid only during the
// hand-off.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "delivery/FrameManager.h"
#include "record/TavoRecordWriter.h"

namespace kavrel::testing {

class RecordingWriter : public TavoRecordWriter {
 public:
  RecordingWriter() { recording = true; }
  std::int32_t WriteFrame(const std::uint8_t* frame, std::uint32_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.emplace_back(frame, frame + length);
    return 0;
  }
  std::vector<std::vector<std::uint8_t>> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> frames_;  // guarded by mutex_
};

// A frame manager in user-decoder mode whose callback counts deliveries, with a recording
// writer.
class FrameRecorder {
 public:
  FrameRecorder() {
    manager.writer = &writer;
    manager.mode = kModeUserDecoder;
    manager.SetCallBack(&FrameRecorder::OnFrame, this);
  }
  std::vector<std::vector<std::uint8_t>> frames() const { return writer.frames(); }
  std::int32_t deliveries() const { return deliveries_.load(); }

  RecordingWriter writer;
  FrameManager manager;

 private:
  static void OnFrame(_DECODEINFO*, std::int32_t, unsigned char*, std::int32_t, void* user) {
    static_cast<FrameRecorder*>(user)->deliveries_.fetch_add(1);
  }
  std::atomic<std::int32_t> deliveries_{0};
};

}  // namespace kavrel::testing
