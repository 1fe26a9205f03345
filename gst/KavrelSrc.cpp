// gst/KavrelSrc.cpp - see KavrelSrc.h.
//
// Threads: the application's thread sets properties and changes states; the library's assembly
// thread runs OnFrame (and OnFlow for a stream that cannot be parsed), the receive thread OnFlow
// for the pool's events; the source's streaming thread runs Create. Only the frame queue, the
// atomic counters and the settings (under their mutex) are shared with the library's threads.
// The session and the streaming state are under stateMutex: the state changes that build and
// tear down the session, and Create that records and time-stamps, all take it.
#include "KavrelSrc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "Bitstream.h"
#include "FrameQueue.h"
#include "Mutex.h"
#include "kavrel/Kavrel.h"
#include "kavrel/kavrel_c.h"

GST_DEBUG_CATEGORY_STATIC(kavrelsrc_debug);
#define GST_CAT_DEFAULT kavrelsrc_debug

namespace kavrel::gstsrc {

namespace {

using Clock = std::chrono::steady_clock;

enum Transport { kUdp = 0, kTcp = 1, kPrefixed = 2 };

constexpr std::int64_t kFrameHeaderBytes = 24;  // the frame description ahead of short frames
constexpr std::int64_t kEndFlagOffset = 23;     // in it: 1 on the empty frame that ends a stream
constexpr std::uint32_t kPrefixedTransportMode = 3;
constexpr std::int32_t kUnsetSlots = 0;
constexpr int kMaxPictureSide = 16384;
// Video frames without parameter sets before the codec is known; a stream that gives none in
// this many frames is not one of the three codecs.
constexpr std::uint64_t kMaxUnrecognised = 300;
// Frame times that jump forward by more than this, or go back, start a new time line.
constexpr std::int64_t kMaxTimeJumpMs = 10000;
constexpr std::size_t kFileInfoBytes = 20;  // the record header text StartLocalRecord copies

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
  Codec codec = Codec::kUnknown;
  int width = -1;
  int height = -1;
  bool capsSent = false;
  std::uint64_t unrecognised = 0;
  bool anchored = false;
  std::int64_t anchorMs = 0;
  GstClockTime anchorPts = 0;
  std::int64_t lastMs = 0;
  GstClockTime lastPts = 0;
  std::uint64_t droppedSeen = 0;
  bool discont = true;
  bool recording = false;
  GstPad* audioPad = nullptr;  // owned by the element once added
};

struct Impl {
  Mutex settingsMutex;
  Settings settings KAVRELSRC_GUARDED_BY(settingsMutex);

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
  std::unique_ptr<Kavrel> session KAVRELSRC_GUARDED_BY(stateMutex);
  bool started KAVRELSRC_GUARDED_BY(stateMutex) = false;
  Settings active KAVRELSRC_GUARDED_BY(stateMutex);  // what the session was built with
  StreamState stream KAVRELSRC_GUARDED_BY(stateMutex);
};

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Assembly thread. Copies the frame and queues it; never waits for the pipeline on a live
// stream.
void OnFrame(_DECODEINFO* info, std::int32_t, unsigned char* data, std::int32_t length,
             void* user) {
  auto* impl = static_cast<Impl*>(user);
  if (impl == nullptr || info == nullptr || data == nullptr || length <= 0) return;
  const std::int64_t videoLength = info->videoLength;
  const std::int64_t audioLength = info->audioLength;
  const std::int64_t delivered = length;
  if (videoLength < 0 || audioLength < 0) {
    impl->counters.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (videoLength == 0 && audioLength == 0) {
    // An empty frame (delivered with its description): a section boundary, or, with the end
    // flag, the end of a recorded stream.
    if (delivered >= kFrameHeaderBytes && data[kEndFlagOffset] == 1) {
      impl->queue.Finish(Ending::kEndOfStream);
    }
    return;
  }
  // Short frames come with their description in front, longer ones without.
  const unsigned char* payload = nullptr;
  if (delivered == videoLength + audioLength) {
    payload = data;
  } else if (delivered == kFrameHeaderBytes + videoLength + audioLength) {
    payload = data + kFrameHeaderBytes;
  } else {
    impl->counters.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  impl->counters.received.fetch_add(1, std::memory_order_relaxed);
  impl->lastArrivalNs.store(SteadyNs(), std::memory_order_relaxed);
  if (videoLength > 0) impl->counters.video.fetch_add(1, std::memory_order_relaxed);
  if (audioLength > 0) impl->counters.audio.fetch_add(1, std::memory_order_relaxed);
  const bool playback = impl->playback.load(std::memory_order_relaxed);
  if (!playback && !impl->accepting.load(std::memory_order_relaxed)) {
    impl->counters.notPlaying.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  QueuedFrame frame;
  if (videoLength > 0) {
    frame.video = BufferRef(gst_buffer_new_memdup(payload, static_cast<gsize>(videoLength)));
  }
  if (audioLength > 0) {
    frame.audio =
        BufferRef(gst_buffer_new_memdup(payload + videoLength, static_cast<gsize>(audioLength)));
  }
  if (info->videoInfo1 > 0 && info->videoInfo1 <= kMaxPictureSide && info->videoInfo2 > 0 &&
      info->videoInfo2 <= kMaxPictureSide) {
    frame.width = info->videoInfo1;
    frame.height = info->videoInfo2;
  }
  frame.seconds = static_cast<std::uint32_t>(info->seconds);
  frame.subSecond = static_cast<std::uint32_t>(std::clamp(info->subSecond, 0, 999));
  if (playback) {
    // Waits while the queue is full or held (paused); a flush lets it go, dropping the frame.
    if (!impl->queue.PushWaiting(std::move(frame))) {
      impl->counters.notPlaying.fetch_add(1, std::memory_order_relaxed);
    }
  } else {
    impl->queue.Push(std::move(frame));
  }
}

// Receive thread (events 1 and 2) or assembly thread (event 3).
std::int32_t OnFlow(std::int32_t, std::int32_t event, void* context) {
  auto* impl = static_cast<Impl*>(context);
  if (impl == nullptr) return 0;
  constexpr std::int32_t kPoolNearlyFull = 1;
  constexpr std::int32_t kUnparsable = 3;
  if (event == kPoolNearlyFull) impl->counters.poolFull.fetch_add(1, std::memory_order_relaxed);
  if (event == kUnparsable) {
    impl->parseFailed.store(true, std::memory_order_relaxed);
    impl->queue.Finish(Ending::kParseError);
  }
  return 0;
}

}  // namespace

}  // namespace kavrel::gstsrc

using kavrel::gstsrc::BufferRef;
using kavrel::gstsrc::Codec;
using kavrel::gstsrc::Ending;
using kavrel::gstsrc::Impl;
using kavrel::gstsrc::MutexLock;
using kavrel::gstsrc::QueuedFrame;
using kavrel::gstsrc::Settings;

struct _GstKavrelSrc {
  GstPushSrc parent;
  Impl* impl;  // created in init, deleted in finalize
};

G_DEFINE_TYPE(GstKavrelSrc, gst_kavrel_src, GST_TYPE_PUSH_SRC)

enum {
  PROP_0,
  PROP_SERVER,
  PROP_PORT,
  PROP_TRANSPORT,
  PROP_LOCAL_PORT,
  PROP_REQUEST,
  PROP_REQUEST_VALUE,
  PROP_PROTOCOL_VERSION,
  PROP_SLOT_COUNT,
  PROP_SLOT_SIZE,
  PROP_RECORD_LOCATION,
  PROP_PLAYBACK,
  PROP_TIMEOUT,
  PROP_LATENCY,
  PROP_QUEUE_SIZE,
  PROP_STATS,
  PROP_IS_LIVE,
};

static GstStaticPadTemplate video_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, stream-format = (string) byte-stream, alignment = (string) au; "
                    "video/x-h265, stream-format = (string) byte-stream, alignment = (string) au; "
                    "image/jpeg"));

