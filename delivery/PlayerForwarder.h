// delivery/PlayerForwarder.h - forwards frames to the player library: the video part, then the
// audio.
//
// A frame whose lengths claim more bytes than were delivered, or whose video length is
// negative, is dropped whole: the library would read outside the frame.
#pragma once

#include "delivery/FrameConsumer.h"

namespace kavrel {

class PlayerForwarder final : public FrameConsumer {
 public:
  // The process-wide object, made on first use (exactly once, whichever threads ask).
  static const PlayerForwarder& Instance();

  bool Consume(FrameInfo info, const std::uint8_t* bytes, std::uint32_t length,
               DecodeCallback callback, void* user, std::int32_t playHandle) const override;
};

}  // namespace kavrel
