// player/decoding/PlayerInstance.cpp - the decode thread, the presentation clock and the
// instance's settings.
#include "PlayerInstance.h"

#include <cstdio>
#include <new>
#include <utility>

#include "AudioDecoder.h"
#include "VideoDecoder.h"

namespace vardo {

namespace {

constexpr char kOwnWindowTitle[] = "Kavrel";

double Rate(std::int32_t speed) {
  if (speed > 1) return speed;
  if (speed < -1) return 1.0 / -static_cast<double>(speed);
  return 1.0;
}

bool NormalSpeed(std::int32_t speed) { return speed >= -1 && speed <= 1; }

void ShowParams(const AudioParams& p, VardoSoundStats* s) {
  s->coding = static_cast<std::int32_t>(p.coding);
  s->rate = p.coding == AudioCoding::kAacAdts ? 0 : p.rate;
  s->channels = p.coding == AudioCoding::kAacAdts ? 0 : p.channels;
}

}  // namespace

PlayerInstance::PlayerInstance() {
  {
    MutexLock lock(mutex_);
    stats_.volume = kInitialVolume;
    ShowParams(audioParams_, &sound_);
    UpdateHeard();
  }
  output_.SetVolume(kInitialVolume);
  decoder_ = std::thread(&PlayerInstance::DecodeLoop, this);
  try {
    audio_ = std::thread(&PlayerInstance::AudioLoop, this);
  } catch (...) {
    {
      MutexLock lock(mutex_);
      ending_ = true;
      wake_.notify_all();
    }
    decoder_.join();
    throw;
  }
}

PlayerInstance::~PlayerInstance() {
  {
    MutexLock lock(mutex_);
    ending_ = true;
    wake_.notify_all();
    audioWake_.notify_all();
  }
  decoder_.join();
  audio_.join();
  MutexLock viewLock(viewMutex_);
  DetachView();
}

std::int32_t PlayerInstance::SendVideo(const std::uint8_t* data, std::int32_t length,
                                       std::int32_t width, std::int32_t height,
                                       std::int32_t seconds, std::int32_t subSecond) {
  if (data == nullptr || length <= 0) return 0;
  EncodedFrame frame;
  try {
    frame.bytes.assign(data, data + length);  // the caller's bytes are its own again on return
  } catch (const std::bad_alloc&) {
    return 0;
  }
  frame.width = width;
  frame.height = height;
  frame.seconds = seconds;
  frame.subSecond = subSecond;
  MutexLock lock(mutex_);
  ++stats_.videoFrames;
  stats_.videoBytes += static_cast<std::uint64_t>(length);
  stats_.announcedWidth = width;
  stats_.announcedHeight = height;
  stats_.dropped += queue_.Push(std::move(frame));
  wake_.notify_all();
  return 1;
}

std::int32_t PlayerInstance::SendAudio(const std::uint8_t* data, std::int32_t length,
                                       std::int32_t seconds, std::int32_t subSecond) {
  if (data == nullptr || length <= 0) return 0;
  EncodedFrame frame;
  try {
    frame.bytes.assign(data, data + length);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  frame.seconds = seconds;
  frame.subSecond = subSecond;
  MutexLock lock(mutex_);
  ++stats_.audioFrames;
  stats_.audioBytes += static_cast<std::uint64_t>(length);
  ++sound_.frames;
  sound_.dropped += audioQueue_.Push(std::move(frame));
  audioWake_.notify_all();
  return 1;
}

void PlayerInstance::AudioLoop() {
  std::unique_ptr<AudioDecoder> decoder;  // made with the device's rate once it is known
  bool deviceTried = false;
  std::uint64_t generation = 0;
  std::vector<std::int16_t> samples;
  while (true) {
    EncodedFrame frame;
    AudioParams params;
    std::uint64_t clears = 0;
    bool flush = false;
    {
      MutexLock lock(mutex_);
      while (!ending_ && audioQueue_.empty()) audioWake_.wait(mutex_);
      if (ending_) return;
      audioQueue_.Pop(&frame);
      params = audioParams_;
      // With the coding, in one step: another coding or a seek clears the device's ring
      // under mutex_, so samples decoded under what went before are never played after it.
      clears = output_.Clears();
      if (seekGeneration_ != generation) {
        generation = seekGeneration_;
        flush = true;
      }
    }
    if (!deviceTried) {
      // At the first audio frame, not before: an instance that never gets audio never opens
      // a sound device. Without one the audio is decoded and counted all the same.
      deviceTried = true;
      std::string why;
      if (!output_.Open(&why)) std::fprintf(stderr, "vardo: sound: %s\n", why.c_str());
    }
    if (!decoder) {
      const AudioOutputStats device = output_.Stats();
      decoder = std::make_unique<AudioDecoder>(device.open ? device.rate : kDeviceRate,
                                               device.open ? device.channels : kDeviceChannels);
    }
    if (flush) decoder->Flush();
    samples.clear();
    const AudioDecoder::Result result =
        decoder->Decode(params, frame.bytes.data(), frame.bytes.size(), &samples);
    bool play = false;
    bool timed = false;
    Clock::time_point due;
    {
      MutexLock lock(mutex_);
      if (result == AudioDecoder::Result::kUndecodable) ++sound_.undecodable;
      if (result != AudioDecoder::Result::kSamples) continue;
      ++sound_.decoded;
      if (!NormalSpeed(stats_.speed)) {
        ++sound_.skipped;
        continue;
      }
      play = true;
      timed = frame.seconds != 0;
      if (timed) due = Due(std::int64_t{frame.seconds} * 1000 + frame.subSecond);
    }
    if (!play) continue;
    if (timed) {
      output_.PlayAt(samples, due, clears);
    } else {
      output_.PlayLive(samples, clears);
    }
  }
}

void PlayerInstance::UpdateHeard() {
  output_.SetHeard(stats_.soundOn == 1 && NormalSpeed(stats_.speed));
}

std::int32_t PlayerInstance::SetAudioParams(std::int32_t a, std::int32_t b, std::int32_t c,
                                            std::int32_t d, std::int32_t e) {
  AudioParams params;
  std::string why;
  const bool usable = ReadAudioParams(a, b, c, d, e, &params, &why);
  if (!usable) {
    std::fprintf(stderr, "vardo: SetAudioParam(%d, %d, %d, %d, %d) refused: %s\n", a, b, c, d, e,
                 why.c_str());
    params = AudioParams{AudioCoding::kUnusable, 0, 0};
  }
  MutexLock lock(mutex_);
  // Samples decoded under the coding before are not heard under this one: a host that names
  // the coding once the stream has begun would hear its first frames, decoded under the
  // default, as noise at full scale.
  if (!(params == audioParams_)) output_.Clear();
  audioParams_ = params;
  ShowParams(params, &sound_);
  return usable ? 1 : 0;
}

void PlayerInstance::DecodeLoop() {
  VideoDecoder decoder;
  std::uint64_t generation = 0;
  while (true) {
    EncodedFrame frame;
    bool flush = false;
    {
      MutexLock lock(mutex_);
      while (!ending_ && queue_.empty()) wake_.wait(mutex_);
      if (ending_) return;
      queue_.Pop(&frame);
      if (seekGeneration_ != generation) {
        generation = seekGeneration_;
        flush = true;
      }
    }
    if (flush) decoder.Flush();

    auto picture = std::make_shared<Picture>();
    const VideoDecoder::Result result =
        decoder.Decode(frame.bytes.data(), frame.bytes.size(), picture.get());
    Display::ViewId view = 0;
    ZoomRect zoom;
    Clock::time_point due;
    {
      MutexLock lock(mutex_);
      ++stats_.taken;  // with its outcome, in one step: a reader sees both or neither
      stats_.codec = static_cast<std::int32_t>(decoder.codec());
      if (result == VideoDecoder::Result::kUndecodable) ++stats_.undecodable;
      if (result != VideoDecoder::Result::kPicture) continue;
      ++stats_.decoded;
      stats_.width = picture->width;
      stats_.height = picture->height;
      last_ = picture;
      due = frame.seconds != 0 ? Due(std::int64_t{frame.seconds} * 1000 + frame.subSecond)
                               : Clock::now();
      if (playing_) view = view_;
      zoom = zoom_;
    }
    if (view != 0) Display::Get().Show(view, std::move(picture), zoom, due);
  }
}

PlayerInstance::Clock::time_point PlayerInstance::Due(std::int64_t mediaMs) {
  const Clock::time_point now = Clock::now();
  if (clockSet_ && mediaMs >= clockMediaMs_) {
    const double rate = Rate(stats_.speed);
    const auto due = clockWall_ + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double, std::milli>(
                                          static_cast<double>(mediaMs - clockMediaMs_) / rate));
    const auto window = std::chrono::milliseconds(kMaxAheadMs);
    if (due - now <= window && now - due <= window) return due;
  }
  // The first timed frame, a jump in the stream's time, or far behind it: the clock starts
  // here, kClockStartMs ahead, so that the sound device has that much waiting when the first
  // sample is due (frames come in steps of tens of milliseconds, the device pulls in steps of
  // its own).
  clockSet_ = true;
  clockMediaMs_ = mediaMs;
  clockWall_ = now + std::chrono::milliseconds(kClockStartMs);
  return clockWall_;
}

void PlayerInstance::DetachView() {
  Display::ViewId view = 0;
  {
    MutexLock lock(mutex_);
    view = std::exchange(view_, 0);
  }
  if (view != 0) Display::Get().Detach(view);
}

std::int32_t PlayerInstance::InitPlay(void* window) {
  if (window == nullptr) return 0;  // nothing to draw into
  MutexLock viewLock(viewMutex_);
  DetachView();
  void* native = window == VARDO_OWN_WINDOW ? nullptr : window;
  const Display::ViewId view =
      Display::Available() ? Display::Get().Attach(native, kOwnWindowTitle) : 0;
  MutexLock lock(mutex_);
  windowAsked_ = true;
  playing_ = false;
  view_ = view;
  if (view != 0) {
    stats_.windowState = kVardoShowing;
    return 1;
  }
  if (Display::Available()) {
    stats_.windowState = kVardoNoWindow;
    return 0;  // there is a display, but that window cannot be drawn into
  }
  stats_.windowState = kVardoHeadless;  // decodes and takes snapshots all the same
  return 1;
}

std::int32_t PlayerInstance::StartPlay() {
  std::shared_ptr<const Picture> picture;
  Display::ViewId view = 0;
  ZoomRect zoom;
  {
    MutexLock lock(mutex_);
    if (!windowAsked_) return 0;
    playing_ = true;
    picture = last_;
    view = view_;
    zoom = zoom_;
  }
  if (view != 0 && picture) Display::Get().Show(view, std::move(picture), zoom, Clock::now());
  return 1;
}

std::int32_t PlayerInstance::Capture(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  std::shared_ptr<const Picture> picture;
  {
    MutexLock lock(mutex_);
    picture = last_;
  }
  if (!picture) return 0;  // nothing decoded yet
  return WritePicture(*picture, path) ? 1 : 0;
}

std::int32_t PlayerInstance::SetZoom(std::int32_t left, std::int32_t top, std::int32_t right,
                                     std::int32_t bottom) {
  const bool whole = left == 0 && top == 0 && right == 0 && bottom == 0;
  if (!whole && (left < 0 || top < 0 || right <= left || bottom <= top)) return 0;
  Display::ViewId view = 0;
  const ZoomRect zoom{left, top, right, bottom};
  {
    MutexLock lock(mutex_);
    zoom_ = zoom;
    stats_.zoom[0] = left;
    stats_.zoom[1] = top;
    stats_.zoom[2] = right;
    stats_.zoom[3] = bottom;
    if (playing_) view = view_;
  }
  // Drawn again at once: a paused stream shows the new rectangle too.
  if (view != 0) Display::Get().Zoom(view, zoom);
  return 1;
}

std::int32_t PlayerInstance::SetSound(std::int32_t on) {
  if (on != 0 && on != 1) return 0;
  MutexLock lock(mutex_);
  stats_.soundOn = on;
  UpdateHeard();
  return 1;
}

std::int32_t PlayerInstance::GetVolume(std::int32_t* volume) {
  if (volume == nullptr) return 0;
  MutexLock lock(mutex_);
  *volume = stats_.volume;
  return 1;
}

std::int32_t PlayerInstance::SetVolume(std::int32_t volume) {
  if (volume < 0 || volume > kMaxVolume) return 0;
  MutexLock lock(mutex_);
  stats_.volume = volume;
  output_.SetVolume(volume);
  return 1;
}

std::int32_t PlayerInstance::SetSpeed(std::int32_t speed) {
  MutexLock lock(mutex_);
  if (clockSet_) {
    // The clock goes on from where it stands now, at the new rate.
    const Clock::time_point now = Clock::now();
    const double elapsedMs = std::chrono::duration<double, std::milli>(now - clockWall_).count();
    clockMediaMs_ += static_cast<std::int64_t>(elapsedMs * Rate(stats_.speed));
    clockWall_ = now;
  }
  stats_.speed = speed;
  UpdateHeard();
  return 1;
}

std::int32_t PlayerInstance::NotifySeek() {
  Display::ViewId view = 0;
  {
    MutexLock lock(mutex_);
    ++stats_.seeks;
    stats_.flushed += queue_.Clear();
    sound_.flushed += audioQueue_.Clear();
    ++seekGeneration_;  // the decode thread flushes the decoder before its next frame
    clockSet_ = false;
    view = view_;
    // Sound from before the jump is not heard any more, nor the frame being decoded now.
    output_.Clear();
  }
  // Pictures from before the jump are not shown any more.
  if (view != 0) Display::Get().Discard(view);
  return 1;
}

void PlayerInstance::Inspect(VardoPictureStats* out) {
  Display::ViewId view = 0;
  {
    MutexLock lock(mutex_);
    *out = stats_;
    view = view_;
  }
  if (view != 0) {
    const ViewStatus status = Display::Get().Status(view);
    out->windowState = static_cast<std::int32_t>(status.state);
    out->shown = status.picturesShown;
    out->nativeWindow = status.nativeWindow;
  }
}

}  // namespace vardo

namespace vardo {

void PlayerInstance::InspectSound(VardoSoundStats* out) {
  {
    MutexLock lock(mutex_);
    *out = sound_;
  }
  const AudioOutputStats device = output_.Stats();
  out->pulled = device.pulled;
  out->heard = device.heard;
  out->queued = device.queued;
  out->samplesDropped = device.dropped;
  out->samplesLate = device.late;
  out->silence = device.silence;
  out->underruns = device.underruns;
  out->maxDriftUs = device.maxDriftUs;
  out->deviceOpen = device.open ? 1 : 0;
  out->deviceRate = device.rate;
  out->deviceChannels = device.channels;
}

}  // namespace vardo
