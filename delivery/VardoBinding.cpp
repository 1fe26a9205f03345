// delivery/VardoBinding.cpp - the process-wide player table and the loader that opens the
// player library on first use.
#include "delivery/VardoBinding.h"

#include <atomic>
#include <string>

#include "log/Log.h"
#include "platform/Mutex.h"
#include "platform/SharedLibrary.h"

// The player library's file name, from the build (the name the player target is installed as).
#ifndef KAVREL_PLAYER_LIBRARY
#error "KAVREL_PLAYER_LIBRARY names the player library (CMakeLists.txt defines it)"
#endif

namespace kavrel {

namespace {

const PlayerApi* LoadPlayer();

std::int32_t CreateThroughLoader(std::int32_t arg1, std::int32_t arg2) {
  const PlayerApi* player = LoadPlayer();
  return player != nullptr ? player->CreateInstance(arg1, arg2) : 0;
}

// The table until the library is open. Only CreateInstance can make a handle, so every other
// call is about a handle no library gave and answers 0, as the library would.
constexpr PlayerApi kLoaderTable = {
    CreateThroughLoader,
    [](std::int32_t) -> std::int32_t { return 0; },
    [](std::int32_t, void*) -> std::int32_t { return 0; },
    [](std::int32_t) -> std::int32_t { return 0; },
    [](std::int32_t, const char*) -> std::int32_t { return 0; },
    [](std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) -> std::int32_t {
      return 0;
    },
    [](std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
       std::int32_t) -> std::int32_t { return 0; },
    [](std::int32_t, std::int32_t) -> std::int32_t { return 0; },
    [](std::int32_t, std::int32_t*) -> std::int32_t { return 0; },
    [](std::int32_t, std::int32_t) -> std::int32_t { return 0; },
    [](std::int32_t, std::int32_t) -> std::int32_t { return 0; },
    [](std::int32_t, std::int32_t, std::int32_t) -> std::int32_t { return 0; },
    [](std::int32_t, const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
       std::int32_t, std::int32_t, std::int32_t) -> std::int32_t { return 0; },
    [](std::int32_t, const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t,
       std::int32_t) -> std::int32_t { return 0; },
};

// The one attempt to open the library and what came of it. Made on first use and never
// destroyed: the library stays open until the process ends, since a session may be released
// (and call the player) from the destructor of a static object.
struct Loader {
  platform::Mutex mutex;
  int attempts KAVREL_GUARDED_BY(mutex) = 0;
  std::string failure KAVREL_GUARDED_BY(mutex);  // why the attempt failed; empty after success
  platform::SharedLibrary library KAVREL_GUARDED_BY(mutex);
  PlayerApi api{};  // filled in under mutex before `loadedPlayer` publishes it; constant then
};

Loader& TheLoader() {
  static Loader* loader = new Loader;
  return *loader;
}

// The library's table once it is open; null before and after a failed attempt.
std::atomic<const PlayerApi*> loadedPlayer{nullptr};

// Needs no lock: one pointer, swapped whole. Acquire/release so that a table filled in by a
// test (or by the loader) is seen complete by the thread that then reads it.
std::atomic<const PlayerApi*> currentPlayer{&kLoaderTable};

// Points *slot at the library's function name; false with *error set when it has none.
template <typename FunctionPointer>
bool Bind(const platform::SharedLibrary& library, const char* name, FunctionPointer* slot,
          std::string* error) {
  std::string reason;
  const platform::SharedLibrary::Function function = library.Find(name, &reason);
  if (function == nullptr) {
    *error = library.path() + " has no " + name + " (" + reason + ")";
    return false;
  }
  *slot = reinterpret_cast<FunctionPointer>(function);
  return true;
}

// Opens the library and fills in api; false with *error set when it cannot be used.
bool OpenPlayer(platform::SharedLibrary& library, PlayerApi* api, std::string* error) {
  if (!library.Open(KAVREL_PLAYER_LIBRARY, error)) return false;
  const bool complete = Bind(library, "VARDO_CreateInstance", &api->CreateInstance, error) &&
                        Bind(library, "VARDO_ReleaseInstance", &api->ReleaseInstance, error) &&
                        Bind(library, "VARDO_InitPlayInstance", &api->InitPlayInstance, error) &&
                        Bind(library, "VARDO_StartPlayStream", &api->StartPlayStream, error) &&
                        Bind(library, "VARDO_CaptureBitmap", &api->CaptureBitmap, error) &&
                        Bind(library, "VARDO_SetDigitalZoom", &api->SetDigitalZoom, error) &&
                        Bind(library, "VARDO_SetAudioParam", &api->SetAudioParam, error) &&
                        Bind(library, "VARDO_SetAudio", &api->SetAudio, error) &&
                        Bind(library, "VARDO_GetVolume", &api->GetVolume, error) &&
                        Bind(library, "VARDO_SetVolume", &api->SetVolume, error) &&
                        Bind(library, "VARDO_SetSpeed", &api->SetSpeed, error) &&
                        Bind(library, "VARDO_NotifySeek", &api->NotifySeek, error) &&
                        Bind(library, "VARDO_SendVideoFrame", &api->SendVideoFrame, error) &&
                        Bind(library, "VARDO_SendAudioFrame", &api->SendAudioFrame, error);
  if (!complete) library.Close();
  return complete;
}

// The library's table, opening it on the first call; nullptr (and a log line) when it cannot
// be used.
const PlayerApi* LoadPlayer() {
  if (const PlayerApi* player = loadedPlayer.load(std::memory_order_acquire)) return player;
  Loader& loader = TheLoader();
  std::string failure;
  {
    platform::MutexLock lock(loader.mutex);
    if (loader.attempts == 0) {
      ++loader.attempts;
      PlayerApi api{};
      if (OpenPlayer(loader.library, &api, &loader.failure)) {
        loader.api = api;
        loadedPlayer.store(&loader.api, std::memory_order_release);
        // From now on calls go straight to the library, unless a test's table is in place.
        const PlayerApi* expected = &kLoaderTable;
        currentPlayer.compare_exchange_strong(expected, &loader.api, std::memory_order_acq_rel);
      }
    }
    if (const PlayerApi* player = loadedPlayer.load(std::memory_order_acquire)) return player;
    failure = loader.failure;
  }
  log::WriteLog("InitModel: no player: the player library %s cannot be used: %s",
                KAVREL_PLAYER_LIBRARY, failure.c_str());
  return nullptr;
}

const PlayerApi* RealTable() {
  const PlayerApi* player = loadedPlayer.load(std::memory_order_acquire);
  return player != nullptr ? player : &kLoaderTable;
}

}  // namespace

const PlayerApi& Player() { return *currentPlayer.load(std::memory_order_acquire); }

const PlayerApi& RealPlayerApi() { return *RealTable(); }

const char* PlayerLibraryName() { return KAVREL_PLAYER_LIBRARY; }

void SetPlayerApiForTesting(const PlayerApi* api) {
  currentPlayer.store(api != nullptr ? api : RealTable(), std::memory_order_release);
}

int PlayerLoadAttemptsForTesting() {
  Loader& loader = TheLoader();
  platform::MutexLock lock(loader.mutex);
  return loader.attempts;
}

}  // namespace kavrel
