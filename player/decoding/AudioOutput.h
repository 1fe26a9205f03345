// player/decoding/AudioOutput.h - one instance's sound device and the samples waiting for it.
//
// An SDL2 audio device per player instance, asked for 48 kHz stereo 16-bit (the usual rate of
// sound cards; SDL may give another rate or channel count, and the decoder converts to what it
// gives). SDL's audio thread pulls the device's buffer from a ring of decoded samples; the
// instance's audio thread puts samples in. Neither waits for the other beyond the short lock
// of the ring, and neither is ever the assembly thread.
//
// What is heard: a sample times volume / 100 while the sound is on, silence while it is off
// (StopAudio) or muted (a speed other than normal); the ring is drained at the device's pace
// either way, so that sound comes back in step with the pictures. An empty ring plays silence:
// a frame that was lost or could not be decoded leaves a gap of silence, not noise.
//
// Two ways in:
// - Live frames (no time) are played as they come: appended to the ring, which keeps at most
//   kLiveQueueMs of them (a burst beyond that drops the oldest, counted), so live sound lags
//   the pictures by at most that plus the device's buffer. Frames come in steps of tens of
//   milliseconds and the device pulls in steps of its own, so live sound starts (and starts
//   again after the ring ran dry) only once kLivePrefillMs are waiting, or once the first of
//   them has waited that long: no gaps of silence inside a steady stream, and a stream's last
//   few frames are still heard.
// - Timed frames (through the playback gate) are placed at the wall time the presentation
//   clock gives them (the clock the pictures are shown by): the ring knows when its last
//   sample will be heard, from the time of the device's last pull. A frame due more than
//   kSyncToleranceMs later than that gets silence ahead of it (a gap in the stream's time,
//   or a lost frame); one due more than kSyncToleranceMs earlier loses its late part (or
//   all of it, counted). So sound and pictures stay within kSyncToleranceMs of the clock.
//
// What the ring holds was decoded under the coding of its frames' time: Clear forgets it when
// that no longer holds (a seek, another coding named), and samples whose decoding began
// before a Clear are dropped when they come after it.
//
// Open (audio thread) may fail: no sound system, no device. The instance then decodes and
// counts, and plays nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "platform/ThreadSafety.h"

namespace vardo {

inline constexpr int kDeviceRate = 48000;
inline constexpr int kDeviceChannels = 2;
inline constexpr int kDeviceSamples = 1024;  // sample frames a pull: 21 ms at 48 kHz
inline constexpr std::int64_t kLiveQueueMs = 300;
inline constexpr std::int64_t kLivePrefillMs = 100;
inline constexpr std::int64_t kSyncToleranceMs = 40;
inline constexpr std::int64_t kRingMs = 2500;  // the most the ring holds, timed or live

struct AudioOutputStats {
  bool open = false;
  int rate = 0;
  int channels = 0;
  std::uint64_t pulled = 0;     // sample frames the device took (heard or silenced)
  std::uint64_t heard = 0;      // of them, played at the volume (sound on, not muted)
  std::uint64_t queued = 0;     // sample frames waiting in the ring now
  std::uint64_t dropped = 0;    // sample frames dropped: the live queue's bound, the ring full
  std::uint64_t late = 0;       // sample frames cut because they came too late for their time
  std::uint64_t silence = 0;    // sample frames of silence put ahead of a timed frame
  std::uint64_t underruns = 0;  // pulls that found the ring emptied while sound was flowing
  std::int64_t maxDriftUs = 0;  // the largest |offset| a timed frame was placed at, uncorrected
};

class AudioOutput {
 public:
  using Clock = std::chrono::steady_clock;

  AudioOutput() = default;
  ~AudioOutput();  // closes the device (waits for SDL's audio thread to leave the ring)
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Opens the device and starts its pulls. False with *why when there is no sound device.
  bool Open(std::string* why);
  // Interleaved samples (Stats().channels a sample frame) to be heard now. clears is what
  // Clears() said before their frame was decoded: samples decoded before a Clear that came
  // since are dropped, not played after it.
  void PlayLive(const std::vector<std::int16_t>& samples, std::uint64_t clears);
  // Interleaved samples whose first should be heard at due; clears as for PlayLive.
  void PlayAt(const std::vector<std::int16_t>& samples, Clock::time_point due,
              std::uint64_t clears);
  // Forgets the waiting samples (a seek, another coding), and the ones still being decoded.
  void Clear();
  // How many times Clear was called.
  std::uint64_t Clears();

  void SetVolume(int volume) { volume_.store(volume); }
  void SetHeard(bool heard) { heard_.store(heard); }

  AudioOutputStats Stats();

 private:
  static void Pull(void* self, std::uint8_t* stream, int length);
  void Fill(std::int16_t* out, std::size_t samples);
  // Appends to the ring, dropping the oldest when it is full.
  void Append(const std::int16_t* samples, std::size_t count) KAVREL_REQUIRES(mutex_);
  void DropOldest(std::size_t samples) KAVREL_REQUIRES(mutex_);
  std::int64_t MsToSamples(double ms) const KAVREL_REQUIRES(mutex_);

  // SDL_AudioDeviceID; 0 while closed. The audio thread's (Open, PlayLive, PlayAt), then the
  // destructor's once that thread has ended: no lock.
  std::uint32_t device_ = 0;

  kavrel::platform::Mutex mutex_;  // the ring and its figures: SDL's thread and the audio thread
  // What the device gave, set by Open before its pulls start.
  int rate_ KAVREL_GUARDED_BY(mutex_) = 0;
  int channels_ KAVREL_GUARDED_BY(mutex_) = 0;
  std::size_t pullFrames_ KAVREL_GUARDED_BY(mutex_) = 0;  // the device's buffer, sample frames
  std::vector<std::int16_t> ring_ KAVREL_GUARDED_BY(mutex_);
  std::size_t head_ KAVREL_GUARDED_BY(mutex_) = 0;  // oldest sample
  std::size_t size_ KAVREL_GUARDED_BY(mutex_) = 0;  // samples waiting
  bool flowing_ KAVREL_GUARDED_BY(mutex_) = false;  // the last pull had samples
  bool live_ KAVREL_GUARDED_BY(mutex_) = true;      // the last frame had no time
  // When the ring last went from empty to holding samples: live sound that waits for its
  // prefill starts anyway once they have waited that long (the stream's last words, or a
  // trickle, are heard rather than kept for ever).
  Clock::time_point filledSince_ KAVREL_GUARDED_BY(mutex_);
  // Clear's calls: a frame decoded before one of them is not played after it.
  std::uint64_t clears_ KAVREL_GUARDED_BY(mutex_) = 0;
  bool pulledOnce_ KAVREL_GUARDED_BY(mutex_) = false;
  Clock::time_point lastPull_ KAVREL_GUARDED_BY(mutex_);
  AudioOutputStats stats_ KAVREL_GUARDED_BY(mutex_);

  std::atomic<int> volume_{50};
  std::atomic<bool> heard_{false};
};

}  // namespace vardo