// The stream does not say how its audio is coded: the bytes go out as they came.
static GstStaticPadTemplate audio_template = GST_STATIC_PAD_TEMPLATE(
    "audio", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS("audio/x-kavrel"));

GType gst_kavrel_transport_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {
      {kavrel::gstsrc::kUdp, "UDP datagrams", "udp"},
      {kavrel::gstsrc::kTcp, "TCP byte stream", "tcp"},
      {kavrel::gstsrc::kPrefixed, "Length-prefixed TCP", "prefixed"},
      {0, nullptr, nullptr},
  };
  if (g_once_init_enter(&type)) {
    GType registered = g_enum_register_static("GstKavrelTransport", values);
    g_once_init_leave(&type, registered);
  }
  return type;
}

namespace {

Impl* ImplOf(gpointer object) { return GST_KAVREL_SRC(object)->impl; }

GstClockTime RunningTimeNow(GstElement* element) {
  GstClock* clock = gst_element_get_clock(element);
  if (clock == nullptr) return 0;
  const GstClockTime now = gst_clock_get_time(clock);
  const GstClockTime base = gst_element_get_base_time(element);
  gst_object_unref(clock);
  return now > base ? now - base : 0;
}

// Builds the session from the settings: InitModel, the callbacks, the protocol version, the
// frame slots, InitNetwork. Posts an error and answers false when a call fails.
bool BuildSession(GstKavrelSrc* src, Impl* impl) KAVRELSRC_REQUIRES(impl->stateMutex) {
  if (impl->session) return true;
  {
    MutexLock lock(impl->settingsMutex);
    impl->active = impl->settings;
  }
  const Settings s = impl->active;  // a copy: the calls below may post messages
  if (s.server.empty() || s.port == 0) {
    GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS, ("No media server given"),
                      ("set the properties server and port (port is %u)", s.port));
    return false;
  }
  impl->queue.Reset();
  impl->queue.SetCapacity(s.queueSize);
  impl->playback.store(s.playback);
  impl->accepting.store(false);
  impl->lastArrivalNs.store(0);
  impl->parseFailed.store(false);
  impl->stream = kavrel::gstsrc::StreamState{};
  impl->stream.droppedSeen = impl->queue.dropped();
  impl->started = false;

