// gateway/servers/webrtc/WebRtcService.h - live view in the browser over WebRTC: a camera's H.264
// as it comes, without transcoding, one webrtcbin a viewer.
//
//   POST   /api/cameras/NAME/webrtc   (empty body) 201 {"session": ID, "sdp": OFFER} | 404 no
//                                     such camera | 415 the camera is not H.264 | 503 no frame
//                                     from the camera yet (Retry-After: 1), no offer or no ICE
//                                     candidates in time, too many viewers
//   POST   /api/webrtc/ID             body {"sdp": ANSWER}: 204 | 400 bad body, or an answer
//                                     webrtcbin refuses | 404 unknown ID | 409 already answered
//   DELETE /api/webrtc/ID             204, the viewer ended | 404 unknown ID
//
// The gateway makes the offer and the browser answers (the payload type is the gateway's, 96).
// The offer carries every ICE candidate of the gateway (no trickle): the route waits for the
// camera's next key frame (the offer needs the stream's caps), the offer and the end of ICE
// gathering, kOfferWait in all. The candidates are on the listen address when it is one address
// (127.0.0.1: loopback only, which libnice leaves out unless told), on the host's addresses when
// it is a wildcard. The answer may carry the browser's candidates; without them the browser's
// checks find their way in (peer-reflexive). ID: 16 random bytes as hex, unguessable.
//
// Each viewer is a pipeline fed from the camera's one feed (no second NSS session),
//
//   appsrc is-live=true format=time do-timestamp=true (leaky, kQueueFrames) !
//     h264parse config-interval=-1 ! rtph264pay config-interval=-1 aggregate-mode=zero-latency
//     pt=96 ! application/x-rtp,media=video,encoding-name=H264,payload=96 !
//     webrtcbin bundle-policy=max-bundle latency=0
//
// The offer takes the first key frame's caps; then the frames wait for the peer (ICE and DTLS
// connected) and start at its next key frame (and at a key frame again after the camera's
// session was rebuilt), so that the peer's decoder never starts without its reference. It counts
// among the camera's viewers and adds the bytes it sends once connected to the camera's
// bytes_served. A viewer ends on DELETE, when no answer came within kAnswerWait of the offer,
// when ICE fails or closes, when ICE stays disconnected kDisconnectedWait, when its pipeline
// errs, and at Stop. ICE keepalives are checks the peer must answer: a peer gone without a word
// (a closed tab, a lost network) fails ICE in about 50 s (libnice's keepalive period and
// retries). A page that leaves should DELETE its session (fetch with keepalive: true).
//
// A viewer of a camera that a reload rebuilds or removes is let go of the feed by the camera
// set; its session stays (silent) until the page deletes it or goes.
//
// Threads: construct, Register, Stop and destroy on the main loop's thread, which runs every
// handler. webrtcbin's signals come on its own threads: they only record what happened and hand
// the rest to the main loop, which alone builds, answers and ends viewers.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "core/GatewayControl.h"
#include "http/HttpService.h"

namespace kavrel::gateway {

constexpr std::chrono::milliseconds kOfferWait{6000};
constexpr std::chrono::milliseconds kAnswerWait{15000};
constexpr std::chrono::milliseconds kDisconnectedWait{10000};
// The most viewers over WebRTC at once, over all cameras.
constexpr std::size_t kMaxWebRtcViewers = 32;

class WebRtcService {
 public:
  // listenAddress: the gateway's (GatewayConfig::listenAddress), for the ICE candidates.
  WebRtcService(GatewayControl& control, std::string listenAddress);
  // Stops (see Stop).
  ~WebRtcService();
  WebRtcService(const WebRtcService&) = delete;
  WebRtcService& operator=(const WebRtcService&) = delete;

  // Adds the routes above to http.
  void Register(HttpService& http);
  // Ends every viewer: each leaves its camera's feed and its pipeline goes to NULL and is
  // freed. Call it before the cameras stop. Idempotent.
  void Stop();

  struct Session;    // one viewer's pipeline and what its signals share
  struct Token;      // how a deferred call finds the service while it lives
  enum class Event;  // what a signal hands to the main loop

 private:
  HttpResponse Offer(const HttpRequest& request);
  HttpResponse Answer(const HttpRequest& request);
  // Ends the viewer of id, if there is one; why goes to the log.
  void End(const std::string& id, const std::string& why);
  // On the main loop: something a viewer's signals or timers reported.
  void OnEvent(const std::string& id, Event event);
  // Calls OnEvent(id, event) on the main loop after delay (0: as soon as it runs again), while
  // the service lives.
  void Later(const std::string& id, Event event, std::chrono::milliseconds delay);
  // A deferred call's source callback (data: what to call OnEvent with).
  static gboolean RunDeferred(gpointer data);

  GatewayControl& control_;
  const std::string listenAddress_;
  GMainContext* const context_;  // the main loop's; a reference
  // The main loop's thread only: handlers, deferred calls and Stop all run there.
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::shared_ptr<Token> token_;  // reset first when the service goes (main loop's thread)
};

}  // namespace kavrel::gateway
