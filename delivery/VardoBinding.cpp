// delivery/VardoBinding.cpp - the process-wide player table.
#include "delivery/VardoBinding.h"

#include <atomic>

#include "kavrel/VardoDecoder.h"

namespace kavrel {

namespace {

constexpr PlayerApi kRealPlayer = {
    VARDO_CreateInstance, VARDO_ReleaseInstance, VARDO_InitPlayInstance, VARDO_StartPlayStream,
    VARDO_CaptureBitmap,  VARDO_SetDigitalZoom,  VARDO_SetAudioParam,    VARDO_SetAudio,
    VARDO_GetVolume,      VARDO_SetVolume,       VARDO_SetSpeed,         VARDO_NotifySeek,
    VARDO_SendVideoFrame, VARDO_SendAudioFrame,
};

// Needs no lock: one pointer, swapped whole. Acquire/release so that a table filled in by a
// test is seen complete by the thread that then reads it.
std::atomic<const PlayerApi*> currentPlayer{&kRealPlayer};

}  // namespace

const PlayerApi& Player() { return *currentPlayer.load(std::memory_order_acquire); }

const PlayerApi& RealPlayerApi() { return kRealPlayer; }

void SetPlayerApiForTesting(const PlayerApi* api) {
  currentPlayer.store(api != nullptr ? api : &kRealPlayer, std::memory_order_release);
}

}  // namespace kavrel
