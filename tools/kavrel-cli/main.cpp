// tools/kavrel-cli/main.cpp - kavrel-cli: a command-line client of libkavrel.
//
//   kavrel-cli play --server 127.0.0.1:5000 --transport udp --seconds 5 --record a.avo
//   kavrel-cli talk --server 127.0.0.1:5000 --transport tcp --wav hello.wav
//
// Exit codes: 0 done, 1 the library or the server failed us, 2 bad arguments.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "PlayCommand.h"
#include "SessionSetup.h"
#include "TalkCommand.h"

namespace {

constexpr int kExitBadArguments = 2;

std::atomic<bool> g_stop{false};  // set by the signal handler, polled by the main thread
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnSignal(int) { g_stop.store(true); }

// The options both subcommands share.
void AddConnectOptions(CLI::App* command, std::string* server, kavrel::cli::ConnectOptions* o) {
  command->add_option("--server", *server, "The media server, ADDR:PORT (dotted IPv4)")->required();
  command
      ->add_option("--transport", o->transport,
                   "udp | rp (length-prefixed TCP) | tcp (TCP byte stream)")
      ->required()
      ->check(CLI::IsMember({"udp", "rp", "tcp"}));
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

int BadArguments(const std::string& message) {
  std::fprintf(stderr, "kavrel-cli: error: %s (see --help)\n", message.c_str());
  return kExitBadArguments;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kavrel-cli: receive a media stream or send talk-back audio through libkavrel."};
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.require_subcommand(1);
  app.footer("Exit codes: 0 done, 1 a call failed or nothing was received, 2 bad arguments.");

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
  playCommand->add_option("--snapshot", play.snapshot,
                          "Ask the player for a snapshot into FILE (.bmp, or .png) (implies "
                          "--player)");
  playCommand
      ->add_option("--snapshot-after", play.snapshotAfter, "Take the snapshot after N video frames")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  playCommand->add_option("--record", play.record,
                          "Record the stream into FILE (written as FILE.tmp until it is finished)");
  auto* seconds = playCommand->add_option("--seconds", play.seconds, "Stop after N seconds")
                      ->check(CLI::PositiveNumber);
  auto* frames = playCommand->add_option("--frames", play.frames, "Stop after N frames")
                     ->check(CLI::PositiveNumber);
  seconds->excludes(frames);
  playCommand
      ->add_option("--idle", play.idleSeconds,
                   "Stop when no frame arrived for N seconds; 0 waits for ever")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  playCommand->footer("Stops at the first limit reached, when the window is closed, or on Ctrl-C.");

  kavrel::cli::TalkOptions talk;
  std::string talkServer;
  CLI::App* talkCommand =
      app.add_subcommand("talk", "Send a 16-bit PCM WAV file as talk-back audio");
  AddConnectOptions(talkCommand, &talkServer, &talk.connect);
  talkCommand->add_option("--wav", talk.wav, "The WAV file (16-bit PCM)")
      ->required()
      ->check(CLI::ExistingFile);
  talkCommand->add_option("--audio-tag", talk.audioTag, "Tag byte of every audio message")
      ->capture_default_str();
  talkCommand->add_flag("--flat-out", talk.flatOut,
                        "Send the blocks as fast as possible, not at the file's pace");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    if (message.empty()) message = e.get_name();
    return BadArguments(message);
  }

  std::string error;
  kavrel::cli::ConnectOptions* connect = playCommand->parsed() ? &play.connect : &talk.connect;
  const std::string& serverText = playCommand->parsed() ? server : talkServer;
  if (!kavrel::cli::ParseServer(serverText, &connect->address, &connect->port, &error)) {
    return BadArguments(error);
  }

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  if (playCommand->parsed()) return kavrel::cli::RunPlay(play, g_stop);
  return kavrel::cli::RunTalk(talk, g_stop);
}
