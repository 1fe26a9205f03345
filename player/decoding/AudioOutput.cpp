// player/decoding/AudioOutput.cpp - the SDL2 audio device and the ring it pulls from.
#include "AudioOutput.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>

namespace vardo {

namespace {

using kavrel::platform::Mutex;
using kavrel::platform::MutexLock;

// SDL's audio subsystem is process-wide: started with the first device, ended with the last.
Mutex& SystemMutex() {
  static Mutex* mutex = new Mutex;
  return *mutex;
}
int g_devices = 0;  // guarded by SystemMutex()

bool StartSystem(std::string* why) {
  MutexLock lock(SystemMutex());
  if (g_devices == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    *why = std::string("no sound system: ") + SDL_GetError();
    return false;
  }
  ++g_devices;
  return true;
}

void EndSystem() {
  MutexLock lock(SystemMutex());
  if (--g_devices == 0) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace

AudioOutput::~AudioOutput() {
  if (device_ == 0) return;
  SDL_CloseAudioDevice(device_);  // returns once SDL's audio thread has ended
  EndSystem();
}

bool AudioOutput::Open(std::string* why) {
  if (device_ != 0) return true;
  if (!StartSystem(why)) return false;
  SDL_AudioSpec want{};
  want.freq = kDeviceRate;
  want.format = AUDIO_S16SYS;
  want.channels = kDeviceChannels;
  want.samples = kDeviceSamples;
  want.callback = &AudioOutput::Pull;
  want.userdata = this;
  SDL_AudioSpec have{};
  const SDL_AudioDeviceID device = SDL_OpenAudioDevice(
      nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
  if (device == 0) {
    *why = std::string("no sound device: ") + SDL_GetError();
    EndSystem();
    return false;
  }
  device_ = device;
  {
    MutexLock lock(mutex_);
    rate_ = have.freq;
    channels_ = std::clamp<int>(have.channels, 1, 8);
    pullFrames_ = have.samples;
    ring_.assign(static_cast<std::size_t>(MsToSamples(kRingMs)), 0);
    head_ = 0;
    size_ = 0;
    stats_.open = true;
    stats_.rate = rate_;
    stats_.channels = channels_;
  }
  SDL_PauseAudioDevice(device_, 0);
  return true;
}

std::int64_t AudioOutput::MsToSamples(double ms) const {
  return static_cast<std::int64_t>(ms * rate_ / 1000.0) * channels_;
}

void AudioOutput::DropOldest(std::size_t samples) {
  samples = std::min(samples, size_);
  if (samples == 0) return;  // also while there is no ring (no device)
  head_ = (head_ + samples) % ring_.size();
  size_ -= samples;
}

void AudioOutput::Append(const std::int16_t* samples, std::size_t count) {
  if (ring_.empty()) return;
  if (count > ring_.size()) {  // only the newest part fits
    stats_.dropped += (count - ring_.size()) / channels_;
    samples += count - ring_.size();
    count = ring_.size();
  }
  if (size_ + count > ring_.size()) {
    const std::size_t over = size_ + count - ring_.size();
    stats_.dropped += over / channels_;
    DropOldest(over);
  }
  if (size_ == 0) filledSince_ = Clock::now();
  std::size_t tail = (head_ + size_) % ring_.size();
  for (std::size_t k = 0; k < count; ++k) {
    ring_[tail] = samples[k];
    tail = tail + 1 == ring_.size() ? 0 : tail + 1;
  }
  size_ += count;
}

void AudioOutput::PlayLive(const std::vector<std::int16_t>& samples, std::uint64_t clears) {
  if (device_ == 0 || samples.empty()) return;
  MutexLock lock(mutex_);
  if (clears != clears_) return;  // decoded before the ring was cleared
  live_ = true;
  Append(samples.data(), samples.size());
  const auto most = static_cast<std::size_t>(MsToSamples(kLiveQueueMs));
  if (size_ > most) {
    const std::size_t over = (size_ - most) / channels_ * channels_;
    stats_.dropped += over / channels_;
    DropOldest(over);
  }
}

void AudioOutput::PlayAt(const std::vector<std::int16_t>& samples, Clock::time_point due,
                         std::uint64_t clears) {
  if (device_ == 0 || samples.empty()) return;
  MutexLock lock(mutex_);
  if (clears != clears_) return;  // decoded before the ring was cleared
  live_ = false;
  // When the sample after the ring's last is heard: the device's last pull took a buffer that
  // plays for pullFrames_ from then, and the ring follows it.
  const Clock::time_point base = pulledOnce_ ? lastPull_ : Clock::now();
  const double aheadMs =
      (static_cast<double>(pullFrames_) + static_cast<double>(size_ / channels_)) * 1000.0 / rate_;
  const Clock::time_point heardAt = base + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double, std::milli>(aheadMs));
  const double offsetMs = std::chrono::duration<double, std::milli>(due - heardAt).count();
  std::size_t skip = 0;
  if (offsetMs > kSyncToleranceMs) {
    // Due later than the ring runs out: silence up to its time.
    const auto gap = static_cast<std::size_t>(
        std::min<std::int64_t>(MsToSamples(offsetMs), static_cast<std::int64_t>(ring_.size())));
    const std::vector<std::int16_t> silence(gap, 0);
    Append(silence.data(), silence.size());
    stats_.silence += gap / channels_;
  } else if (offsetMs < -kSyncToleranceMs) {
    // Due earlier than the ring can play it: its late part is not heard.
    skip = std::min(static_cast<std::size_t>(MsToSamples(-offsetMs)), samples.size());
    stats_.late += skip / channels_;
  } else {
    const auto driftUs = static_cast<std::int64_t>(std::abs(offsetMs) * 1000.0);
    stats_.maxDriftUs = std::max(stats_.maxDriftUs, driftUs);
  }
  if (skip < samples.size()) Append(samples.data() + skip, samples.size() - skip);
}

void AudioOutput::Clear() {
  MutexLock lock(mutex_);
  DropOldest(size_);
  flowing_ = false;
  ++clears_;
}

std::uint64_t AudioOutput::Clears() {
  MutexLock lock(mutex_);
  return clears_;
}

AudioOutputStats AudioOutput::Stats() {
  MutexLock lock(mutex_);
  AudioOutputStats s = stats_;
  s.queued = channels_ == 0 ? 0 : size_ / channels_;
  return s;
}

void AudioOutput::Pull(void* self, std::uint8_t* stream, int length) {
  static_cast<AudioOutput*>(self)->Fill(reinterpret_cast<std::int16_t*>(stream),
                                        static_cast<std::size_t>(length) / sizeof(std::int16_t));
}

void AudioOutput::Fill(std::int16_t* out, std::size_t samples) {
  const int volume = volume_.load();
  const bool heard = heard_.load() && volume > 0;
  MutexLock lock(mutex_);
  pulledOnce_ = true;
  lastPull_ = Clock::now();
  // Live sound waits for its prefill before it (again) flows, or for as long as the prefill
  // would last when no more comes.
  const bool waiting =
      live_ && !flowing_ && size_ < static_cast<std::size_t>(MsToSamples(kLivePrefillMs)) &&
      lastPull_ - filledSince_ < std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double, std::milli>(kLivePrefillMs));
  const std::size_t have = waiting ? 0 : std::min(samples, size_);
  for (std::size_t k = 0; k < have; ++k) {
    const std::int16_t s = ring_[(head_ + k) % ring_.size()];
    out[k] = heard ? static_cast<std::int16_t>(s * volume / 100) : std::int16_t{0};
  }
  std::fill(out + have, out + samples, std::int16_t{0});
  DropOldest(have);
  stats_.pulled += have / channels_;
  if (heard) stats_.heard += have / channels_;
  if (have < samples && flowing_) ++stats_.underruns;
  flowing_ = have == samples || (flowing_ && have > 0);
}

}  // namespace vardo
