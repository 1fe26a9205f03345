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
// Four bytes in, the 64-bit value has no natural alignment, which is why the notice is read with
// memcpy and not through a cast pointer.
constexpr std::size_t kNoticeValueOffset = 4;
constexpr std::int32_t kNoticeFinished = 2;
// Short frames come with their 24-byte description in front of their bytes, longer ones
// without.
constexpr std::int64_t kFrameHeaderBytes = 24;
// Handles the player may have given; this process creates one instance only.
constexpr std::int32_t kPlayerHandleScan = 4096;

// A function of the loaded player library by name, or null.
void* PlayerFunction(const char* name) {
#if defined(_WIN32)
  // Finds the module only when it is already loaded in this process, and takes no reference to it;
  // before that the lookup gives null.
  HMODULE player = GetModuleHandleA("vardo.dll");
  return player != nullptr ? reinterpret_cast<void*>(GetProcAddress(player, name)) : nullptr;
#else
  // Searches the libraries already loaded with global visibility; it loads nothing itself.
  return dlsym(RTLD_DEFAULT, name);
#endif
}

// Takes one of the frames the limit allows; false once they are all taken.
bool TakeFrame(Counters* counters) {
  if (counters->frameLimit == 0) {
    counters->frames.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // A failed exchange reloads taken, so the limit is tested again on the fresh count and two
  // threads cannot both take the last place. With a limit of 3 and taken at 2, one thread moves
  // the count to 3; the other fails, sees 3 and returns false.
  std::uint64_t taken = counters->frames.load(std::memory_order_relaxed);
  do {
    if (taken >= counters->frameLimit) return false;
  } while (!counters->frames.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
  return true;
}

// The frame's video bytes to the output; a frame whose lengths do not fit its bytes is skipped.
void WriteVideo(Counters* counters, const _DECODEINFO& info, const unsigned char* data,
                std::int32_t length) {
  const std::int64_t video = info.videoLength;
  const std::int64_t audio = info.audioLength;
  // A failed write is final: later frames are still counted but no longer written.
  if (data == nullptr || video <= 0 || audio < 0 || counters->outputFailed.load()) return;
  const unsigned char* payload = nullptr;
  // With 1000 video and 160 audio bytes, a length of 1160 means the video starts at data, and 1184
  // means it starts 24 bytes later. Any other length is skipped. Only the leading video bytes are
  // written, never the audio behind them.
  if (length == video + audio) {
    payload = data;
  } else if (length == kFrameHeaderBytes + video + audio) {
    payload = data + kFrameHeaderBytes;
  } else {
    return;
  }
  const std::size_t size = static_cast<std::size_t>(video);
  // Flushing each frame hands it to a reader at once and brings out a write error that buffering
  // would hide until later.
  if (std::fwrite(payload, 1, size, counters->output) != size ||
      std::fflush(counters->output) != 0) {
    counters->outputFailed.store(true);
    return;
  }
  counters->outputBytes.fetch_add(size, std::memory_order_relaxed);
}

}  // namespace

void CountFrame(_DECODEINFO* info, std::int32_t, unsigned char* data, std::int32_t length,
                void* user) {
  auto* counters = static_cast<Counters*>(user);
  // The place is taken before anything is written, so output never holds a frame past the limit. A
  // null info uses up no place.
  if (info == nullptr || !TakeFrame(counters)) return;
  if (counters->output != nullptr) WriteVideo(counters, *info, data, length);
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
  // Both fields must be there: 4 + 8 = 12 bytes at least.
  if (notice == nullptr || length < static_cast<std::int32_t>(kNoticeValueOffset + 8)) return;
  std::int32_t kind;
  std::uint64_t value;
  std::memcpy(&kind, notice + kNoticeKindOffset, sizeof kind);
  std::memcpy(&value, notice + kNoticeValueOffset, sizeof value);
  // Stored, not added, because each value is the whole file length so far: 5000 followed by 9000
  // leaves 9000.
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

// A return of 1 is the only success. The figures go through a local, so out is untouched on
// failure, and a null out merely asks whether the handle answers, as Find does.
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

// Of 25 video frames, 20 taken, 3 dropped and 2 flushed leave nothing outstanding; with 19 taken
// one could still give a picture. All-zero figures also give true, so ask only after frames have
// arrived.
bool NoPictureToCome(const VardoPictureStats& s) {
  return s.decoded == 0 && s.taken + s.dropped + s.flushed >= s.videoFrames;
}

StreamCounts TakeCounts(const Counters& counters, const PlayerProbe* player) {
  StreamCounts s;
  if (player != nullptr) {
    VardoState state;
    // When neither read succeeds the counts stay 0; the callback counters are not used as a
    // substitute.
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
  // Each load stands alone, so a poll during CountFrame can see a frame whose bytes are not added
  // yet.
  s.frames = counters.frames.load(std::memory_order_relaxed);
  s.videoFrames = counters.videoFrames.load(std::memory_order_relaxed);
  s.videoBytes = counters.videoBytes.load(std::memory_order_relaxed);
  s.audioBytes = counters.audioBytes.load(std::memory_order_relaxed);
  return s;
}

StreamCounts Plus(const StreamCounts& a, const StreamCounts& b) {
  // The base supplies the fields that are not summed; b without picture figures must not wipe out
  // a's. A new counter in the stats needs its own sum below, or it keeps one side's value only.
  StreamCounts s = b.pictures ? b : a;
  s.frames = a.frames + b.frames;
  s.videoFrames = a.videoFrames + b.videoFrames;
  s.videoBytes = a.videoBytes + b.videoBytes;
  s.audioBytes = a.audioBytes + b.audioBytes;
  s.pictures = a.pictures || b.pictures;
  const VardoPictureStats& x = a.stats;
  const VardoPictureStats& y = b.stats;
  s.stats.videoFrames = x.videoFrames + y.videoFrames;
  s.stats.videoBytes = x.videoBytes + y.videoBytes;
  s.stats.audioFrames = x.audioFrames + y.audioFrames;
  s.stats.audioBytes = x.audioBytes + y.audioBytes;
  s.stats.taken = x.taken + y.taken;
  s.stats.decoded = x.decoded + y.decoded;
  s.stats.undecodable = x.undecodable + y.undecodable;
  s.stats.dropped = x.dropped + y.dropped;
  s.stats.flushed = x.flushed + y.flushed;
  s.stats.shown = x.shown + y.shown;
  return s;
}

void PlayerFrameLimit::Attach(Kavrel* session) {
  std::lock_guard<std::mutex> lock(mutex_);
  session_ = session;
  // Once the run's limit is used up, a later session gets no callback.
  if (seen_ < limit_) session_->SetProcessCallBack(OnFrame, this, record_);
}

// seen_ is kept for the next Attach. A callback still installed finds the null session and
// returns.
void PlayerFrameLimit::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  session_ = nullptr;
}

void PlayerFrameLimit::OnFrame(unsigned char*, std::int32_t, void* user) {
  auto* self = static_cast<PlayerFrameLimit*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  if (self->session_ == nullptr || self->seen_ >= self->limit_) return;
  // With a limit of 3, frames 1 and 2 install the callback again and frame 3 falls through to
  // Stop. The mutex is not recursive, so neither session call may run OnFrame on this same thread
  // before returning.
  if (++self->seen_ < self->limit_) {
    // A fresh block: the next frame is of a new second again.
    self->session_->SetProcessCallBack(OnFrame, self, self->record_);
    return;
  }
  // This frame is the last: it goes on once this returns, the next finds the session stopped.
  self->session_->Stop();
  // Set after Stop has returned, so whoever reads true knows the stop was already made.
  self->reached_.store(true);
}

}  // namespace kavrel::cli
