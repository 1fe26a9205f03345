// delivery/FrameManager.cpp - every frame that passed the hand-off, to its one consumer.
#include "delivery/FrameManager.h"

#include "delivery/OwnDecoder.h"
#include "delivery/UserDecoder.h"

namespace kavrel {

namespace {

// The decoder of a mode; nullptr for a mode that has none (the frame is dropped).
const Decoder* DecoderFor(std::int32_t mode) {
  switch (mode) {
    case kModeUserDecoder:
      return &UserDecoder::Instance();
    case kModeOwnDecoder:
      return &OwnDecoder::Instance();
    default:
      return nullptr;
  }
}

}  // namespace

FrameManager::~FrameManager() {
  // The instance and the writer belong to the session: forgotten here, released there.
  decoderInstance = 0;
  writer = nullptr;
  platform::MutexLock lock(callbackLock_);
  userCallback_ = nullptr;
  userData_ = nullptr;
}

void FrameManager::Deliver(FrameInfo& info, const std::uint8_t* bytes, std::uint32_t length) {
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

bool FrameManager::SetCallBack(DecodeCallback callback, void* user) {
  if (callback == nullptr) return false;
  platform::MutexLock lock(callbackLock_);
  userCallback_ = callback;
  userData_ = user;
  return true;
}

}  // namespace kavrel
