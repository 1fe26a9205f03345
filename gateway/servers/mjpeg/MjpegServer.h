// gateway/servers/mjpeg/MjpegServer.h - the browsers' live view of an MJPEG camera: its JPEGs
// as a multipart HTTP body, which an <img> shows as they come.
//
//   GET /api/cameras/NAME/mjpeg    200 multipart/x-mixed-replace; boundary=kavrelframe: each JPEG
//                                  as a part (Content-Type: image/jpeg, Content-Length), until
//                                  the client goes | 404 | 405 | 415 not an MJPEG camera | 503
//                                  before the camera's first frame, or when the client's address
//                                  has WebStreams::kMaxStreamsPerPeer streams open already
//                                  (Retry-After: 1). HEAD answers the headers only.
//
// Errors are JSON {"error": "..."} as on the rest of the API; access is HttpService's. Each
// stream is a reader of the camera's feed (servers/webstream) and counts the JPEG bytes that
// libsoup has written to the socket (a part counts once all of it is written). Frames wait for
// the main context in a queue of kQueuedFrames (the oldest goes); a part is appended to the
// response only while fewer than kUnwritten parts are still unwritten, else the frame is
// dropped. A client that stops reading fills the socket's buffer (a fixed
// WebStreams::kSocketSendBuffer), so nothing more is written, and it is ended
// WebStream::kStallSeconds later; the end of its body, which it does not read either, is cut
// after the grace (WebStream.h).
//
// Threads: construct, Register, Stop and destroy on the thread that runs the HTTP server's main
// context (the gateway's main thread); the feed's frames arrive on the cameras' threads.
#pragma once

#include <libsoup/soup.h>

#include <cstddef>

#include "core/GatewayControl.h"
#include "http/HttpService.h"
#include "servers/webstream/WebStream.h"

namespace kavrel::gateway {

class MjpegServer {
 public:
  // Frames waiting for the main context, and parts appended but not yet written.
  static constexpr std::size_t kQueuedFrames = 2;
  static constexpr std::size_t kUnwritten = 2;

  // The caller's thread-default main context is the HTTP server's.
  explicit MjpegServer(GatewayControl& control);
  ~MjpegServer();  // Stop
  MjpegServer(const MjpegServer&) = delete;
  MjpegServer& operator=(const MjpegServer&) = delete;

  // Takes the route from here on.
  void Register(HttpService& http);
  // Ends every stream (see WebStreams::Stop); new ones are refused (503) after. Idempotent.
  void Stop();

 private:
  void Handle(SoupServerMessage* message, const HttpRequest& request);

  GatewayControl& control_;
  GMainContext* const context_;  // a reference
  WebStreams streams_;
};

}  // namespace kavrel::gateway
