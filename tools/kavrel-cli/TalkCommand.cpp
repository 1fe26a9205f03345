// tools/kavrel-cli/TalkCommand.cpp - paced talk-back audio from a WAV file.
#include "TalkCommand.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ResultText.h"
#include "WavFile.h"

namespace kavrel::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlockBytes = 2048;  // the most SendAudioData takes in one call
constexpr std::uint16_t kBitsPerSample = 16;

}  // namespace

int RunTalk(const TalkOptions& options, const std::atomic<bool>& stop) {
  WavFile wav;
  std::string error;
  if (!LoadWav(options.wav, &wav, &error)) {
    std::fprintf(stderr, "kavrel-cli: %s\n", error.c_str());
    return 1;
  }
  if (wav.sampleRate > 0xFFFF) {
    std::fprintf(stderr, "kavrel-cli: '%s': a sample rate of %u does not fit the audio message\n",
                 options.wav.c_str(), wav.sampleRate);
    return 1;
  }
  const std::string server = options.connect.address + ":" + std::to_string(options.connect.port);
  const double bytesPerSecond = double(wav.sampleRate) * wav.channels * (kBitsPerSample / 8);

  std::uint64_t blocks = 0, sent = 0, failed = 0;
  std::int32_t firstFailure = 0;
  double elapsed = 0;
  {
    Kavrel session;
    if (!OpenSession(session, options.connect, false, nullptr, nullptr, true, &error)) {
      std::fprintf(stderr, "kavrel-cli: %s\n", error.c_str());
      return 1;
    }
    std::printf("kavrel-cli: sending %s (%u Hz, %u channel%s, %.2f s) to %s over %s\n",
                options.wav.c_str(), wav.sampleRate, wav.channels, wav.channels == 1 ? "" : "s",
                wav.samples.size() / bytesPerSecond, server.c_str(),
                options.connect.transport.c_str());
    std::fflush(stdout);
    const Clock::time_point started = Clock::now();
    for (std::size_t at = 0; at < wav.samples.size() && !stop.load(); at += kBlockBytes) {
      if (!options.flatOut) {
        // Each block leaves when the file would start playing it: an absolute schedule, so
        // late wake-ups do not add up.
        const auto due = started + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(at / bytesPerSecond));
        std::this_thread::sleep_until(due);
      }
      const std::size_t length = std::min(kBlockBytes, wav.samples.size() - at);
      const std::int32_t result = session.SendAudioData(
          wav.samples.data() + at, static_cast<std::uint32_t>(length), options.audioTag,
          static_cast<std::uint16_t>(wav.sampleRate), kBitsPerSample, wav.channels);
      ++blocks;
      if (result == 0) {
        sent += length;
      } else {
        if (failed == 0) firstFailure = result;
        ++failed;
      }
    }
    elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    session.Stop();
  }
  std::printf("kavrel-cli: summary%s\n", stop.load() ? " (interrupted)" : "");
  std::printf("  server     %s over %s\n", server.c_str(), options.connect.transport.c_str());
  std::printf("  blocks     %llu sent, %llu failed\n",
              static_cast<unsigned long long>(blocks - failed),
              static_cast<unsigned long long>(failed));
  std::printf("  bytes      %llu of %zu in %.2f s\n", static_cast<unsigned long long>(sent),
              wav.samples.size(), elapsed);
  if (failed > 0) {
    std::fprintf(stderr, "kavrel-cli: %s\n", CallFailed("SendAudioData", firstFailure).c_str());
    return 1;
  }
  return 0;
}

}  // namespace kavrel::cli
