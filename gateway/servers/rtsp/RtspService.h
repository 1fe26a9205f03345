// gateway/servers/rtsp/RtspService.h - every camera re-served as RTSP, with gst-rtsp-server.
//
// One mount a camera, rtsp://LISTEN:PORT/NAME, on a GstRTSPServer that runs on a GLib main
// context and thread of its own (so that a viewer waiting for a camera's codec holds up nothing
// else; clients are spread over a pool of threads). Each mount's media factory is shared (one
// media for all viewers of a camera) and builds, once the camera's codec is known,
//
//   appsrc is-live=true format=time do-timestamp=true ! h264parse ! rtph264pay name=pay0 pt=96
//       config-interval=-1
//
// (h265parse and rtph265pay for H.265, rtpjpegpay for JPEG). A camera with an audio coding adds
// a second stream fed by the feed's audio (OnAudio),
//
//   appsrc name=audiosrc is-live=true format=time do-timestamp=true ! rtppcmupay name=pay1
//
// (rtppcmapay for A-law; audioconvert ! audio/x-raw,format=S16BE ! rtpL16pay pt=97 for S16LE
// PCM, since L16 is big-endian on the wire), once the camera's audio caps are known: a media
// built while the camera sends no audio within kAudioWait of its video carries video only. Without
// an audio coding the media is as above. do-timestamp stamps each frame with
// its arrival: the RTP times follow the camera without a jitter hold and never drift from the
// wall clock over a long run. The appsrc subscribes to the camera's feed (FrameFeed.h) when the
// media is configured, before it prepares (a live media needs frames to prepare), starts at the
// next key frame, and unsubscribes when the media is unprepared or finalized. A viewer that comes
// while the camera does not stream (before its first frame, or while it reconnects) waits up to
// kCodecWait for it, then gets 503.
//
// The media pipelines only ever read the feed: the camera's own pipeline, and its NSS session,
// run whether anyone watches or not. RTP over UDP and interleaved over the RTSP connection both
// work (the factory allows both).
//
// Authentication: an optional GstRTSPAuth (auth/RtspAuth.h's NewRtspAuth). With one, each
// factory lets authenticated viewers access and construct its media (AllowAuthenticatedViewers:
// the auth's tokens carry the viewer role in GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE). The auth answers
// a request without valid credentials 401 before the request is handled: only an authenticated
// viewer reaches BeforeDescribe and may wait for a camera.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/Camera.h"
#include "core/CameraMounts.h"
#include "platform/Mutex.h"

namespace kavrel::gateway {

constexpr std::chrono::milliseconds kCodecWait{5000};
// A camera with an audio coding sends its audio with its frames: a media built once the video
// streams waits this long more for the audio, then goes without it (the camera sends none).
constexpr std::chrono::milliseconds kAudioWait{2000};

struct MountState;

class RtspService final : public CameraMounts {
 public:
  // auth may be null: nobody is asked for credentials. A reference to it is taken. publicHost
  // names this host in the cameras' URLs (a name viewers on other machines can reach).
  RtspService(std::string address, std::uint16_t port, GstRTSPAuth* auth, std::string publicHost);
  // Stops (see Stop).
  ~RtspService() override;
  RtspService(const RtspService&) = delete;
  RtspService& operator=(const RtspService&) = delete;

  // Binds the port and starts the server's thread. False, with *error, when the address or port
  // cannot be bound.
  bool Start(std::string* error);
  // Closes every client, ends the server's thread and frees the server. Idempotent.
  void Stop();
  // The port bound (the one the system picked for port 0); 0 before Start.
  std::uint16_t port() const { return boundPort_; }
  const std::string& address() const { return address_; }

  // rtsp://HOST:PORT/NAME, with the port bound. Any thread after Start.
  std::string UrlOf(const std::string& camera) const override;
  // Serves camera at /NAME from now on. Any thread.
  void Mount(const std::shared_ptr<Camera>& camera) override;
  // Removes /NAME and closes the connections of its viewers. Any thread.
  void Unmount(const std::string& name) override;
  // The mount's RTSP clients now playing, and the video bytes handed to them.
  Counts CountsOf(const std::string& name) override;

 private:
  void Run();
  static void OnClientConnected(GstRTSPServer* server, GstRTSPClient* client, gpointer self);
  std::shared_ptr<MountState> Find(const std::string& name);
  void Played(GstRTSPClient* client, const std::string& mount);
  void Left(GstRTSPClient* client, const std::string& mount);  // mount "": every mount
  static std::string MountOf(const GstRTSPContext* ctx);
  // A DESCRIBE: waits for the camera's codec (a client's thread).
  GstRTSPStatusCode BeforeDescribe(const GstRTSPContext* ctx);

  const std::string address_;
  const std::uint16_t port_;
  const std::string publicHost_;
  GstRTSPAuth* auth_ = nullptr;  // a reference, or null; fixed after the constructor
  // Written by Start before the thread starts, read by anyone after: no lock.
  std::uint16_t boundPort_ = 0;
  GstRTSPServer* server_ = nullptr;  // Start and Stop only (the owner's thread)
  GMainContext* context_ = nullptr;  // Start and Stop only
  GMainLoop* loop_ = nullptr;        // Start and Stop only
  std::thread thread_;               // Start and Stop only

  platform::Mutex mutex_;
  std::map<std::string, std::shared_ptr<MountState>> mounts_ KAVREL_GUARDED_BY(mutex_);
  // The mounts each client plays (a client may play several), to count viewers.
  // The mount itself is kept, not its name: a camera rebuilt by a reload mounts anew under the
  // same name, and its old viewers must not count against the new mount.
  std::map<GstRTSPClient*, std::map<std::string, std::shared_ptr<MountState>>> playing_
      KAVREL_GUARDED_BY(mutex_);
};

}  // namespace kavrel::gateway
