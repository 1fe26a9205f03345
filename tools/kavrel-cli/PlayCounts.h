// tools/kavrel-cli/PlayCounts.h - what `kavrel-cli play` counts while it receives: the decode
// callback's and the record notices' counters, or the player library's own figures.
//
// The callbacks run on the library's threads and only add to atomics; the main thread reads
// them (TakeCounts) at every poll. With the player library the player counts the frames. Its
// inspection function is looked up at run time: VARDO_InspectPictures of the decoding player,
// or VARDO_InspectInstance of the stand-in; a player library with neither still plays, the
// counts then stay at 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "VardoState.h"
#include "decoding/VardoPictures.h"
#include "kavrel/Kavrel.h"

namespace kavrel::cli {

// Written by the library's threads, read by the main thread; atomics, no lock. frameLimit and
// output are set before the first session starts and not changed while one runs.
struct Counters {
  std::uint64_t frameLimit = 0;  // frames past this many are neither counted nor written; 0: all
  FILE* output = nullptr;        // each counted frame's video bytes are written here; null: none
  std::atomic<bool> outputFailed{false};  // a write to output failed (the reader went away)
  std::atomic<std::uint64_t> outputBytes{0};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> videoFrames{0};
  std::atomic<std::uint64_t> videoBytes{0};
  std::atomic<std::uint64_t> audioBytes{0};
  std::atomic<std::uint64_t> recordBytes{0};
  std::atomic<std::uint64_t> recordNotices{0};
  std::atomic<bool> recordFinished{false};
};

// The decode callback (assembly or receive thread); user is the Counters. Counts the frame
// unless frameLimit frames have been counted, and writes its video bytes to output.
void CountFrame(_DECODEINFO* info, std::int32_t, unsigned char*, std::int32_t, void* user);
// The record notice callback (assembly thread); user is the Counters.
void CountRecordNotice(unsigned char* notice, std::int32_t length, void* user);

// The player library's inspection functions, whichever it has, and this process's instance.
struct PlayerProbe {
  using PicturesFn = std::int32_t (*)(std::int32_t, VardoPictureStats*);
  using StandinFn = std::int32_t (*)(std::int32_t, VardoState*);
  PicturesFn pictures = nullptr;
  StandinFn standin = nullptr;
  std::int32_t instance = 0;

  // Looks the functions up and finds the instance (this process creates one only). Call once
  // the session has created it.
  static PlayerProbe Find();

  // The decoding player's figures of a handle; false when it has none (or is the stand-in).
  bool ReadPictures(std::int32_t handle, VardoPictureStats* out = nullptr) const;
  // The stand-in's figures of a handle; false when it has none.
  bool ReadStandin(std::int32_t handle, VardoState* out = nullptr) const;
};

// True when the decoding player has taken every frame it was given and still holds no
// picture: waiting longer for a snapshot is in vain.
bool NoPictureToCome(const VardoPictureStats& s);

// What is known at one moment, from the counters or from the player.
struct StreamCounts {
  std::uint64_t frames = 0;
  std::uint64_t videoFrames = 0;
  std::uint64_t videoBytes = 0;
  std::uint64_t audioBytes = 0;
  bool pictures = false;  // the decoding player answered: the picture figures are known
  VardoPictureStats stats{};
};

// The player's figures when player is given, else the callbacks' counters.
StreamCounts TakeCounts(const Counters& counters, const PlayerProbe* player);

// The counts of two stretches of a run, one after the other (the sessions before a reconnect
// and the one after): the counters add up, the picture's codec, size and window are b's when
// the player answered for b.
StreamCounts Plus(const StreamCounts& a, const StreamCounts& b);

// --frames N when the frames go to the player library. The library hands them to the player
// itself, so no decode callback of ours sees them; the process callback does: the library calls
// it on the delivering thread, before it records the frame and hands it on, for each frame of a
// new second. Installed again from inside the call, it starts from a fresh progress block (whose
// current second is 0), so the next frame counts as one of a new second too and every frame
// (but one stamped second 0) comes by. At the run's Nth frame it stops the session: that frame
// still goes to the player and the record, the ones after it are dropped by the library.
class PlayerFrameLimit {
 public:
  explicit PlayerFrameLimit(std::uint64_t limit) : limit_(limit) {}
  PlayerFrameLimit(const PlayerFrameLimit&) = delete;
  PlayerFrameLimit& operator=(const PlayerFrameLimit&) = delete;

  // Main thread, on a session built and connected but not started yet: installs the callback.
  // The count goes on from the sessions before (a reconnect).
  void Attach(Kavrel* session);
  // Main thread: once it returns the callback calls nothing of the session any more. Before the
  // session is stopped or destroyed.
  void Detach();
  // The Nth frame came by and the session was stopped.
  bool reached() const { return reached_.load(); }

 private:
  static void OnFrame(unsigned char* block, std::int32_t length, void* user);

  const std::uint64_t limit_;
  // Guards session_ and seen_. The callback holds it while it calls into the session, so Detach
  // waits for a call under way.
  std::mutex mutex_;
  Kavrel* session_ = nullptr;  // guarded by mutex_; null while detached
  std::uint64_t seen_ = 0;     // guarded by mutex_: the run's frames that came by
  std::atomic<bool> reached_{false};
  // The caller record SetProcessCallBack reads, all of it, during the call: all zero (no text).
  // Read only by the library, under mutex_.
  unsigned char record_[96] = {};
};

}  // namespace kavrel::cli
