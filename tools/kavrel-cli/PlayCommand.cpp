// tools/kavrel-cli/PlayCommand.cpp - the receiving loop of `kavrel-cli play`.
//
// One run in four steps, each a method of PlayRun: open the session (and find the player),
// start the record, watch the stream until a limit is reached, then stop and collect what the
// summary (PlaySummary.h) prints. Frames are counted on the library's assembly thread into
// atomics (PlayCounts.h); the main thread polls them, prints the status and watches the
// limits. The session is destroyed on the main thread, never from a callback.
#include "PlayCommand.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "PlayCounts.h"
#include "PlaySummary.h"
#include "ResultText.h"
#include "kavrel/kavrel_c.h"

namespace kavrel::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileInfoSize = 20;   // the bytes StartLocalRecord copies
constexpr char kFileInfo[] = "kavrel-cli";  // zero-padded to kFileInfoSize

constexpr auto kPollPeriod = std::chrono::milliseconds(50);
constexpr auto kTerminalStatusPeriod = std::chrono::milliseconds(250);
constexpr auto kPlainStatusPeriod = std::chrono::seconds(1);
// How long a snapshot may take to be answered once it is due: the player decodes on a thread
// of its own, so the picture of frame N comes a little after frame N.
constexpr auto kSnapshotPatience = std::chrono::seconds(10);

bool IsTerminal(FILE* stream) {
#if defined(_WIN32)
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) == 1;
#endif
}

// The status line, rewritten in place on a terminal, else printed once a second.
class StatusLine {
 public:
  explicit StatusLine(FILE* stream) : stream_(stream), terminal_(IsTerminal(stream)) {}

  // Prints the line when it is due. recordBytes: null when nothing is recorded.
  void Update(Clock::time_point now, double elapsed, const StreamCounts& counts,
              const KavrelStreamStats& stats, const std::atomic<std::uint64_t>* recordBytes);
  // Ends a line left open on a terminal.
  void End() {
    if (shown_) std::fprintf(stream_, "\n");
  }
  // True when the time for the next line has come.
  bool Due(Clock::time_point now) const { return now >= next_; }

 private:
  FILE* stream_;
  bool terminal_;
  bool shown_ = false;      // a line stands open on the terminal
  Clock::time_point next_;  // when the next line is due
};

void StatusLine::Update(Clock::time_point now, double elapsed, const StreamCounts& counts,
                        const KavrelStreamStats& stats,
                        const std::atomic<std::uint64_t>* recordBytes) {
  const double fps = elapsed > 0 ? counts.videoFrames / elapsed : 0;
  char line[256];
  int n = std::snprintf(line, sizeof line, "frames %llu  %.1f fps  %s  %.1f s",
                        static_cast<unsigned long long>(counts.frames), fps,
                        Megabits(double(counts.videoBytes + counts.audioBytes), elapsed).c_str(),
                        elapsed);
  // Loss: frames begun that never came whole; drops: packets and frames thrown away.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof line) {
    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n),
                       "  lost %llu  dropped %llu pkt %llu frm",
                       static_cast<unsigned long long>(FramesLost(stats)),
                       static_cast<unsigned long long>(PacketDrops(stats)),
                       static_cast<unsigned long long>(FrameDrops(stats)));
  }
  if (recordBytes != nullptr && n > 0 && static_cast<std::size_t>(n) < sizeof line) {
    std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "  record %llu bytes",
                  static_cast<unsigned long long>(recordBytes->load()));
  }
  if (terminal_) {
    std::fprintf(stream_, "\r\033[K%s", line);
    shown_ = true;
    next_ = now + kTerminalStatusPeriod;
  } else {
    // Not in the first half second: a run that ends at once prints no line of zeros.
    if (elapsed >= 0.5) std::fprintf(stream_, "%s\n", line);
    next_ = now + kPlainStatusPeriod;
  }
  std::fflush(stream_);
}

class PlayRun {
 public:
  PlayRun(const PlayOptions& options, const std::atomic<bool>& stop)
      : options_(options),
        stop_(stop),
        usePlayer_(options.player || options.show || !options.snapshot.empty()),
        progress_(options.json ? stderr : stdout),  // with --json stdout is the summary's
        status_(progress_),
        snapshotDue_(!options.snapshot.empty()) {
    result_.server = options.connect.address + ":" + std::to_string(options.connect.port);
  }

