// transport/ReceivedDataSink.h - where a receive job hands what it received when it does not go
// through the pool: reassembly and delivery on the receive thread itself.
//
// Implemented above this layer, by the owner of the stream's pipeline. Every call comes from the
// receive thread.
#pragma once

#include <cstdint>

namespace kavrel {

class ReceivedDataSink {
 public:
  // Asked once at the start of every receive step: true hands that step's data to TakePacket or
  // TakeStreamBytes, false puts it on the pool's filled queue for another thread.
  // buffersHeld is how many pool buffers the receive job holds ready (not free, not filled).
  virtual bool TakesDataNow(std::int32_t buffersHeld) = 0;
  // One whole packet, already checked against its header: length bytes from packet, valid only
  // during the call.
  virtual void TakePacket(const std::uint8_t* packet, std::uint32_t length) = 0;
  // A run of the TCP byte stream's bytes, in order; valid only during the call.
  virtual void TakeStreamBytes(const std::uint8_t* bytes, std::uint32_t count) = 0;

 protected:
  ~ReceivedDataSink() = default;
};

}  // namespace kavrel
