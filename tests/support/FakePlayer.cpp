// tests/support/FakePlayer.cpp - the recording player.
#include "support/FakePlayer.h"

#include <atomic>
#include <cstdlib>
#include <utility>

namespace kavrel::test {

namespace {
// The table entries are plain static functions with no context argument, so this pointer is how
// they find the player that records them. It is atomic because player calls may arrive on threads
// other than the test's.
std::atomic<FakePlayer*> current{nullptr};
}  // namespace

// The fourteen entries of the table; each records its call and gives the set answer.
struct FakePlayerCalls {
  // Shared path of all table entries: packs the arguments into one PlayerCall and lets Record
  // store it and pick the answer. The pointer field keeps just the caller's address, while bytes
  // is a copy that stays readable after the caller reuses its buffer.
  static std::int32_t Call(const char* function, std::int32_t instance,
                           std::vector<std::int32_t> values, const void* pointer = nullptr,
                           std::string bytes = {}) {
    PlayerCall call;
    call.function = function;
    call.instance = instance;
    call.values = std::move(values);
    call.pointer = pointer;
    call.bytes = std::move(bytes);
    return FakePlayer::Current().Record(std::move(call));
  }

  static std::int32_t CreateInstance(std::int32_t a, std::int32_t b) {
    // There is no instance to name yet, so 0 is recorded for it and both arguments land in values.
    return Call("CreateInstance", 0, {a, b});
  }
  static std::int32_t ReleaseInstance(std::int32_t i) { return Call("ReleaseInstance", i, {}); }
  static std::int32_t InitPlayInstance(std::int32_t i, void* window) {
    return Call("InitPlayInstance", i, {}, window);
  }
  static std::int32_t StartPlayStream(std::int32_t i) { return Call("StartPlayStream", i, {}); }
  static std::int32_t CaptureBitmap(std::int32_t i, const char* path) {
    // Building a std::string from a null pointer is undefined, so a null path is recorded as empty
    // text. The pointer field still tells a null path from an empty one.
    return Call("CaptureBitmap", i, {}, path, path != nullptr ? path : "");
  }
  static std::int32_t SetDigitalZoom(std::int32_t i, std::int32_t a, std::int32_t b, std::int32_t c,
                                     std::int32_t d) {
    return Call("SetDigitalZoom", i, {a, b, c, d});
  }
  static std::int32_t SetAudioParam(std::int32_t i, std::int32_t a, std::int32_t b, std::int32_t c,
                                    std::int32_t d, std::int32_t e) {
    return Call("SetAudioParam", i, {a, b, c, d, e});
  }
  static std::int32_t SetAudio(std::int32_t i, std::int32_t on) {
    return Call("SetAudio", i, {on});
  }
  static std::int32_t GetVolume(std::int32_t i, std::int32_t* volume) {
    const std::int32_t answer = Call("GetVolume", i, {}, volume);
    // With an answer of 0 the caller's volume stays untouched, as a failed call would leave it.
    if (answer != 0 && volume != nullptr) {
      FakePlayer& player = FakePlayer::Current();
      // Record has already released this non-recursive mutex when Call returns; holding it across
      // Call would deadlock.
      std::lock_guard<std::mutex> lock(player.mutex_);
      *volume = player.volumeToWrite_;
    }
    return answer;
  }
  static std::int32_t SetVolume(std::int32_t i, std::int32_t v) {
    return Call("SetVolume", i, {v});
  }
  static std::int32_t SetSpeed(std::int32_t i, std::int32_t s) { return Call("SetSpeed", i, {s}); }
  static std::int32_t NotifySeek(std::int32_t i, std::int32_t a, std::int32_t b) {
    return Call("NotifySeek", i, {a, b});
  }
  static std::int32_t SendVideoFrame(std::int32_t i, const std::uint8_t* data, std::int32_t length,
                                     std::int32_t v1, std::int32_t v2, std::int32_t v3,
                                     std::int32_t seconds, std::int32_t subSecond,
                                     std::int32_t section) {
    // The copy reads every byte the length claims: an overread shows under ASan.
    std::string bytes;
    if (data != nullptr && length > 0) bytes.assign(reinterpret_cast<const char*>(data), length);
    // Tests index values by position: length is 0, v1 to v3 are 1 to 3, seconds 4, subSecond 5 and
    // section 6. A null pointer or a length of 0 or less is still recorded as given, with empty
    // bytes.
    return Call("SendVideoFrame", i, {length, v1, v2, v3, seconds, subSecond, section}, data,
                std::move(bytes));
  }
  static std::int32_t SendAudioFrame(std::int32_t i, const std::uint8_t* data, std::int32_t length,
                                     std::int32_t seconds, std::int32_t subSecond,
                                     std::int32_t section) {
    std::string bytes;
    if (data != nullptr && length > 0) bytes.assign(reinterpret_cast<const char*>(data), length);
    // Without the three extra video values, seconds sits at index 1 here, not 4.
    return Call("SendAudioFrame", i, {length, seconds, subSecond, section}, data, std::move(bytes));
  }
};

// The initialisers are positional and must follow the member order of PlayerApi. Entries such as
// SetAudio, SetVolume and SetSpeed share one signature, so swapping them would still compile and
// record calls under the wrong name.
const PlayerApi FakePlayer::kApi = {
    FakePlayerCalls::CreateInstance,   FakePlayerCalls::ReleaseInstance,
    FakePlayerCalls::InitPlayInstance, FakePlayerCalls::StartPlayStream,
    FakePlayerCalls::CaptureBitmap,    FakePlayerCalls::SetDigitalZoom,
    FakePlayerCalls::SetAudioParam,    FakePlayerCalls::SetAudio,
    FakePlayerCalls::GetVolume,        FakePlayerCalls::SetVolume,
    FakePlayerCalls::SetSpeed,         FakePlayerCalls::NotifySeek,
    FakePlayerCalls::SendVideoFrame,   FakePlayerCalls::SendAudioFrame,
};

FakePlayer::FakePlayer() {
  FakePlayer* expected = nullptr;
  // Claiming the slot comes before installing the table, so the first call through the table
  // already finds a player.
  if (!current.compare_exchange_strong(expected, this)) std::abort();  // one at a time
  SetPlayerApiForTesting(&kApi);
}

FakePlayer::~FakePlayer() {
  // The table goes first: with current cleared while the table was still installed, a late call
  // would abort in Current.
  SetPlayerApiForTesting(nullptr);
  current.store(nullptr);
}

FakePlayer& FakePlayer::Current() {
  FakePlayer* player = current.load();
  if (player == nullptr) std::abort();  // a call after the fake went away
  return *player;
}

void FakePlayer::Answer(const std::string& function, std::int32_t answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The name must match the text an entry passes to Call exactly; a misspelt one is stored but
  // never looked up. Setting a name again replaces its answer.
  answers_[function] = answer;
}

void FakePlayer::SetVolumeToWrite(std::int32_t volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  volumeToWrite_ = volume;
}

std::int32_t FakePlayer::Record(PlayerCall call) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = answers_.find(call.function);
  // After Answer("CreateInstance", 0) that call gets 0, while a function without an entry gets 1.
  // The call is recorded either way, so failed calls count too.
  const std::int32_t answer = found != answers_.end() ? found->second : 1;
  calls_.push_back(std::move(call));
  return answer;
}

std::vector<PlayerCall> FakePlayer::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, so the test can walk it while other threads go on
  // recording.
  return calls_;
}

std::vector<PlayerCall> FakePlayer::CallsTo(const std::string& function) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PlayerCall> matching;
  for (const PlayerCall& call : calls_) {
    if (call.function == function) matching.push_back(call);
  }
  return matching;
}

std::size_t FakePlayer::CountOf(const std::string& function) const {
  // Takes no lock itself, because CallsTo locks the same non-recursive mutex.
  return CallsTo(function).size();
}

void FakePlayer::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Just the record is dropped; set answers and the volume to write stay in force.
  calls_.clear();
}

}  // namespace kavrel::test
