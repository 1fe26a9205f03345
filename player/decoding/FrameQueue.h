// player/decoding/FrameQueue.h - the short queue between the assembly thread and the decoder.
//
// The assembly thread must not wait for a slow decoder, so the queue is bounded, in frames and
// in bytes: when it is full, the oldest frames not yet decoded make room for the newest (a late
// picture is worth less than a current one) and the caller counts them. Pure code, not
// thread-safe: the player instance guards it with its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace vardo {

struct EncodedFrame {
  std::vector<std::uint8_t> bytes;
  std::int32_t width = 0;  // videoInfo1 and videoInfo2: the size the stream announces
  std::int32_t height = 0;
  std::int32_t seconds = 0;  // 0 for live frames
  std::int32_t subSecond = 0;
};

class FrameQueue {
 public:
  FrameQueue(std::size_t capacity, std::size_t maxBytes)
      : capacity_(capacity == 0 ? 1 : capacity), maxBytes_(maxBytes) {}

  // Appends frame, first dropping the oldest waiting frames until it fits. Answers how many
  // were dropped. A frame larger than maxBytes on its own still goes in, alone.
  std::size_t Push(EncodedFrame&& frame) {
    std::size_t dropped = 0;
    while (!frames_.empty() &&
           (frames_.size() >= capacity_ || bytes_ + frame.bytes.size() > maxBytes_)) {
      bytes_ -= frames_.front().bytes.size();
      frames_.pop_front();
      ++dropped;
    }
    bytes_ += frame.bytes.size();
    frames_.push_back(std::move(frame));
    return dropped;
  }

  // Moves the oldest frame into *out; false when there is none.
  bool Pop(EncodedFrame* out) {
    if (frames_.empty()) return false;
    *out = std::move(frames_.front());
    frames_.pop_front();
    bytes_ -= out->bytes.size();
    return true;
  }

  // Drops every waiting frame; answers how many.
  std::size_t Clear() {
    const std::size_t count = frames_.size();
    frames_.clear();
    bytes_ = 0;
    return count;
  }

  std::size_t size() const { return frames_.size(); }
  bool empty() const { return frames_.empty(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t capacity_;
  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  std::deque<EncodedFrame> frames_;
};

}  // namespace vardo
