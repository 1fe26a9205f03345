// player/VardoPlayer.cpp - the stand-in player library: accepts every call of the player
// interface, decodes and draws nothing, and remembers what it was given.
//
// Headless: a window is only stored, a stream only marked playing, frames only counted and
// summed. One lock guards the table of instances, so that the assembly threads' frames and the
// application's calls may reach one instance at the same time.
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

#include "VardoState.h"
#include "kavrel/VardoDecoder.h"

namespace {

constexpr std::int32_t kDone = 1;
constexpr std::int32_t kRefused = 0;
constexpr std::int32_t kInitialVolume = 50;
constexpr std::int32_t kMaxVolume = 100;
// More instances than any client shows streams; beyond it VARDO_CreateInstance answers 0.
constexpr std::size_t kMaxInstances = 4096;

std::uint32_t Checksum(const std::uint8_t* data, std::int32_t length) {
  std::uint32_t hash = 2166136261u;
  for (std::int32_t i = 0; i < length; ++i) {
    hash ^= data[i];
    hash *= 16777619u;
  }
  return hash;
}

class InstanceTable {
 public:
  std::int32_t Create(std::int32_t arg1, std::int32_t arg2) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (instances_.size() >= kMaxInstances) return 0;
    // Handles count up from 1, skip 0 when they wrap and never hand out one still in use.
    std::int32_t handle = next_;
    while (handle == 0 || instances_.count(handle) != 0) handle = Next(handle);
    next_ = Next(handle);
    VardoState state{};
    state.createArg1 = arg1;
    state.createArg2 = arg2;
    state.volume = kInitialVolume;
    try {
      instances_.emplace(handle, state);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    return handle;
  }

  std::int32_t Release(std::int32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return instances_.erase(handle) != 0 ? kDone : kRefused;
  }

  std::int32_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::int32_t>(instances_.size());
  }

  // Runs change on the instance's state under the table's lock; 0 for an unknown handle,
  // otherwise what change answers.
  template <typename Change>
  std::int32_t With(std::int32_t handle, Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = instances_.find(handle);
    if (found == instances_.end()) return kRefused;
    return change(found->second);
  }

 private:
  static std::int32_t Next(std::int32_t handle) { return handle == INT32_MAX ? 1 : handle + 1; }

  std::mutex mutex_;
  std::unordered_map<std::int32_t, VardoState> instances_;  // guarded by mutex_
  std::int32_t next_ = 1;                                   // guarded by mutex_
};

// Made on first use and never destroyed: a host may release its last instance from the
// destructor of a static object, after this library's own statics would have gone.
InstanceTable& Table() {
  static InstanceTable* table = new InstanceTable;
  return *table;
}

}  // namespace

