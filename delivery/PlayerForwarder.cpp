// delivery/PlayerForwarder.cpp - frames to VARDO_SendVideoFrame and VARDO_SendAudioFrame.
#include "delivery/PlayerForwarder.h"

#include "delivery/VardoBinding.h"

namespace kavrel {

const PlayerForwarder& PlayerForwarder::Instance() {
  static const PlayerForwarder forwarder;
  return forwarder;
}

bool PlayerForwarder::Consume(FrameInfo info, const std::uint8_t* bytes, std::uint32_t length,
                              DecodeCallback callback, void* user, std::int32_t playHandle) const {
  (void)callback;
  (void)user;
  (void)playHandle;
  if (bytes == nullptr || length == 0) return false;

  // The lengths come from the frame header as the server sent it. Checked in 64 bits so that
  // no sum wraps below the delivered length.
  const auto videoLength = static_cast<std::int32_t>(info.videoLength);
  const auto audioLength = static_cast<std::int32_t>(info.audioLength);
  if (videoLength < 0) return false;
  if (std::uint64_t{info.videoLength} + info.audioLength > length) return false;

  // Only frames that passed the playback gate carry their position to the player.
  const bool gated = info.gated == 1;
  const auto seconds = gated ? static_cast<std::int32_t>(info.seconds) : 0;
  const auto subSecond = gated ? static_cast<std::int32_t>(info.subSecond) : 0;
  const std::int32_t section = gated ? info.sectionIndex : 0;
  const auto instance = static_cast<std::int32_t>(info.playerInstance);

  bool videoTaken = true;
  if (videoLength > 0) {
    videoTaken = Player().SendVideoFrame(
                     instance, bytes, videoLength, static_cast<std::int32_t>(info.videoInfo1),
                     static_cast<std::int32_t>(info.videoInfo2),
                     static_cast<std::int32_t>(info.videoInfo3), seconds, subSecond, section) != 0;
  }
  bool audioTaken = true;
  if (audioLength > 0) {
    audioTaken = Player().SendAudioFrame(instance, bytes + videoLength, audioLength, seconds,
                                         subSecond, section) != 0;
  }
  return videoTaken && audioTaken;
}

}  // namespace kavrel
