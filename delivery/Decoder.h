// delivery/Decoder.h - a consumer of frames: the player library or the caller's decode callback.
//
// Decoders hold no data: one process-wide object of each kind serves every session, from
// several assembly threads at once.
#pragma once

#include <cstdint>

#include "delivery/FrameDelivery.h"
#include "wire/PacketFormats.h"

namespace kavrel {

class Decoder {
 public:
  virtual ~Decoder() = default;

  // Hands one frame to the consumer; true when it took the frame. bytes/length are the
  // delivered bytes; callback, user and playHandle are the caller's, for decoders that call
  // back. Assembly thread.
  virtual bool Decode(FrameInfo info, const std::uint8_t* bytes, std::uint32_t length,
                      DecodeCallback callback, void* user, std::int32_t playHandle) const = 0;
};

}  // namespace kavrel
