// tools/kavrel-cli/PlayCommand.cpp - the receiving loop of `kavrel-cli play`.
//
// One run in four steps, each a method of PlayRun: open the session (and find the player),
// start the record, watch the stream until a limit is reached or it ends, then stop and collect
// what the summary (PlaySummary.h) prints. Frames are counted on the library's threads into
// atomics (PlayCounts.h); the main thread polls them and the library's receive state, prints
// the status and watches the limits. A stream that ends by itself (the server closed or reset
// it, or it could not be parsed) ends the run at once, or with --reconnect is opened again in
// a new session after a backoff: the record goes on in a numbered file of its own (a.avo:
// a-1.avo, a-2.avo, ...), the player is the new session's (its own window opens again), a snapshot
// not yet taken is asked of it, and --output goes on in the same file. Sessions are destroyed
// on the main thread, never from a callback.
#include "PlayCommand.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "ExitCodes.h"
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
// The status line's rates are over the frames of this last stretch, so that they fall to 0 when
// the stream stops.
constexpr auto kRateWindow = std::chrono::seconds(1);
// --reconnect waits this long before the first attempt, twice as long before each next one, up
// to the most; a frame on a new session starts the wait afresh.
constexpr auto kFirstReconnectDelay = std::chrono::seconds(1);
constexpr auto kMostReconnectDelay = std::chrono::seconds(30);
constexpr char kOutputToStdout[] = "-";
// How long a frame limit the player path reached may take to show in the library's count: the
// Nth frame is counted once the player has taken it, just after the limit stopped the session.
constexpr auto kLimitSettle = std::chrono::seconds(2);

// The record file number `index` of a run: FILE itself for 0, then FILE's name with "-index"
// before its extension ("a.avo", 2: "a-2.avo"; "cam", 1: "cam-1").
std::string NumberedRecord(const std::string& record, int index) {
  if (index == 0) return record;
  const std::filesystem::path path(record);
  std::filesystem::path numbered = path.parent_path();
  numbered /= path.stem().string() + "-" + std::to_string(index) + path.extension().string();
  return numbered.string();
}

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
    shown_ = false;
  }
  // True when the time for the next line has come.
  bool Due(Clock::time_point now) const { return now >= next_; }

 private:
  // One poll's totals, for the rates over the last kRateWindow.
  struct Sample {
    Clock::time_point at;
    std::uint64_t videoFrames;
    std::uint64_t bytes;
  };

  FILE* stream_;
  bool terminal_;
  bool shown_ = false;          // a line stands open on the terminal
  Clock::time_point next_;      // when the next line is due
  std::deque<Sample> samples_;  // oldest first; the first is at least kRateWindow old when it can
};

