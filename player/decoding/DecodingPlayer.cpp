// player/decoding/DecodingPlayer.cpp - the 14 player functions of the decoding player.
//
// Decodes H.264, H.265 (Annex B) and MJPEG with libavcodec, keeps the newest picture for
// snapshots and draws into a window through SDL2 (PlayerInstance.h, Display.h). Plays the
// sound through an SDL2 audio device, decoded under the coding VARDO_SetAudioParam names
// (AudioParams.h: coding, rate, channels, bits per sample, reserved; 8 kHz mono G.711 µ-law
// without a call), at the volume and on/off state the host sets (AudioOutput.h).
//
// A table maps handles to instances. Its lock is held only to find, add or remove an
// instance; the call itself runs on the instance, so that a snapshot being written for one
// stream never holds up the frames of another.
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <unordered_map>

#include "PlayerInstance.h"
#include "VardoPictures.h"
#include "kavrel/VardoDecoder.h"
#include "platform/Mutex.h"
#include "platform/ThreadSafety.h"

namespace {

using kavrel::platform::MutexLock;
using vardo::PlayerInstance;

constexpr std::int32_t kRefused = 0;
// More instances than any client shows streams; beyond it VARDO_CreateInstance answers 0.
constexpr std::size_t kMaxInstances = 1024;

class InstanceTable {
 public:
  std::int32_t Create() {
    std::shared_ptr<PlayerInstance> instance;
    try {
      instance = std::make_shared<PlayerInstance>();
    } catch (const std::bad_alloc&) {
      return 0;
    } catch (const std::system_error&) {  // no thread to decode on
      return 0;
    }
    MutexLock lock(mutex_);
    if (instances_.size() >= kMaxInstances) return 0;
    // Handles count up from 1, skip 0 when they wrap and never hand out one still in use.
    std::int32_t handle = next_;
    while (handle == 0 || instances_.count(handle) != 0) handle = Next(handle);
    next_ = Next(handle);
    try {
      instances_.emplace(handle, std::move(instance));
    } catch (const std::bad_alloc&) {
      return 0;
    }
    return handle;
  }

  std::int32_t Release(std::int32_t handle) {
    std::shared_ptr<PlayerInstance> instance;
    {
      MutexLock lock(mutex_);
      auto found = instances_.find(handle);
      if (found == instances_.end()) return kRefused;
      instance = std::move(found->second);
      instances_.erase(found);
    }
    // The decode thread is joined and the window let go here, outside the table's lock. A
    // call still running on another thread holds its own reference and ends it instead.
    instance.reset();
    return 1;
  }

  std::shared_ptr<PlayerInstance> Find(std::int32_t handle) {
    MutexLock lock(mutex_);
    auto found = instances_.find(handle);
    return found == instances_.end() ? nullptr : found->second;
  }

 private:
  static std::int32_t Next(std::int32_t handle) { return handle == INT32_MAX ? 1 : handle + 1; }

  kavrel::platform::Mutex mutex_;
  std::unordered_map<std::int32_t, std::shared_ptr<PlayerInstance>> instances_
      KAVREL_GUARDED_BY(mutex_);
  std::int32_t next_ KAVREL_GUARDED_BY(mutex_) = 1;
};

// Made on first use and never destroyed: a host may release its last instance from the
// destructor of a static object, after this library's own statics would have gone.
InstanceTable& Table() {
  // FFmpeg's log level and callback are the host's, process-wide: the player leaves them as the
  // host set them (damaged input is counted, whatever FFmpeg says about it).
  static InstanceTable* table = new InstanceTable;
  return *table;
}

// Runs call on the instance; 0 for an unknown handle.
template <typename Call>
std::int32_t With(std::int32_t handle, Call call) {
  const std::shared_ptr<PlayerInstance> instance = Table().Find(handle);
  if (!instance) return kRefused;
  return call(*instance);
}

}  // namespace

extern "C" {

std::int32_t VARDO_CreateInstance(std::int32_t, std::int32_t) { return Table().Create(); }

std::int32_t VARDO_ReleaseInstance(std::int32_t instance) { return Table().Release(instance); }

std::int32_t VARDO_InitPlayInstance(std::int32_t instance, void* window) {
  return With(instance, [window](PlayerInstance& p) { return p.InitPlay(window); });
}

std::int32_t VARDO_StartPlayStream(std::int32_t instance) {
  return With(instance, [](PlayerInstance& p) { return p.StartPlay(); });
}

std::int32_t VARDO_CaptureBitmap(std::int32_t instance, const char* path) {
  return With(instance, [path](PlayerInstance& p) { return p.Capture(path); });
}

std::int32_t VARDO_SetDigitalZoom(std::int32_t instance, std::int32_t a, std::int32_t b,
                                  std::int32_t c, std::int32_t d) {
  return With(instance, [=](PlayerInstance& p) { return p.SetZoom(a, b, c, d); });
}

std::int32_t VARDO_SetAudioParam(std::int32_t instance, std::int32_t a, std::int32_t b,
                                 std::int32_t c, std::int32_t d, std::int32_t e) {
  return With(instance, [=](PlayerInstance& p) { return p.SetAudioParams(a, b, c, d, e); });
}

std::int32_t VARDO_SetAudio(std::int32_t instance, std::int32_t on) {
  return With(instance, [on](PlayerInstance& p) { return p.SetSound(on); });
}

std::int32_t VARDO_GetVolume(std::int32_t instance, std::int32_t* volume) {
  return With(instance, [volume](PlayerInstance& p) { return p.GetVolume(volume); });
}

std::int32_t VARDO_SetVolume(std::int32_t instance, std::int32_t volume) {
  return With(instance, [volume](PlayerInstance& p) { return p.SetVolume(volume); });
}

std::int32_t VARDO_SetSpeed(std::int32_t instance, std::int32_t speed) {
  return With(instance, [speed](PlayerInstance& p) { return p.SetSpeed(speed); });
}

std::int32_t VARDO_NotifySeek(std::int32_t instance, std::int32_t, std::int32_t) {
  return With(instance, [](PlayerInstance& p) { return p.NotifySeek(); });
}

std::int32_t VARDO_SendVideoFrame(std::int32_t instance, const std::uint8_t* data,
                                  std::int32_t videoLength, std::int32_t videoInfo1,
                                  std::int32_t videoInfo2, std::int32_t, std::int32_t seconds,
                                  std::int32_t subSecond, std::int32_t) {
  return With(instance, [&](PlayerInstance& p) {
    return p.SendVideo(data, videoLength, videoInfo1, videoInfo2, seconds, subSecond);
  });
}

std::int32_t VARDO_SendAudioFrame(std::int32_t instance, const std::uint8_t* data,
                                  std::int32_t audioLength, std::int32_t seconds,
                                  std::int32_t subSecond, std::int32_t) {
  if (data == nullptr) return kRefused;
  return With(instance, [&](PlayerInstance& p) {
    return p.SendAudio(data, audioLength, seconds, subSecond);
  });
}

std::int32_t VARDO_InspectPictures(std::int32_t instance, VardoPictureStats* out) {
  if (out == nullptr) return kRefused;
  return With(instance, [out](PlayerInstance& p) {
    p.Inspect(out);
    return 1;
  });
}

std::int32_t VARDO_InspectSound(std::int32_t instance, VardoSoundStats* out) {
  if (out == nullptr) return kRefused;
  return With(instance, [out](PlayerInstance& p) {
    p.InspectSound(out);
    return 1;
  });
}

}  // extern "C"
