// delivery/CallbackForwarder.cpp - frames to the caller's decode callback.
#include "delivery/CallbackForwarder.h"

#include <cstdint>

#include "kavrel/Kavrel.h"

// Eight 32-bit integers on every target, 32-bit Windows included.
static_assert(sizeof(_DECODEINFO) == 32 && alignof(_DECODEINFO) == 4);

namespace kavrel {

const CallbackForwarder& CallbackForwarder::Instance() {
  static const CallbackForwarder forwarder;
  return forwarder;
}

bool CallbackForwarder::Consume(FrameInfo info, const std::uint8_t* bytes, std::uint32_t length,
                                DecodeCallback callback, void* user,
                                std::int32_t playHandle) const {
  if (bytes == nullptr || length == 0 || callback == nullptr) return false;
  // The callback takes a 32-bit signed length; no delivered frame comes near that, but a
  // length it cannot be told is not passed on as a negative one.
  if (length > static_cast<std::uint32_t>(INT32_MAX)) return false;

  // Lives for the call only; the callback copies what it keeps.
  _DECODEINFO record;
  record.videoInfo1 = static_cast<std::int32_t>(info.videoInfo1);
  record.videoInfo2 = static_cast<std::int32_t>(info.videoInfo2);
  record.videoInfo3 = static_cast<std::int32_t>(info.videoInfo3);
  record.videoLength = static_cast<std::int32_t>(info.videoLength);
  record.audioLength = static_cast<std::int32_t>(info.audioLength);
  record.seconds = static_cast<std::int32_t>(info.seconds);
  record.subSecond = static_cast<std::int32_t>(info.subSecond);
  record.reserved = 0;
  // The callback's data pointer is not const in the exported shape; the bytes are the
  // caller's to read during the call.
  callback(&record, playHandle, const_cast<unsigned char*>(bytes),
           static_cast<std::int32_t>(length), user);
  return true;
}

}  // namespace kavrel
