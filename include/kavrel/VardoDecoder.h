// kavrel/VardoDecoder.h - the decoder/player library that draws and plays a stream's frames.
//
// A separate shared library (libvardo) that libkavrel links by name, so that any library with
// these 14 functions can take its place. Every handle and integer is 32 bits wide; data, texts,
// the window and the volume are real pointers. An instance is the handle VARDO_CreateInstance
// returned; every function answers 0 for a handle it does not know.
//
// Threads: VARDO_SendVideoFrame and VARDO_SendAudioFrame come from a session's assembly thread,
// every other call from the application's threads, for the same instance and possibly at the
// same time; the library accepts that. VARDO_ReleaseInstance comes only after the instance's
// assembly thread has ended.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#if defined(VARDO_BUILDING)
#define VARDO_EXPORT __declspec(dllexport)
#else
#define VARDO_EXPORT __declspec(dllimport)
#endif
#elif defined(VARDO_BUILDING)
#define VARDO_EXPORT __attribute__((visibility("default")))
#else
#define VARDO_EXPORT
#endif

extern "C" {

// A new instance: a non-zero handle, or 0 when none can be made. The two values are the
// caller's, passed through from InitModel.
VARDO_EXPORT std::int32_t VARDO_CreateInstance(std::int32_t arg1, std::int32_t arg2);
// Ends the instance; its handle is unknown afterwards. 1 = done.
VARDO_EXPORT std::int32_t VARDO_ReleaseInstance(std::int32_t instance);

// Prepares the instance to draw into window. 1 = ready; VARDO_StartPlayStream follows.
VARDO_EXPORT std::int32_t VARDO_InitPlayInstance(std::int32_t instance, void* window);
VARDO_EXPORT std::int32_t VARDO_StartPlayStream(std::int32_t instance);

// Writes a snapshot of the current picture to path. 1 = done.
VARDO_EXPORT std::int32_t VARDO_CaptureBitmap(std::int32_t instance, const char* path);
// The four integers of the zoom rectangle, in the caller's order. 1 = done.
VARDO_EXPORT std::int32_t VARDO_SetDigitalZoom(std::int32_t instance, std::int32_t a,
                                               std::int32_t b, std::int32_t c, std::int32_t d);
// Five audio parameters in the caller's order. Non-zero = done. The decoding player built here
// reads them as (coding, sample rate, channels, bits per sample, reserved), coding 0 default
// (G.711 mu-law), 1 mu-law, 2 A-law, 3 16-bit little-endian PCM, 4 AAC in ADTS; without a call
// 8 kHz mono mu-law; it answers 0 for a coding or value it does not play (README, "The player
// library").
VARDO_EXPORT std::int32_t VARDO_SetAudioParam(std::int32_t instance, std::int32_t a, std::int32_t b,
                                              std::int32_t c, std::int32_t d, std::int32_t e);
// on: 1 = sound on, 0 = off. 1 = done.
VARDO_EXPORT std::int32_t VARDO_SetAudio(std::int32_t instance, std::int32_t on);
// Writes the volume (0 to 100) to *volume. 1 = done.
VARDO_EXPORT std::int32_t VARDO_GetVolume(std::int32_t instance, std::int32_t* volume);
// volume 0 to 100. 1 = done.
VARDO_EXPORT std::int32_t VARDO_SetVolume(std::int32_t instance, std::int32_t volume);
VARDO_EXPORT std::int32_t VARDO_SetSpeed(std::int32_t instance, std::int32_t speed);
// The playback position moved: the section base and offset of a seek, or 0 and 0.
VARDO_EXPORT std::int32_t VARDO_NotifySeek(std::int32_t instance, std::int32_t base,
                                           std::int32_t offset);

// One frame's video: videoLength bytes at data. The three trailing values are the frame's
// seconds, subSecond and section index for a frame that came through the playback gate, else
// 0. Non-zero = accepted. The bytes are the caller's again once the call returns.
VARDO_EXPORT std::int32_t VARDO_SendVideoFrame(std::int32_t instance, const std::uint8_t* data,
                                               std::int32_t videoLength, std::int32_t videoInfo1,
                                               std::int32_t videoInfo2, std::int32_t videoInfo3,
                                               std::int32_t seconds, std::int32_t subSecond,
                                               std::int32_t sectionIndex);
// One frame's audio: audioLength bytes at data; trailing values as for video.
VARDO_EXPORT std::int32_t VARDO_SendAudioFrame(std::int32_t instance, const std::uint8_t* data,
                                               std::int32_t audioLength, std::int32_t seconds,
                                               std::int32_t subSecond, std::int32_t sectionIndex);

}  // extern "C"
