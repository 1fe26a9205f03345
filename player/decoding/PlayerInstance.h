// player/decoding/PlayerInstance.h - one instance of the decoding player.
//
// The assembly thread's VARDO_SendVideoFrame only copies the frame into a short queue and
// returns; the instance's decode thread takes the frames in arrival order, decodes them, keeps
// the newest picture for snapshots and hands it to the display when there is a window. A full
// queue drops its oldest frame (counted), so a slow decoder never holds the assembly thread.
//
// Decoding never waits for presentation. A live frame (no time) is shown as soon as it is
// decoded. A frame with a time (it came through the playback gate) is shown when the
// presentation clock reaches it: the clock starts at the first such frame and runs at the speed
// set by VARDO_SetSpeed (n > 1: n times as fast; n < -1: 1/|n| as fast; -1, 0 and 1: normal).
// A seek, a jump back in the stream's time or one of more than kMaxAheadMs starts it again.
// It starts kClockStartMs after the frame that starts it came: the sound's buffer.
// The display holds the decoded pictures until they are due.
//
// Sound goes the same way on a thread of its own: VARDO_SendAudioFrame copies the frame's
// audio into a bounded queue (kAudioQueueFrames; a full queue drops its oldest, counted) and
// returns; the instance's audio thread decodes it (AudioDecoder.h, under the coding
// SetAudioParam named, AudioParams.h) and hands the samples to the sound device
// (AudioOutput.h), which it opens at the first audio frame. Timed audio is placed by the same
// presentation clock as the pictures, so the two stay within kSyncToleranceMs of it; live
// audio is played as it comes, at most kLiveQueueMs behind. The sound is heard while it is on
// (SetSound(1), i.e. StartAudio) and the speed is normal; at any other speed the audio is
// decoded and dropped, not played faster or slower. A seek, or a SetAudioParam that names
// another coding, forgets the samples still waiting for the device and any frame being decoded
// at that moment: what was decoded under the coding before is not heard under the new one.
//
// Every method may come from any thread at the same time as the others; the destructor (from
// VARDO_ReleaseInstance) comes after the assembly thread has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "AudioOutput.h"
#include "AudioParams.h"
#include "Display.h"
#include "FrameQueue.h"
#include "Picture.h"
#include "VardoPictures.h"
#include "platform/Mutex.h"
#include "platform/ThreadSafety.h"

namespace vardo {

// The core's annotated mutex (header-only). It is re-entrant, but the player never takes one
// twice on a thread: clang's analysis reports a second acquire, and a condition-variable wait
// gives back only one level.
using kavrel::platform::Mutex;
using kavrel::platform::MutexLock;

// Enough for the bursts of the TCP byte stream, which hands frames on in blocks of 256 KiB: at
// a low bit rate one block holds a second or two of video.
inline constexpr std::size_t kQueueFrames = 128;
inline constexpr std::size_t kQueueBytes = 16u << 20;
inline constexpr std::int32_t kInitialVolume = 50;
inline constexpr std::int32_t kMaxVolume = 100;
inline constexpr std::int64_t kMaxAheadMs = 2000;
inline constexpr std::int64_t kClockStartMs = 100;
// Seconds of G.711 at 25 frames a second; the bytes bound holds AAC and PCM bursts.
inline constexpr std::size_t kAudioQueueFrames = 256;
inline constexpr std::size_t kAudioQueueBytes = 2u << 20;

class PlayerInstance {
 public:
  PlayerInstance();
  ~PlayerInstance();  // ends the decode thread and the window
  PlayerInstance(const PlayerInstance&) = delete;
  PlayerInstance& operator=(const PlayerInstance&) = delete;

  // Assembly thread. Copies the bytes; 1 = accepted.
  std::int32_t SendVideo(const std::uint8_t* data, std::int32_t length, std::int32_t width,
                         std::int32_t height, std::int32_t seconds, std::int32_t subSecond);
  std::int32_t SendAudio(const std::uint8_t* data, std::int32_t length, std::int32_t seconds,
                         std::int32_t subSecond);

  // The window to draw into: a native window, VARDO_OWN_WINDOW, or null (refused).
  std::int32_t InitPlay(void* window);
  std::int32_t StartPlay();
  std::int32_t Capture(const char* path);
  std::int32_t SetZoom(std::int32_t left, std::int32_t top, std::int32_t right,
                       std::int32_t bottom);
  std::int32_t SetSound(std::int32_t on);
  // VARDO_SetAudioParam's five integers (AudioParams.h). 0 and a line on stderr when they
  // name nothing the player plays; the audio is then undecodable until a call that does.
  std::int32_t SetAudioParams(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                              std::int32_t e);
  std::int32_t GetVolume(std::int32_t* volume);
  std::int32_t SetVolume(std::int32_t volume);
  std::int32_t SetSpeed(std::int32_t speed);
  std::int32_t NotifySeek();
  void Inspect(VardoPictureStats* out);
  void InspectSound(VardoSoundStats* out);

 private:
  using Clock = std::chrono::steady_clock;

  void DecodeLoop();
  void AudioLoop();
  // Whether the sound is heard now: on, and at normal speed.
  void UpdateHeard() KAVREL_REQUIRES(mutex_);
  // When the picture of a frame with that time is due.
  Clock::time_point Due(std::int64_t mediaMs) KAVREL_REQUIRES(mutex_);
  void DetachView();

  Mutex mutex_;
  std::condition_variable_any wake_;  // a frame came, or the end
  FrameQueue queue_ KAVREL_GUARDED_BY(mutex_){kQueueFrames, kQueueBytes};
  bool ending_ KAVREL_GUARDED_BY(mutex_) = false;
  std::uint64_t seekGeneration_ KAVREL_GUARDED_BY(mutex_) = 0;  // one more at every seek
  std::shared_ptr<const Picture> last_ KAVREL_GUARDED_BY(mutex_);
  VardoPictureStats stats_ KAVREL_GUARDED_BY(mutex_){};
  ZoomRect zoom_ KAVREL_GUARDED_BY(mutex_);
  bool playing_ KAVREL_GUARDED_BY(mutex_) = false;
  bool windowAsked_ KAVREL_GUARDED_BY(mutex_) = false;
  Display::ViewId view_ KAVREL_GUARDED_BY(mutex_) = 0;
  // The presentation clock: stream time clockMediaMs_ was (or would have been) shown at
  // clockWall_; unset until the first frame with a time.
  bool clockSet_ KAVREL_GUARDED_BY(mutex_) = false;
  std::int64_t clockMediaMs_ KAVREL_GUARDED_BY(mutex_) = 0;
  Clock::time_point clockWall_ KAVREL_GUARDED_BY(mutex_);

  // Sound. The queue and the settings are the audio thread's input; sound_ holds the counts
  // of the frames, the device's own figures come from output_.
  std::condition_variable_any audioWake_;  // an audio frame came, or the end
  FrameQueue audioQueue_ KAVREL_GUARDED_BY(mutex_){kAudioQueueFrames, kAudioQueueBytes};
  AudioParams audioParams_ KAVREL_GUARDED_BY(mutex_);
  VardoSoundStats sound_ KAVREL_GUARDED_BY(mutex_){};
  // Its own lock, taken after mutex_ where both are held (its Clear and Clears); opened by the
  // audio thread, closed by the destructor.
  AudioOutput output_;

  // Attaching and detaching the view wait for the display thread; this keeps two of them for
  // one instance apart without holding mutex_ meanwhile.
  Mutex viewMutex_;

  std::thread decoder_;  // started by the constructor, joined by the destructor
  std::thread audio_;    // the same
};

}  // namespace vardo
