// player/VardoState.h - what the stand-in player library knows about one of its instances.
//
// Not part of the player interface: tests and tools use it to see what reached the player.
// Exported by libvardo beside the 14 VARDO_ functions.
#pragma once

#include <cstdint>

#include "kavrel/VardoDecoder.h"

extern "C" {

struct VardoFrameProperties {
  std::int32_t length;      // bytes given with the frame
  std::int32_t videoInfo1;  // video frames only; 0 for audio
  std::int32_t videoInfo2;
  std::int32_t videoInfo3;
  std::int32_t seconds;
  std::int32_t subSecond;
  std::int32_t sectionIndex;
  std::uint32_t checksum;  // FNV-1a over the frame's bytes
};

struct VardoState {
  std::int32_t createArg1;
  std::int32_t createArg2;
  void* window;                // last window given to VARDO_InitPlayInstance
  std::int32_t ready;          // 1 after a successful VARDO_InitPlayInstance
  std::int32_t playing;        // 1 after VARDO_StartPlayStream
  std::int32_t soundOn;        // 1 after VARDO_SetAudio(instance, 1)
  std::int32_t volume;         // 0 to 100; 50 at creation
  std::int32_t speed;          // last VARDO_SetSpeed; 0 at creation
  std::int32_t zoom[4];        // last VARDO_SetDigitalZoom rectangle
  std::int32_t audioParam[5];  // last VARDO_SetAudioParam
  std::int32_t seekCount;      // VARDO_NotifySeek calls
  std::int32_t seekBase;       // the last notice's two values
  std::int32_t seekOffset;
  std::uint64_t videoFrames;
  std::uint64_t videoBytes;
  std::uint64_t audioFrames;
  std::uint64_t audioBytes;
  VardoFrameProperties lastVideo;  // the latest accepted video frame
  VardoFrameProperties lastAudio;  // the latest accepted audio frame
};

// Copies the instance's state into *out. 1 = done, 0 for an unknown handle or a null out.
VARDO_EXPORT std::int32_t VARDO_InspectInstance(std::int32_t instance, VardoState* out);
// Instances created and not yet released.
VARDO_EXPORT std::int32_t VARDO_InspectInstanceCount();

}  // extern "C"
