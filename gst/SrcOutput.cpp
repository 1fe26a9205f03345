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

// The stream does not say how its audio is coded: the bytes go out as they came.
GstStaticPadTemplate audioTemplate = GST_STATIC_PAD_TEMPLATE(
    "audio", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS("audio/x-kavrel"));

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
    GstCaps* caps = gst_static_pad_template_get_caps(&audioTemplate);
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

// Starts the record once the stream's picture properties are known: StartLocalRecord waits up
// to 2 s for the first video frame, and answers kNoPictureYet when none came; it is then tried
// again at the next call. Streaming thread, before it waits for a frame, so that the record
// begins with the stream's first frames.
bool StartRecord(GstKavrelSrc* src, Impl* impl) KAVREL_REQUIRES(impl->stateMutex) {
  if (impl->active.recordLocation.empty() || impl->stream.recording || !impl->session) return true;
  char fileInfo[kFileInfoBytes] = "kavrelsrc";
  const std::int32_t result =
      impl->session->StartLocalRecord(impl->active.recordLocation.c_str(), fileInfo, 0, 0, nullptr);
  if (result == kNoPictureYet) return true;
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

// Sets the caps when they are not set yet or the picture size changed. False when downstream
// refuses them (the error is posted).
bool UpdateCaps(GstKavrelSrc* src, StreamState& st, const QueuedFrame& frame) {
  if (st.capsSent && frame.width == st.width && frame.height == st.height) return true;
  GstCaps* caps = gst_caps_new_empty_simple(CapsName(st.codec));
  if (st.codec != VideoCodec::kMjpeg) {
    gst_caps_set_simple(caps, "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                        G_TYPE_STRING, "au", nullptr);
  }
  if (frame.width > 0) {
    gst_caps_set_simple(caps, "width", G_TYPE_INT, frame.width, "height", G_TYPE_INT, frame.height,
                        nullptr);
  }
  const gboolean set = gst_base_src_set_caps(GST_BASE_SRC(src), caps);
  GST_DEBUG_OBJECT(src, "caps %" GST_PTR_FORMAT, caps);
  gst_caps_unref(caps);
  if (!set) {
    GST_ELEMENT_ERROR(src, CORE, NEGOTIATION, ("Downstream does not take the stream's caps"),
                      (nullptr));
    return false;
  }
  st.capsSent = true;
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
  if (st.codec == VideoCodec::kUnknown) {
    st.codec = codec::SniffCodec(map.data, map.size);
    if (st.codec == VideoCodec::kUnknown) {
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
    GST_INFO_OBJECT(src, "stream is %s", CapsName(st.codec));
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
  {
    MutexLock lock(impl->stateMutex);
    timeoutMs = impl->active.timeoutMs;
    if (!StartRecord(src, impl)) return GST_FLOW_ERROR;
  }
  const std::int64_t waitStart = SteadyNs();
  while (true) {
    // Silence is measured from the latest frame or from the start of this wait, whichever is
    // later, so that time spent paused downstream is not counted.
    const std::int64_t since =
        std::max(impl->lastArrivalNs.load(std::memory_order_relaxed), waitStart);
    const auto deadline = timeoutMs == 0 ? Clock::now() + std::chrono::hours(1)
                                         : Clock::time_point(std::chrono::nanoseconds(since)) +
                                               std::chrono::milliseconds(timeoutMs);
    QueuedFrame frame;
    using Pop = FrameQueue<QueuedFrame>::PopResult;
    const Pop result = impl->queue.Pop(&frame, deadline);
    if (result == Pop::kFlushing) return GST_FLOW_FLUSHING;
    MutexLock lock(impl->stateMutex);
    if (result == Pop::kEnded) return Ended(src, impl);
    if (result == Pop::kTimedOut) {
      if (timeoutMs == 0 || Clock::now() < deadline) continue;
      if (impl->lastArrivalNs.load(std::memory_order_relaxed) > since) continue;
      return WentQuiet(src, impl, timeoutMs);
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

}  // namespace kavrel::gstsrc
