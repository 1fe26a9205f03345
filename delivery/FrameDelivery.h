// delivery/FrameDelivery.h - the session's choice of frame consumer: the player library or the
// caller's decode callback.
//
// Deliver() runs on the delivering thread for every frame that passed the hand-off; SetCallBack
// and SetPlayHandle run on the caller's thread while frames flow.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Mutex.h"
#include "wire/PacketFormats.h"

struct _DECODEINFO;

namespace kavrel {

// Who consumes the session's frames.
enum class DeliveryMode {
  kNone,      // nobody: frames are dropped
  kCallback,  // the caller's decode callback
  kPlayer,    // the player library
};

using DecodeCallback = void (*)(_DECODEINFO* info, std::int32_t playHandle, unsigned char* data,
                                std::int32_t length, void* user);

class FrameDelivery {
 public:
  FrameDelivery() = default;
  virtual ~FrameDelivery();
  FrameDelivery(const FrameDelivery&) = delete;
  FrameDelivery& operator=(const FrameDelivery&) = delete;

  // Writes playerInstance into info.playerInstance, then feeds the consumer of `mode`.
  // bytes/length are the delivered bytes (video then audio, or a short frame whole).
  // True when the consumer took the frame; false for no bytes, no consumer, or a consumer that
  // refused it (no decode callback installed, lengths the player cannot take).
  bool Deliver(FrameInfo& info, const std::uint8_t* bytes, std::uint32_t length);

  // Replaces callback and user pointer together; a null callback is refused (false).
  bool SetCallBack(DecodeCallback callback, void* user);
  void SetPlayHandle(std::int32_t handle) { playHandle_.store(handle, std::memory_order_relaxed); }

  // Written by InitModel before any frame flows.
  std::int32_t playerInstance = 0;
  DeliveryMode mode = DeliveryMode::kPlayer;

 private:
  // The callback and its user pointer are read and replaced together under callbackLock_, so a
  // frame never meets the new callback with the old user pointer. The call itself runs after
  // the lock is released.
  platform::Mutex callbackLock_;
  DecodeCallback userCallback_ KAVREL_GUARDED_BY(callbackLock_) = nullptr;
  void* userData_ KAVREL_GUARDED_BY(callbackLock_) = nullptr;
  std::atomic<std::int32_t> playHandle_{0};
};

}  // namespace kavrel