  auto session = std::make_unique<Kavrel>();
  if (!session->InitModel(false, 0, 0)) {
    GST_ELEMENT_ERROR(src, RESOURCE, FAILED, ("Could not build a Kavrel session"),
                      ("InitModel failed"));
    return false;
  }
  session->SetCallBack(kavrel::gstsrc::OnFrame, impl);
  session->SetNssProtocolVersion(s.protocolVersion);
  if (s.slotCount != kavrel::gstsrc::kUnsetSlots || s.slotSize != kavrel::gstsrc::kUnsetSlots) {
    if (!session->SetFrameBuffer(s.slotCount, s.slotSize)) {
      GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS, ("The frame slots were refused"),
                        ("SetFrameBuffer(%d, %d) failed: both must be given and in range",
                         s.slotCount, s.slotSize));
      return false;
    }
  }
  const bool tcpStream = s.transport == kavrel::gstsrc::kTcp;
  const std::uint32_t mode =
      s.transport == kavrel::gstsrc::kPrefixed ? kavrel::gstsrc::kPrefixedTransportMode : 0;
  if (!session->InitNetwork(s.server.c_str(), s.port, s.localPort, tcpStream ? 1 : 0, mode, 0)) {
    GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ,
                      ("Could not prepare the connection to %s:%u", s.server.c_str(), s.port),
                      ("InitNetwork failed"));
    return false;
  }
  session->SetTCPRecordCB(0, reinterpret_cast<void*>(&kavrel::gstsrc::OnFlow), impl);
  impl->session = std::move(session);
  GST_DEBUG_OBJECT(src, "session built for %s:%u", s.server.c_str(), s.port);
  return true;
}

// Sends the media request and starts the session.
bool StartSession(GstKavrelSrc* src, Impl* impl) KAVRELSRC_REQUIRES(impl->stateMutex) {
  if (!impl->session && !BuildSession(src, impl)) return false;
  if (impl->started) return true;
  const Settings s = impl->active;  // a copy: the calls below may post messages
  impl->accepting.store(!s.playback);
  const bool requested = impl->session->RemoteMediaRequery(
      s.request.c_str(), static_cast<std::uint32_t>(s.request.size()), s.requestValue);
  // Over TCP an unreachable server fails both; Start's failure says it best.
  if (!impl->session->Start()) {
    GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ,
                      ("Could not connect to %s:%u", s.server.c_str(), s.port),
                      ("Start failed: nobody serves that port, or the connection was refused"));
    return false;
  }
  if (!requested) {
    GST_ELEMENT_ERROR(src, RESOURCE, WRITE,
                      ("Could not send the media request to %s:%u", s.server.c_str(), s.port),
                      ("RemoteMediaRequery failed"));
    return false;
  }
  impl->started = true;
  return true;
}

// Stops and destroys the session (joining the library's threads), then forgets the stream.
void TearDown(GstKavrelSrc* src, Impl* impl) KAVRELSRC_REQUIRES(impl->stateMutex) {
  impl->accepting.store(false);
  // Lets an assembly thread that waits in the queue go before its thread is joined.
  impl->queue.SetFlushing(true);
  if (impl->session) {
    if (impl->stream.recording) impl->session->StopLocalRecord();
    impl->session->Stop();
    impl->session.reset();
  }
  impl->started = false;
  impl->queue.Reset();
  if (impl->stream.audioPad != nullptr) {
    GstPad* pad = impl->stream.audioPad;
    impl->stream.audioPad = nullptr;
    gst_pad_set_active(pad, FALSE);
    gst_element_remove_pad(GST_ELEMENT(src), pad);
  }
  impl->stream = kavrel::gstsrc::StreamState{};
}

// The buffer time of a frame time: a live stream's first frame is stamped with the running
// time at which it is taken, later frames follow the stream's own clock from there; a recorded
// stream starts at 0. A time that goes back or leaps starts a new line at the latest stamp.
GstClockTime Stamp(GstKavrelSrc* src, Impl* impl, const QueuedFrame& frame)
    KAVRELSRC_REQUIRES(impl->stateMutex) {
  kavrel::gstsrc::StreamState& st = impl->stream;
  const bool live = !impl->active.playback;
  const std::int64_t ms = std::int64_t{frame.seconds} * 1000 + frame.subSecond;
  if (!st.anchored || ms < st.lastMs || ms - st.lastMs > kavrel::gstsrc::kMaxTimeJumpMs) {
    GstClockTime base = st.anchored ? st.lastPts : 0;
    if (live) base = std::max(base, RunningTimeNow(GST_ELEMENT(src)));
    st.anchored = true;
    st.anchorMs = ms;
    st.anchorPts = base;
  }
  const GstClockTime pts = st.anchorPts + static_cast<GstClockTime>(ms - st.anchorMs) * GST_MSECOND;
  st.lastMs = ms;
  st.lastPts = pts;
  return pts;
}

