// gateway/servers/webrtc/WebRtcService.cpp - see WebRtcService.h.
#include "servers/webrtc/WebRtcService.h"

// The WebRTC library's API (gst-plugins-bad) is marked unstable; the build uses the version the
// system has (GStreamer 1.22 and later).
#define GST_USE_UNSTABLE_API 1
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/Log.h"
#include "common/Random.h"

namespace kavrel::gateway {

namespace {

constexpr char kSessionPrefix[] = "/api/whep/";
constexpr char kSdpType[] = "application/sdp";
constexpr char kFragmentType[] = "application/trickle-ice-sdpfrag";
constexpr char kEndpointAllow[] = "OPTIONS, POST";
constexpr char kSessionAllow[] = "OPTIONS, PATCH, DELETE";
// How long a browser may keep a preflight's answer.
constexpr char kCorsMaxAgeSeconds[] = "600";
// A session's ID: unguessable, as it is all a DELETE or a PATCH needs beyond the credentials.
constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kEtagBytes = 8;

// The first 8 characters of an ID, for the log: enough to tell viewers apart, not enough to
// take one over.
std::string Short(const std::string& id) { return id.substr(0, 8); }

const char* CodecName(const std::string& codec) {
  if (codec == "h265") return "H.265";
  if (codec == "mjpeg") return "MJPEG";
  return codec.c_str();
}

std::string Ms(std::chrono::milliseconds wait) { return std::to_string(wait.count()) + " ms"; }

}  // namespace

struct WebRtcService::Token {
  WebRtcService* service;
};

// One viewer, as the main loop holds it.
struct WebRtcService::Session {
  std::string id;
  std::string camera;
  std::string peer;    // the client's address, for the per-peer limit and the log
  std::string origin;  // the POST's Origin, for the CORS headers of its answer
  std::string etag;    // the entity-tag of the viewer's one ICE session
  WhepOffer offer;
  std::unique_ptr<WebRtcViewer> viewer;
  bool inFeed = false;
  std::optional<HttpReply> reply;  // the POST's answer, while it waits
  bool frameSeen = false;          // what the POST waits for
  bool localSet = false;
  bool gathered = false;
  bool connectedOnce = false;  // logged as connected
  std::size_t remoteCandidates = 0;
  std::vector<GSource*> timers;  // owned; destroyed with the session
};

namespace {

struct Deferred {
  std::weak_ptr<WebRtcService::Token> token;
  std::string id;
  WebRtcService::Happening what;
};

// Runs fn with a Deferred for (id, what) on context after delayMs (0: as soon as it runs
// again), from any thread. made: the source, for the caller to keep (else the source keeps
// itself until it has run).
void Post(const std::weak_ptr<WebRtcService::Token>& token, const std::string& id,
          WebRtcService::Happening what, guint delayMs, GMainContext* context, GSourceFunc fn,
          GSource** made) {
  GSource* source = delayMs == 0 ? g_idle_source_new() : g_timeout_source_new(delayMs);
  g_source_set_callback(source, fn, new Deferred{token, id, what},
                        [](gpointer d) { delete static_cast<Deferred*>(d); });
  g_source_attach(source, context);
  if (made != nullptr) {
    *made = source;
  } else {
    g_source_unref(source);
  }
}

}  // namespace

WebRtcService::WebRtcService(GatewayControl& control, std::string listenAddress,
                             std::vector<std::string> corsOrigins, WorkQueue* teardown)
    : control_(control),
      listenAddress_(std::move(listenAddress)),
      teardown_(teardown),
      context_(g_main_context_ref_thread_default()),
      corsOrigins_(std::move(corsOrigins)),
      token_(std::make_shared<Token>(Token{this})) {}

WebRtcService::~WebRtcService() {
  Stop();
  token_.reset();
  g_main_context_unref(context_);
}

void WebRtcService::Register(HttpService& http) {
  http.AddDeferredHandler(
      CameraRoute("*", "whep"),
      [this](const HttpRequest& request, HttpReply reply) { Offer(request, std::move(reply)); });
  http.AddHandler(kSessionPrefix, [this](const HttpRequest& request) { return Resource(request); });
}

void WebRtcService::SetCorsOrigins(std::vector<std::string> corsOrigins) {
  corsOrigins_ = std::move(corsOrigins);
}

void WebRtcService::Stop() {
  stopping_ = true;  // the pipelines go down here, before the cameras stop
  while (!sessions_.empty()) End(sessions_.begin()->first, "the gateway stops");
}

gboolean WebRtcService::RunDeferred(gpointer data) {
  const auto* deferred = static_cast<Deferred*>(data);
  // The service is gone when its token is: the call has nobody to go to.
  if (const auto token = deferred->token.lock()) {
    token->service->OnHappening(deferred->id, deferred->what);
  }
  return G_SOURCE_REMOVE;
}

void WebRtcService::Later(const std::string& id, Happening what, std::chrono::milliseconds delay) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  GSource* source = nullptr;
  Post(token_, id, what, static_cast<guint>(delay.count()), context_, RunDeferred, &source);
  it->second->timers.push_back(source);
}

