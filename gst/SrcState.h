// gst/SrcState.h - what the units of kavrelsrc share: the element's state and the functions
// they call across unit borders.
//
//   KavrelSrc.cpp      the lifecycle: the type, state changes, building and tearing down the
//                      session, unlock, the latency query
//   SrcProperties.cpp  the properties and the stats structure
//   SrcIntake.cpp      the library's side: the decode and flow callbacks that fill the queue
//   SrcOutput.cpp      the streaming thread's side: Create, the codec and caps, time stamps,
//                      the audio pad, the record
//
// Threads: the application's thread sets properties and changes states; the library's assembly
// thread runs OnFrame (and OnFlow for a stream that cannot be parsed), the receive thread OnFlow
// for the pool's events; the source's streaming thread runs Create. Only the frame queue, the
// atomic counters and the settings (under their mutex) are shared with the library's threads.
// The session and the streaming state are under stateMutex: the state changes that build and
// tear down the session, and Create that time-stamps, all take it. The record thread (started
// once, at the first video frame, when record-location is set) calls only StartLocalRecord and
// posts its outcome; it takes no lock of the element.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "FrameQueue.h"
#include "KavrelSrc.h"
#include "codec/Bitstream.h"
#include "kavrel/Kavrel.h"
#include "platform/Mutex.h"
#include "platform/ThreadSafety.h"

GST_DEBUG_CATEGORY_EXTERN(kavrelsrc_debug);

namespace kavrel::gstsrc {

using Clock = std::chrono::steady_clock;

enum Transport { kUdp = 0, kTcp = 1, kPrefixed = 2 };
enum AudioCodingSetting { kAudioNone = 0, kAudioAlaw = 1, kAudioMulaw = 2, kAudioS16le = 3 };

constexpr std::int32_t kUnsetSlots = 0;

// reconnect waits this long before its first attempt, twice as long before each next one, up
// to the most.
constexpr std::chrono::seconds kFirstReconnectDelay{1};
constexpr std::chrono::seconds kMostReconnectDelay{30};

struct Settings {
  std::string server = "127.0.0.1";
  guint port = 0;
  gint transport = kUdp;
  guint localPort = 0;
  std::string request = "live";
  guint requestValue = 0;
  gint protocolVersion = 259;
  gint slotCount = kUnsetSlots;
  gint slotSize = kUnsetSlots;
  std::string recordLocation;
  bool playback = false;
  guint timeoutMs = 5000;
  guint latencyMs = 200;
  guint queueSize = 64;
  bool reconnect = false;  // a live stream that ends by itself is opened again (see Reconnect)
  gint audioCoding = kAudioNone;  // the audio pad's caps (SrcAudio.cpp)
  guint audioRate = 8000;
  guint audioChannels = 1;
};

// Releases a GstBuffer reference on every way out.
struct BufferRef {
  GstBuffer* buffer = nullptr;
  BufferRef() = default;
  explicit BufferRef(GstBuffer* b) : buffer(b) {}
  BufferRef(BufferRef&& o) noexcept : buffer(std::exchange(o.buffer, nullptr)) {}
  BufferRef& operator=(BufferRef&& o) noexcept {
    if (this != &o) {
      if (buffer != nullptr) gst_buffer_unref(buffer);
      buffer = std::exchange(o.buffer, nullptr);
    }
    return *this;
  }
  ~BufferRef() {
    if (buffer != nullptr) gst_buffer_unref(buffer);
  }
  GstBuffer* release() { return std::exchange(buffer, nullptr); }
};

// One frame as the decode callback gave it, copied.
struct QueuedFrame {
  BufferRef video;  // null when the frame carries no video
  BufferRef audio;  // null when it carries no audio
  int width = 0;    // the picture properties, 0 when the stream gives none (or nonsense)
  int height = 0;
  std::uint32_t seconds = 0;
  std::uint32_t subSecond = 0;  // milliseconds within the second
};

// Counted by the library's threads and the streaming thread, read by get_property.
struct Counters {
  std::atomic<std::uint64_t> received{0};  // frames the decode callback accepted
  std::atomic<std::uint64_t> video{0};     // of them with video
  std::atomic<std::uint64_t> audio{0};     // of them with audio
  std::atomic<std::uint64_t> pushed{0};    // video buffers handed downstream
  std::atomic<std::uint64_t> audioPushed{0};
  std::atomic<std::uint64_t> notPlaying{0};  // live frames that came while not PLAYING
  std::atomic<std::uint64_t> malformed{0};   // lengths that do not add up
  std::atomic<std::uint64_t> skipped{0};     // video frames before the codec was known
  std::atomic<std::uint64_t> poolFull{0};    // the library's pool reported nearly full
};

// What the streaming thread knows of the stream. Reset with each new session.
struct StreamState {
  codec::VideoCodec codec = codec::VideoCodec::kUnknown;
  int width = -1;
  int height = -1;
  bool capsSent = false;
  bool codecChanged = false;  // a key frame brought another codec: the caps follow it
  std::uint64_t unrecognised = 0;
  bool anchored = false;
  std::int64_t anchorMs = 0;
  GstClockTime anchorPts = 0;
  std::int64_t lastMs = 0;
  GstClockTime lastPts = 0;
  std::uint64_t droppedSeen = 0;
  bool discont = true;
  bool recordTried = false;    // the record thread was started for this session
  GstPad* audioPad = nullptr;  // owned by the element once added
};

struct Impl {
  Mutex settingsMutex;
  Settings settings KAVREL_GUARDED_BY(settingsMutex);

