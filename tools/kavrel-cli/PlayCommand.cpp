// tools/kavrel-cli/PlayCommand.cpp - the receiving loop of `kavrel-cli play`.
//
// Frames are counted on the library's assembly thread (decode callback, record notices) into
// atomics; the main thread polls them, prints the status and watches the limits. The session
// is destroyed on the main thread, never from a callback.
#include "PlayCommand.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "ResultText.h"
#include "VardoState.h"

namespace kavrel::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileInfoSize = 20;      // the bytes StartLocalRecord copies
constexpr char kFileInfo[] = "kavrel-cli";     // zero-padded to kFileInfoSize
constexpr std::int32_t kWaitedTooLong = -129;  // StartLocalRecord: no picture properties in time
constexpr auto kPollPeriod = std::chrono::milliseconds(50);
constexpr auto kTerminalStatusPeriod = std::chrono::milliseconds(250);
constexpr auto kPlainStatusPeriod = std::chrono::seconds(1);
// The record notice: kind (i32) at 0, value (u64) at 4; kind 1 a frame was appended (value:
// the file's length), kind 2 the record was finished (value: its final length).
constexpr std::size_t kNoticeKindOffset = 0;
constexpr std::size_t kNoticeValueOffset = 4;
constexpr std::int32_t kNoticeFinished = 2;
// Handles the stand-in player may have given; this process creates one instance only.
constexpr std::int32_t kPlayerHandleScan = 4096;

// Written by the library's threads, read by the main thread; atomics, no lock.
struct Counters {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> videoFrames{0};
  std::atomic<std::uint64_t> videoBytes{0};
  std::atomic<std::uint64_t> audioBytes{0};
  std::atomic<std::uint64_t> recordBytes{0};
  std::atomic<std::uint64_t> recordNotices{0};
  std::atomic<bool> recordFinished{false};
};

