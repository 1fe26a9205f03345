// tools/kavrel-cli/TalkCommand.cpp - paced talk-back audio from a WAV file.
//
// The file is brought to 16-bit mono at the rate sent (WavFile.h) and sent in blocks on an
// absolute schedule. UDP has no connection that could be refused, so over UDP the run also
// watches whether the server sent anything back (the media request's answer): a port where
// nothing listens answers nothing, which is said and makes the exit code 1.
#include "TalkCommand.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ExitCodes.h"
#include "PlaySummary.h"
#include "ResultText.h"
#include "WavFile.h"

namespace kavrel::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlockBytes = 2048;  // the most SendAudioData takes in one call
constexpr std::uint16_t kBitsPerSample = 16;
constexpr std::uint16_t kChannels = 1;
constexpr std::uint32_t kMostRate = 0xFFFF;  // the audio message's rate field
// Over UDP, how long after the last block an answer may still come before the server counts as
// silent.
constexpr auto kAnswerPatience = std::chrono::seconds(3);
constexpr auto kAnswerPoll = std::chrono::milliseconds(50);

// True once the server has sent anything on the session; waits until the deadline for it.
bool ServerAnswered(Kavrel& session, Clock::time_point deadline, const std::atomic<bool>& stop) {
  while (true) {
    if (ReadStats(session).packetsReceived > 0) return true;
    if (Clock::now() >= deadline || stop.load()) return false;
    std::this_thread::sleep_for(kAnswerPoll);
  }
}

}  // namespace

int RunTalk(const TalkOptions& options, const std::atomic<bool>& stop) {
  WavFile wav;
  std::string error;
  if (!LoadWav(options.wav, &wav, &error)) {
    std::fprintf(stderr, "kavrel-cli: %s\n", error.c_str());
    return kExitFailed;
  }
  const std::uint32_t rate = options.rate != 0 ? options.rate : wav.sampleRate;
  if (rate > kMostRate) {
    std::fprintf(stderr,
                 "kavrel-cli: '%s': refused: a sample rate of %u does not fit the audio message "
                 "(give --rate 65535 or less to resample it)\n",
                 options.wav.c_str(), rate);
    return kExitFailed;
  }
  std::vector<std::int16_t> audio;
  std::string converted;
  if (!ToTalkAudio(wav, rate, &audio, &converted, &error)) {
    std::fprintf(stderr, "kavrel-cli: '%s': %s\n", options.wav.c_str(), error.c_str());
    return kExitFailed;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(audio.data());
  const std::size_t byteCount = audio.size() * sizeof(std::int16_t);
  const std::string server = options.connect.address + ":" + std::to_string(options.connect.port);
  const double bytesPerSecond = double(rate) * kChannels * (kBitsPerSample / 8);
  const bool udp = options.connect.transport == kUdp;

  std::uint64_t blocks = 0, sent = 0, failed = 0;
  std::int32_t firstFailure = 0;
  double elapsed = 0;
  bool answered = true;
  {
    Kavrel session;
    if (!OpenSession(session, options.connect, false, nullptr, nullptr, true, &error)) {
      std::fprintf(stderr, "kavrel-cli: %s\n", error.c_str());
      return kExitFailed;
    }
    if (!converted.empty()) {
      std::printf("kavrel-cli: converted %s: %s\n", options.wav.c_str(), converted.c_str());
    }
    std::printf("kavrel-cli: sending %s (%u Hz, 16-bit mono, %.2f s) to %s over %s\n",
                options.wav.c_str(), rate, byteCount / bytesPerSecond, server.c_str(),
                options.connect.transport.c_str());
    std::fflush(stdout);
    const Clock::time_point started = Clock::now();
    for (std::size_t at = 0; at < byteCount && !stop.load(); at += kBlockBytes) {
      if (!options.flatOut) {
        // Each block leaves when the file would start playing it: an absolute schedule, so
        // late wake-ups do not add up.
        const auto due = started + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(at / bytesPerSecond));
        std::this_thread::sleep_until(due);
      }
      const std::size_t length = std::min(kBlockBytes, byteCount - at);
      const std::int32_t result =
          session.SendAudioData(bytes + at, static_cast<std::uint32_t>(length), options.audioTag,
                                static_cast<std::uint16_t>(rate), kBitsPerSample, kChannels);
      ++blocks;
      if (result == 0) {
        sent += length;
      } else {
        if (failed == 0) firstFailure = result;
        ++failed;
      }
    }
    elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    if (udp) answered = ServerAnswered(session, Clock::now() + kAnswerPatience, stop);
    session.Stop();
  }
  std::printf("kavrel-cli: summary%s\n", stop.load() ? " (interrupted)" : "");
  std::printf("  server     %s over %s\n", server.c_str(), options.connect.transport.c_str());
  std::printf("  blocks     %llu sent, %llu failed\n",
              static_cast<unsigned long long>(blocks - failed),
              static_cast<unsigned long long>(failed));
  std::printf("  bytes      %llu of %zu in %.2f s\n", static_cast<unsigned long long>(sent),
              byteCount, elapsed);
  std::fflush(stdout);
  if (failed > 0) {
    std::fprintf(stderr, "kavrel-cli: %s\n", CallFailed("SendAudioData", firstFailure).c_str());
    return kExitFailed;
  }
  if (!answered && !stop.load()) {
    std::fprintf(stderr,
                 "kavrel-cli: nothing answered at %s over udp: not one datagram came back (is "
                 "a server listening on that port?)\n",
                 server.c_str());
    return kExitFailed;
  }
  return kExitDone;
}

}  // namespace kavrel::cli
