// gst/SrcOutput.cpp - kavrelsrc's streaming thread: takes frames from the queue, finds the
// codec and the key frames in the bitstream (codec/Bitstream.h), sets the caps, time-stamps the
// buffers, sends the audio out on its own pad and starts the record.
//
// Time stamps: a live stream's first frame is stamped with the running time at which it is
// taken, later frames follow the stream's own clock from there; a recorded stream starts at 0.
// A frame time that goes back, or leaps forward by more than kMaxTimeJumpMs, starts a new line
// at the latest stamp, so that buffer times only grow.
#include <algorithm>

#include "SrcState.h"

#define GST_CAT_DEFAULT kavrelsrc_debug

namespace kavrel::gstsrc {

GstStaticPadTemplate videoTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, stream-format = (string) byte-stream, alignment = (string) au; "
                    "video/x-h265, stream-format = (string) byte-stream, alignment = (string) au; "
                    "image/jpeg"));

// The stream does not say how its audio is coded: the bytes go out as they came, or under the
// caps of the audio-coding property (SrcAudio.cpp).
GstStaticPadTemplate audioTemplate = GST_STATIC_PAD_TEMPLATE(
    "audio", GST_PAD_SRC, GST_PAD_SOMETIMES,
    GST_STATIC_CAPS("audio/x-kavrel; "
                    "audio/x-alaw, rate = (int) [ 1000, 192000 ], channels = (int) [ 1, 2 ]; "
                    "audio/x-mulaw, rate = (int) [ 1000, 192000 ], channels = (int) [ 1, 2 ]; "
                    "audio/x-raw, format = (string) S16LE, layout = (string) interleaved, "
                    "rate = (int) [ 1000, 192000 ], channels = (int) [ 1, 2 ]"));

namespace {

using codec::VideoCodec;

// Video frames without parameter sets before the codec is known; a stream that gives none in
// this many frames is not one of the three codecs.
constexpr std::uint64_t kMaxUnrecognised = 300;
// Frame times that jump forward by more than this, or go back, start a new time line.
constexpr std::int64_t kMaxTimeJumpMs = 10000;
constexpr std::size_t kFileInfoBytes = 20;  // the record header text StartLocalRecord copies
// StartLocalRecord's answer when no video frame came within its wait.
constexpr std::int32_t kNoPictureYet = -129;
// The receive states (GetStreamStats) of a stream that the server ended.
constexpr std::uint32_t kStateServerClosed = 2;
constexpr std::uint32_t kStateReadFailed = 3;
// With reconnect, how often a wait for frames looks at the receive state.
constexpr auto kStateLook = std::chrono::milliseconds(100);

// The caps name of a codec; null for kUnknown.
const char* CapsName(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::kH264:
      return "video/x-h264";
    case VideoCodec::kH265:
      return "video/x-h265";
    case VideoCodec::kMjpeg:
      return "image/jpeg";
    case VideoCodec::kUnknown:
      break;
  }
  return nullptr;
}

GstClockTime RunningTimeNow(GstElement* element) {
  GstClock* clock = gst_element_get_clock(element);
  if (clock == nullptr) return 0;
  const GstClockTime now = gst_clock_get_time(clock);
  const GstClockTime base = gst_element_get_base_time(element);
  gst_object_unref(clock);
  return now > base ? now - base : 0;
}