void StatusLine::Update(Clock::time_point now, double elapsed, const StreamCounts& counts,
                        const KavrelStreamStats& stats,
                        const std::atomic<std::uint64_t>* recordBytes) {
  // The rates of the last stretch: a stream that stopped shows 0, not an average that decays.
  const std::uint64_t bytes = counts.videoBytes + counts.audioBytes;
  samples_.push_back({now, counts.videoFrames, bytes});
  while (samples_.size() > 2 && now - samples_[1].at >= kRateWindow) samples_.pop_front();
  const Sample& base = samples_.front();
  const double span = std::chrono::duration<double>(now - base.at).count();
  const double fps = span > 0 ? double(counts.videoFrames - base.videoFrames) / span : 0;
  char line[256];
  int n = std::snprintf(line, sizeof line, "frames %llu  %.1f fps  %s  %.1f s",
                        static_cast<unsigned long long>(counts.frames), fps,
                        Megabits(double(bytes - base.bytes), span).c_str(), elapsed);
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
        toStdout_(options.output == kOutputToStdout),
        // With --json stdout is the summary's; with --output - the video's.
        progress_(options.json || toStdout_ ? stderr : stdout),
        summary_(toStdout_ ? stderr : stdout),
        status_(progress_),
        limit_(usePlayer_ ? options.frames : 0),
        snapshotDue_(!options.snapshot.empty()) {
    result_.server = options.connect.address + ":" + std::to_string(options.connect.port);
  }

  int Run();

 private:
  bool OpenOutput();
  bool Open();
  bool Reconnect(const std::string& why);
  bool WaitBeforeAttempt(std::chrono::seconds delay);
  void EndStream(std::uint32_t receiveState);
  void StartRecord();
  void StopRecord();
  void DropSession();
  StreamCounts Counts();
  void Watch();
  bool StopCondition(Clock::time_point now);
  void PollSnapshot(Clock::time_point now);
  void Finish();
  void FinishSnapshot();
  void Fail(const std::string& message) {
    std::fprintf(stderr, "kavrel-cli: %s\n", message.c_str());
    exitCode_ = kExitFailed;
  }
  // "--transport tcp or --transport prefixed": the ones not in use, for a hint.
  std::string OtherTransports() const {
    std::string others;
    for (const char* name : {kUdp, kTcp, kPrefixed}) {
      if (options_.connect.transport == name) continue;
      others += others.empty() ? "" : " or ";
      others += std::string("--transport ") + name;
    }
    return others;
  }

  const PlayOptions& options_;
  const std::atomic<bool>& stop_;
  const bool usePlayer_;    // frames go to the player library
  const bool toStdout_;     // the video goes to standard output
  FILE* progress_;          // where the progress lines go
  FILE* summary_;           // where the summary goes
  FILE* output_ = nullptr;  // --output, open from OpenOutput to the end of Run
  StatusLine status_;
  Counters counters_;                // outlives the session, whose callbacks write it
  PlayerFrameLimit limit_;           // --frames with the player; outlives the session too
  std::unique_ptr<Kavrel> session_;  // from Open until Finish
  Clock::time_point limitSeen_;      // when the main thread saw the limit reached; zero before
  PlayerProbe probe_;
  // The player path: the counts of the sessions before this one (each has a player instance of
  // its own, whose counts start at 0), and this session's own, as Counts took them last.
  StreamCounts carried_;
  StreamCounts sessionCounts_;
  bool recording_ = false;  // the session's record is open
  int recordIndex_ = 0;     // the number of the next record file (NumberedRecord)
  Clock::time_point started_;
  bool snapshotDue_;                 // a snapshot is asked for and not yet taken or given up
  Clock::time_point snapshotSince_;  // when the snapshot fell due; zero before
  PlayResult result_;
  std::chrono::seconds reconnectDelay_ = kFirstReconnectDelay;  // before the next attempt
  bool everOpened_ = false;  // a session was opened: a later one counts as a reconnect
  int exitCode_ = kExitDone;
};

// --output: opens the file (or takes standard output) for the decode callback. False when it
// cannot be opened (said on stderr).
bool PlayRun::OpenOutput() {
  if (options_.output.empty()) return true;
  if (toStdout_) {
#if !defined(_WIN32)
    // A reader that goes away (ffplay closed) makes the write fail, not the process end.
    std::signal(SIGPIPE, SIG_IGN);
#else
    // The video's bytes as they are: no line-ending translation on the way out.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    output_ = stdout;
  } else {
    output_ = std::fopen(options_.output.c_str(), "wb");
    if (output_ == nullptr) {
      Fail("--output: cannot open '" + options_.output + "': " + std::strerror(errno));
      return false;
    }
  }
  counters_.output = output_;
  return true;
}

// Opens the session, finds the player and says where the frames come from. False when the
// session could not be opened (said on stderr).
bool PlayRun::Open() {
  session_ = std::make_unique<Kavrel>();
  std::string error;
  // A file or a pipe may block the writer: the frames then wait in the library's hand-off, not
  // in the socket's receive buffer.
  const bool deliverOnReceiveThread = output_ == nullptr;
  // The player's frame limit sees the frames from the first one on.
  const auto beforeStart = [this](Kavrel& session) {
    if (options_.frames > 0 && usePlayer_) limit_.Attach(&session);
  };
  if (!OpenSession(*session_, options_.connect, usePlayer_, usePlayer_ ? nullptr : CountFrame,
                   &counters_, deliverOnReceiveThread, &error, beforeStart)) {
    std::fprintf(stderr, "kavrel-cli: %s\n", error.c_str());
    limit_.Detach();
    session_.reset();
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
    // And plays the sound, coded as --audio-coding says (the stream does not say it).
    if (!session_->SetAudioParam(options_.audioCoding, options_.audioRate, 1, 0, 0)) {
      std::fprintf(progress_, "kavrel-cli: the player refused the audio coding: no sound\n");
    } else if (!options_.mute && session_->StartAudio() != KAVREL_DONE) {
      std::fprintf(progress_, "kavrel-cli: StartAudio failed: no sound\n");
    }
  }
  std::fflush(progress_);
  return true;
}

