// tests/support/FakePlayer.h - a player library that records every call and answers as the
// test says.
//
// While a FakePlayer exists, every player call of kavrel_core reaches it (it installs itself
// through SetPlayerApiForTesting and restores the real library when it goes). One at a time.
// Calls may come from any thread; the record is locked.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/VardoBinding.h"

namespace kavrel::test {

struct PlayerCall {
  std::string function;  // "SendVideoFrame", "SetVolume", ... (the name without VARDO_)
  std::int32_t instance = 0;
  std::vector<std::int32_t> values;  // the integer arguments after the instance, in order
  const void* pointer = nullptr;     // the data, text, window or volume pointer, if any
  std::string bytes;                 // frames: a copy of the data; CaptureBitmap: the text
};

class FakePlayer {
 public:
  FakePlayer();
  ~FakePlayer();
  FakePlayer(const FakePlayer&) = delete;
  FakePlayer& operator=(const FakePlayer&) = delete;

  // What function answers from now on; 1 for every function unless set. CreateInstance
  // answers its own value (0 = failure).
  void Answer(const std::string& function, std::int32_t answer);
  // What GetVolume writes through its pointer (when its answer is not 0).
  void SetVolumeToWrite(std::int32_t volume);

  std::vector<PlayerCall> Calls() const;
  std::vector<PlayerCall> CallsTo(const std::string& function) const;
  std::size_t CountOf(const std::string& function) const;
  void Clear();

  static FakePlayer& Current();

 private:
  std::int32_t Record(PlayerCall call);

  static const PlayerApi kApi;

  mutable std::mutex mutex_;
  std::vector<PlayerCall> calls_;                // guarded by mutex_
  std::map<std::string, std::int32_t> answers_;  // guarded by mutex_
  std::int32_t volumeToWrite_ = 0;               // guarded by mutex_

  friend struct FakePlayerCalls;
};

}  // namespace kavrel::test