  int Run();

 private:
  bool Open();
  void StartRecord();
  void Watch();
  bool StopCondition(Clock::time_point now);
  void PollSnapshot(Clock::time_point now);
  void Finish();
  void FinishSnapshot();
  void Fail(const std::string& message) {
    std::fprintf(stderr, "kavrel-cli: %s\n", message.c_str());
    exitCode_ = 1;
  }
  const PlayerProbe* player() const { return usePlayer_ ? &probe_ : nullptr; }

  const PlayOptions& options_;
  const std::atomic<bool>& stop_;
  const bool usePlayer_;  // frames go to the player library
  FILE* progress_;        // where the progress lines go
  StatusLine status_;
  Counters counters_;                // outlives the session, whose callbacks write it
  std::unique_ptr<Kavrel> session_;  // from Open until Finish
  PlayerProbe probe_;
  Clock::time_point started_;
  bool snapshotDue_;                 // a snapshot is asked for and not yet taken or given up
  Clock::time_point snapshotSince_;  // when the snapshot fell due; zero before
  PlayResult result_;
  int exitCode_ = 0;
};

// Opens the session, finds the player and says where the frames come from. False when the
// session could not be opened (said on stderr).
bool PlayRun::Open() {
  session_ = std::make_unique<Kavrel>();
  std::string error;
  if (!OpenSession(*session_, options_.connect, usePlayer_, usePlayer_ ? nullptr : CountFrame,
                   &counters_, &error)) {
    std::fprintf(stderr, "kavrel-cli: %s\n", error.c_str());
    return false;
  }
  if (usePlayer_) probe_ = PlayerProbe::Find();
  std::fprintf(progress_, "kavrel-cli: receiving from %s over %s%s\n", result_.server.c_str(),
               options_.connect.transport.c_str(),
               usePlayer_ ? ", frames to the player library" : "");
  if (options_.show) {
    // The player opens a window of its own; with no display it goes on without one.
    session_->SetWindowHwnd(VARDO_OWN_WINDOW);
    VardoPictureStats stats{};
    if (probe_.ReadPictures(probe_.instance, &stats) && stats.windowState == kVardoHeadless) {
      std::fprintf(progress_, "kavrel-cli: no display: --show shows nothing\n");
    }
  }
  std::fflush(progress_);
  started_ = Clock::now();
  return true;
}

// --record: starts the record. StartLocalRecord waits up to 2 s for the first video frame,
// whose picture properties go into the header.
void PlayRun::StartRecord() {
  if (options_.record.empty()) return;
  session_->SetLocalRecordProceeCB(CountRecordNotice, &counters_);
  char fileInfo[kFileInfoSize] = {};
  std::memcpy(fileInfo, kFileInfo, sizeof kFileInfo);
  const std::int32_t result =
      session_->StartLocalRecord(options_.record.c_str(), fileInfo, 0, 0, nullptr);
  if (result == 0) {
    result_.recording = true;
    return;
  }
  Fail(CallFailed("StartLocalRecord", result));
  if (result == KAVREL_NO_PICTURE_PROPERTIES && options_.connect.transport == "tcp") {
    std::fprintf(stderr,
                 "kavrel-cli: over the TCP byte stream data is handed on in blocks of "
                 "256 KiB (or at the server's empty packets), so at a low bit rate the "
                 "first frame can take longer than that\n");
  }
}

// Asks for the snapshot once its frames have come; answered once the player holds a picture,
// so it is asked again at each poll until then, or until there is no use waiting.
void PlayRun::PollSnapshot(Clock::time_point now) {
  const StreamCounts& last = result_.last;
  if (!snapshotDue_ || last.videoFrames < options_.snapshotAfter) return;
  if (snapshotSince_ == Clock::time_point{}) snapshotSince_ = now;
  const std::int32_t result = session_->CaptureBitmap(options_.snapshot.c_str());
  if (result == 0) {
    snapshotDue_ = false;
    result_.snapshotTaken = true;
    result_.snapshotFrames = last.videoFrames;
  } else if (now - snapshotSince_ > kSnapshotPatience ||
             (last.pictures && NoPictureToCome(last.stats))) {
    Fail(CallFailed("CaptureBitmap", result));
    snapshotDue_ = false;
  }
}