// The buffer time of a frame time (see the top of the file).
GstClockTime Stamp(GstKavrelSrc* src, Impl* impl, const QueuedFrame& frame)
    KAVREL_REQUIRES(impl->stateMutex) {
  StreamState& st = impl->stream;
  const bool live = !impl->active.playback;
  const std::int64_t ms = std::int64_t{frame.seconds} * 1000 + frame.subSecond;
  if (!st.anchored || ms < st.lastMs || ms - st.lastMs > kMaxTimeJumpMs) {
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
    KAVREL_REQUIRES(impl->stateMutex) {
  if (impl->stream.audioPad == nullptr) {
    GstPad* pad = gst_pad_new_from_static_template(&audioTemplate, "audio");
    gst_pad_use_fixed_caps(pad);
    gst_pad_set_active(pad, TRUE);
    gchar* id = gst_pad_create_stream_id(pad, GST_ELEMENT(src), "audio");
    gst_pad_push_event(pad, gst_event_new_stream_start(id));
    g_free(id);
    GstCaps* caps = AudioCaps(impl->active);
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
  GST_BUFFER_DURATION(buffer) = AudioDuration(impl->active, gst_buffer_get_size(buffer));
  // An unlinked audio pad is no reason to stop the video.
  const GstFlowReturn flow = gst_pad_push(impl->stream.audioPad, buffer);
  if (flow == GST_FLOW_OK) impl->counters.audioPushed.fetch_add(1, std::memory_order_relaxed);
}

void EndAudio(Impl* impl) KAVREL_REQUIRES(impl->stateMutex) {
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

// The record thread: one StartLocalRecord, whose answer is posted. The library answers
// kNoPictureYet after its 2 s wait when no video frame with picture properties came: a stream
// whose picture words are zero is never recorded, so one warning says so and the stream plays
// on. Any other failure is an error, which the streaming thread then answers with
// GST_FLOW_ERROR.
void RecordOnce(GstKavrelSrc* src, Impl* impl, Kavrel* session, std::string location) {
  char fileInfo[kFileInfoBytes] = "kavrelsrc";
  const std::int32_t result = session->StartLocalRecord(location.c_str(), fileInfo, 0, 0, nullptr);
  if (result == 0) {
    GST_INFO_OBJECT(src, "recording to %s", location.c_str());
    impl->recording.store(true);
    return;
  }
  if (result == kNoPictureYet) {
    GST_ELEMENT_WARNING(src, RESOURCE, OPEN_WRITE,
                        ("Not recording to %s: the stream gives no picture size", location.c_str()),
                        ("StartLocalRecord answered %d: no video frame with non-zero picture "
                         "words came within its wait; the stream plays on without a record",
                         result));
    return;
  }
  GST_ELEMENT_ERROR(src, RESOURCE, OPEN_WRITE, ("Could not record to %s", location.c_str()),
                    ("StartLocalRecord answered %d", result));
  impl->recordFailed.store(true);
}

// Starts the record thread at the session's first video frame: by then the library has that
// frame's picture properties, so a stream that has them is recorded from its next frame on.
// Streaming thread; it never waits for the record.
void StartRecord(GstKavrelSrc* src, Impl* impl) KAVREL_REQUIRES(impl->stateMutex) {
  if (impl->active.recordLocation.empty() || impl->stream.recordTried || !impl->session) return;
  impl->stream.recordTried = true;
  impl->recordThread =
      std::thread(RecordOnce, src, impl, impl->session.get(), impl->active.recordLocation);
}

enum class Handled { kPushed, kNothing, kError };

// Sets the caps when they are not set yet, the codec changed or the picture size changed. False
// when downstream refuses them (the error is posted).
bool UpdateCaps(GstKavrelSrc* src, StreamState& st, const QueuedFrame& frame) {
  if (st.capsSent && !st.codecChanged && frame.width == st.width && frame.height == st.height) {
    return true;
  }
  GstCaps* caps = gst_caps_new_empty_simple(CapsName(st.codec));
  if (st.codec != VideoCodec::kMjpeg) {
    gst_caps_set_simple(caps, "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                        G_TYPE_STRING, "au", nullptr);
  }
  if (frame.width > 0) {
    gst_caps_set_simple(caps, "width", G_TYPE_INT, frame.width, "height", G_TYPE_INT, frame.height,
                        nullptr);
  }
  // Asked first: a caps event that downstream refuses is still stored on the pad and answered
  // as sent, and the buffer after it would only fail as not negotiated.
  const gboolean set = gst_pad_peer_query_accept_caps(GST_BASE_SRC_PAD(src), caps) &&
                       gst_base_src_set_caps(GST_BASE_SRC(src), caps);
  GST_DEBUG_OBJECT(src, "caps %" GST_PTR_FORMAT, caps);
  if (!set) {
    GST_ELEMENT_ERROR(src, CORE, NEGOTIATION,
                      ("Downstream does not take the stream's caps (%s)", CapsName(st.codec)),
                      ("caps %" GST_PTR_FORMAT " refused%s", caps,
                       st.codecChanged ? " at a key frame where the stream changed codec" : ""));
    gst_caps_unref(caps);
    return false;
  }
  gst_caps_unref(caps);
  st.capsSent = true;
  st.codecChanged = false;
  st.width = frame.width;
  st.height = frame.height;
  return true;
}

// One queued frame: its audio goes out on the audio pad, its video becomes *out.
Handled HandleFrame(GstKavrelSrc* src, Impl* impl, QueuedFrame& frame, GstBuffer** out)
    KAVREL_REQUIRES(impl->stateMutex) {
  StreamState& st = impl->stream;
  const GstClockTime pts = Stamp(src, impl, frame);
  if (frame.audio.buffer != nullptr) PushAudio(src, impl, std::move(frame.audio), pts);
  if (frame.video.buffer == nullptr) return Handled::kNothing;

  GstMapInfo map;
  if (!gst_buffer_map(frame.video.buffer, &map, GST_MAP_READ)) return Handled::kNothing;
  // Every frame that brings parameter sets (or a JPEG picture) names its codec: a stream
  // whose source switched codec does so at such a frame, and the caps follow it there, before
  // the frame goes out.
  const VideoCodec shown = codec::SniffCodec(map.data, map.size);
  if (st.codec == VideoCodec::kUnknown) {
    if (shown == VideoCodec::kUnknown) {
      gst_buffer_unmap(frame.video.buffer, &map);
      impl->counters.skipped.fetch_add(1, std::memory_order_relaxed);
      if (++st.unrecognised >= kMaxUnrecognised) {
        GST_ELEMENT_ERROR(
            src, STREAM, CODEC_NOT_FOUND, ("The stream is not H.264, H.265 or JPEG video"),
            ("no parameter sets or JPEG marker in the first %" G_GUINT64_FORMAT " video frames",
             st.unrecognised));
        return Handled::kError;
      }
      return Handled::kNothing;
    }
    st.codec = shown;
    GST_INFO_OBJECT(src, "stream is %s", CapsName(st.codec));
  } else if (shown != VideoCodec::kUnknown && shown != st.codec) {
    GST_INFO_OBJECT(src, "stream changes from %s to %s", CapsName(st.codec), CapsName(shown));
    st.codec = shown;
    st.codecChanged = true;
  }
  const bool key = codec::IsKeyFrame(st.codec, map.data, map.size);
  gst_buffer_unmap(frame.video.buffer, &map);

  if (!UpdateCaps(src, st, frame)) return Handled::kError;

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

// The answer to a queue that reports its end: end of stream, or an error for a stream the
// library could not parse.
GstFlowReturn Ended(GstKavrelSrc* src, Impl* impl) KAVREL_REQUIRES(impl->stateMutex) {
  EndAudio(impl);
  if (impl->queue.ending() == Ending::kParseError) {
    GST_ELEMENT_ERROR(src, STREAM, DECODE, ("The stream could not be parsed"),
                      ("the library reported a stream it cannot cut into frames"));
    return GST_FLOW_ERROR;
  }
  PostEnded(src, "the stream's end marker arrived");
  return GST_FLOW_EOS;
}

// The answer to a silence of timeoutMs: an error when nothing came at all, else end of stream.
GstFlowReturn WentQuiet(GstKavrelSrc* src, Impl* impl, guint timeoutMs)
    KAVREL_REQUIRES(impl->stateMutex) {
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

}  // namespace

void EndRecord(Impl* impl) {
  if (impl->recordThread.joinable()) impl->recordThread.join();
  if (impl->recording.exchange(false) && impl->session) impl->session->StopLocalRecord();
}

void RemoveAudioPad(GstKavrelSrc* src, Impl* impl) {
  if (impl->stream.audioPad == nullptr) return;
  GstPad* pad = impl->stream.audioPad;
  impl->stream.audioPad = nullptr;
  gst_pad_set_active(pad, FALSE);
  gst_element_remove_pad(GST_ELEMENT(src), pad);
}

GstFlowReturn Create(GstPushSrc* push, GstBuffer** out) {
  GstKavrelSrc* src = GST_KAVREL_SRC(push);
  Impl* impl = src->impl;
  guint timeoutMs;
  bool reconnect;
  {
    MutexLock lock(impl->stateMutex);
    timeoutMs = impl->active.timeoutMs;
    // A recorded stream's end is its own: it is never opened again.
    reconnect = impl->active.reconnect && !impl->active.playback;
  }
  if (impl->recordFailed.load()) return GST_FLOW_ERROR;
  std::int64_t waitStart = SteadyNs();
  while (true) {
    // Silence is measured from the latest frame or from the start of this wait, whichever is
    // later, so that time spent paused downstream is not counted.
    const std::int64_t since =
        std::max(impl->lastArrivalNs.load(std::memory_order_relaxed), waitStart);
    const auto deadline = timeoutMs == 0 ? Clock::now() + std::chrono::hours(1)
                                         : Clock::time_point(std::chrono::nanoseconds(since)) +
                                               std::chrono::milliseconds(timeoutMs);
    // reconnect: the session's receive state is looked at between waits of at most this long.
    const auto wake = reconnect ? std::min(deadline, Clock::now() + kStateLook) : deadline;
    QueuedFrame frame;
    using Pop = FrameQueue<QueuedFrame>::PopResult;
    const Pop result = impl->queue.Pop(&frame, wake);
    if (result == Pop::kFlushing) return GST_FLOW_FLUSHING;
    MutexLock lock(impl->stateMutex);
    if (result == Pop::kEnded) return Ended(src, impl);
    if (result == Pop::kTimedOut) {
      const bool quiet = timeoutMs != 0 && Clock::now() >= deadline &&
                         impl->lastArrivalNs.load(std::memory_order_relaxed) <= since;
      const std::uint32_t state = reconnect ? ReceiveState(impl) : 0;
      const bool closed = state == kStateServerClosed || state == kStateReadFailed;
      if (reconnect && (closed || quiet)) {
        const char* why = state == kStateServerClosed ? "the server closed the stream"
                          : state == kStateReadFailed
                              ? "the connection failed (reset by the server, or a read error)"
                              : "the server sent nothing for the timeout";
        if (!Reconnect(src, impl, why)) {
          return impl->queue.ending() != Ending::kNone ? Ended(src, impl) : GST_FLOW_FLUSHING;
        }
        waitStart = SteadyNs();
        continue;
      }
      if (!quiet) continue;
      return WentQuiet(src, impl, timeoutMs);
    }
    if (frame.video.buffer != nullptr) StartRecord(src, impl);
    switch (HandleFrame(src, impl, frame, out)) {
      case Handled::kPushed:
        impl->reconnectDelay = kFirstReconnectDelay;
        return GST_FLOW_OK;
      case Handled::kError:
        return GST_FLOW_ERROR;
      case Handled::kNothing:
        break;
    }
  }
}

}  // namespace kavrel::gstsrc