// --- The routes.

void WebRtcService::Offer(const HttpRequest& request, HttpReply reply) {
  if (request.method == "OPTIONS") {
    reply.Send(Options(request, true));
    return;
  }
  WhepOffer offer;
  if (auto refused = Refusal(request, &offer)) {
    reply.Send(WithCors(std::move(*refused), request.Header("Origin")));
    return;
  }
  Begin(request, std::move(offer), std::move(reply));
}

std::optional<HttpResponse> WebRtcService::Refusal(const HttpRequest& request, WhepOffer* offer) {
  if (request.method != "POST") return HttpResponse::MethodNotAllowed(kEndpointAllow);
  if (!IsMediaType(request.Header("Content-Type"), kSdpType)) {
    return HttpResponse::Error(SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE,
                               "the offer goes as Content-Type: application/sdp");
  }
  // /api/cameras/NAME/whep (the route's pattern holds NAME to one segment)
  const std::string name = CameraNameOf(request);
  CameraStatus status;
  if (!control_.Camera(name, &status)) {
    return HttpResponse::Error(SOUP_STATUS_NOT_FOUND, "no camera named \"" + name + "\"");
  }
  if (status.codec.empty()) {
    return HttpResponse::Unavailable("camera " + name +
                                     " has sent no frame yet: its codec is not known");
  }
  if (status.codec != "h264") {
    return HttpResponse::Error(SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE,
                               "camera " + name + " sends " + CodecName(status.codec) +
                                   ": WebRTC carries H.264 only (watch this camera another way)");
  }
  if (status.state != CameraState::kStreaming) {
    return HttpResponse::Unavailable("camera " + name + " is " + CameraStateName(status.state));
  }
  if (sessions_.size() >= kMaxWebRtcViewers) {
    return HttpResponse::Unavailable("too many WebRTC viewers (" +
                                     std::to_string(kMaxWebRtcViewers) + ")");
  }
  const auto fromPeer = std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
    return entry.second->peer == request.peer;
  });
  if (static_cast<std::size_t>(fromPeer) >= kMaxWebRtcViewersPerPeer) {
    return HttpResponse::Unavailable("too many WebRTC viewers from " + request.peer + " (" +
                                     std::to_string(kMaxWebRtcViewersPerPeer) + ")");
  }
  std::string why;
  switch (ReadWhepOffer(request.body, offer, &why)) {
    case OfferFault::kNone:
      return std::nullopt;
    case OfferFault::kMalformed:
      return HttpResponse::Error(SOUP_STATUS_BAD_REQUEST, "not a WHEP offer: " + why);
    case OfferFault::kNoH264:
      return HttpResponse::Error(SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE, why);
  }
  return HttpResponse::Error(SOUP_STATUS_BAD_REQUEST, "not a WHEP offer");
}

