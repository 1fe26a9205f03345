// tools/kavrel-cli/main.cpp - kavrel-cli: a command-line client of libkavrel.
//
//   kavrel-cli play --server 127.0.0.1:5000 --transport udp --seconds 5 --record a.avo
//   kavrel-cli play --server camera.local:5000 --transport tcp --output - | ffplay -probesize 32 -
//   kavrel-cli talk --server 127.0.0.1:5000 --transport tcp --wav hello.wav
//
// Exit codes (ExitCodes.h): 0 done, 1 the library or the server failed us, 2 bad arguments,
// 3 the stream ended by itself.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <CLI/CLI.hpp>

#include "ExitCodes.h"
#include "PlayCommand.h"
#include "SessionSetup.h"
#include "TalkCommand.h"

namespace {

#ifndef KAVREL_CLI_VERSION
// Must be a string literal, not a variable: the `--version` text below joins it to "kavrel-cli "
// by putting the two literals side by side.
#define KAVREL_CLI_VERSION "unknown"
#endif

std::atomic<bool> g_stop{false};  // set by the signal handler, polled by the main thread
// A signal handler may touch an atomic only when it is lock-free: with a hidden lock, a signal
// that lands while the main thread holds it would hang the process. A platform where that could
// happen fails to compile here.
static_assert(std::atomic<bool>::is_always_lock_free);

// Only sets the flag, since printing, allocating or cleaning up is not allowed in a signal
// handler. Nothing in this program's entry code clears the flag again, so one signal is enough.
extern "C" void OnSignal(int) { g_stop.store(true); }

// A number above zero, said in words when it is not (CLI11's own check names the range as
// 0 to the largest double, digit by digit).
const CLI::Validator kPositive(
    [](std::string& text) -> std::string {
      char* end = nullptr;
      // strtod reads the longest numeric prefix and leaves end at the first character it did not
      // use. "5s" gives 5 with end at the 's', so the test of *end below refuses it.
      const double value = std::strtod(text.c_str(), &end);
      // Written as !(value > 0) and not value <= 0 so that "nan", which strtod accepts, is refused
      // as well: every comparison with NaN is false. No upper bound is set here.
      if (text.empty() || end == nullptr || *end != '\0' || !(value > 0)) {
        return "the value must be a positive number, got '" + text + "'";
      }
      // To CLI11 an empty string means the value is accepted; other text is the error shown to the
      // user.
      return {};
    },
    "POSITIVE");

// The picture files the player writes, by their extension.
const CLI::Validator kSnapshotFile(
    [](std::string& text) -> std::string {
      // The extension runs from the last dot and keeps that dot. The comparison is case-sensitive,
      // so "a.PNG" is refused, and a file named just ".png" counts as having no extension.
      const std::string extension = std::filesystem::path(text).extension().string();
      if (extension == ".bmp" || extension == ".png") return {};
      return "'" + text + "': the player writes .bmp or .png pictures only, not '" +
             (extension.empty() ? std::string("no extension") : extension) + "'";
    },
    "FILE.bmp|FILE.png");

// The transports by name, the alias taken for the length-prefixed one.
CLI::Option* AddTransport(CLI::App* command, std::string* transport) {
  // CLI11 runs transforms ahead of checks whatever the order of these calls, so IsMember tests the
  // name CanonicalTransport returned, and that is also what is stored in *transport.
  return command
      ->add_option("--transport", *transport,
                   "udp | tcp (TCP byte stream) | prefixed (length-prefixed TCP; rp is the same)")
      ->required()
      ->check(CLI::IsMember({kavrel::cli::kUdp, kavrel::cli::kTcp, kavrel::cli::kPrefixed,
                             kavrel::cli::kPrefixedAlias}))
      ->transform([](std::string text) { return kavrel::cli::CanonicalTransport(text); });
}

// The options both subcommands share.
void AddConnectOptions(CLI::App* command, std::string* server, kavrel::cli::ConnectOptions* o) {
  // Kept as raw text: main splits it into address and port with ParseServer once parsing is over.
  // CLI11 holds on to the pointers given here, so server and o must outlive the parse.
  command
      ->add_option("--server", *server,
                   "The media server, HOST:PORT (a dotted IPv4 address or a host name)")
      ->required();
  AddTransport(command, &o->transport);
  // capture_default_str copies the variable's value at the time of this call into the help text,
  // so a default has to be in the struct before the options are added.
  command->add_option("--local-port", o->localPort, "Local UDP port; 0 lets the system pick")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  command->add_option("--request", o->request, "Request text (the first 20 bytes are sent)")
      ->capture_default_str();
  command->add_option("--value", o->value, "Request value")->capture_default_str();
  command
      ->add_option("--protocol", o->protocol,
                   "NSS protocol version of the server (259 and up: keep-alive over tcp)")
      ->capture_default_str();
}

// Writes to standard error, which keeps standard output free for `--output -` and `--json`, and
// returns the exit code so that callers can return it directly.
int BadArguments(const std::string& message) {
  std::fprintf(stderr, "kavrel-cli: error: %s (see --help)\n", message.c_str());
  return kavrel::cli::kExitBadArguments;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kavrel-cli: receive a media stream or send talk-back audio through libkavrel."};
  app.set_help_flag("-h,--help", "Print this help and exit");
  // Exactly one subcommand must be given. The code after the parse relies on it: when play was not
  // parsed, it was talk.
  app.require_subcommand(1);
  app.set_version_flag("--version", "kavrel-cli " KAVREL_CLI_VERSION, "Print the version and exit");
  app.footer(kavrel::cli::kExitCodesHelp);

  std::string server;
  kavrel::cli::PlayOptions play;
  CLI::App* playCommand = app.add_subcommand(
      "play", "Receive one stream, show its progress, optionally record it, and sum it up");
  AddConnectOptions(playCommand, &server, &play.connect);
  playCommand->add_flag("--player", play.player,
                        "Hand the frames to the player library instead of counting them in a "
                        "decode callback");
  playCommand->add_flag("--show", play.show,
                        "Show the pictures in the player's window (implies --player); closing "
                        "the window ends the run");
  auto* mute = playCommand->add_flag("--mute", play.mute, "--show without the sound");
  const std::map<std::string, std::int32_t> audioCodings = {
      {"mulaw", 1}, {"alaw", 2}, {"s16le", 3}, {"aac", 4}};
  // CheckedTransformer turns the name into its number, "alaw" into 2, and also accepts the number
  // itself. default_str only sets the text shown in the help; the real default is whatever
  // PlayOptions holds, and the two must agree.
  auto* audioCoding =
      playCommand
          ->add_option("--audio-coding", play.audioCoding,
                       "--show: how the stream's audio is coded (it does not say): mulaw, alaw "
                       "(G.711), s16le (PCM) or aac (ADTS)")
          ->transform(CLI::CheckedTransformer(audioCodings))
          ->default_str("mulaw");
  auto* audioRate = playCommand
                        ->add_option("--audio-rate", play.audioRate,
                                     "--show: the audio's samples a second (not for aac)")
                        ->check(CLI::Range(1000, 192000))
                        ->capture_default_str();
  // needs looks the option up by name at once and throws if it is missing, so `--show` has to be
  // declared above. The rule applies only to options actually typed, not to their defaults.
  mute->needs("--show");
  audioCoding->needs("--show");
  audioRate->needs("--show");
  auto* snapshot = playCommand
                       ->add_option("--snapshot", play.snapshot,
                                    "Ask the player for a snapshot into FILE (.bmp, or .png) "
                                    "(implies --player)")
                       ->check(kSnapshotFile);
  playCommand
      ->add_option("--snapshot-after", play.snapshotAfter, "Take the snapshot after N video frames")
      ->check(kPositive)
      ->capture_default_str();
  playCommand->add_option(
      "--record", play.record,
      "Record the stream into FILE (written as FILE.tmp until it is finished); an existing FILE "
      "is refused unless --overwrite is given. With --reconnect each stream opened again goes "
      "into a numbered record of its own: a.avo, then a-1.avo, a-2.avo, ...");
  playCommand->add_flag("--overwrite", play.overwrite,
                        "Let --record replace an existing FILE (with --reconnect also its "
                        "numbered files)");
  auto* output = playCommand->add_option(
      "--output", play.output,
      "Write the elementary video stream (the frames' video bytes, in order) to FILE; - is "
      "standard output, the progress then goes to standard error");
  auto* seconds =
      playCommand->add_option("--seconds", play.seconds, "Stop after N seconds")->check(kPositive);
  auto* frames = playCommand
                     ->add_option("--frames", play.frames,
                                  "Stop after N frames: exactly N are counted and written")
                     ->check(kPositive);
  // The exclusion works both ways, so one call is enough to refuse the pair in either order.
  seconds->excludes(frames);
  auto* player = playCommand->get_option("--player");
  auto* show = playCommand->get_option("--show");
  // excludes returns the option it was called on, so the whole chain belongs to `--output`: it
  // cannot be combined with `--player`, `--show` or `--snapshot`, while those three can still be
  // used together.
  output->excludes(player)->excludes(show)->excludes(snapshot);
  playCommand->add_flag(
      "--reconnect", play.reconnect,
      "When the stream ends by itself (the server closed or reset it; over udp: --idle seconds "
      "without a frame) open it again, after 1 s, then twice as long each time up to 30 s. "
      "The limits count the whole run; --record goes on in numbered files (a-1.avo, ...); the "
      "player starts afresh with each stream (--show opens its window again); --snapshot is "
      "taken once; --output goes on in the same file");
  // Unlike the limits above, this one must let 0 through, because 0 turns the idle stop off;
  // kPositive would refuse it.
  playCommand
      ->add_option("--idle", play.idleSeconds,
                   "Stop when no frame arrived for N seconds; 0 waits for ever")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  playCommand->add_flag("--json", play.json,
                        "Print the summary, with every counter of the stream, as one JSON object "
                        "on standard output (progress goes to standard error)");
  playCommand->footer(std::string("Stops at the first limit reached, when the window is closed, "
                                  "when the stream ends, or on Ctrl-C.\n\n") +
                      kavrel::cli::kExitCodesHelp);

  kavrel::cli::TalkOptions talk;
  std::string talkServer;
  CLI::App* talkCommand =
      app.add_subcommand("talk", "Send a 16-bit PCM WAV file as talk-back audio");
  AddConnectOptions(talkCommand, &talkServer, &talk.connect);
  // ExistingFile only checks during the parse that the path names a file; what the file contains
  // is not looked at here.
  talkCommand
      ->add_option("--wav", talk.wav,
                   "The WAV file: PCM of 8, 16, 24 or 32 bits or 32-bit float, any channels; "
                   "other than 16-bit mono at --rate it is converted (and says so)")
      ->required()
      ->check(CLI::ExistingFile);
  // The range starts at 1, so 0, which ToTalkAudio takes to mean the file's own rate, cannot be
  // typed; leaving the option out is the way to keep that rate.
  talkCommand
      ->add_option("--rate", talk.rate,
                   "Sample rate to send at, in Hz; the file is resampled to it (default: the "
                   "file's own rate)")
      ->check(CLI::Range(1, 65535));
  talkCommand->add_option("--audio-tag", talk.audioTag, "Tag byte of every audio message")
      ->capture_default_str();
  talkCommand->add_flag("--flat-out", talk.flatOut,
                        "Send the blocks as fast as possible, not at the file's pace");
  talkCommand->footer(kavrel::cli::kExitCodesHelp);

  // Help and version requests are exceptions derived from ParseError, so their handlers must come
  // first, or `--help` would end as a bad argument. Real parse errors go through BadArguments and
  // not app.exit, which would return CLI11's own error codes.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    if (message.empty()) message = e.get_name();
    return BadArguments(message);
  }

  std::string error;
  kavrel::cli::ConnectOptions* connect = playCommand->parsed() ? &play.connect : &talk.connect;
  const std::string& serverText = playCommand->parsed() ? server : talkServer;
  // Fills address and port inside the same options struct that is handed to RunPlay or RunTalk, so
  // it must succeed before either is called.
  if (!kavrel::cli::ParseServer(serverText, &connect->address, &connect->port, &error)) {
    return BadArguments(error);
  }

  // Refuses before the run starts, so an existing record is left untouched. Only FILE itself is
  // looked for here, not the numbered names that `--reconnect` adds.
  if (playCommand->parsed() && !play.record.empty() && !play.overwrite &&
      std::filesystem::exists(play.record)) {
    return BadArguments("--record: '" + play.record + "' exists already (--overwrite replaces it)");
  }

  // Installed only now, so a Ctrl-C during argument handling still ends the process at once. From
  // here on a signal no longer kills it: the run has to poll g_stop and return by itself.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  if (playCommand->parsed()) return kavrel::cli::RunPlay(play, g_stop);
  return kavrel::cli::RunTalk(talk, g_stop);
}
