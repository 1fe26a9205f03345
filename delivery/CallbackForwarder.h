// delivery/CallbackForwarder.h - hands frames to the caller's decode callback with a _DECODEINFO.
#pragma once

#include "delivery/FrameConsumer.h"

namespace kavrel {

class CallbackForwarder final : public FrameConsumer {
 public:
  // The process-wide object, made on first use (exactly once, whichever threads ask).
  static const CallbackForwarder& Instance();

  // Calls callback(info record, playHandle, bytes, length, user); false without a callback.
  bool Consume(FrameInfo info, const std::uint8_t* bytes, std::uint32_t length,
               DecodeCallback callback, void* user, std::int32_t playHandle) const override;
};

}  // namespace kavrel
