// gateway/core/FrameFeed.h - one camera's frames, fanned out to its viewers, its recorder and its
// snapshot.
//
// A camera's pipeline ends in an appsink; each sample it takes (an access unit of H.264 or H.265
// byte stream, or a JPEG, with its caps) goes to every subscriber in turn, on that pipeline's
// streaming thread. A subscriber copies or refs what it keeps and never blocks. The feed outlives
// the camera's sessions: when a session is built anew the subscribers stay and hear
// OnSessionRestart, so a viewer's RTSP stream or a recording carries on across a reconnect.
//
// A camera with an audio coding (audio_coding) also hands each of its audio buffers to every
// subscriber, as OnAudio, on the camera's audio streaming thread: that is not OnFrame's thread,
// and the two may run at once.
#pragma once

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cstdint>
#include <string>

namespace kavrel::gateway {

class FrameSubscriber {
 public:
  virtual ~FrameSubscriber() = default;
  // A frame: the sample's buffer is not a key frame when GST_BUFFER_FLAG_DELTA_UNIT is set. Its
  // caps are the stream's (they change only at a restart or a resolution change).
  virtual void OnFrame(GstSample* sample) = 0;
  // The NSS session was built anew; frames that follow may have other caps and times.
  virtual void OnSessionRestart() {}
  // Audio: the sample's caps say its coding (audio/x-alaw, audio/x-mulaw or audio/x-raw S16LE,
  // with rate and channels), its buffer is the audio bytes of one NSS frame. A subscriber that
  // carries no audio leaves this as it is.
  virtual void OnAudio(GstSample* sample) { (void)sample; }
};

// A camera's recorder: a subscriber of its feed (MP4 segments) or the namer of each session's
// .avo record (kavrelsrc writes those), with its figures. SegmentRecorder is the one the gateway
// runs.
class Recorder : public FrameSubscriber {
 public:
  // Bytes written into records and records begun, since the recorder was made. Any thread.
  virtual std::uint64_t bytesRecorded() const = 0;
  virtual std::uint64_t segments() const = 0;
  // Whether the camera's sessions write the records (.avo): then the camera asks
  // BeginAvoSegment for each session's file, and the feed's frames are not needed.
  virtual bool RecordsSessions() const = 0;
  virtual std::string BeginAvoSegment() = 0;
  // Finishes what is being written and lets go of it; the figures above are final after it.
  // The camera set calls it once the recorder no longer hears the camera, on its own thread
  // (never the feed's), so that the last frames handed over are in the figures it reports and
  // the feed's streaming thread never waits for a file to close.
  virtual void Stop() {}
};

// A viewer outside RTSP: a browser's WebRTC peer or its MSE or MJPEG stream. It hears the
// camera's feed from when the camera set adds it until it is removed, and counts the video bytes
// it has sent, for the camera's bytes_served.
class WebViewer : public FrameSubscriber {
 public:
  // Any thread.
  virtual std::uint64_t bytesSent() const = 0;
};

// Hands a feed's buffer to an appsrc that stamps each buffer at its arrival (do-timestamp): the
// caps first, when they differ from *lastCaps (which keeps a reference to the newest), then a
// copy that shares the buffer's memory with its times cleared (its duration kept when
// keepDuration: audio's samples give it). The bytes pushed; 0 when the appsrc refused them.
inline gsize PushStampedAtArrival(GstAppSrc* appsrc, GstCaps* caps, GstBuffer* buffer,
                                  GstCaps** lastCaps, bool keepDuration = false) {
  if (*lastCaps == nullptr || !gst_caps_is_equal(*lastCaps, caps)) {
    gst_app_src_set_caps(appsrc, caps);
    if (*lastCaps != nullptr) gst_caps_unref(*lastCaps);
    *lastCaps = gst_caps_ref(caps);
  }
  GstBuffer* copy = gst_buffer_copy(buffer);
  GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
  if (!keepDuration) GST_BUFFER_DURATION(copy) = GST_CLOCK_TIME_NONE;
  const gsize size = gst_buffer_get_size(copy);
  return gst_app_src_push_buffer(appsrc, copy) == GST_FLOW_OK ? size : 0;
}

}  // namespace kavrel::gateway