void PushAudio(GstKavrelSrc* src, Impl* impl, BufferRef audio, GstClockTime pts)
    KAVRELSRC_REQUIRES(impl->stateMutex) {
  if (impl->stream.audioPad == nullptr) {
    GstPad* pad = gst_pad_new_from_static_template(&audio_template, "audio");
    gst_pad_use_fixed_caps(pad);
    gst_pad_set_active(pad, TRUE);
    gchar* id = gst_pad_create_stream_id(pad, GST_ELEMENT(src), "audio");
    gst_pad_push_event(pad, gst_event_new_stream_start(id));
    g_free(id);
    GstCaps* caps = gst_static_pad_template_get_caps(&audio_template);
    gst_pad_push_event(pad, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(pad, gst_event_new_segment(&segment));
    gst_element_add_pad(GST_ELEMENT(src), pad);
    impl->stream.audioPad = pad;
  }
  GstBuffer* buffer = audio.release();
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = pts;
  // An unlinked audio pad is no reason to stop the video.
  const GstFlowReturn flow = gst_pad_push(impl->stream.audioPad, buffer);
  if (flow == GST_FLOW_OK) impl->counters.audioPushed.fetch_add(1, std::memory_order_relaxed);
}

void EndAudio(Impl* impl) KAVRELSRC_REQUIRES(impl->stateMutex) {
  if (impl->stream.audioPad != nullptr) {
    gst_pad_push_event(impl->stream.audioPad, gst_event_new_eos());
  }
}

// Posts why the stream ended; the end of stream itself follows from Create's answer.
void PostEnded(GstKavrelSrc* src, const char* reason) {
  GST_INFO_OBJECT(src, "stream ended: %s", reason);
  gst_element_post_message(
      GST_ELEMENT(src),
      gst_message_new_element(GST_OBJECT(src), gst_structure_new("kavrelsrc-ended", "reason",
                                                                 G_TYPE_STRING, reason, nullptr)));
}

// Starts the record once the stream's picture properties are known: StartLocalRecord waits up
// to 2 s for the first video frame, and answers KAVREL_NO_PICTURE_PROPERTIES when none came; it
// is then tried again at the next call. Streaming thread, before it waits for a frame, so that
// the record begins with the stream's first frames.
bool StartRecord(GstKavrelSrc* src, Impl* impl) KAVRELSRC_REQUIRES(impl->stateMutex) {
  if (impl->active.recordLocation.empty() || impl->stream.recording || !impl->session) return true;
  char fileInfo[kavrel::gstsrc::kFileInfoBytes] = "kavrelsrc";
  const std::int32_t result =
      impl->session->StartLocalRecord(impl->active.recordLocation.c_str(), fileInfo, 0, 0, nullptr);
  if (result == KAVREL_NO_PICTURE_PROPERTIES) return true;
  if (result != 0) {
    GST_ELEMENT_ERROR(src, RESOURCE, OPEN_WRITE,
                      ("Could not record to %s", impl->active.recordLocation.c_str()),
                      ("StartLocalRecord answered %d", result));
    return false;
  }
  GST_INFO_OBJECT(src, "recording to %s", impl->active.recordLocation.c_str());
  impl->stream.recording = true;
  return true;
}

enum class Handled { kPushed, kNothing, kError };

// One queued frame: its audio goes out on the audio pad, its video becomes *out.
Handled HandleFrame(GstKavrelSrc* src, Impl* impl, QueuedFrame& frame, GstBuffer** out)
    KAVRELSRC_REQUIRES(impl->stateMutex) {
  kavrel::gstsrc::StreamState& st = impl->stream;
  const GstClockTime pts = Stamp(src, impl, frame);
  if (frame.audio.buffer != nullptr) PushAudio(src, impl, std::move(frame.audio), pts);
  if (frame.video.buffer == nullptr) return Handled::kNothing;

  GstMapInfo map;
  if (!gst_buffer_map(frame.video.buffer, &map, GST_MAP_READ)) return Handled::kNothing;
  if (st.codec == Codec::kUnknown) {
    st.codec = kavrel::gstsrc::DetectCodec(map.data, map.size);
    if (st.codec == Codec::kUnknown) {
      gst_buffer_unmap(frame.video.buffer, &map);
      impl->counters.skipped.fetch_add(1, std::memory_order_relaxed);
      if (++st.unrecognised >= kavrel::gstsrc::kMaxUnrecognised) {
        GST_ELEMENT_ERROR(
            src, STREAM, CODEC_NOT_FOUND, ("The stream is not H.264, H.265 or JPEG video"),
            ("no parameter sets or JPEG marker in the first %" G_GUINT64_FORMAT " video frames",
             st.unrecognised));
        return Handled::kError;
      }
      return Handled::kNothing;
    }
    GST_INFO_OBJECT(src, "stream is %s", kavrel::gstsrc::CapsName(st.codec));
  }
  const bool key = kavrel::gstsrc::IsKeyFrame(st.codec, map.data, map.size);
  gst_buffer_unmap(frame.video.buffer, &map);

  if (!st.capsSent || frame.width != st.width || frame.height != st.height) {
    GstCaps* caps = gst_caps_new_empty_simple(kavrel::gstsrc::CapsName(st.codec));
    if (st.codec != Codec::kJpeg) {
      gst_caps_set_simple(caps, "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                          G_TYPE_STRING, "au", nullptr);
    }
    if (frame.width > 0) {
      gst_caps_set_simple(caps, "width", G_TYPE_INT, frame.width, "height", G_TYPE_INT,
                          frame.height, nullptr);
    }
    const gboolean set = gst_base_src_set_caps(GST_BASE_SRC(src), caps);
    GST_DEBUG_OBJECT(src, "caps %" GST_PTR_FORMAT, caps);
    gst_caps_unref(caps);
    if (!set) {
      GST_ELEMENT_ERROR(src, CORE, NEGOTIATION, ("Downstream does not take the stream's caps"),
                        (nullptr));
      return Handled::kError;
    }
    st.capsSent = true;
    st.width = frame.width;
    st.height = frame.height;
  }

  GstBuffer* buffer = frame.video.release();
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  if (!key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  const std::uint64_t dropped = impl->queue.dropped();
  if (st.discont || dropped != st.droppedSeen) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
  st.discont = false;
  st.droppedSeen = dropped;
  impl->counters.pushed.fetch_add(1, std::memory_order_relaxed);
  *out = buffer;
  return Handled::kPushed;
}

GstFlowReturn Create(GstPushSrc* push, GstBuffer** out) {
  GstKavrelSrc* src = GST_KAVREL_SRC(push);
  Impl* impl = src->impl;
  guint timeoutMs;
  {
    MutexLock lock(impl->stateMutex);
    timeoutMs = impl->active.timeoutMs;
    if (!StartRecord(src, impl)) return GST_FLOW_ERROR;
  }
  const std::int64_t waitStart = kavrel::gstsrc::SteadyNs();
  while (true) {
    // Silence is measured from the latest frame or from the start of this wait, whichever is
    // later, so that time spent paused downstream is not counted.
    const std::int64_t since =
        std::max(impl->lastArrivalNs.load(std::memory_order_relaxed), waitStart);
    const auto deadline = timeoutMs == 0
                              ? kavrel::gstsrc::Clock::now() + std::chrono::hours(1)
                              : kavrel::gstsrc::Clock::time_point(std::chrono::nanoseconds(since)) +
                                    std::chrono::milliseconds(timeoutMs);
    QueuedFrame frame;
    using Pop = kavrel::gstsrc::FrameQueue<QueuedFrame>::PopResult;
    const Pop result = impl->queue.Pop(&frame, deadline);
    if (result == Pop::kFlushing) return GST_FLOW_FLUSHING;
    MutexLock lock(impl->stateMutex);
    if (result == Pop::kEnded) {
      EndAudio(impl);
      if (impl->queue.ending() == Ending::kParseError) {
        GST_ELEMENT_ERROR(src, STREAM, DECODE, ("The stream could not be parsed"),
                          ("the library reported a stream it cannot cut into frames"));
        return GST_FLOW_ERROR;
      }
      PostEnded(src, "the stream's end marker arrived");
      return GST_FLOW_EOS;
    }
    if (result == Pop::kTimedOut) {
      if (timeoutMs == 0 || kavrel::gstsrc::Clock::now() < deadline) continue;
      if (impl->lastArrivalNs.load(std::memory_order_relaxed) > since) continue;
      EndAudio(impl);
      if (impl->counters.received.load(std::memory_order_relaxed) == 0) {
        GST_ELEMENT_ERROR(src, RESOURCE, READ,
                          ("No frames from %s:%u", impl->active.server.c_str(), impl->active.port),
                          ("nothing arrived within %u ms of the start", timeoutMs));
        return GST_FLOW_ERROR;
      }
      gchar* reason = g_strdup_printf(
          "the server sent nothing for %u ms: it closed the stream or went away", timeoutMs);
      PostEnded(src, reason);
      g_free(reason);
      return GST_FLOW_EOS;
    }
    switch (HandleFrame(src, impl, frame, out)) {
      case Handled::kPushed:
        return GST_FLOW_OK;
      case Handled::kError:
        return GST_FLOW_ERROR;
      case Handled::kNothing:
        break;
    }
  }
}

gboolean Start(GstBaseSrc* base) {
  GstKavrelSrc* src = GST_KAVREL_SRC(base);
  Impl* impl = src->impl;
  MutexLock lock(impl->stateMutex);
  if (!BuildSession(src, impl)) return FALSE;
  if (impl->active.playback) {
    // A recorded stream prerolls: it flows from PAUSED, held after one frame until PLAYING.
    impl->queue.SetHeld(true);
    return StartSession(src, impl) ? TRUE : FALSE;
  }
  return TRUE;
}

gboolean Stop(GstBaseSrc* base) {
  GstKavrelSrc* src = GST_KAVREL_SRC(base);
  Impl* impl = src->impl;
  MutexLock lock(impl->stateMutex);
  TearDown(src, impl);
  return TRUE;
}

gboolean Unlock(GstBaseSrc* base) {
  ImplOf(base)->queue.SetFlushing(true);
  return TRUE;
}

gboolean UnlockStop(GstBaseSrc* base) {
  ImplOf(base)->queue.SetFlushing(false);
  return TRUE;
}

// The caps come from the stream's first frames, set in Create.
gboolean Negotiate(GstBaseSrc*) { return TRUE; }

gboolean IsSeekable(GstBaseSrc*) { return FALSE; }

gboolean Query(GstBaseSrc* base, GstQuery* query) {
  if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
    Impl* impl = ImplOf(base);
    guint latencyMs;
    bool playback;
    {
      MutexLock lock(impl->settingsMutex);
      latencyMs = impl->settings.latencyMs;
      playback = impl->settings.playback;
    }
    // Frames follow the stream's clock from the first one's arrival: network and encoder
    // jitter up to the latency is absorbed downstream.
    gst_query_set_latency(query, playback ? FALSE : TRUE,
                          playback ? 0 : static_cast<GstClockTime>(latencyMs) * GST_MSECOND,
                          GST_CLOCK_TIME_NONE);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS(gst_kavrel_src_parent_class)->query(base, query);
}

GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition) {
  GstKavrelSrc* src = GST_KAVREL_SRC(element);
  Impl* impl = src->impl;
  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY: {
      bool playback;
      {
        MutexLock lock(impl->settingsMutex);
        playback = impl->settings.playback;
      }
      gst_base_src_set_live(GST_BASE_SRC(src), playback ? FALSE : TRUE);
      MutexLock lock(impl->stateMutex);
      if (!BuildSession(src, impl)) return GST_STATE_CHANGE_FAILURE;
      break;
    }
    case GST_STATE_CHANGE_PAUSED_TO_PLAYING: {
      MutexLock lock(impl->stateMutex);
      if (!StartSession(src, impl)) return GST_STATE_CHANGE_FAILURE;
      impl->accepting.store(true);
      impl->queue.SetHeld(false);
      break;
    }
    default:
      break;
  }
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(gst_kavrel_src_parent_class)->change_state(element, transition);
  if (result == GST_STATE_CHANGE_FAILURE) return result;
  switch (transition) {
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
      impl->accepting.store(false);
      impl->queue.SetHeld(true);
      break;
    case GST_STATE_CHANGE_READY_TO_NULL: {
      MutexLock lock(impl->stateMutex);
      TearDown(src, impl);
      break;
    }
    default:
      break;
  }
  return result;
}

void SetString(std::string* field, const GValue* value) {
  const gchar* text = g_value_get_string(value);
  *field = text != nullptr ? text : "";
}

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  Impl* impl = ImplOf(object);
  MutexLock lock(impl->settingsMutex);
  switch (id) {
    case PROP_SERVER:
      SetString(&impl->settings.server, value);
      break;
    case PROP_PORT:
      impl->settings.port = g_value_get_uint(value);
      break;
    case PROP_TRANSPORT:
      impl->settings.transport = g_value_get_enum(value);
      break;
    case PROP_LOCAL_PORT:
      impl->settings.localPort = g_value_get_uint(value);
      break;
    case PROP_REQUEST:
      SetString(&impl->settings.request, value);
      break;
    case PROP_REQUEST_VALUE:
      impl->settings.requestValue = g_value_get_uint(value);
      break;
    case PROP_PROTOCOL_VERSION:
      impl->settings.protocolVersion = g_value_get_int(value);
      break;
    case PROP_SLOT_COUNT:
      impl->settings.slotCount = g_value_get_int(value);
      break;
    case PROP_SLOT_SIZE:
      impl->settings.slotSize = g_value_get_int(value);
      break;
    case PROP_RECORD_LOCATION:
      SetString(&impl->settings.recordLocation, value);
      break;
    case PROP_PLAYBACK:
      impl->settings.playback = g_value_get_boolean(value) != FALSE;
      break;
    case PROP_TIMEOUT:
      impl->settings.timeoutMs = g_value_get_uint(value);
      break;
    case PROP_LATENCY:
      impl->settings.latencyMs = g_value_get_uint(value);
      break;
    case PROP_QUEUE_SIZE:
      impl->settings.queueSize = g_value_get_uint(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
}

GstStructure* Stats(Impl* impl) {
  const kavrel::gstsrc::Counters& c = impl->counters;
  auto get = [](const std::atomic<std::uint64_t>& v) -> guint64 {
    return v.load(std::memory_order_relaxed);
  };
  return gst_structure_new(
      "application/x-kavrelsrc-stats", "frames-received", G_TYPE_UINT64, get(c.received),
      "video-frames", G_TYPE_UINT64, get(c.video), "audio-frames", G_TYPE_UINT64, get(c.audio),
      "buffers-pushed", G_TYPE_UINT64, get(c.pushed), "audio-buffers-pushed", G_TYPE_UINT64,
      get(c.audioPushed), "frames-dropped", G_TYPE_UINT64,
      static_cast<guint64>(impl->queue.dropped() + get(c.notPlaying)), "queue-full-drops",
      G_TYPE_UINT64, static_cast<guint64>(impl->queue.dropped()), "not-playing-drops",
      G_TYPE_UINT64, get(c.notPlaying), "frames-malformed", G_TYPE_UINT64, get(c.malformed),
      "frames-before-codec", G_TYPE_UINT64, get(c.skipped), "pool-nearly-full", G_TYPE_UINT64,
      get(c.poolFull), "queue-level", G_TYPE_UINT, static_cast<guint>(impl->queue.size()), nullptr);
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  Impl* impl = ImplOf(object);
  if (id == PROP_STATS) {
    g_value_take_boxed(value, Stats(impl));
    return;
  }
  if (id == PROP_IS_LIVE) {
    g_value_set_boolean(value, gst_base_src_is_live(GST_BASE_SRC(object)));
    return;
  }
  MutexLock lock(impl->settingsMutex);
  switch (id) {
    case PROP_SERVER:
      g_value_set_string(value, impl->settings.server.c_str());
      break;
    case PROP_PORT:
      g_value_set_uint(value, impl->settings.port);
      break;
    case PROP_TRANSPORT:
      g_value_set_enum(value, impl->settings.transport);
      break;
    case PROP_LOCAL_PORT:
      g_value_set_uint(value, impl->settings.localPort);
      break;
    case PROP_REQUEST:
      g_value_set_string(value, impl->settings.request.c_str());
      break;
    case PROP_REQUEST_VALUE:
      g_value_set_uint(value, impl->settings.requestValue);
      break;
    case PROP_PROTOCOL_VERSION:
      g_value_set_int(value, impl->settings.protocolVersion);
      break;
    case PROP_SLOT_COUNT:
      g_value_set_int(value, impl->settings.slotCount);
      break;
    case PROP_SLOT_SIZE:
      g_value_set_int(value, impl->settings.slotSize);
      break;
    case PROP_RECORD_LOCATION:
      g_value_set_string(value, impl->settings.recordLocation.empty()
                                    ? nullptr
                                    : impl->settings.recordLocation.c_str());
      break;
    case PROP_PLAYBACK:
      g_value_set_boolean(value, impl->settings.playback ? TRUE : FALSE);
      break;
    case PROP_TIMEOUT:
      g_value_set_uint(value, impl->settings.timeoutMs);
      break;
    case PROP_LATENCY:
      g_value_set_uint(value, impl->settings.latencyMs);
      break;
    case PROP_QUEUE_SIZE:
      g_value_set_uint(value, impl->settings.queueSize);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
}

void Finalize(GObject* object) {
  GstKavrelSrc* src = GST_KAVREL_SRC(object);
  Impl* impl = src->impl;
  {
    MutexLock lock(impl->stateMutex);
    TearDown(src, impl);
  }
  delete src->impl;
  src->impl = nullptr;
  G_OBJECT_CLASS(gst_kavrel_src_parent_class)->finalize(object);
}

// Properties that only take effect when the session is built (at READY).
constexpr GParamFlags kSetting =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);

}  // namespace

static void gst_kavrel_src_class_init(GstKavrelSrcClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
  GstPushSrcClass* push = GST_PUSH_SRC_CLASS(klass);

  object->set_property = SetProperty;
  object->get_property = GetProperty;
  object->finalize = Finalize;

  const Settings d;
  g_object_class_install_property(
      object, PROP_SERVER,
      g_param_spec_string("server", "Server", "The media server's IPv4 address", d.server.c_str(),
                          kSetting));
  g_object_class_install_property(
      object, PROP_PORT,
      g_param_spec_uint("port", "Port", "The media server's port (required)", 0, 65535, d.port,
                        kSetting));
  g_object_class_install_property(
      object, PROP_TRANSPORT,
      g_param_spec_enum("transport", "Transport", "How the stream travels",
                        GST_TYPE_KAVREL_TRANSPORT, d.transport, kSetting));
  g_object_class_install_property(
      object, PROP_LOCAL_PORT,
      g_param_spec_uint("local-port", "Local port",
                        "The local UDP port to receive on; 0 lets the system pick", 0, 65535,
                        d.localPort, kSetting));
  g_object_class_install_property(
      object, PROP_REQUEST,
      g_param_spec_string("request", "Request", "The text of the media request", d.request.c_str(),
                          kSetting));
  g_object_class_install_property(
      object, PROP_REQUEST_VALUE,
      g_param_spec_uint("request-value", "Request value", "The number sent with the request", 0,
                        G_MAXUINT32, d.requestValue, kSetting));
  g_object_class_install_property(
      object, PROP_PROTOCOL_VERSION,
      g_param_spec_int("protocol-version", "Protocol version", "The NSS protocol version",
                       G_MININT32, G_MAXINT32, d.protocolVersion, kSetting));
  g_object_class_install_property(
      object, PROP_SLOT_COUNT,
      g_param_spec_int("slot-count", "Slot count",
                       "Frame slots for the packet transports (with slot-size; 0: the library's "
                       "default)",
                       0, G_MAXINT32, d.slotCount, kSetting));
  g_object_class_install_property(
      object, PROP_SLOT_SIZE,
      g_param_spec_int("slot-size", "Slot size",
                       "Bytes per frame slot (with slot-count; 0: the library's default)", 0,
                       G_MAXINT32, d.slotSize, kSetting));
  g_object_class_install_property(
      object, PROP_RECORD_LOCATION,
      g_param_spec_string("record-location", "Record location",
                          "Record the stream into this .avo file while it plays", nullptr,
                          kSetting));
  g_object_class_install_property(
      object, PROP_PLAYBACK,
      g_param_spec_boolean("playback", "Playback",
                           "A recorded stream played back: not live, prerolls, pauses the "
                           "stream in PAUSED and loses no frame",
                           d.playback, kSetting));
  g_object_class_install_property(
      object, PROP_TIMEOUT,
      g_param_spec_uint("timeout", "Timeout",
                        "Milliseconds without a frame after which the stream counts as ended "
                        "(end of stream; an error when nothing came at all); 0: never",
                        0, G_MAXUINT32, d.timeoutMs, kSetting));
  g_object_class_install_property(
      object, PROP_LATENCY,
      g_param_spec_uint("latency", "Latency",
                        "Milliseconds of network jitter a live stream's timestamps allow for", 0,
                        60000, d.latencyMs, kSetting));
  g_object_class_install_property(
      object, PROP_QUEUE_SIZE,
      g_param_spec_uint("queue-size", "Queue size",
                        "Frames held between the library and the pipeline; a live stream drops "
                        "the oldest when full",
                        1, 4096, d.queueSize, kSetting));
  g_object_class_install_property(
      object, PROP_STATS,
      g_param_spec_boxed("stats", "Statistics",
                         "Frames received, pushed, dropped (queue full or not playing), "
                         "malformed, before the codec was known",
                         GST_TYPE_STRUCTURE,
                         static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  g_object_class_install_property(
      object, PROP_IS_LIVE,
      g_param_spec_boolean("is-live", "Is live",
                           "Whether the element acts as a live source: true unless playback is "
                           "set (decided at READY)",
                           TRUE,
                           static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  gst_element_class_add_static_pad_template(element, &video_template);
  gst_element_class_add_static_pad_template(element, &audio_template);
  gst_element_class_set_static_metadata(
      element, "Kavrel source", "Source/Network",
      "Receives a stream from an NSS media server through the Kavrel library", "Kavrel developers");
  element->change_state = ChangeState;

  base->start = Start;
  base->stop = Stop;
  base->unlock = Unlock;
  base->unlock_stop = UnlockStop;
  base->negotiate = Negotiate;
  base->is_seekable = IsSeekable;
  base->query = Query;
  push->create = Create;

  gst_type_mark_as_plugin_api(GST_TYPE_KAVREL_TRANSPORT, static_cast<GstPluginAPIFlags>(0));
  GST_DEBUG_CATEGORY_INIT(kavrelsrc_debug, "kavrelsrc", 0, "Kavrel source");
}

static void gst_kavrel_src_init(GstKavrelSrc* src) {
  src->impl = new Impl();
  gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
  gst_base_src_set_live(GST_BASE_SRC(src), TRUE);
}

gboolean gst_kavrel_src_register(GstPlugin* plugin) {
  return gst_element_register(plugin, "kavrelsrc", GST_RANK_NONE, GST_TYPE_KAVREL_SRC);
}
