// tests/support/FrameRecorder.h - collects frames: as a reassembler's sink, and behind a
// hand-off as its record writer and decode callback.
//
// Frames are copied: their bytes are valid only during the call that brings them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "assembly/FrameSink.h"
#include "delivery/FrameDelivery.h"
#include "record/RecordWriter.h"
#include "session/FrameHandOff.h"

namespace kavrel::test {

// Every frame a Reassembler finishes, whole, in order.
class FrameCollector : public FrameSink {
 public:
  void OnFrame(const std::uint8_t* frame, std::uint32_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.emplace_back(frame, frame + length);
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

// A writer that keeps every frame offered to it.
class RecordingWriter : public RecordWriter {
 public:
  RecordingWriter() { recording = true; }
  std::int32_t WriteFrame(const std::uint8_t* frame, std::uint32_t length) override {
    kept_.OnFrame(frame, length);
    return 0;
  }
  std::vector<std::vector<std::uint8_t>> frames() const { return kept_.frames(); }
  std::size_t count() const { return kept_.count(); }

 private:
  FrameCollector kept_;
};

// What a hand-off feeds: a delivery in callback mode whose callback counts deliveries, and a
// recording writer that keeps every frame that passed the hand-off whole, header included.
class FrameRecorder {
 public:
  FrameRecorder() {
    delivery.mode = DeliveryMode::kCallback;
    delivery.SetCallBack(&FrameRecorder::OnFrame, this);
  }
  // Makes handOff feed this recorder.
  void Attach(FrameHandOff& handOff) {
    handOff.delivery = &delivery;
    handOff.writer = &writer;
  }
  std::vector<std::vector<std::uint8_t>> frames() const { return writer.frames(); }
  std::int32_t deliveries() const { return deliveries_.load(); }

  RecordingWriter writer;
  FrameDelivery delivery;

 private:
  static void OnFrame(_DECODEINFO*, std::int32_t, unsigned char*, std::int32_t, void* user) {
    static_cast<FrameRecorder*>(user)->deliveries_.fetch_add(1);
  }
  std::atomic<std::int32_t> deliveries_{0};
};

}  // namespace kavrel::test
