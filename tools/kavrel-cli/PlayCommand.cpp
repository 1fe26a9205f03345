// tools/kavrel-cli/PlayCommand.cpp - the receiving loop of `kavrel-cli play`.
//
// Frames are counted on the library's assembly thread (decode callback, record notices) into
// atomics; the main thread polls them, prints the status and watches the limits. The session
// is destroyed on the main thread, never from a callback.
//
// With the player library the player counts the frames. Its inspection function is looked up
// at run time: VARDO_InspectPictures of the decoding player, or VARDO_InspectInstance of the
// stand-in; a player library with neither still plays, the counts then stay at 0.
#include "PlayCommand.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "ResultText.h"
#include "VardoState.h"
#include "decoding/StreamKind.h"
#include "decoding/VardoPictures.h"
#include "kavrel/kavrel_c.h"

namespace kavrel::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileInfoSize = 20;   // the bytes StartLocalRecord copies
constexpr char kFileInfo[] = "kavrel-cli";  // zero-padded to kFileInfoSize
constexpr auto kPollPeriod = std::chrono::milliseconds(50);
constexpr auto kTerminalStatusPeriod = std::chrono::milliseconds(250);
constexpr auto kPlainStatusPeriod = std::chrono::seconds(1);
// The record notice: kind (i32) at 0, value (u64) at 4; kind 1 a frame was appended (value:
// the file's length), kind 2 the record was finished (value: its final length).
constexpr std::size_t kNoticeKindOffset = 0;
constexpr std::size_t kNoticeValueOffset = 4;
constexpr std::int32_t kNoticeFinished = 2;
// Handles the player may have given; this process creates one instance only.
constexpr std::int32_t kPlayerHandleScan = 4096;
// How long a snapshot may take to be answered once it is due: the player decodes on a thread
// of its own, so the picture of frame N comes a little after frame N.
constexpr auto kSnapshotPatience = std::chrono::seconds(10);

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

// A function of the loaded player library by name, or null.
void* PlayerFunction(const char* name) {
#if defined(_WIN32)
  HMODULE player = GetModuleHandleA("vardo.dll");
  return player != nullptr ? reinterpret_cast<void*>(GetProcAddress(player, name)) : nullptr;
#else
  return dlsym(RTLD_DEFAULT, name);
#endif
}

bool IsTerminal(FILE* stream) {
#if defined(_WIN32)
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) == 1;
#endif
}

// The player library's inspection functions, whichever it has.
struct PlayerProbe {
  using PicturesFn = std::int32_t (*)(std::int32_t, VardoPictureStats*);
  using StandinFn = std::int32_t (*)(std::int32_t, VardoState*);
  PicturesFn pictures = nullptr;
  StandinFn standin = nullptr;
  std::int32_t instance = 0;

  static PlayerProbe Find() {
    PlayerProbe probe;
    probe.pictures = reinterpret_cast<PicturesFn>(PlayerFunction("VARDO_InspectPictures"));
    if (probe.pictures == nullptr) {
      probe.standin = reinterpret_cast<StandinFn>(PlayerFunction("VARDO_InspectInstance"));
    }
    // This process's one instance.
    for (std::int32_t handle = 1; handle <= kPlayerHandleScan && probe.instance == 0; ++handle) {
      if (probe.ReadPictures(handle) || probe.ReadStandin(handle)) probe.instance = handle;
    }
    return probe;
  }

  bool ReadPictures(std::int32_t handle, VardoPictureStats* out = nullptr) const {
    VardoPictureStats stats{};
    if (pictures == nullptr || pictures(handle, &stats) != 1) return false;
    if (out != nullptr) *out = stats;
    return true;
  }
  bool ReadStandin(std::int32_t handle, VardoState* out = nullptr) const {
    VardoState state{};
    if (standin == nullptr || standin(handle, &state) != 1) return false;
    if (out != nullptr) *out = state;
    return true;
  }
};

// True when the decoding player has taken every frame it was given and still holds no
// picture: waiting longer for a snapshot is in vain.
bool NoPictureToCome(const VardoPictureStats& s) {
  return s.decoded == 0 && s.taken + s.dropped + s.flushed >= s.videoFrames;
}

