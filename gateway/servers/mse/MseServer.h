// gateway/servers/mse/MseServer.h - the browsers' live view over Media Source Extensions:
// fragmented MP4 over a websocket.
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
//                                  for WebStream::kStallSeconds (the camera is down, gone or
//                                  rebuilt, or the browser takes nothing), 1001 the gateway
//                                  stops, 1011 the stream could not be made. Before the
//                                  upgrade: 404 no such camera, 405 not GET, 400 not a websocket
//                                  handshake, 403 an Origin other than the Host asked, 503 the
//                                  client's address has WebStreams::kMaxStreamsPerPeer streams
//                                  (or handshakes) open already (Retry-After: 1).
//
// Errors are JSON {"error": "..."} as on the rest of the API. Access is HttpService's: its early
// handler checks the credentials once a request's headers are in, for this path as for every
// other (the websocket handshake is an ordinary GET until answered 101).
//
// Each stream is a reader of the camera's feed (servers/webstream) and counts in bytesSent()
// the init segment and fragments it has handed to the socket. Per viewer, appsrc (is-live,
// do-timestamp, a small leaky queue) ! h264parse ! avc, au ! mp4mux fragment-duration=1
// streamable=true ! appsink, built once the first frame says the codec; the feed's frames go in
// from a key frame on. The muxer's output is cut into whole boxes on its thread and handed to
// the main context, which alone touches the websocket. What waits there is bounded
// (kMaxQueuedBytes); a fragment that would pass the bound, or that meets a socket whose kernel
// buffer (a fixed WebStreams::kSocketSendBuffer) is full (so that libsoup's own queue would
// grow), is dropped, and so is every fragment after it up to the next key frame: a slow browser
// sees a jump, never a broken picture, and the memory stays at about one fragment beyond the
// kernel's buffer. A browser that stops reading is therefore sent nothing once that buffer is
// full, and is ended by the stall rule; its close, which it does not read either, is cut after
// the grace (WebStream.h).
//
// Threads: construct, Register, Stop and destroy on the thread that runs the HTTP server's main
// context (the gateway's main thread); the feed's frames arrive on the cameras' threads.
#pragma once

#include <libsoup/soup.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/GatewayControl.h"
#include "http/HttpService.h"
#include "servers/webstream/WebStream.h"

namespace kavrel::gateway {

class MseServer {
 public:
  // Bytes of fragments that may wait for the main context, per viewer.
  static constexpr std::size_t kMaxQueuedBytes = 2 * 1024 * 1024;

  // The caller's thread-default main context is the HTTP server's.
  explicit MseServer(GatewayControl& control);
  ~MseServer();  // Stop
  MseServer(const MseServer&) = delete;
  MseServer& operator=(const MseServer&) = delete;

  // Takes the route from here on.
  void Register(HttpService& http);
  // Ends every stream (see WebStreams::Stop); new ones are refused (503) after. Idempotent.
  void Stop();

 private:
  void Handle(SoupServerMessage* message, const HttpRequest& request);
  // The 101 is written: the socket becomes a websocket connection and its stream begins.
  void Upgrade(SoupServerMessage* message);
  // The handshake's message finished without its upgrade.
  void DropUpgrade(SoupServerMessage* message);
  // The streams and the handshakes under way from peer.
  std::size_t StreamsFrom(const std::string& peer) const;

  GatewayControl& control_;
  GMainContext* const context_;  // a reference
  WebStreams streams_;
  // The main context's thread only: handshakes answered 101 whose upgrade is yet to come
  // (message, a reference), with the camera they asked for.
  struct PendingUpgrade {
    SoupServerMessage* message;
    std::string camera;
    std::string codec;
    std::string peer;
  };
  std::vector<PendingUpgrade> upgrades_;
};

}  // namespace kavrel::gateway
