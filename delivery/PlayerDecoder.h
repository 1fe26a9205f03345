// delivery/PlayerDecoder.h - feeds frames to the player library: the video part, then the audio.
//
// A frame whose lengths claim more bytes than were delivered, or whose video length is
// negative, is dropped whole: the library would read outside the frame.
#pragma once

#include "delivery/Decoder.h"

namespace kavrel {

class PlayerDecoder final : public Decoder {
 public:
  // The process-wide object, made on first use (exactly once, whichever threads ask).
  static const PlayerDecoder& Instance();

  bool Decode(FrameInfo info, const std::uint8_t* bytes, std::uint32_t length,
              DecodeCallback callback, void* user, std::int32_t playHandle) const override;
};

}  // namespace kavrel
