// tools/nss-server/main.cpp - nss-server: a local NSS media server for tests and demos.
//
// Prints JSON lines on standard output: first the listening line with the port, then one line
// per connection, received message and stream event (each with its session's number), and
// last the done line.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "tools/nss-server/EventLog.h"
#include "tools/nss-server/FrameSource.h"
#include "tools/nss-server/ServerOptions.h"
#include "tools/nss-server/StreamServer.h"
#include "tools/nss-server/VideoSource.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

std::atomic<bool> g_stopRequested{false};  // set by the signal thread, read everywhere

#if defined(_WIN32)
// Windows has no SIGTERM. Ctrl+C and Ctrl+Break ask the server to stop, and so does the event
// "Local\kavrel-nss-server-stop-<process id>" being set: the way another program (a test)
// asks for the orderly end that SIGTERM gives on POSIX.
BOOL WINAPI OnConsoleEvent(DWORD) {
  g_stopRequested.store(true);
  return TRUE;
}

void StartSignalThread() {
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
  const std::string name = "Local\\kavrel-nss-server-stop-" + std::to_string(GetCurrentProcessId());
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  if (stop == nullptr) return;
  std::thread([stop] {
    if (WaitForSingleObject(stop, INFINITE) == WAIT_OBJECT_0) g_stopRequested.store(true);
  }).detach();
}
#else
// SIGTERM and SIGINT are blocked in every thread and taken by one thread with sigwait: no
// handler runs in the middle of a send, and a sanitizer runtime cannot defer or lose them.
void StartSignalThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    g_stopRequested.store(true);
  }).detach();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  kavrel::nss::ServerOptions options;
  const int parsed = kavrel::nss::ParseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;

  StartSignalThread();  // before any other thread, so that all inherit the mask
#if !defined(_WIN32)
  std::signal(SIGPIPE, SIG_IGN);
#endif

  kavrel::nss::FrameSource frames(options.stream);
  std::string error;
  if (!options.video.empty()) {
    kavrel::nss::PatternVideo video;
    video.codec = options.video;
    video.width = options.videoWidth;
    video.height = options.videoHeight;
    video.fps = options.stream.fps;
    video.gop = options.videoGop;
    video.frames = options.stream.frames;
    video.startTime = options.stream.startTime;
    // Encoded as each client's stream goes out, not here: the server listens at once.
    if (!frames.UsePattern(video, &error)) {
      std::fprintf(stderr, "nss-server: error: %s\n", error.c_str());
      return 1;
    }
  } else if (!options.sourceFile.empty()) {
    kavrel::nss::SourceVideo video;
    std::vector<std::vector<std::uint8_t>> read;
    if (!kavrel::nss::ReadMediaFile(options.sourceFile,
                                    options.framesGiven ? options.stream.frames : -1,
                                    options.stream.startTime, &video, &read, &error)) {
      std::fprintf(stderr, "nss-server: error: %s\n", error.c_str());
      return 1;
    }
    // Sent at the file's own rate unless --fps says otherwise.
    if (!options.fpsGiven && video.fps >= 1) {
      options.stream.fps = static_cast<std::uint32_t>(video.fps + 0.5);
    }
    frames.UseFrames(std::move(read));
  } else if (!options.replayFile.empty()) {
    if (!frames.LoadRecord(options.replayFile, options.framesGiven ? options.stream.frames : -1,
                           &error)) {
      std::fprintf(stderr, "nss-server: error: %s\n", error.c_str());
      return 1;
    }
  }
  // The synthetic stream makes its tone itself; encoded and source video get it added, at
  // the rate their frames go out.
  if (options.stream.tone.hz != 0 && frames.replay() &&
      !frames.UseTone(options.stream.tone, options.stream.fps, &error)) {
    std::fprintf(stderr, "nss-server: error: %s\n", error.c_str());
    return 1;
  }
  if (frames.stored()) {
    if (options.transport != kavrel::nss::Transport::kTcp) {
      for (std::uint32_t i = 0; i < frames.Count(); ++i) {
        const std::uint64_t length = kavrel::kPacketFrameLead + frames.Frame(i).size();
        if ((length + options.payload - 1) / options.payload > kavrel::nss::kMaxPacketCount) {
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
