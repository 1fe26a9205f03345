// tools/kavrel-cli/PlayCommand.h - `kavrel-cli play`: receives one stream, shows its progress,
// optionally records it, and sums it up.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "SessionSetup.h"

namespace kavrel::cli {

struct PlayOptions {
  ConnectOptions connect;
  bool player = false;            // frames go to the player library instead of a decode callback
  bool show = false;              // the player's own window (implies player), and the sound
  bool mute = false;              // --show without the sound
  std::int32_t audioCoding = 1;   // SetAudioParam's coding: 1 mu-law, 2 A-law, 3 PCM, 4 AAC
  std::int32_t audioRate = 8000;  // and rate
  std::string snapshot;           // picture file asked of the player; empty: none (implies player)
  std::uint64_t snapshotAfter = 25;  // video frames received before the snapshot is asked
  std::string record;                // record file; empty: no record
  bool overwrite = false;            // an existing record file may be replaced
  std::string output;                // elementary video stream to this file; "-": stdout
  bool reconnect = false;            // open the stream again when it ends by itself
  double seconds = 0;                // stop after this long; 0: no limit
  std::uint64_t frames = 0;          // stop after this many frames; 0: no limit
  double idleSeconds = 10;           // stop when no frame arrived for this long; 0: never
  bool json = false;  // the summary as one JSON object on stdout, and nothing else there
};

// Runs the command until a limit is reached, the stream ends (unless reconnect) or stop becomes
// true (Ctrl-C). Returns the exit code (ExitCodes.h): 0 when frames arrived and every call
// worked, 3 when the stream ended by itself, 1 otherwise.
int RunPlay(const PlayOptions& options, const std::atomic<bool>& stop);

}  // namespace kavrel::cli