// Waits out the delay before a reconnect attempt, in polls. False when Ctrl-C or the time limit
// came first, with result_.stopReason set.
bool PlayRun::WaitBeforeAttempt(std::chrono::seconds delay) {
  const Clock::time_point due = Clock::now() + delay;
  while (true) {
    const Clock::time_point now = Clock::now();
    result_.elapsed = std::chrono::duration<double>(now - started_).count();
    if (stop_.load()) {
      result_.stopReason = "interrupted";
      return false;
    }
    if (options_.seconds > 0 && result_.elapsed >= options_.seconds) {
      result_.stopReason = "time limit reached";
      return false;
    }
    if (now >= due) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPollPeriod, due - now));
  }
}

// --reconnect: drops the session that ended and opens a new one, attempt after attempt, each
// said on the progress stream, with a backoff that doubles up to kMostReconnectDelay. False
// when Ctrl-C or the time limit ended the run first.
bool PlayRun::Reconnect(const std::string& why) {
  status_.End();
  std::fprintf(progress_, "kavrel-cli: %s; reconnecting\n", why.c_str());
  DropSession();
  for (int attempt = 1;; ++attempt) {
    std::fprintf(progress_, "kavrel-cli: reconnect attempt %d to %s in %lld s\n", attempt,
                 result_.server.c_str(), static_cast<long long>(reconnectDelay_.count()));
    std::fflush(progress_);
    if (!WaitBeforeAttempt(reconnectDelay_)) return false;
    reconnectDelay_ = std::min(reconnectDelay_ * 2, kMostReconnectDelay);
    if (Open()) {
      if (everOpened_) ++result_.reconnects;
      everOpened_ = true;
      std::fprintf(progress_, "kavrel-cli: reconnected to %s (attempt %d)\n",
                   result_.server.c_str(), attempt);
      std::fflush(progress_);
      return true;
    }
  }
}

// The stream ended by itself: the run ends, saying why on stderr.
void PlayRun::EndStream(std::uint32_t receiveState) {
  result_.ended = true;
  result_.stopReason = StreamEnd(receiveState);
  status_.End();
  std::string message =
      result_.stopReason + " (" + result_.server + " over " + options_.connect.transport + ")";
  if (receiveState == kStateParseError) {
    // The usual cause is a server that speaks another transport than the one asked for.
    message += ": the server may speak another transport; try " + OtherTransports();
  }
  std::fprintf(stderr, "kavrel-cli: %s\n", message.c_str());
}

