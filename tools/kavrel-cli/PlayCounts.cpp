// tools/kavrel-cli/PlayCounts.cpp - see PlayCounts.h.
#include "PlayCounts.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstring>

namespace kavrel::cli {

namespace {

// The record notice: kind (i32) at 0, value (u64) at 4; kind 1 a frame was appended (value:
// the file's length), kind 2 the record was finished (value: its final length).
constexpr std::size_t kNoticeKindOffset = 0;
constexpr std::size_t kNoticeValueOffset = 4;
constexpr std::int32_t kNoticeFinished = 2;
// Handles the player may have given; this process creates one instance only.
constexpr std::int32_t kPlayerHandleScan = 4096;

// A function of the loaded player library by name, or null.
void* PlayerFunction(const char* name) {
#if defined(_WIN32)
  HMODULE player = GetModuleHandleA("vardo.dll");
  return player != nullptr ? reinterpret_cast<void*>(GetProcAddress(player, name)) : nullptr;
#else
  return dlsym(RTLD_DEFAULT, name);
#endif
}

}  // namespace

void CountFrame(_DECODEINFO* info, std::int32_t, unsigned char*, std::int32_t, void* user) {
  auto* counters = static_cast<Counters*>(user);
  if (info == nullptr) return;
  counters->frames.fetch_add(1, std::memory_order_relaxed);
  if (info->videoLength > 0) {
    counters->videoFrames.fetch_add(1, std::memory_order_relaxed);
    counters->videoBytes.fetch_add(static_cast<std::uint64_t>(info->videoLength),
                                   std::memory_order_relaxed);
  }
  if (info->audioLength > 0) {
    counters->audioBytes.fetch_add(static_cast<std::uint64_t>(info->audioLength),
                                   std::memory_order_relaxed);
  }
}

void CountRecordNotice(unsigned char* notice, std::int32_t length, void* user) {
  auto* counters = static_cast<Counters*>(user);
  if (notice == nullptr || length < static_cast<std::int32_t>(kNoticeValueOffset + 8)) return;
  std::int32_t kind;
  std::uint64_t value;
  std::memcpy(&kind, notice + kNoticeKindOffset, sizeof kind);
  std::memcpy(&value, notice + kNoticeValueOffset, sizeof value);
  counters->recordBytes.store(value, std::memory_order_relaxed);
  counters->recordNotices.fetch_add(1, std::memory_order_relaxed);
  if (kind == kNoticeFinished) counters->recordFinished.store(true, std::memory_order_relaxed);
}

PlayerProbe PlayerProbe::Find() {
  PlayerProbe probe;
  probe.pictures = reinterpret_cast<PicturesFn>(PlayerFunction("VARDO_InspectPictures"));
  if (probe.pictures == nullptr) {
    probe.standin = reinterpret_cast<StandinFn>(PlayerFunction("VARDO_InspectInstance"));
  }
  for (std::int32_t handle = 1; handle <= kPlayerHandleScan && probe.instance == 0; ++handle) {
    if (probe.ReadPictures(handle) || probe.ReadStandin(handle)) probe.instance = handle;
  }
  return probe;
}

bool PlayerProbe::ReadPictures(std::int32_t handle, VardoPictureStats* out) const {
  VardoPictureStats stats{};
  if (pictures == nullptr || pictures(handle, &stats) != 1) return false;
  if (out != nullptr) *out = stats;
  return true;
}

bool PlayerProbe::ReadStandin(std::int32_t handle, VardoState* out) const {
  VardoState state{};
  if (standin == nullptr || standin(handle, &state) != 1) return false;
  if (out != nullptr) *out = state;
  return true;
}

bool NoPictureToCome(const VardoPictureStats& s) {
  return s.decoded == 0 && s.taken + s.dropped + s.flushed >= s.videoFrames;
}

StreamCounts TakeCounts(const Counters& counters, const PlayerProbe* player) {
  StreamCounts s;
  if (player != nullptr) {
    VardoState state;
    if (player->ReadPictures(player->instance, &s.stats)) {
      s.pictures = true;
      s.videoFrames = s.stats.videoFrames;
      s.frames = s.stats.videoFrames + s.stats.audioFrames;
      s.videoBytes = s.stats.videoBytes;
      s.audioBytes = s.stats.audioBytes;
    } else if (player->ReadStandin(player->instance, &state)) {
      s.videoFrames = state.videoFrames;
      s.frames = state.videoFrames + state.audioFrames;
      s.videoBytes = state.videoBytes;
      s.audioBytes = state.audioBytes;
    }
    return s;
  }
  s.frames = counters.frames.load(std::memory_order_relaxed);
  s.videoFrames = counters.videoFrames.load(std::memory_order_relaxed);
  s.videoBytes = counters.videoBytes.load(std::memory_order_relaxed);
  s.audioBytes = counters.audioBytes.load(std::memory_order_relaxed);
  return s;
}

}  // namespace kavrel::cli
