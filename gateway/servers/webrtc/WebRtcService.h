// gateway/servers/webrtc/WebRtcService.h - live view over WebRTC, signalled by WHEP (the
// WebRTC-HTTP Egress Protocol): a camera's H.264 as it comes, without transcoding, one webrtcbin
// a viewer (WebRtcViewer.h).
//
//   POST    /api/cameras/NAME/whep   body: the client's SDP offer (Content-Type: application/sdp;
//                                    recvonly H.264 video). 201 application/sdp, the answer with
//                                    every ICE candidate of the gateway; Location: /api/whep/ID
//                                    (the session), ETag: the entity-tag of its ICE session |
//                                    400 not an offer, or one webrtcbin refuses | 404 no such
//                                    camera | 415 not application/sdp, an offer without H.264
//                                    (packetization-mode=1), or a camera that is not H.264 |
//                                    503 (Retry-After: 1) the camera is not streaming or sent no
//                                    frame within kOfferWait, too many viewers (kMaxWebRtcViewers
//                                    in all, kMaxWebRtcViewersPerPeer from one address), the
//                                    answer not made within kOfferWait
//   PATCH   /api/whep/ID             body: application/trickle-ice-sdpfrag, the client's
//                                    candidates (If-Match: the ETag, or none). 204 | 400 not a
//                                    fragment | 404 unknown ID | 412 If-Match names another ICE
//                                    session | 415 another Content-Type | 422 an ICE restart
//                                    (If-Match: *, or other ICE credentials), which the gateway
//                                    does not do: the client POSTs anew
//   DELETE  /api/whep/ID             200, the viewer ended | 404 unknown ID
//   OPTIONS either path              204 with Allow (and Accept-Post: application/sdp on the
//                                    first, Accept-Patch on the second), for any NAME and ID
//                                    alike: OPTIONS needs no credentials and reveals nothing
//
// CORS: a request whose Origin is one of corsOrigins (GatewayConfig::corsOrigins) gets
// Access-Control-Allow-Origin with it, the methods and headers a WHEP client uses, and
// Access-Control-Expose-Headers: Location, ETag, on every answer of these routes and on the
// preflight; any other origin gets none. The credentials check (HttpService) comes first: its
// 401s carry no CORS headers.
//
// Another method on either path is 405 with Allow. The answer takes the offer's payload type
// (the first H.264 with packetization-mode=1 of its first video m-line) and echoes its
// profile-level-id (WhepSdp.h).
//
// The gateway never trickles its own candidates (WHEP carries the server's in the answer only,
// short of an extension): the POST's answer waits for the end of ICE gathering. It waits as well
// for the camera's feed to hand the viewer a frame, so that an answer promises pictures; it does
// not wait for a key frame: the frames go to the peer from the first key frame after it connects.
// All of it is bounded by kOfferWait; the main loop waits for none of it (the route is deferred,
// and each step is a callback that hands its result back to the main loop).
//
// Each viewer is a pipeline fed from the camera's one feed (no second NSS session). It counts
// among the camera's viewers from the POST on, and adds the bytes it sends once connected to the
// camera's bytes_served. A viewer ends, with one log line saying why (as its start has one):
// on DELETE; when its POST fails, times out or its client left before the answer; when ICE
// has not connected within kConnectWait of the answer; when ICE fails or closes, or stays
// disconnected kDisconnectedWait; when its pipeline errs; and at Stop. ICE keepalives are
// checks the peer must answer: a peer gone without a word (a closed tab, a lost network) fails
// ICE in about 50 s. A page that leaves should DELETE its session (fetch with keepalive: true).
//
// A viewer of a camera that a reload rebuilds or removes is let go of the feed by the camera
// set; its session stays (silent) until the client deletes it or goes.
//
// Threads: construct, Register, SetCorsOrigins, Stop and destroy on the main loop's thread,
// which runs every handler. webrtcbin's signals come on its own threads: they only record what
// happened and hand the rest to the main loop, which alone builds, answers and ends viewers.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/WorkQueue.h"
#include "core/GatewayControl.h"
#include "http/HttpService.h"
#include "servers/webrtc/WebRtcViewer.h"
#include "servers/webrtc/WhepSdp.h"

