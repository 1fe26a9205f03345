// delivery/CallbackDecoder.h - hands frames to the caller's decode callback with a _DECODEINFO.
#pragma once

#include "delivery/Decoder.h"

namespace kavrel {

class CallbackDecoder final : public Decoder {
 public:
  // The process-wide object, made on first use (exactly once, whichever threads ask).
  static const CallbackDecoder& Instance();

  // Calls callback(info record, playHandle, bytes, length, user); false without a callback.
  bool Decode(FrameInfo info, const std::uint8_t* bytes, std::uint32_t length,
              DecodeCallback callback, void* user, std::int32_t playHandle) const override;
};

}  // namespace kavrel
