// tools/kavrel-cli/TalkCommand.h - `kavrel-cli talk`: sends a WAV file as talk-back audio.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "SessionSetup.h"

namespace kavrel::cli {

struct TalkOptions {
  ConnectOptions connect;
  std::string wav;
  std::uint32_t rate = 0;     // sample rate to send at; 0: the file's own
  std::uint8_t audioTag = 0;  // goes into each audio message unchanged
  bool flatOut = false;       // send as fast as possible instead of at the file's pace
};

// Sends the file, as 16-bit mono at the rate asked (converted when it is not, and said so), in
// blocks of 2048 bytes, one every block's playing time. Returns the exit code: 0 when every
// block went out (and over udp the server answered), 1 otherwise.
int RunTalk(const TalkOptions& options, const std::atomic<bool>& stop);

}  // namespace kavrel::cli