void WebRtcService::Begin(const HttpRequest& request, WhepOffer offer, HttpReply reply) {
  auto session = std::make_shared<Session>();
  session->id = RandomHex(kIdBytes);
  session->camera = CameraNameOf(request);
  session->peer = request.peer;
  session->origin = request.Header("Origin");
  session->etag = "\"" + RandomHex(kEtagBytes) + "\"";
  session->offer = std::move(offer);
  session->reply = std::move(reply);
  // The viewer's threads reach the main loop through this, while the service lives.
  std::shared_ptr<GMainContext> context(g_main_context_ref(context_), g_main_context_unref);
  session->viewer = std::make_unique<WebRtcViewer>(
      [token = std::weak_ptr<Token>(token_), id = session->id, context](WebRtcViewer::Event e) {
        Post(token, id, e, 0, context.get(), RunDeferred, nullptr);
      });
  const std::string id = session->id;
  sessions_.emplace(id, session);  // from here on End(id) undoes everything
  LogLine("camera " + session->camera + ": WebRTC viewer " + Short(id) + " starts (from " +
          (session->peer.empty() ? "an unknown peer" : session->peer) + ")");
  std::string error;
  if (!session->viewer->Start(session->offer.payloadType, listenAddress_, &error)) {
    Fail(id, HttpResponse::Error(SOUP_STATUS_INTERNAL_SERVER_ERROR, error), error);
    return;
  }
  if (control_.AddViewer(session->camera, session->viewer->feedSide()) != ControlResult::kOk) {
    Fail(id,
         HttpResponse::Error(SOUP_STATUS_NOT_FOUND, "no camera named \"" + session->camera + "\""),
         "its camera is gone");
    return;
  }
  session->inFeed = true;
  Later(id, Due::kOffer, kOfferWait);
  session->viewer->SetRemoteOffer(session->offer.sdp.get());
}

HttpResponse WebRtcService::Resource(const HttpRequest& request) {
  if (request.method == "OPTIONS") return Options(request, false);
  const std::string origin = request.Header("Origin");
  if (request.method != "PATCH" && request.method != "DELETE") {
    return WithCors(HttpResponse::MethodNotAllowed(kSessionAllow), origin);
  }
  const std::string id = request.path.substr(std::strlen(kSessionPrefix));
  const auto it = sessions_.find(id);
  if (id.empty() || it == sessions_.end()) {
    return WithCors(HttpResponse::Error(SOUP_STATUS_NOT_FOUND, "no WHEP session with that ID"),
                    origin);
  }
  if (request.method == "PATCH") return WithCors(Patch(*it->second, request), origin);
  End(id, "ended by its viewer");
  HttpResponse ended;
  ended.contentType = "text/plain";
  return WithCors(std::move(ended), origin);
}

HttpResponse WebRtcService::Patch(Session& session, const HttpRequest& request) {
  if (!IsMediaType(request.Header("Content-Type"), kFragmentType)) {
    return HttpResponse::Error(SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE,
                               std::string("candidates go as Content-Type: ") + kFragmentType);
  }
  constexpr unsigned kUnprocessable = 422;
  const char* kNoRestart = "the gateway does not restart ICE: POST a new offer instead";
  switch (CheckIfMatch(request.Header("If-Match"), session.etag)) {
    case IfMatch::kAny:
      return HttpResponse::Error(kUnprocessable, kNoRestart);
    case IfMatch::kFails:
      return HttpResponse::Error(SOUP_STATUS_PRECONDITION_FAILED,
                                 "If-Match names another ICE session than " + session.etag);
    case IfMatch::kAbsent:
    case IfMatch::kMatches:
      break;
  }
  TrickleFragment fragment;
  std::string why;
  if (!ReadTrickleFragment(request.body, session.offer, &fragment, &why)) {
    return HttpResponse::Error(SOUP_STATUS_BAD_REQUEST, "not a trickle ICE fragment: " + why);
  }
  if ((!fragment.iceUfrag.empty() && fragment.iceUfrag != session.offer.iceUfrag) ||
      (!fragment.icePwd.empty() && fragment.icePwd != session.offer.icePwd)) {
    return HttpResponse::Error(kUnprocessable, kNoRestart);
  }
  if (session.remoteCandidates + fragment.candidates.size() > kMaxRemoteCandidates) {
    return HttpResponse::Error(
        SOUP_STATUS_BAD_REQUEST,
        "a session takes " + std::to_string(kMaxRemoteCandidates) + " candidates at most");
  }
  for (const TrickleCandidate& candidate : fragment.candidates) {
    session.viewer->AddRemoteCandidate(candidate.mline, candidate.candidate);
  }
  session.remoteCandidates += fragment.candidates.size();
  return HttpResponse::NoContent();
}