namespace kavrel::gateway {

// The POST's bound: a frame from the camera, the answer and ICE gathering.
constexpr std::chrono::milliseconds kOfferWait{6000};
// From the answer to ICE connected.
constexpr std::chrono::milliseconds kConnectWait{15000};
constexpr std::chrono::milliseconds kDisconnectedWait{10000};
// The most viewers over WebRTC at once, over all cameras, and from one peer address.
constexpr std::size_t kMaxWebRtcViewers = 32;
constexpr std::size_t kMaxWebRtcViewersPerPeer = 8;
// The candidates a viewer's PATCHes may add in all.
constexpr std::size_t kMaxRemoteCandidates = 64;

class WebRtcService {
 public:
  // listenAddress: the gateway's (GatewayConfig::listenAddress), for the ICE candidates;
  // corsOrigins: the origins whose pages may use the routes (GatewayConfig::corsOrigins);
  // teardown, where an ended viewer's pipeline is taken down (its threads joined) off the main
  // loop: the gateway's work queue, which outlives the service; null takes it down at once.
  WebRtcService(GatewayControl& control, std::string listenAddress,
                std::vector<std::string> corsOrigins, WorkQueue* teardown = nullptr);
  // Stops (see Stop).
  ~WebRtcService();
  WebRtcService(const WebRtcService&) = delete;
  WebRtcService& operator=(const WebRtcService&) = delete;

  // Adds the routes above to http.
  void Register(HttpService& http);
  // The origins from now on (a reload).
  void SetCorsOrigins(std::vector<std::string> corsOrigins);
  // Ends every viewer: each leaves its camera's feed, a POST still waiting is answered 503, and
  // its pipeline goes to NULL and is freed. Call it before the cameras stop. Idempotent.
  void Stop();

  struct Session;  // one viewer as the main loop holds it
  struct Token;    // how a deferred call finds the service while it lives
  // What a viewer's bound that ran out is for.
  enum class Due { kOffer, kConnect, kDisconnected };
  using Happening = std::variant<WebRtcViewer::Event, Due>;

 private:
  void Offer(const HttpRequest& request, HttpReply reply);
  // The POST's checks before anything is built; nullopt when the offer may go on.
  std::optional<HttpResponse> Refusal(const HttpRequest& request, WhepOffer* offer);
  void Begin(const HttpRequest& request, WhepOffer offer, HttpReply reply);
  HttpResponse Resource(const HttpRequest& request);
  HttpResponse Patch(Session& session, const HttpRequest& request);
  // Calls OnHappening(id, what) on the main loop after delay (0: as soon as it runs again),
  // while the service lives; the session keeps the source, so that its end cancels it.
  void Later(const std::string& id, Happening what, std::chrono::milliseconds delay);
  static gboolean RunDeferred(gpointer data);
  // On the main loop: something a viewer reported, or one of its bounds.
  void OnHappening(const std::string& id, Happening what);
  void OnNegotiation(Session& session, WebRtcViewer::Event event);
  void OnDue(Session& session, Due due);
  void OnIceChanged(Session& session);
  // Sends the 201 once the POST has all it waits for.
  void AnswerIfReady(Session& session);
  // Answers the session's waiting POST with response and ends it; why goes to the log.
  void Fail(const std::string& id, const HttpResponse& response, const std::string& why);
  // Ends the viewer of id, if there is one; a POST still waiting is answered 503. why goes to
  // the log.
  void End(const std::string& id, const std::string& why);
  // response with the CORS headers for origin (the request's Origin), when it is allowed.
  HttpResponse WithCors(HttpResponse response, const std::string& origin) const;
  HttpResponse Options(const HttpRequest& request, bool endpoint) const;

  GatewayControl& control_;
  const std::string listenAddress_;
  WorkQueue* const teardown_;
  GMainContext* const context_;  // the main loop's; a reference
  // The main loop's thread only: handlers, deferred calls and Stop all run there.
  std::vector<std::string> corsOrigins_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  bool stopping_ = false;         // Stop began: pipelines go down at once
  std::shared_ptr<Token> token_;  // reset first when the service goes (main loop's thread)
};

}  // namespace kavrel::gateway