// What is known at one moment, from the counters or from the player.
struct Snapshot {
  std::uint64_t frames = 0;
  std::uint64_t videoFrames = 0;
  std::uint64_t videoBytes = 0;
  std::uint64_t audioBytes = 0;
  bool pictures = false;  // the decoding player answered: the picture figures are known
  VardoPictureStats stats{};
};

Snapshot Take(const Counters& counters, const PlayerProbe* player) {
  Snapshot s;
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
  KavrelStreamStats streamStats{};
  // With --json standard output carries the summary object alone.
  FILE* progress = options.json ? stderr : stdout;
  const bool terminal = IsTerminal(progress);
  bool snapshotTaken = false;
  std::uint64_t snapshotFrames = 0;
  {
    Kavrel session;
    std::string error;
    const bool player = options.player || options.show || !options.snapshot.empty();
    if (!OpenSession(session, options.connect, player, player ? nullptr : OnFrame, &counters,
                     &error)) {
      std::fprintf(stderr, "kavrel-cli: %s\n", error.c_str());
      return 1;
    }
    const PlayerProbe probe = player ? PlayerProbe::Find() : PlayerProbe{};
    const PlayerProbe* playerProbe = player ? &probe : nullptr;
    std::fprintf(progress, "kavrel-cli: receiving from %s over %s%s\n", server.c_str(),
                 options.connect.transport.c_str(), player ? ", frames to the player library" : "");
    if (options.show) {
      // The player opens a window of its own; with no display it goes on without one.
      session.SetWindowHwnd(VARDO_OWN_WINDOW);
      VardoPictureStats stats{};
      if (probe.ReadPictures(probe.instance, &stats) && stats.windowState == kVardoHeadless) {
        std::fprintf(progress, "kavrel-cli: no display: --show shows nothing\n");
      }
    }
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
        if (result == KAVREL_NO_PICTURE_PROPERTIES && options.connect.transport == "tcp") {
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
    bool snapshotDue = !options.snapshot.empty();
    Clock::time_point snapshotSince{};
    while (true) {
      const Clock::time_point now = Clock::now();
      elapsed = std::chrono::duration<double>(now - started).count();
      last = Take(counters, playerProbe);
      if (stop.load()) {
        stopReason = "interrupted";
        break;
      }
      if (options.show && last.pictures && last.stats.windowState == kVardoClosed) {
        stopReason = "window closed";
        break;
      }
      if (snapshotDue && last.videoFrames >= options.snapshotAfter) {
        if (snapshotSince == Clock::time_point{}) snapshotSince = now;
        // Answered once the player holds a picture; asked again at each poll until then.
        const std::int32_t result = session.CaptureBitmap(options.snapshot.c_str());
        if (result == 0) {
          snapshotDue = false;
          snapshotTaken = true;
          snapshotFrames = last.videoFrames;
        } else if (now - snapshotSince > kSnapshotPatience ||
                   (last.pictures && NoPictureToCome(last.stats))) {
          std::fprintf(stderr, "kavrel-cli: %s\n", CallFailed("CaptureBitmap", result).c_str());
          snapshotDue = false;
          exitCode = 1;
        }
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
    last = Take(counters, playerProbe);
    // The frames may have come all at once at the end (the TCP byte stream hands them on in
    // blocks): a snapshot that fell due then is still waited for.
    if (snapshotDue && last.videoFrames >= options.snapshotAfter) {
      const Clock::time_point since = Clock::now();
      std::int32_t result = session.CaptureBitmap(options.snapshot.c_str());
      while (result != 0 && Clock::now() - since < kSnapshotPatience) {
        std::this_thread::sleep_for(kPollPeriod);
        result = session.CaptureBitmap(options.snapshot.c_str());
        const Snapshot now = Take(counters, playerProbe);
        if (result != 0 && now.pictures && NoPictureToCome(now.stats)) break;
      }
      if (result == 0) {
        snapshotTaken = true;
        snapshotFrames = last.videoFrames;
      } else {
        std::fprintf(stderr, "kavrel-cli: %s\n", CallFailed("CaptureBitmap", result).c_str());
        exitCode = 1;
      }
      snapshotDue = false;
    }
    if (snapshotDue) {
      std::fprintf(stderr, "kavrel-cli: the stream ended before the snapshot was due\n");
      exitCode = 1;
    }
    streamStats = ReadStats(session);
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
    if (snapshotTaken)
      j["snapshot"] = {{"path", options.snapshot}, {"afterFrames", snapshotFrames}};
    if (recording) {
      j["record"] = {
          {"path", options.record}, {"bytes", finalRecordBytes}, {"finished", recordFinished}};
    }
    j["stats"] = StatsJson(streamStats);
    std::printf("%s\n", j.dump().c_str());
  } else {
    std::printf("kavrel-cli: summary (%s)\n", stopReason.c_str());
    std::printf("  server     %s over %s\n", server.c_str(), options.connect.transport.c_str());
    std::printf("  frames     %llu (%llu with video)\n",
                static_cast<unsigned long long>(last.frames),
                static_cast<unsigned long long>(last.videoFrames));
    std::printf("  bytes      %llu video, %llu audio\n",
                static_cast<unsigned long long>(last.videoBytes),
                static_cast<unsigned long long>(last.audioBytes));
    std::printf("  elapsed    %.2f s; while frames came: %.1f fps, %s\n", elapsed,
                receiving > 0 ? last.videoFrames / receiving : 0.0,
                Megabits(double(last.videoBytes + last.audioBytes), receiving).c_str());
    if (last.pictures) {
      std::printf("  pictures   %llu decoded (%s %dx%d), %llu undecodable, %llu dropped\n",
                  static_cast<unsigned long long>(last.stats.decoded),
                  vardo::CodecName(static_cast<vardo::VideoCodec>(last.stats.codec)),
                  last.stats.width, last.stats.height,
                  static_cast<unsigned long long>(last.stats.undecodable),
                  static_cast<unsigned long long>(last.stats.dropped));
    }
    if (options.show && last.pictures) {
      const char* window = last.stats.windowState == kVardoClosed     ? "closed"
                           : last.stats.windowState == kVardoHeadless ? "none (no display)"
                                                                      : "open";
      std::printf("  window     %s, %llu pictures shown\n", window,
                  static_cast<unsigned long long>(last.stats.shown));
    }
    if (snapshotTaken) {
      std::printf("  snapshot   %s (after %llu video frames)\n", options.snapshot.c_str(),
                  static_cast<unsigned long long>(snapshotFrames));
    }
    if (recording) {
      std::printf("  record     %s, %llu bytes%s\n", options.record.c_str(),
                  static_cast<unsigned long long>(finalRecordBytes),
                  recordFinished ? "" : " (no finished notice)");
    }
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    const KavrelStreamStats& c = streamStats;
    std::printf("  stream     %s; %llu packets, %llu bytes received, %llu TCP reads\n",
                StateName(c.receiveState), u(c.packetsReceived), u(c.bytesReceived), u(c.tcpReads));
    std::printf(
        "  packets    %llu taken into frames; dropped %llu: too short %llu, shorter %llu, "
        "longer %llu, other host %llu, no buffer %llu, too large %llu, frame over a slot "
        "%llu, index outside %llu, duplicate %llu\n",
        u(c.packetsAssembled), u(PacketDrops(c)), u(c.droppedTooShort), u(c.droppedShorter),
        u(c.droppedLonger), u(c.droppedOtherHost), u(c.droppedNoBuffer), u(c.droppedTooLarge),
        u(c.droppedFrameTooLarge), u(c.droppedIndexOutside), u(c.droppedDuplicate));
    std::printf(
        "  assembly   %llu frames begun, %llu handed off, %llu delivered; lost %llu "
        "(evicted %llu, with a hole %llu), %llu pending; dropped: gate %llu (held %llu), "
        "lengths %llu, after stop %llu\n",
        u(c.framesStarted), u(c.framesHandedOff), u(c.framesDelivered), u(FramesLost(c)),
        u(c.framesEvicted), u(c.framesWithHole), u(c.framesPending), u(c.framesGateDropped),
        u(c.framesGateHeld), u(c.framesBadLengths), u(c.framesDroppedStopped));
    std::printf(
        "  tcp stream %llu packets, %llu markers, %llu parse errors (%llu of sequence); "
        "flow events %llu/%llu/%llu\n",
        u(c.streamPackets), u(c.streamMarkers), u(c.streamParseErrors), u(c.streamSequenceErrors),
        u(c.flowEvents1), u(c.flowEvents2), u(c.flowEvents3));
    std::printf("  recorded   %llu frames, %llu bytes\n", u(c.recordedFrames), u(c.recordedBytes));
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
