// tools/kavrel-cli/PlaySummary.h - the summary `kavrel-cli play` prints at its end (text, or
// one JSON object with --json), and the library's stream figures it is made of.
//
// Main thread only, after the session is gone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "PlayCommand.h"
#include "PlayCounts.h"
#include "kavrel/Kavrel.h"

namespace kavrel::cli {

// One record file of a run: --record FILE, and with --reconnect FILE-1.avo, FILE-2.avo, ... for
// the sessions after the first.
struct RecordPiece {
  std::string path;
  std::uint64_t bytes = 0;  // the record's length as its last notice gave it
  bool finished = false;    // the record's finished notice came
};

// What one run found.
struct PlayResult {
  std::string server;      // ADDR:PORT
  std::string stopReason;  // why the receiving loop ended
  bool ended = false;      // the stream ended by itself (see StreamEnd), not by a limit
  int reconnects = 0;      // sessions opened again after the first
  double elapsed = 0;      // seconds from the start to the end of the loop
  double receiving = 0;    // seconds from the start to the last frame seen
  StreamCounts last;       // the counts after the session stopped
  bool snapshotTaken = false;
  std::uint64_t snapshotFrames = 0;  // video frames received when the snapshot was taken
  std::vector<RecordPiece> records;  // the records started, in order
  KavrelStreamStats stats{};         // the library's figures at the end
};

// Prints the summary on out: one JSON object when options.json, else lines of text. The text
// shows the packet rows for udp and prefixed and the byte stream's row for tcp.
void PrintSummary(FILE* out, const PlayOptions& options, const PlayResult& result);

// The receive states that end a stream by itself, as GetStreamStats gives them.
constexpr std::uint32_t kStateServerClosed = 2;
constexpr std::uint32_t kStateReadFailed = 3;
constexpr std::uint32_t kStateParseError = 4;

// Why the stream ended by itself, in words; null for a state that does not end it.
const char* StreamEnd(std::uint32_t receiveState);

// The stream's counters as the library keeps them; a record of zeros when it cannot answer.
KavrelStreamStats ReadStats(Kavrel& session);

// Packets the library threw away, for every reason.
std::uint64_t PacketDrops(const KavrelStreamStats& s);
// Frames begun that never reached the hand-off: the packet transports' loss.
std::uint64_t FramesLost(const KavrelStreamStats& s);
// Whole frames the library threw away after assembly.
std::uint64_t FrameDrops(const KavrelStreamStats& s);

// bytes over seconds as "N.NN Mbit/s"; 0 for no time.
std::string Megabits(double bytes, double seconds);

}  // namespace kavrel::cli
