// gateway/WebStreamService.h - the browsers' fallback live views: fragmented MP4 over a websocket
// for Media Source Extensions, and MJPEG as a multipart HTTP body.
//
//   GET /api/cameras/NAME/mse      websocket upgrade (H.264 and H.265 cameras). Messages, server
//                                  to browser only:
//                                    1. text: {"mime": "video/mp4; codecs=\"avc1.PPCCLL\"",
//                                       "codec": "h264", "width": W, "height": H} (H.265:
//                                       "hvc1.…" and "h265"), the mime for addSourceBuffer;
//                                    2. binary: the init segment (ftyp and moov);
//                                    3. binary: one fragment (moof and mdat) per frame, from a
//                                       key frame on.
//                                  Close codes: 4000 "stream changed" (new caps after a
//                                  reconnect: open the socket again), 4001 the camera's codec is
//                                  not for MSE (an MJPEG camera: use /mjpeg), 4002 no video sent
//                                  for kStallSeconds (the camera is down, gone or rebuilt, or the
//                                  browser takes nothing), 1001 the gateway stops, 1011 the
//                                  stream could not be made. Before the upgrade: 404 no such
//                                  camera, 405 not GET, 400 not a websocket handshake, 403 an
//                                  Origin other than the Host asked.
//   GET /api/cameras/NAME/mjpeg    200 multipart/x-mixed-replace; boundary=kavrelframe: each JPEG
//                                  as a part (Content-Type: image/jpeg, Content-Length), until
//                                  the client goes | 404 | 405 | 415 not an MJPEG camera | 503
//                                  before the camera's first frame (Retry-After: 1). HEAD answers
//                                  the headers only.
//
// Errors are JSON {"error": "..."} as on the rest of the API. Access is HttpService's: its early
// handler checks the credentials once a request's headers are in, for these paths as for every
// other (the websocket handshake is an ordinary GET until answered 101), and a refused request
// carries its 401 by the time this service looks at it, which then leaves it alone.
//
// Each stream is a WebViewer of the camera's feed (GatewayControl::AddViewer) and counts in
// bytesSent() the video it has handed to the socket (init segment and fragments; JPEG bytes). A
// socket that closes, a stalled stream or Stop removes the viewer and ends its pipeline.
//
// MSE: per viewer, appsrc (is-live, do-timestamp, a small leaky queue) ! h264parse ! avc, au !
// mp4mux fragment-duration=1 streamable=true ! appsink, built once the first frame says the
// codec; the feed's frames go in from a key frame on. The muxer's output is cut into whole boxes
// on its thread and handed to the main context, which alone touches the websocket. What waits
// there is bounded (kMaxQueuedBytes); a fragment that would pass the bound, or that meets a
// socket whose kernel buffer (a fixed kSocketSendBuffer) is full (so that libsoup's own queue
// would grow), is dropped, and
// so is every fragment after it up to the next key frame: a slow browser sees a jump, never a
// broken picture, and the memory stays at about one fragment beyond the kernel's buffer.
//
// MJPEG: frames wait for the main context in a queue of kMjpegQueuedFrames (the oldest goes);
// a part is appended to the response only while fewer than kMjpegUnwritten parts are still
// unwritten, else the frame is dropped.
//
// Threads: construct, Start, Stop and destroy on the thread that runs the HTTP server's main
// context (the gateway's main thread); the feed's frames arrive on the cameras' threads.
#pragma once

#include <libsoup/soup.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "GatewayControl.h"

namespace kavrel::gateway {

class WebStream;

class WebStreamService {
 public:
  // The MSE socket's send buffer (SO_SNDBUF; Linux doubles it): what a slow browser may have
  // waiting in the kernel before fragments are dropped.
  static constexpr int kSocketSendBuffer = 128 * 1024;
  // Bytes of fragments that may wait for the main context, per MSE viewer.
  static constexpr std::size_t kMaxQueuedBytes = 2 * 1024 * 1024;
  // MJPEG frames waiting for the main context, and parts appended but not yet written.
  static constexpr std::size_t kMjpegQueuedFrames = 2;
  static constexpr std::size_t kMjpegUnwritten = 2;
  // A stream that sent no video for this long is ended (close code 4002 for MSE).
  static constexpr int kStallSeconds = 10;

  // server: the HTTP service's (it outlives this service); its main context is the caller's
  // thread-default one.
  WebStreamService(GatewayControl& control, SoupServer* server);
  ~WebStreamService();  // Stop
  WebStreamService(const WebStreamService&) = delete;
  WebStreamService& operator=(const WebStreamService&) = delete;

  // Takes the two routes from here on.
  void Start();
  // Ends every stream (their viewers removed, pipelines stopped, sockets closed with 1001 or
  // bodies ended), running the main context for up to a few seconds so that the closes go out.
  // Refuses new streams after (503). Call before the cameras stop. Idempotent.
  void Stop();

  // A stream ended: forgotten (main thread, from the stream).
  void Forget(const WebStream* stream);

 private:
  // libsoup's request-read signal: after the early handler (credentials) and before the
  // server's handlers; a request answered here goes no further.
  static void OnRequestRead(SoupServer* server, SoupServerMessage* message, gpointer self);
  void Handle(SoupServerMessage* message);
  void HandleMse(SoupServerMessage* message, const std::string& name, const CameraStatus& status);
  void HandleMjpeg(SoupServerMessage* message, const std::string& name, const CameraStatus& status);
  // The 101 is written: the socket becomes a websocket connection and its stream begins.
  void Upgrade(SoupServerMessage* message);
  static gboolean OnTick(gpointer self);

  GatewayControl& control_;
  SoupServer* const server_;
  GMainContext* const context_;  // a reference; the server's
  // Everything below: the main context's thread only.
  gulong requestReadHandler_ = 0;
  guint tick_ = 0;
  bool stopped_ = false;
  std::vector<std::shared_ptr<WebStream>> streams_;
  // Handshakes answered 101 whose upgrade is yet to come: (message, reference), camera name.
  struct PendingUpgrade {
    SoupServerMessage* message;
    std::string camera;
    std::string codec;
  };
  std::vector<PendingUpgrade> upgrades_;
};

}  // namespace kavrel::gateway
