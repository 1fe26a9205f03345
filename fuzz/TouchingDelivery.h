// fuzz/TouchingDelivery.h - a frame manager for fuzz targets whose decode callback reads every
// delivered byte, so that a frame reaching past its buffer shows up under AddressSanitizer.
#pragma once

#include <cstdint>

#include "delivery/FrameDelivery.h"

namespace kavrel::fuzz {

class TouchingDelivery : public FrameDelivery {
 public:
  TouchingDelivery() {
    mode = DeliveryMode::kCallback;
    SetCallBack(&Touch, &sum_);
  }

 private:
  static void Touch(_DECODEINFO*, std::int32_t, unsigned char* data, std::int32_t length,
                    void* user) {
    std::uint32_t sum = 0;
    for (std::int32_t i = 0; i < length; ++i) sum += data[i];
    *static_cast<std::uint32_t*>(user) += sum;
  }

  std::uint32_t sum_ = 0;  // the assembly path's thread only
};

}  // namespace kavrel::fuzz