void OnFrame(_DECODEINFO* info, std::int32_t, unsigned char*, std::int32_t, void* user) {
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

void OnRecordNotice(unsigned char* notice, std::int32_t length, void* user) {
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

// The stand-in player's handle for this process's one instance, 0 when none answers.
std::int32_t FindPlayerInstance() {
  VardoState state;
  for (std::int32_t handle = 1; handle <= kPlayerHandleScan; ++handle) {
    if (VARDO_InspectInstance(handle, &state) == 1) return handle;
  }
  return 0;
}

// What is known at one moment, from the counters or from the player.
struct Snapshot {
  std::uint64_t frames = 0;
  std::uint64_t videoFrames = 0;
  std::uint64_t videoBytes = 0;
  std::uint64_t audioBytes = 0;
};

Snapshot Take(const Counters& counters, std::int32_t playerInstance) {
  Snapshot s;
  if (playerInstance != 0) {
    VardoState state;
    if (VARDO_InspectInstance(playerInstance, &state) == 1) {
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

// The stream's counters as the library keeps them; a record of zeros when it cannot answer.
KavrelStreamStats ReadStats(Kavrel& session) {
  KavrelStreamStats stats{};
  stats.size = sizeof stats;
  if (session.GetStreamStats(&stats) <= 0) {
    stats = KavrelStreamStats{};
    stats.size = sizeof stats;
  }
  return stats;
}

std::uint64_t PacketDrops(const KavrelStreamStats& s) {
  return s.droppedTooShort + s.droppedShorter + s.droppedLonger + s.droppedOtherHost +
         s.droppedNoBuffer + s.droppedTooLarge + s.droppedFrameTooLarge + s.droppedIndexOutside +
         s.droppedDuplicate;
}
// Frames begun that never reached the hand-off: the packet transports' loss.
std::uint64_t FramesLost(const KavrelStreamStats& s) { return s.framesEvicted + s.framesWithHole; }
std::uint64_t FrameDrops(const KavrelStreamStats& s) {
  return s.framesGateDropped + s.framesBadLengths + s.framesDroppedStopped;
}

const char* StateName(std::uint32_t state) {
  switch (state) {
    case 0:
      return "idle";
    case 1:
      return "running";
    case 2:
      return "ended by the server's close";
    case 3:
      return "ended by a failed read";
    case 4:
      return "ended by a parse error";
    case 5:
      return "stopped";
    default:
      return "unknown";
  }
}

// Every field of the record, under its own name, with the state's name beside its number.
nlohmann::ordered_json StatsJson(const KavrelStreamStats& s) {
  nlohmann::ordered_json j;
  j["receiveState"] = s.receiveState;
  j["receiveStateName"] = StateName(s.receiveState);
#define KAVREL_CLI_FIELD(name) j[#name] = s.name
  KAVREL_CLI_FIELD(packetsReceived);
  KAVREL_CLI_FIELD(bytesReceived);
  KAVREL_CLI_FIELD(tcpReads);
  KAVREL_CLI_FIELD(packetsAssembled);
  KAVREL_CLI_FIELD(droppedTooShort);
  KAVREL_CLI_FIELD(droppedShorter);
  KAVREL_CLI_FIELD(droppedLonger);
  KAVREL_CLI_FIELD(droppedOtherHost);
  KAVREL_CLI_FIELD(droppedNoBuffer);
  KAVREL_CLI_FIELD(droppedTooLarge);
  KAVREL_CLI_FIELD(droppedFrameTooLarge);
  KAVREL_CLI_FIELD(droppedIndexOutside);
  KAVREL_CLI_FIELD(droppedDuplicate);
  KAVREL_CLI_FIELD(framesStarted);
  KAVREL_CLI_FIELD(framesHandedOff);
  KAVREL_CLI_FIELD(framesDelivered);
  KAVREL_CLI_FIELD(framesGateHeld);
  KAVREL_CLI_FIELD(framesGateDropped);
  KAVREL_CLI_FIELD(framesEvicted);
  KAVREL_CLI_FIELD(framesWithHole);
  KAVREL_CLI_FIELD(framesBadLengths);
  KAVREL_CLI_FIELD(framesDroppedStopped);
  KAVREL_CLI_FIELD(framesPending);
  KAVREL_CLI_FIELD(streamPackets);
  KAVREL_CLI_FIELD(streamSequenceErrors);
  KAVREL_CLI_FIELD(streamParseErrors);
  KAVREL_CLI_FIELD(streamMarkers);
  KAVREL_CLI_FIELD(flowEvents1);
  KAVREL_CLI_FIELD(flowEvents2);
  KAVREL_CLI_FIELD(flowEvents3);
  KAVREL_CLI_FIELD(recordedFrames);
  KAVREL_CLI_FIELD(recordedBytes);
  KAVREL_CLI_FIELD(lastFrameUnixMs);
  KAVREL_CLI_FIELD(msSinceLastFrame);
#undef KAVREL_CLI_FIELD
  return j;
}

std::string Megabits(double bytes, double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f Mbit/s", seconds > 0 ? bytes * 8 / seconds / 1e6 : 0.0);
  return text;
}

}  // namespace

int RunPlay(const PlayOptions& options, const std::atomic<bool>& stop) {
  const std::string server = options.connect.address + ":" + std::to_string(options.connect.port);
  Counters counters;
  int exitCode = 0;
  std::uint64_t finalRecordBytes = 0;
  bool recordFinished = false;
  bool recording = false;
  Snapshot last;
  double elapsed = 0;
  double receiving = 0;  // from the start to the last frame seen
  std::string stopReason;
  KavrelStreamStats stats{};
  // With --json standard output carries the summary object alone.
  FILE* progress = options.json ? stderr : stdout;
  const bool terminal = isatty(fileno(progress)) == 1;
  {
    Kavrel session;
    std::string error;
    if (!OpenSession(session, options.connect, options.player, options.player ? nullptr : OnFrame,
                     &counters, &error)) {
      std::fprintf(stderr, "kavrel-cli: %s\n", error.c_str());
      return 1;
    }
    const std::int32_t playerInstance = options.player ? FindPlayerInstance() : 0;
    std::fprintf(progress, "kavrel-cli: receiving from %s over %s%s\n", server.c_str(),
                 options.connect.transport.c_str(),
                 options.player ? ", frames to the player library" : "");
    std::fflush(progress);
    const Clock::time_point started = Clock::now();

    if (!options.record.empty()) {
      session.SetLocalRecordProceeCB(OnRecordNotice, &counters);
      char fileInfo[kFileInfoSize] = {};
      std::memcpy(fileInfo, kFileInfo, sizeof kFileInfo);
      // Waits up to 2 s for the first video frame, whose picture properties go into the header.
      const std::int32_t result =
          session.StartLocalRecord(options.record.c_str(), fileInfo, 0, 0, nullptr);
      if (result != 0) {
        std::fprintf(stderr, "kavrel-cli: %s\n", CallFailed("StartLocalRecord", result).c_str());
        if (result == kWaitedTooLong && options.connect.transport == "tcp") {
          std::fprintf(stderr,
                       "kavrel-cli: over the TCP byte stream data is handed on in blocks of "
                       "256 KiB (or at the server's empty packets), so at a low bit rate the "
                       "first frame can take longer than that\n");
        }
        exitCode = 1;
      } else {
        recording = true;
      }
    }

    Clock::time_point nextStatus = Clock::now();
    Clock::time_point lastProgress = started;
    std::uint64_t seenFrames = 0;
    bool statusShown = false;
    while (true) {
      const Clock::time_point now = Clock::now();
      elapsed = std::chrono::duration<double>(now - started).count();
      last = Take(counters, playerInstance);
      if (stop.load()) {
        stopReason = "interrupted";
        break;
      }
      if (options.frames > 0 && last.frames >= options.frames) {
        stopReason = "frame count reached";
        break;
      }
      if (options.seconds > 0 && elapsed >= options.seconds) {
        stopReason = "time limit reached";
        break;
      }
      // Progress is seen in the frame count, whoever consumes the frames.
      if (last.frames != seenFrames) {
        seenFrames = last.frames;
        lastProgress = now;
        receiving = elapsed;
      }
      if (options.idleSeconds > 0 &&
          std::chrono::duration<double>(now - lastProgress).count() >= options.idleSeconds) {
        stopReason = last.frames == 0 ? "nothing received" : "stream went quiet";
        break;
      }
      if (now >= nextStatus) {
        const double fps = elapsed > 0 ? last.videoFrames / elapsed : 0;
        char line[256];
        int n = std::snprintf(line, sizeof line, "frames %llu  %.1f fps  %s  %.1f s",
                              static_cast<unsigned long long>(last.frames), fps,
                              Megabits(double(last.videoBytes + last.audioBytes), elapsed).c_str(),
                              elapsed);
        // Loss: frames begun that never came whole; drops: packets and frames thrown away.
        const KavrelStreamStats live = ReadStats(session);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof line) {
          n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n),
                             "  lost %llu  dropped %llu pkt %llu frm",
                             static_cast<unsigned long long>(FramesLost(live)),
                             static_cast<unsigned long long>(PacketDrops(live)),
                             static_cast<unsigned long long>(FrameDrops(live)));
        }
        if (recording && n > 0 && static_cast<std::size_t>(n) < sizeof line) {
          std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "  record %llu bytes",
                        static_cast<unsigned long long>(counters.recordBytes.load()));
        }
        if (terminal) {
          std::fprintf(progress, "\r\033[K%s", line);
          statusShown = true;
          nextStatus = now + kTerminalStatusPeriod;
        } else if (elapsed >= 0.5) {
          std::fprintf(progress, "%s\n", line);
          nextStatus = now + kPlainStatusPeriod;
        } else {
          nextStatus = now + kPlainStatusPeriod;
        }
        std::fflush(progress);
      }
      std::this_thread::sleep_for(kPollPeriod);
    }
    if (statusShown) std::fprintf(progress, "\n");

    if (recording) {
      const std::int32_t result = session.StopLocalRecord();
      if (result != 0) {
        std::fprintf(stderr, "kavrel-cli: %s\n", CallFailed("StopLocalRecord", result).c_str());
        exitCode = 1;
      }
    }
    if (!session.Stop()) {
      std::fprintf(stderr, "kavrel-cli: Stop failed: the session was gone\n");
      exitCode = 1;
    }
    last = Take(counters, playerInstance);
    stats = ReadStats(session);
    // The session goes here: both threads end before its destructor returns.
  }
  finalRecordBytes = counters.recordBytes.load();
  recordFinished = counters.recordFinished.load();

  if (options.json) {
    nlohmann::ordered_json j;
    j["server"] = server;
    j["transport"] = options.connect.transport;
    j["stopReason"] = stopReason;
    j["elapsedSeconds"] = elapsed;
    j["frames"] = last.frames;
    j["videoFrames"] = last.videoFrames;
    j["videoBytes"] = last.videoBytes;
    j["audioBytes"] = last.audioBytes;
    j["fps"] = receiving > 0 ? last.videoFrames / receiving : 0.0;
    if (recording) {
      j["record"] = {{"path", options.record},
                     {"bytes", finalRecordBytes},
                     {"finished", recordFinished}};
    }
    j["stats"] = StatsJson(stats);
    std::printf("%s\n", j.dump().c_str());
  } else {
    std::printf("kavrel-cli: summary (%s)\n", stopReason.c_str());
    std::printf("  server     %s over %s\n", server.c_str(), options.connect.transport.c_str());
    std::printf("  frames     %llu (%llu with video)\n", static_cast<unsigned long long>(last.frames),
                static_cast<unsigned long long>(last.videoFrames));
    std::printf("  bytes      %llu video, %llu audio\n",
                static_cast<unsigned long long>(last.videoBytes),
                static_cast<unsigned long long>(last.audioBytes));
    std::printf("  elapsed    %.2f s; while frames came: %.1f fps, %s\n", elapsed,
                receiving > 0 ? last.videoFrames / receiving : 0.0,
                Megabits(double(last.videoBytes + last.audioBytes), receiving).c_str());
    if (recording) {
      std::printf("  record     %s, %llu bytes%s\n", options.record.c_str(),
                  static_cast<unsigned long long>(finalRecordBytes),
                  recordFinished ? "" : " (no finished notice)");
    }
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("  stream     %s; %llu packets, %llu bytes received, %llu TCP reads\n",
                StateName(stats.receiveState), u(stats.packetsReceived), u(stats.bytesReceived),
                u(stats.tcpReads));
    std::printf("  packets    %llu taken into frames; dropped %llu: too short %llu, shorter %llu, "
                "longer %llu, other host %llu, no buffer %llu, too large %llu, frame over a slot "
                "%llu, index outside %llu, duplicate %llu\n",
                u(stats.packetsAssembled), u(PacketDrops(stats)), u(stats.droppedTooShort),
                u(stats.droppedShorter), u(stats.droppedLonger), u(stats.droppedOtherHost),
                u(stats.droppedNoBuffer), u(stats.droppedTooLarge), u(stats.droppedFrameTooLarge),
                u(stats.droppedIndexOutside), u(stats.droppedDuplicate));
    std::printf("  assembly   %llu frames begun, %llu handed off, %llu delivered; lost %llu "
                "(evicted %llu, with a hole %llu), %llu pending; dropped: gate %llu (held %llu), "
                "lengths %llu, after stop %llu\n",
                u(stats.framesStarted), u(stats.framesHandedOff), u(stats.framesDelivered),
                u(FramesLost(stats)), u(stats.framesEvicted), u(stats.framesWithHole),
                u(stats.framesPending), u(stats.framesGateDropped), u(stats.framesGateHeld),
                u(stats.framesBadLengths), u(stats.framesDroppedStopped));
    std::printf("  tcp stream %llu packets, %llu markers, %llu parse errors (%llu of sequence); "
                "flow events %llu/%llu/%llu\n",
                u(stats.streamPackets), u(stats.streamMarkers), u(stats.streamParseErrors),
                u(stats.streamSequenceErrors), u(stats.flowEvents1), u(stats.flowEvents2),
                u(stats.flowEvents3));
    std::printf("  recorded   %llu frames, %llu bytes\n", u(stats.recordedFrames),
                u(stats.recordedBytes));
  }
  std::fflush(stdout);
  if (last.frames == 0) {
    std::fprintf(stderr, "kavrel-cli: nothing was received from %s over %s\n", server.c_str(),
                 options.connect.transport.c_str());
    exitCode = 1;
  }
  if (recording && !recordFinished) exitCode = 1;
  return exitCode;
}

}  // namespace kavrel::cli
