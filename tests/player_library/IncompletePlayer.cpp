// tests/player_library/IncompletePlayer.cpp - a libvardo.so.1 that lacks VARDO_SendAudioFrame,
// for the test that a player library without one of the 14 functions is refused.
#include <cstdint>

#define VARDO_BUILDING
#include "kavrel/VardoDecoder.h"

extern "C" {

// Answers 1 from 13 exported player functions that keep no state, so the one thing that sets this
// library apart from a usable one is the absent VARDO_SendAudioFrame. The extern "C" block gives
// the functions unmangled names, which a loader can look up as text. Adding the absent function
// here would turn the library into a complete one and take away what the refusal test depends on.
VARDO_EXPORT std::int32_t VARDO_CreateInstance(std::int32_t, std::int32_t) { return 1; }
VARDO_EXPORT std::int32_t VARDO_ReleaseInstance(std::int32_t) { return 1; }
VARDO_EXPORT std::int32_t VARDO_InitPlayInstance(std::int32_t, void*) { return 1; }
VARDO_EXPORT std::int32_t VARDO_StartPlayStream(std::int32_t) { return 1; }
VARDO_EXPORT std::int32_t VARDO_CaptureBitmap(std::int32_t, const char*) { return 1; }
VARDO_EXPORT std::int32_t VARDO_SetDigitalZoom(std::int32_t, std::int32_t, std::int32_t,
                                               std::int32_t, std::int32_t) {
  return 1;
}
VARDO_EXPORT std::int32_t VARDO_SetAudioParam(std::int32_t, std::int32_t, std::int32_t,
                                              std::int32_t, std::int32_t, std::int32_t) {
  return 1;
}
VARDO_EXPORT std::int32_t VARDO_SetAudio(std::int32_t, std::int32_t) { return 1; }
// Unlike its neighbours, this one also writes through an argument, so a caller gets a definite
// volume of 50 with the answer 1.
VARDO_EXPORT std::int32_t VARDO_GetVolume(std::int32_t, std::int32_t* volume) {
  *volume = 50;
  return 1;
}
VARDO_EXPORT std::int32_t VARDO_SetVolume(std::int32_t, std::int32_t) { return 1; }
VARDO_EXPORT std::int32_t VARDO_SetSpeed(std::int32_t, std::int32_t) { return 1; }
VARDO_EXPORT std::int32_t VARDO_NotifySeek(std::int32_t, std::int32_t, std::int32_t) { return 1; }
VARDO_EXPORT std::int32_t VARDO_SendVideoFrame(std::int32_t, const std::uint8_t*, std::int32_t,
                                               std::int32_t, std::int32_t, std::int32_t,
                                               std::int32_t, std::int32_t, std::int32_t) {
  return 1;
}

}  // extern "C"