// True when a limit, Ctrl-C or a closed window ends the loop, with result_.stopReason set.
// Asks for a snapshot on the way: one due must not wait for a frame limit that ends the run.
bool PlayRun::StopCondition(Clock::time_point now) {
  const StreamCounts& last = result_.last;
  if (stop_.load()) {
    result_.stopReason = "interrupted";
    return true;
  }
  if (options_.show && last.pictures && last.stats.windowState == kVardoClosed) {
    result_.stopReason = "window closed";
    return true;
  }
  PollSnapshot(now);
  if (options_.frames > 0 && last.frames >= options_.frames) {
    result_.stopReason = "frame count reached";
    return true;
  }
  if (options_.seconds > 0 && result_.elapsed >= options_.seconds) {
    result_.stopReason = "time limit reached";
    return true;
  }
  return false;
}

// Polls the counts until a limit, Ctrl-C, a closed window or silence ends the run.
void PlayRun::Watch() {
  Clock::time_point lastProgress = started_;
  std::uint64_t seenFrames = 0;
  while (true) {
    const Clock::time_point now = Clock::now();
    result_.elapsed = std::chrono::duration<double>(now - started_).count();
    result_.last = TakeCounts(counters_, player());
    if (StopCondition(now)) break;
    // Progress is seen in the frame count, whoever consumes the frames.
    if (result_.last.frames != seenFrames) {
      seenFrames = result_.last.frames;
      lastProgress = now;
      result_.receiving = result_.elapsed;
    }
    if (options_.idleSeconds > 0 &&
        std::chrono::duration<double>(now - lastProgress).count() >= options_.idleSeconds) {
      result_.stopReason = result_.last.frames == 0 ? "nothing received" : "stream went quiet";
      break;
    }
    if (status_.Due(now)) {
      status_.Update(now, result_.elapsed, result_.last, ReadStats(*session_),
                     result_.recording ? &counters_.recordBytes : nullptr);
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
  status_.End();
}

// The frames may have come all at once at the end (the TCP byte stream hands them on in
// blocks): a snapshot that fell due then is still waited for.
void PlayRun::FinishSnapshot() {
  if (snapshotDue_ && result_.last.videoFrames >= options_.snapshotAfter) {
    const Clock::time_point since = Clock::now();
    std::int32_t result = session_->CaptureBitmap(options_.snapshot.c_str());
    while (result != 0 && Clock::now() - since < kSnapshotPatience) {
      std::this_thread::sleep_for(kPollPeriod);
      result = session_->CaptureBitmap(options_.snapshot.c_str());
      const StreamCounts now = TakeCounts(counters_, player());
      if (result != 0 && now.pictures && NoPictureToCome(now.stats)) break;
    }
    if (result == 0) {
      result_.snapshotTaken = true;
      result_.snapshotFrames = result_.last.videoFrames;
    } else {
      Fail(CallFailed("CaptureBitmap", result));
    }
    snapshotDue_ = false;
  }
  if (snapshotDue_) Fail("the stream ended before the snapshot was due");
}

// Stops the record and the session, takes the last counts and the snapshot still due, and
// destroys the session (both of its threads end before its destructor returns).
void PlayRun::Finish() {
  if (result_.recording) {
    const std::int32_t result = session_->StopLocalRecord();
    if (result != 0) Fail(CallFailed("StopLocalRecord", result));
  }
  if (!session_->Stop()) Fail("Stop failed: the session was gone");
  result_.last = TakeCounts(counters_, player());
  FinishSnapshot();
  result_.stats = ReadStats(*session_);
  session_.reset();
  result_.recordBytes = counters_.recordBytes.load();
  result_.recordFinished = counters_.recordFinished.load();
}

int PlayRun::Run() {
  if (!Open()) return 1;
  StartRecord();
  Watch();
  Finish();
  PrintSummary(options_, result_);
  std::fflush(stdout);
  if (result_.last.frames == 0) {
    Fail("nothing was received from " + result_.server + " over " + options_.connect.transport);
  }
  if (result_.recording && !result_.recordFinished) exitCode_ = 1;
  return exitCode_;
}

}  // namespace

int RunPlay(const PlayOptions& options, const std::atomic<bool>& stop) {
  return PlayRun(options, stop).Run();
}

}  // namespace kavrel::cli
