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

}  // namespace kavrel::cli
