// delivery/FrameConsumer.h - where delivered frames go: the player library or the caller's decode
// callback.
//
// Consumers hold no data: one process-wide object of each kind serves every session, from
// several delivering threads at once.
#pragma once

#include <cstdint>

#include "delivery/FrameDelivery.h"
#include "wire/PacketFormats.h"

namespace kavrel {

class FrameConsumer {
 public:
  virtual ~FrameConsumer() = default;

  // Hands one frame to the consumer; true when it took the frame. bytes/length are the
  // delivered bytes; callback, user and playHandle are the caller's, for consumers that call
  // back. The delivering thread.
  virtual bool Consume(FrameInfo info, const std::uint8_t* bytes, std::uint32_t length,
                       DecodeCallback callback, void* user, std::int32_t playHandle) const = 0;
};

}  // namespace kavrel