// --record: starts the session's record, FILE for the first session and the next numbered
// file for each one after a reconnect. StartLocalRecord waits up to 2 s for the first video
// frame, whose picture properties go into the header. The library never replaces a file: with
// --overwrite an existing one is removed first; without it a numbered name that is taken (by an
// earlier run) is passed over for the next free one, and that is said.
void PlayRun::StartRecord() {
  if (options_.record.empty() || session_ == nullptr) return;
  std::string path = NumberedRecord(options_.record, recordIndex_++);
  std::error_code error;
  if (options_.overwrite) {
    if (std::filesystem::is_regular_file(path, error)) std::filesystem::remove(path, error);
  } else if (recordIndex_ > 1) {
    const std::string wanted = path;
    while (std::filesystem::exists(path, error)) {
      path = NumberedRecord(options_.record, recordIndex_++);
    }
    if (path != wanted) {
      std::fprintf(progress_, "kavrel-cli: %s exists already; recording into %s\n", wanted.c_str(),
                   path.c_str());
    }
  }
  counters_.recordBytes.store(0);
  counters_.recordFinished.store(false);
  session_->SetLocalRecordProceeCB(CountRecordNotice, &counters_);
  char fileInfo[kFileInfoSize] = {};
  std::memcpy(fileInfo, kFileInfo, sizeof kFileInfo);
  const std::int32_t result = session_->StartLocalRecord(path.c_str(), fileInfo, 0, 0, nullptr);
  if (result == 0) {
    recording_ = true;
    result_.records.push_back({path, 0, false});
    if (recordIndex_ > 1) std::fprintf(progress_, "kavrel-cli: recording into %s\n", path.c_str());
    return;
  }
  if (limit_.reached()) {
    // The player path's limit stopped the session before the record could start: the N frames
    // came and went while this thread waited its turn (a stream sent flat out).
    Fail("--record: the " + std::to_string(options_.frames) +
         " frames of --frames went by before the record could start; nothing was recorded");
    return;
  }
  Fail(CallFailed("StartLocalRecord", result));
  if (result == KAVREL_NO_PICTURE_PROPERTIES && options_.connect.transport == kTcp) {
    std::fprintf(stderr,
                 "kavrel-cli: over the TCP byte stream data is handed on in blocks of "
                 "256 KiB (or at the server's empty packets), so at a low bit rate the "
                 "first frame can take longer than that\n");
  }
}

// Finishes the session's record, if one is open, and notes what it came to.
void PlayRun::StopRecord() {
  if (!recording_ || session_ == nullptr) return;
  recording_ = false;
  const std::int32_t result = session_->StopLocalRecord();
  if (result != 0) Fail(CallFailed("StopLocalRecord", result));
  // The finished notice comes on this thread, before StopLocalRecord returns.
  result_.records.back().bytes = counters_.recordBytes.load();
  result_.records.back().finished = counters_.recordFinished.load();
}

// A reconnect drops the session that ended: its record is finished, its counts carried on, its
// figures kept for the summary, and it is stopped and destroyed.
void PlayRun::DropSession() {
  if (session_ == nullptr) return;
  limit_.Detach();
  StopRecord();
  carried_ = Counts();
  sessionCounts_ = StreamCounts{};
  result_.stats = ReadStats(*session_);
  session_->Stop();
  session_.reset();
  // A snapshot still due is asked of the next session's player, with patience afresh.
  snapshotSince_ = Clock::time_point{};
}

// The run's counts so far. The callbacks' counters run across sessions; the player's start at 0
// with each session, so the sessions before are added. On the player path a frame is one the
// library handed to the player (the player counts a frame's video and audio apart).
StreamCounts PlayRun::Counts() {
  if (!usePlayer_) return TakeCounts(counters_, nullptr);
  sessionCounts_ = StreamCounts{};
  if (session_ != nullptr) {
    sessionCounts_ = TakeCounts(counters_, &probe_);
    sessionCounts_.frames = ReadStats(*session_).framesDelivered;
  }
  return Plus(carried_, sessionCounts_);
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
             (sessionCounts_.pictures && NoPictureToCome(sessionCounts_.stats))) {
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
  // The player path's limit stopped the session at its Nth frame; should the player have
  // refused that frame, the count never gets there, and the run ends all the same.
  if (limit_.reached()) {
    if (limitSeen_ == Clock::time_point{}) limitSeen_ = now;
    if (now - limitSeen_ >= kLimitSettle) {
      result_.stopReason = "frame count reached";
      return true;
    }
  }
  if (options_.seconds > 0 && result_.elapsed >= options_.seconds) {
    result_.stopReason = "time limit reached";
    return true;
  }
  return false;
}