  FrameQueue<QueuedFrame> queue{64};
  Counters counters;
  // Set by the state changes, read by the decode callback: a live stream's frames are queued
  // only while the element is PLAYING.
  std::atomic<bool> accepting{false};
  // The session's settings as the callbacks need them, fixed while a session exists.
  std::atomic<bool> playback{false};
  std::atomic<std::int64_t> lastArrivalNs{0};  // steady clock of the latest frame, 0 none yet
  std::atomic<bool> parseFailed{false};

  Mutex stateMutex;
  std::unique_ptr<Kavrel> session KAVREL_GUARDED_BY(stateMutex);
  bool started KAVREL_GUARDED_BY(stateMutex) = false;
  Settings active KAVREL_GUARDED_BY(stateMutex);  // what the session was built with
  StreamState stream KAVREL_GUARDED_BY(stateMutex);
  // The record of record-location: one try, by a thread of its own, since StartLocalRecord
  // may wait 2 s for the stream's picture properties. Started by the streaming thread at the
  // first video frame, joined by TearDown before the session goes.
  std::thread recordThread KAVREL_GUARDED_BY(stateMutex);
  std::atomic<bool> recording{false};     // set by the record thread when the record began
  std::atomic<bool> recordFailed{false};  // the record could not be created (error posted)
  // reconnect: the wait before the next attempt; back to the first once a frame came.
  std::chrono::seconds reconnectDelay KAVREL_GUARDED_BY(stateMutex) = kFirstReconnectDelay;
};

inline std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// SrcIntake.cpp. The decode callback (assembly thread) and the flow callback (receive or
// assembly thread); user and context are the Impl.
void OnFrame(_DECODEINFO* info, std::int32_t, unsigned char* data, std::int32_t length, void* user);
std::int32_t OnFlow(std::int32_t, std::int32_t event, void* context);

// KavrelSrc.cpp. reconnect: drops the session whose stream ended (the record with it) and opens
// a new one with the same settings, attempt after attempt, each posted (a kavrelsrc-reconnect
// element message and a warning) after a backoff that doubles from 1 s up to 30 s. The stream's
// caps, time line and audio pad carry on. The waits are outside stateMutex and end at the
// source's unlock, or at an ending the old session gave the queue first: false then.
// Streaming thread, with stateMutex held on entry and on return.
bool Reconnect(GstKavrelSrc* src, Impl* impl, const char* why) KAVREL_REQUIRES(impl->stateMutex);

// KavrelSrc.cpp. The receive state of the session, as GetStreamStats gives it; 0 without one.
std::uint32_t ReceiveState(Impl* impl) KAVREL_REQUIRES(impl->stateMutex);

// SrcOutput.cpp. The pad templates, added to the class in class_init.
extern GstStaticPadTemplate videoTemplate;
extern GstStaticPadTemplate audioTemplate;

// SrcOutput.cpp. The push source's create function: the streaming thread.
GstFlowReturn Create(GstPushSrc* push, GstBuffer** out);

// SrcOutput.cpp. Waits for the record thread, then stops the record when it began (TearDown,
// application's thread).
void EndRecord(Impl* impl) KAVREL_REQUIRES(impl->stateMutex);

// SrcOutput.cpp. Removes the audio pad, when there is one (TearDown, application's thread).
void RemoveAudioPad(GstKavrelSrc* src, Impl* impl) KAVREL_REQUIRES(impl->stateMutex);

// SrcProperties.cpp. Installs the properties and the set and get functions on the class.
void InstallProperties(GObjectClass* object);

// SrcAudio.cpp. The audio properties (installed by InstallProperties), set and got under
// settingsMutex (false for an id that is not theirs); the audio pad's caps and a buffer's
// duration under a session's settings (GST_CLOCK_TIME_NONE when the coding is not said).
void InstallAudioProperties(GObjectClass* object);
bool SetAudioProperty(Impl* impl, guint id, const GValue* value)
    KAVREL_REQUIRES(impl->settingsMutex);
bool GetAudioProperty(Impl* impl, guint id, GValue* value) KAVREL_REQUIRES(impl->settingsMutex);
GstCaps* AudioCaps(const Settings& settings);
GstClockTime AudioDuration(const Settings& settings, gsize bytes);

}  // namespace kavrel::gstsrc

struct _GstKavrelSrc {
  GstPushSrc parent;
  kavrel::gstsrc::Impl* impl;  // created in init, deleted in finalize
};

namespace kavrel::gstsrc {

inline Impl* ImplOf(gpointer object) { return GST_KAVREL_SRC(object)->impl; }

}  // namespace kavrel::gstsrc
