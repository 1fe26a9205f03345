// delivery/FrameDelivery.cpp - every frame that passed the hand-off, to its one consumer.
#include "delivery/FrameDelivery.h"

#include "delivery/CallbackForwarder.h"
#include "delivery/PlayerForwarder.h"

namespace kavrel {

namespace {

// The consumer of a mode; nullptr for a mode that has none (the frame is dropped).
const FrameConsumer* ConsumerFor(DeliveryMode mode) {
  switch (mode) {
    case DeliveryMode::kCallback:
      return &CallbackForwarder::Instance();
    case DeliveryMode::kPlayer:
      return &PlayerForwarder::Instance();
    default:
      return nullptr;
  }
}

}  // namespace

FrameDelivery::~FrameDelivery() {
  // The instance belongs to the session: forgotten here, released there.
  playerInstance = 0;
  platform::MutexLock lock(callbackLock_);
  userCallback_ = nullptr;
  userData_ = nullptr;
}

bool FrameDelivery::Deliver(FrameInfo& info, const std::uint8_t* bytes, std::uint32_t length) {
  info.playerInstance = static_cast<std::uint32_t>(playerInstance);
  if (bytes == nullptr || length == 0) return false;
  const FrameConsumer* consumer = ConsumerFor(mode);
  if (consumer == nullptr) return false;

  DecodeCallback callback;
  void* user;
  {
    // Taken as a pair; the call runs unlocked so that the callback may set a new one.
    platform::MutexLock lock(callbackLock_);
    callback = userCallback_;
    user = userData_;
  }
  return consumer->Consume(info, bytes, length, callback, user,
                           playHandle_.load(std::memory_order_relaxed));
}

bool FrameDelivery::SetCallBack(DecodeCallback callback, void* user) {
  if (callback == nullptr) return false;
  platform::MutexLock lock(callbackLock_);
  userCallback_ = callback;
  userData_ = user;
  return true;
}

}  // namespace kavrel
