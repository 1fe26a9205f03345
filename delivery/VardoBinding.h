// delivery/VardoBinding.h - the table through which every call into the player library goes.
//
// The table starts out pointing at the real VARDO_ functions of libvardo. Tests put a table of
// their own in its place (a fake player that records its calls and answers as the test says)
// and restore the real one afterwards. Callers look the table up at each call, never keep it.
#pragma once

#include <cstdint>

namespace kavrel {

struct PlayerApi {
  std::int32_t (*CreateInstance)(std::int32_t arg1, std::int32_t arg2);
  std::int32_t (*ReleaseInstance)(std::int32_t instance);
  std::int32_t (*InitPlayInstance)(std::int32_t instance, void* window);
  std::int32_t (*StartPlayStream)(std::int32_t instance);
  std::int32_t (*CaptureBitmap)(std::int32_t instance, const char* path);
  std::int32_t (*SetDigitalZoom)(std::int32_t instance, std::int32_t a, std::int32_t b,
                                 std::int32_t c, std::int32_t d);
  std::int32_t (*SetAudioParam)(std::int32_t instance, std::int32_t a, std::int32_t b,
                                std::int32_t c, std::int32_t d, std::int32_t e);
  std::int32_t (*SetAudio)(std::int32_t instance, std::int32_t on);
  std::int32_t (*GetVolume)(std::int32_t instance, std::int32_t* volume);
  std::int32_t (*SetVolume)(std::int32_t instance, std::int32_t volume);
  std::int32_t (*SetSpeed)(std::int32_t instance, std::int32_t speed);
  std::int32_t (*NotifySeek)(std::int32_t instance, std::int32_t base, std::int32_t offset);
  std::int32_t (*SendVideoFrame)(std::int32_t instance, const std::uint8_t* data,
                                 std::int32_t videoLength, std::int32_t videoInfo1,
                                 std::int32_t videoInfo2, std::int32_t videoInfo3,
                                 std::int32_t seconds, std::int32_t subSecond,
                                 std::int32_t sectionIndex);
  std::int32_t (*SendAudioFrame)(std::int32_t instance, const std::uint8_t* data,
                                 std::int32_t audioLength, std::int32_t seconds,
                                 std::int32_t subSecond, std::int32_t sectionIndex);
};

// The table in use; any thread.
const PlayerApi& Player();

// The real library's table.
const PlayerApi& RealPlayerApi();

// Puts api in place of the table in use (nullptr restores the real library). api must outlive
// its use: swap it in before frames flow and restore it after every thread that may call the
// player has finished.
void SetPlayerApiForTesting(const PlayerApi* api);

}  // namespace kavrel
