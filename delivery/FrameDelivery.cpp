// delivery/FrameDelivery.cpp - every frame that passed the hand-off, to its one consumer.
#include "delivery/FrameDelivery.h"

#include "delivery/CallbackDecoder.h"
#include "delivery/PlayerDecoder.h"

namespace kavrel {

namespace {

// The decoder of a mode; nullptr for a mode that has none (the frame is dropped).
const Decoder* DecoderFor(DeliveryMode mode) {
  switch (mode) {
    case DeliveryMode::kCallback:
      return &CallbackDecoder::Instance();
    case DeliveryMode::kPlayer:
      return &PlayerDecoder::Instance();
    default:
      return nullptr;
  }
}

}  // namespace

FrameDelivery::~FrameDelivery() {
  // The instance belongs to the session: forgotten here, released there.
  decoderInstance = 0;
  platform::MutexLock lock(callbackLock_);
  userCallback_ = nullptr;
  userData_ = nullptr;
}

void FrameDelivery::Deliver(FrameInfo& info, const std::uint8_t* bytes, std::uint32_t length) {
  info.playerInstance = static_cast<std::uint32_t>(decoderInstance);
  if (bytes == nullptr || length == 0) return;
  const Decoder* decoder = DecoderFor(mode);
  if (decoder == nullptr) return;

  DecodeCallback callback;
  void* user;
  {
    // Taken as a pair; the call runs unlocked so that the callback may set a new one.
    platform::MutexLock lock(callbackLock_);
    callback = userCallback_;
    user = userData_;
  }
  decoder->Decode(info, bytes, length, callback, user, playHandle_.load(std::memory_order_relaxed));
}

bool FrameDelivery::SetCallBack(DecodeCallback callback, void* user) {
  if (callback == nullptr) return false;
  platform::MutexLock lock(callbackLock_);
  userCallback_ = callback;
  userData_ = user;
  return true;
}

}  // namespace kavrel
