// gateway/FrameFeed.h - one camera's frames, fanned out to its viewers, its recorder and its
// snapshot.
//
// A camera's pipeline ends in an appsink; each sample it takes (an access unit of H.264 or H.265
// byte stream, or a JPEG, with its caps) goes to every subscriber in turn, on that pipeline's
// streaming thread. A subscriber copies or refs what it keeps and never blocks. The feed outlives
// the camera's sessions: when a session is built anew the subscribers stay and hear
// OnSessionRestart, so a viewer's RTSP stream or a recording carries on across a reconnect.
#pragma once

#include <gst/gst.h>

namespace kavrel::gateway {

class FrameSubscriber {
 public:
  virtual ~FrameSubscriber() = default;
  // A frame: the sample's buffer is not a key frame when GST_BUFFER_FLAG_DELTA_UNIT is set. Its
  // caps are the stream's (they change only at a restart or a resolution change).
  virtual void OnFrame(GstSample* sample) = 0;
  // The NSS session was built anew; frames that follow may have other caps and times.
  virtual void OnSessionRestart() {}
};

}  // namespace kavrel::gateway