HttpResponse WebRtcService::Options(const HttpRequest& request, bool endpoint) const {
  HttpResponse response = HttpResponse::NoContent();
  response.headers.emplace_back("Allow", endpoint ? kEndpointAllow : kSessionAllow);
  if (endpoint) {
    response.headers.emplace_back("Accept-Post", kSdpType);
  } else {
    response.headers.emplace_back("Accept-Patch", kFragmentType);
  }
  return WithCors(std::move(response), request.Header("Origin"));
}

HttpResponse WebRtcService::WithCors(HttpResponse response, const std::string& origin) const {
  if (corsOrigins_.empty()) return response;
  // A cache between gateway and browser must not give one origin's answer to another.
  response.headers.emplace_back("Vary", "Origin");
  const bool allowed =
      !origin.empty() && std::any_of(corsOrigins_.begin(), corsOrigins_.end(), [&](const auto& o) {
        return g_ascii_strcasecmp(o.c_str(), origin.c_str()) == 0;
      });
  if (!allowed) return response;
  response.headers.emplace_back("Access-Control-Allow-Origin", origin);
  response.headers.emplace_back("Access-Control-Allow-Methods", "OPTIONS, POST, PATCH, DELETE");
  response.headers.emplace_back("Access-Control-Allow-Headers",
                                "Authorization, Content-Type, If-Match");
  response.headers.emplace_back("Access-Control-Expose-Headers", "Location, ETag");
  response.headers.emplace_back("Access-Control-Max-Age", kCorsMaxAgeSeconds);
  return response;
}

// --- What the viewers report, and their bounds.

void WebRtcService::OnHappening(const std::string& id, Happening what) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;  // a viewer that ended: nothing to do
  Session& session = *it->second;
  if (const auto* due = std::get_if<Due>(&what)) {
    OnDue(session, *due);
    return;
  }
  const auto event = std::get<WebRtcViewer::Event>(what);
  if (event == WebRtcViewer::Event::kIceChanged) {
    OnIceChanged(session);
  } else if (event == WebRtcViewer::Event::kPipelineError) {
    End(id, "pipeline error: " + session.viewer->PipelineFailure());
  } else {
    OnNegotiation(session, event);
  }
}

void WebRtcService::OnNegotiation(Session& session, WebRtcViewer::Event event) {
  if (!session.reply) return;  // answered, or failed, already
  const std::string failure = session.viewer->StepFailure();
  switch (event) {
    case WebRtcViewer::Event::kFrameSeen:
      session.frameSeen = true;
      break;
    case WebRtcViewer::Event::kRemoteSet:
      if (!failure.empty()) {
        Fail(session.id, HttpResponse::Error(SOUP_STATUS_BAD_REQUEST, "offer refused: " + failure),
             "its offer was refused: " + failure);
      } else {
        session.viewer->CreateAnswer();
      }
      return;
    case WebRtcViewer::Event::kAnswerMade:
      if (!failure.empty()) {
        Fail(session.id,
             HttpResponse::Error(SOUP_STATUS_BAD_REQUEST, "no answer to the offer: " + failure),
             "no answer to its offer: " + failure);
      } else {
        session.viewer->SetLocalAnswer();
      }
      return;
    case WebRtcViewer::Event::kLocalSet:
      if (!failure.empty()) {
        Fail(session.id,
             HttpResponse::Error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "answer not set: " + failure),
             "its answer was not set: " + failure);
        return;
      }
      session.localSet = true;
      break;
    case WebRtcViewer::Event::kGathered:
      session.gathered = true;
      break;
    case WebRtcViewer::Event::kIceChanged:
    case WebRtcViewer::Event::kPipelineError:
      return;  // (OnHappening's)
  }
  AnswerIfReady(session);
}