extern "C" {

std::int32_t VARDO_CreateInstance(std::int32_t arg1, std::int32_t arg2) {
  return Table().Create(arg1, arg2);
}

std::int32_t VARDO_ReleaseInstance(std::int32_t instance) { return Table().Release(instance); }

std::int32_t VARDO_InitPlayInstance(std::int32_t instance, void* window) {
  return Table().With(instance, [window](VardoState& state) {
    if (window == nullptr) return kRefused;  // nothing to draw into
    state.window = window;
    state.ready = 1;
    return kDone;
  });
}

std::int32_t VARDO_StartPlayStream(std::int32_t instance) {
  return Table().With(instance, [](VardoState& state) {
    if (state.ready == 0) return kRefused;
    state.playing = 1;
    return kDone;
  });
}

std::int32_t VARDO_CaptureBitmap(std::int32_t instance, const char* path) {
  // No decoder, so there is no picture to write.
  (void)path;
  return Table().With(instance, [](VardoState&) { return kRefused; });
}

std::int32_t VARDO_SetDigitalZoom(std::int32_t instance, std::int32_t a, std::int32_t b,
                                  std::int32_t c, std::int32_t d) {
  return Table().With(instance, [=](VardoState& state) {
    state.zoom[0] = a;
    state.zoom[1] = b;
    state.zoom[2] = c;
    state.zoom[3] = d;
    return kDone;
  });
}

std::int32_t VARDO_SetAudioParam(std::int32_t instance, std::int32_t a, std::int32_t b,
                                 std::int32_t c, std::int32_t d, std::int32_t e) {
  return Table().With(instance, [=](VardoState& state) {
    const std::int32_t values[5] = {a, b, c, d, e};
    for (int i = 0; i < 5; ++i) state.audioParam[i] = values[i];
    return kDone;
  });
}

std::int32_t VARDO_SetAudio(std::int32_t instance, std::int32_t on) {
  return Table().With(instance, [on](VardoState& state) {
    if (on != 0 && on != 1) return kRefused;
    state.soundOn = on;
    return kDone;
  });
}

std::int32_t VARDO_GetVolume(std::int32_t instance, std::int32_t* volume) {
  return Table().With(instance, [volume](VardoState& state) {
    if (volume == nullptr) return kRefused;
    *volume = state.volume;
    return kDone;
  });
}

std::int32_t VARDO_SetVolume(std::int32_t instance, std::int32_t volume) {
  return Table().With(instance, [volume](VardoState& state) {
    if (volume < 0 || volume > kMaxVolume) return kRefused;
    state.volume = volume;
    return kDone;
  });
}

std::int32_t VARDO_SetSpeed(std::int32_t instance, std::int32_t speed) {
  return Table().With(instance, [speed](VardoState& state) {
    state.speed = speed;
    return kDone;
  });
}

std::int32_t VARDO_NotifySeek(std::int32_t instance, std::int32_t base, std::int32_t offset) {
  return Table().With(instance, [=](VardoState& state) {
    ++state.seekCount;
    state.seekBase = base;
    state.seekOffset = offset;
    return kDone;
  });
}

std::int32_t VARDO_SendVideoFrame(std::int32_t instance, const std::uint8_t* data,
                                  std::int32_t videoLength, std::int32_t videoInfo1,
                                  std::int32_t videoInfo2, std::int32_t videoInfo3,
                                  std::int32_t seconds, std::int32_t subSecond,
                                  std::int32_t sectionIndex) {
  if (data == nullptr || videoLength <= 0) return kRefused;
  // Every byte is read, as a decoder would: a length that overstates the data shows at once
  // under a memory checker.
  const std::uint32_t checksum = Checksum(data, videoLength);
  return Table().With(instance, [&](VardoState& state) {
    ++state.videoFrames;
    state.videoBytes += static_cast<std::uint64_t>(videoLength);
    state.lastVideo = VardoFrameProperties{videoLength, videoInfo1, videoInfo2,   videoInfo3,
                                           seconds,     subSecond,  sectionIndex, checksum};
    return kDone;
  });
}

std::int32_t VARDO_SendAudioFrame(std::int32_t instance, const std::uint8_t* data,
                                  std::int32_t audioLength, std::int32_t seconds,
                                  std::int32_t subSecond, std::int32_t sectionIndex) {
  if (data == nullptr || audioLength <= 0) return kRefused;
  const std::uint32_t checksum = Checksum(data, audioLength);
  return Table().With(instance, [&](VardoState& state) {
    ++state.audioFrames;
    state.audioBytes += static_cast<std::uint64_t>(audioLength);
    state.lastAudio =
        VardoFrameProperties{audioLength, 0, 0, 0, seconds, subSecond, sectionIndex, checksum};
    return kDone;
  });
}

std::int32_t VARDO_InspectInstance(std::int32_t instance, VardoState* out) {
  return Table().With(instance, [out](VardoState& state) {
    if (out == nullptr) return kRefused;
    *out = state;
    return kDone;
  });
}

std::int32_t VARDO_InspectInstanceCount() { return Table().Count(); }

}  // extern "C"
