// delivery/VardoBinding.h - the table through which every call into the player library goes.
//
// libkavrel does not link the player library: it opens it (libvardo.so.1, vardo.dll) the first
// time a session asks for a player, that is at the first CreateInstance through the table, which
// only InitModel(true, ...) makes. Until then the table in use is the loader's: its
// CreateInstance opens the library, looks up the 14 VARDO_ functions and, when all are there,
// puts their table in place for good and creates the instance through it; its other functions
// answer 0, as the library does for a handle it does not know. The library is opened once per
// process, by whichever thread comes first; the others wait for it and share the outcome. A
// library that cannot be opened or lacks a function makes every CreateInstance answer 0 and
// write a log line naming the library and the reason; it is not tried again.
//
// Tests put a table of their own in its place (a fake player that records its calls and answers
// as the test says) and restore the real one afterwards. Callers look the table up at each call,
// never keep it.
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

// The real library's table once it has been opened, else the loader's (see above). Opens
// nothing itself.
const PlayerApi& RealPlayerApi();

// The file name the loader opens: "libvardo.so.1" on Linux, "vardo.dll" on Windows.
const char* PlayerLibraryName();

// Puts api in place of the table in use (nullptr restores the real library, or the loader when
// none has been opened). api must outlive its use: swap it in before frames flow and restore it
// after every thread that may call the player has finished. While a test's table is in place,
// opening the library leaves it there.
void SetPlayerApiForTesting(const PlayerApi* api);

// How many times this process has tried to open the player library (0 or 1).
int PlayerLoadAttemptsForTesting();

}  // namespace kavrel
