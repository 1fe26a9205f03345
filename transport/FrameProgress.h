// transport/FrameProgress.h - tells a receive job whether the rest of a frame is on its way.
//
// The receive job shows it every packet it puts, in the order put. It answers true while the
// packets since the start of a new frame are that frame's packets 0, 1, 2 ... in order and the
// frame's last has not come: nothing of that frame can be finished before its next packet, so
// the assembly thread need not be woken yet. Any other packet (the frame's last, one out of
// order, a repeat, one of another frame that is not its first, or a frame's first after packets
// of the same frame) answers false: whatever is queued may finish a frame now. Pure code, one
// per receive job, receive thread only.
#pragma once

#include <cstdint>

namespace kavrel {

class FrameProgress {
 public:
  // packet: at least the 14-byte packet header. True when more of its frame is due next.
  bool Put(const std::uint8_t* packet);
  // The answer of the latest Put; false before the first.
  bool moreOfFrameDue() const { return moreDue_; }

 private:
  bool moreDue_ = false;
  bool havePacket_ = false;
  std::uint32_t frameId_ = 0;    // of the latest packet
  std::uint32_t nextIndex_ = 0;  // the latest packet's index + 1
};

}  // namespace kavrel
