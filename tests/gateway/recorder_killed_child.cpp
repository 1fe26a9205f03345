// tests/gateway/recorder_killed_child.cpp - records a saved stream into one long segment and
// dies by SIGKILL in the middle of it, as a gateway that crashes would.
//
//   recorder_killed_child STREAM_FILE FOLDER
//
// It feeds every unit, waits until the bytes written stop growing (the fragments that are
// complete are in the file; the open one stays in the muxer), prints the segment's path and
// kills itself. Exit code 2: bad arguments or stream; 3: nothing was written in time.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "RecorderStreams.h"
#include "recorder/SegmentRecorder.h"

// As for the test that starts it: GLib and GStreamer are not built with the sanitizers.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1";
}

int main(int argc, char** argv) {
  using namespace kavrel::gateway;
  gst_init(&argc, &argv);
  if (argc != 3) return 2;
  const auto stream = test::LoadStream(argv[1]);
  if (!stream) return 2;
  RecordingSettings settings{argv[2]};
  settings.segmentSeconds = 600;
  auto* recorder = new SegmentRecorder("cam", settings);  // never destroyed: the process dies
  if (!recorder->Start()) return 2;
  test::Feed(*recorder, *stream, 0, stream->units.size());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::uint64_t bytes = 0;
  auto lastChange = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t now = recorder->bytesRecorded();
    if (now != bytes) {
      bytes = now;
      lastChange = std::chrono::steady_clock::now();
    } else if (bytes > 0 &&
               std::chrono::steady_clock::now() - lastChange > std::chrono::milliseconds(500)) {
      std::printf("%s\n", recorder->CurrentSegment().c_str());
      std::fflush(stdout);
      raise(SIGKILL);
    }
  }
  return 3;
}
