// assembly/FrameSink.h - where reassembly puts every frame it finishes.
#pragma once

#include <cstdint>

namespace kavrel {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // One finished frame, header first, in place: its bytes are valid until the call returns.
  // Assembly thread.
  virtual void OnFrame(const std::uint8_t* frame, std::uint32_t length) = 0;
};

}  // namespace kavrel
