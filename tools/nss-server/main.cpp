// tools/nss-server/main.cpp - nss-server: a local NSS media server for tests and demos.
//
// Prints JSON lines on standard output: first the listening line with the port, then one line
// per connection, received message and stream event, and last the done line.
#include <atomic>
#include <csignal>
#include <cstdio>

#include "tools/nss-server/EventLog.h"
#include "tools/nss-server/FrameSource.h"
#include "tools/nss-server/ServerOptions.h"
#include "tools/nss-server/StreamServer.h"

namespace {

std::atomic<bool> g_stopRequested{false};  // written by the signal handler, lock-free
static_assert(std::atomic<bool>::is_always_lock_free);

void OnSignal(int) { g_stopRequested.store(true); }

}  // namespace

int main(int argc, char** argv) {
  kavrel::nss::ServerOptions options;
  const int parsed = kavrel::nss::ParseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  kavrel::nss::FrameSource frames(options.stream);
  if (!options.replayFile.empty()) {
    std::string error;
    if (!frames.LoadRecord(options.replayFile, options.framesGiven ? options.stream.frames : -1,
                           &error)) {
      std::fprintf(stderr, "nss-server: error: %s\n", error.c_str());
      return 1;
    }
    if (options.transport != kavrel::nss::Transport::kTcp) {
      for (std::uint32_t i = 0; i < frames.Count(); ++i) {
        const std::uint64_t length = kavrel::kPacketFrameLead + frames.Frame(i).size();
        if ((length + options.payload - 1) / options.payload > 4095) {
          std::fprintf(stderr,
                       "nss-server: error: replayed frame %u needs more than 4095 packets\n", i);
          return 1;
        }
      }
    }
  }
  kavrel::nss::EventLog log;
  kavrel::nss::StreamServer server(options, frames, log, g_stopRequested);
  return server.Run();
}