void WebRtcService::AnswerIfReady(Session& session) {
  if (!session.reply || !session.frameSeen || !session.localSet || !session.gathered) return;
  const std::string id = session.id;
  GstSDPMessage* local = session.viewer->CopyLocalDescription();
  if (local == nullptr) {
    Fail(id, HttpResponse::Error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "no local description"),
         "no local description");
    return;
  }
  EchoProfileLevelId(local, session.offer);
  gchar* text = gst_sdp_message_as_text(local);
  gst_sdp_message_free(local);
  HttpResponse created;
  created.status = SOUP_STATUS_CREATED;
  created.contentType = kSdpType;
  created.body = text != nullptr ? text : "";
  g_free(text);
  created.headers.emplace_back("Location", kSessionPrefix + id);
  created.headers.emplace_back("ETag", session.etag);
  if (session.reply->ClientGone()) {
    End(id, "its client left before the answer");
    return;
  }
  const HttpReply reply = std::move(*session.reply);
  session.reply.reset();
  reply.Send(WithCors(std::move(created), session.origin));
  Later(id, Due::kConnect, kConnectWait);
}

void WebRtcService::OnDue(Session& session, Due due) {
  const int state = session.viewer->iceState();
  switch (due) {
    case Due::kOffer: {
      if (!session.reply) return;
      const char* missing = !session.frameSeen  ? "no frame from the camera"
                            : !session.localSet ? "no answer from webrtcbin"
                                                : "ICE gathering did not end";
      Fail(session.id,
           HttpResponse::Unavailable(std::string(missing) + " within " + Ms(kOfferWait)),
           std::string(missing) + " within " + Ms(kOfferWait));
      return;
    }
    case Due::kConnect:
      if (!session.connectedOnce && !IceConnected(state)) {
        End(session.id, "ICE did not connect within " + Ms(kConnectWait) + " of the answer");
      }
      return;
    case Due::kDisconnected:
      if (state == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED) {
        End(session.id, "ICE disconnected for " + Ms(kDisconnectedWait));
      }
      return;
  }
}

void WebRtcService::OnIceChanged(Session& session) {
  const int state = session.viewer->iceState();
  if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) {
    End(session.id, "ICE failed");
  } else if (state == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED) {
    End(session.id, "ICE closed");
  } else if (state == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED) {
    Later(session.id, Due::kDisconnected, kDisconnectedWait);
  } else if (IceConnected(state) && !session.connectedOnce) {
    session.connectedOnce = true;
    LogLine("camera " + session.camera + ": WebRTC viewer " + Short(session.id) + " connected");
  }
}

void WebRtcService::Fail(const std::string& id, const HttpResponse& response,
                         const std::string& why) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  Session& session = *it->second;
  if (session.reply) {
    const HttpReply reply = std::move(*session.reply);
    session.reply.reset();
    reply.Send(WithCors(response, session.origin));
  }
  End(id, why);
}

void WebRtcService::End(const std::string& idAsked, const std::string& why) {
  // A copy: the caller's may be the map's own key or the session's, which the erase frees.
  const std::string id = idAsked;
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  const std::shared_ptr<Session> session = it->second;
  sessions_.erase(it);
  for (GSource* timer : session->timers) {
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  if (session->reply) {
    const HttpReply reply = std::move(*session->reply);
    session->reply.reset();
    reply.Send(WithCors(HttpResponse::Unavailable("the viewer ended: " + why), session->origin));
  }
  // No frame reaches the appsrc after this (but one being handed over, which the stopping
  // appsrc refuses).
  if (session->inFeed) control_.RemoveViewer(session->viewer->feedSide().get());
  const std::uint64_t sent = session->viewer->bytesSent();
  // Taking a webrtcbin down joins its threads (a few milliseconds): off the main loop while the
  // gateway runs. A job the queue refuses or drops takes it down where it is destroyed.
  std::shared_ptr<WebRtcViewer> viewer(std::move(session->viewer));
  if (stopping_ || teardown_ == nullptr || !teardown_->Post([viewer] { viewer->Stop(); })) {
    viewer->Stop();
  }
  LogLine("camera " + session->camera + ": WebRTC viewer " + Short(id) + " ended (" + why + "), " +
          std::to_string(sent) + " bytes sent");
}

}  // namespace kavrel::gateway