// Polls the counts and the receive state until a limit, Ctrl-C, a closed window, silence or
// the stream's own end ends the run; with --reconnect the last two open the stream again.
void PlayRun::Watch() {
  Clock::time_point lastProgress = started_;
  std::uint64_t seenFrames = 0;
  while (true) {
    const Clock::time_point now = Clock::now();
    result_.elapsed = std::chrono::duration<double>(now - started_).count();
    result_.last = Counts();
    if (StopCondition(now)) break;
    // Progress is seen in the frame count, whoever consumes the frames.
    if (result_.last.frames != seenFrames) {
      seenFrames = result_.last.frames;
      lastProgress = now;
      result_.receiving = result_.elapsed;
      reconnectDelay_ = kFirstReconnectDelay;
    }
    if (counters_.outputFailed.load()) {
      result_.stopReason = "output closed";
      Fail("--output: writing the video failed (the reader went away, or the disk is full)");
      break;
    }
    const KavrelStreamStats stats = ReadStats(*session_);
    if (StreamEnd(stats.receiveState) != nullptr) {
      if (options_.reconnect && stats.receiveState != kStateParseError) {
        if (!Reconnect(StreamEnd(stats.receiveState))) break;
        StartRecord();
        lastProgress = Clock::now();
        continue;
      }
      EndStream(stats.receiveState);
      break;
    }
    if (options_.idleSeconds > 0 &&
        std::chrono::duration<double>(now - lastProgress).count() >= options_.idleSeconds) {
      if (options_.reconnect) {
        if (!Reconnect("no frame for " + std::to_string(options_.idleSeconds) + " s")) break;
        StartRecord();
        lastProgress = Clock::now();
        continue;
      }
      result_.stopReason = result_.last.frames == 0 ? "nothing received" : "stream went quiet";
      break;
    }
    if (status_.Due(now)) {
      status_.Update(now, result_.elapsed, result_.last, stats,
                     recording_ ? &counters_.recordBytes : nullptr);
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
  status_.End();
}

// The frames may have come all at once at the end (the TCP byte stream hands them on in
// blocks): a snapshot that fell due then is still waited for.
void PlayRun::FinishSnapshot() {
  // Between two sessions of a reconnect there is no player to ask.
  if (snapshotDue_ && session_ != nullptr && result_.last.videoFrames >= options_.snapshotAfter) {
    const Clock::time_point since = Clock::now();
    std::int32_t result = session_->CaptureBitmap(options_.snapshot.c_str());
    while (result != 0 && Clock::now() - since < kSnapshotPatience) {
      std::this_thread::sleep_for(kPollPeriod);
      result = session_->CaptureBitmap(options_.snapshot.c_str());
      Counts();
      if (result != 0 && sessionCounts_.pictures && NoPictureToCome(sessionCounts_.stats)) break;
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
  if (session_ == nullptr) {  // a reconnect was under way
    result_.last = Counts();
    FinishSnapshot();
    return;
  }
  limit_.Detach();
  StopRecord();
  if (!session_->Stop()) Fail("Stop failed: the session was gone");
  result_.last = Counts();
  FinishSnapshot();
  result_.stats = ReadStats(*session_);
  session_.reset();
}

int PlayRun::Run() {
  counters_.frameLimit = options_.frames;
  if (!OpenOutput()) return exitCode_;
  started_ = Clock::now();
  bool open = Open();
  everOpened_ = open;
  if (!open && !options_.reconnect) {
    if (output_ != nullptr && output_ != stdout) std::fclose(output_);
    return kExitFailed;
  }
  // The server may not be up yet: the first connection is retried as a later one would be.
  if (!open) open = Reconnect("could not connect");
  if (open) {
    StartRecord();
    Watch();
  }
  Finish();
  if (output_ != nullptr) {
    std::fflush(output_);
    if (output_ != stdout) std::fclose(output_);
  }
  PrintSummary(summary_, options_, result_);
  std::fflush(summary_);
  if (result_.last.frames == 0) {
    std::string message =
        "nothing was received from " + result_.server + " over " + options_.connect.transport;
    if (!result_.ended) {
      message += " (a server of another transport would say nothing either: try " +
                 OtherTransports() + ")";
    }
    Fail(message);
  }
  for (const RecordPiece& piece : result_.records) {
    if (!piece.finished) exitCode_ = kExitFailed;
  }
  // The stream's own end is what a script most needs to tell from a run that went to its limit.
  if (result_.ended) exitCode_ = kExitStreamEnded;
  return exitCode_;
}

}  // namespace

int RunPlay(const PlayOptions& options, const std::atomic<bool>& stop) {
  return PlayRun(options, stop).Run();
}

}  // namespace kavrel::cli
