// gateway/servers/webrtc/WebRtcService.cpp - see WebRtcService.h.
#include "servers/webrtc/WebRtcService.h"

// The WebRTC library's API (gst-plugins-bad) is marked unstable; the build uses the version the
// system has (GStreamer 1.22 and later).
#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <sys/random.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Log.h"
#include "common/Random.h"
#include "core/FrameFeed.h"
#include "platform/Mutex.h"

namespace kavrel::gateway {

namespace {

using platform::MutexLock;

constexpr char kSessionPrefix[] = "/api/webrtc/";
// A viewer's appsrc holds at most this many frames; a stalled viewer drops the oldest rather
// than hold up the camera's streaming thread.
constexpr int kQueueFrames = 10;
// How long the answer route waits for webrtcbin to take the answer.
constexpr std::chrono::milliseconds kAnswerApplyWait{5000};
// An answer is a few kilobytes; HttpService bounds every body as well.
constexpr std::size_t kMaxAnswerBody = 32 * 1024;

const std::string kLaunch =
    "appsrc name=feed is-live=true format=time do-timestamp=true min-latency=0 max-bytes=0 "
    "max-buffers=" +
    std::to_string(kQueueFrames) +
    " leaky-type=downstream ! h264parse config-interval=-1 ! rtph264pay config-interval=-1 "
    "aggregate-mode=zero-latency pt=96 ! "
    "application/x-rtp,media=video,encoding-name=H264,payload=96 ! "
    "webrtcbin name=webrtc bundle-policy=max-bundle latency=0";

// The first 8 characters of an ID, for the log: enough to tell viewers apart, not enough to
// take one over.
std::string Short(const std::string& id) { return id.substr(0, 8); }

const char* CodecName(const std::string& codec) {
  if (codec == "h265") return "H.265";
  if (codec == "mjpeg") return "MJPEG";
  return codec.c_str();
}

}  // namespace

enum class WebRtcService::Event { kIceChanged, kPipelineError, kAnswerTimeout, kDisconnectedCheck };

struct WebRtcService::Token {
  WebRtcService* service;
};

namespace {

// What a viewer's webrtcbin signals, its bus and the main loop share. The signals hold it (their
// closures own a reference), so it outlives whichever of them runs last.
struct Shared {
  Shared(std::string id, std::weak_ptr<WebRtcService::Token> token, GMainContext* context)
      : id(std::move(id)), token(std::move(token)), context(context) {}
  ~Shared() {
    if (offer != nullptr) gst_webrtc_session_description_free(offer);
  }

  const std::string id;
  const std::weak_ptr<WebRtcService::Token> token;
  GMainContext* const context;  // the main loop's (the service holds a reference)

  platform::Mutex mutex;
  std::condition_variable_any changed;                                    // waited on with mutex
  GstWebRTCSessionDescription* offer KAVREL_GUARDED_BY(mutex) = nullptr;  // owned
  bool gathered KAVREL_GUARDED_BY(mutex) = false;
  std::string failure KAVREL_GUARDED_BY(mutex);  // the offer's or the pipeline's error
  bool answerApplied KAVREL_GUARDED_BY(mutex) = false;
  std::string answerError KAVREL_GUARDED_BY(mutex);

  std::atomic<bool> offerAsked{false};  // negotiation-needed may come twice: one offer
  std::atomic<int> iceState{GST_WEBRTC_ICE_CONNECTION_STATE_NEW};
  // Whether frames go into the pipeline: until the offer is made (its caps come from the first
  // key frame), then again once the peer is connected (ICE and DTLS), from the next key frame.
  // What went in between would be dropped by webrtcbin and leave the viewer's decoder
  // without its reference frames.
  std::atomic<bool> flowing{true};
  std::atomic<bool> peerConnected{false};  // the peer connection's state is connected
};

bool Connected(int state) {
  return state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED ||
         state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED;
}

// The feed's side of a viewer: the camera's access units into the viewer's appsrc.
class Viewer : public WebViewer {
 public:
  Viewer(GstElement* appsrc, std::shared_ptr<Shared> shared)
      : appsrc_(appsrc), shared_(std::move(shared)) {}
  ~Viewer() override {
    if (lastCaps_ != nullptr) gst_caps_unref(lastCaps_);
    gst_object_unref(appsrc_);
  }

  // The camera's streaming thread (one pipeline's at a time: lastCaps_ needs no lock).
  void OnFrame(GstSample* sample) override {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (caps == nullptr || buffer == nullptr) return;
    // A camera that changed codec sends what this viewer cannot carry.
    if (!gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-h264")) return;
    if (!shared_->flowing.load()) {
      keySeen_.store(false);
      return;
    }
    if (!keySeen_.load() && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) return;
    keySeen_.store(true);
    const gsize size = PushStampedAtArrival(GST_APP_SRC(appsrc_), caps, buffer, &lastCaps_);
    if (shared_->peerConnected.load()) bytes_.fetch_add(size);
  }
  // The camera's worker thread: the next session's frames start at a key frame again.
  void OnSessionRestart() override { keySeen_.store(false); }
  std::uint64_t bytesSent() const override { return bytes_.load(); }

 private:
  GstElement* const appsrc_;  // a reference
  const std::shared_ptr<Shared> shared_;
  std::atomic<bool> keySeen_{false};
  std::atomic<std::uint64_t> bytes_{0};
  GstCaps* lastCaps_ = nullptr;  // streaming thread only
};

}  // namespace

// One viewer, as the main loop holds it.
struct WebRtcService::Session {
  std::string id;
  std::string camera;
  GstElement* pipeline = nullptr;  // owned
  GstElement* webrtc = nullptr;    // a reference
  std::shared_ptr<Viewer> viewer;  // in the camera's feed while the session lives
  std::shared_ptr<Shared> shared;
  bool answered = false;
  bool connectedOnce = false;    // logged as connected
  std::vector<GSource*> timers;  // owned; destroyed with the session
};

namespace {

struct Deferred {
  std::weak_ptr<WebRtcService::Token> token;
  std::string id;
  WebRtcService::Event event;
};

// Runs fn with a Deferred for (shared's viewer, event) on the main loop after delayMs (0: as
// soon as it runs again), from any thread. made: the source, for the caller to keep (else the
// source keeps itself until it has run).
void Post(const Shared& shared, WebRtcService::Event event, guint delayMs, GSourceFunc fn,
          GSource** made) {
  GSource* source = delayMs == 0 ? g_idle_source_new() : g_timeout_source_new(delayMs);
  g_source_set_callback(source, fn, new Deferred{shared.token, shared.id, event},
                        [](gpointer d) { delete static_cast<Deferred*>(d); });
  g_source_attach(source, shared.context);
  if (made != nullptr) {
    *made = source;
  } else {
    g_source_unref(source);
  }
}

void FreeShared(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Shared>*>(data); }
void FreeSharedNotify(gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); }
Shared& Of(gpointer data) { return **static_cast<std::shared_ptr<Shared>*>(data); }

}  // namespace

WebRtcService::WebRtcService(GatewayControl& control, std::string listenAddress)
    : control_(control),
      listenAddress_(std::move(listenAddress)),
      context_(g_main_context_ref_thread_default()),
      token_(std::make_shared<Token>(Token{this})) {}

WebRtcService::~WebRtcService() {
  Stop();
  token_.reset();
  g_main_context_unref(context_);
}

void WebRtcService::Register(HttpService& http) {
  http.AddHandler(CameraRoute("*", "webrtc"),
                  [this](const HttpRequest& request) { return Offer(request); });
  http.AddHandler(kSessionPrefix, [this](const HttpRequest& request) { return Answer(request); });
}

void WebRtcService::Stop() {
  while (!sessions_.empty()) End(sessions_.begin()->first, "the gateway stops");
}

gboolean WebRtcService::RunDeferred(gpointer data) {
  const auto* deferred = static_cast<Deferred*>(data);
  // The service is gone when its token is: the call has nobody to go to.
  if (const auto token = deferred->token.lock()) {
    token->service->OnEvent(deferred->id, deferred->event);
  }
  return G_SOURCE_REMOVE;
}

void WebRtcService::Later(const std::string& id, Event event, std::chrono::milliseconds delay) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  GSource* source = nullptr;
  Post(*it->second->shared, event, static_cast<guint>(delay.count()), RunDeferred, &source);
  it->second->timers.push_back(source);
}

HttpResponse WebRtcService::Offer(const HttpRequest& request) {
  if (request.method != "POST") return HttpResponse::MethodNotAllowed("POST");
  // /api/cameras/NAME/webrtc (the route's pattern holds NAME to one segment)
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
  if (sessions_.size() >= kMaxWebRtcViewers) {
    return HttpResponse::Unavailable("too many WebRTC viewers (" +
                                     std::to_string(kMaxWebRtcViewers) + ")");
  }
  const std::string id = RandomHex(16);
  if (id.empty() || sessions_.count(id) != 0) {
    return HttpResponse::Error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "no random session ID");
  }

  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(kLaunch.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    const std::string why = error != nullptr ? error->message : "?";
    if (error != nullptr) g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    LogLine("camera " + name + ": cannot build a WebRTC pipeline: " + why);
    return HttpResponse::Error(SOUP_STATUS_INTERNAL_SERVER_ERROR,
                               "cannot build the WebRTC pipeline: " + why);
  }
  auto session = std::make_shared<Session>();
  session->id = id;
  session->camera = name;
  session->pipeline = pipeline;
  session->webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "webrtc");
  session->shared = std::make_shared<Shared>(id, token_, context_);
  session->viewer =
      std::make_shared<Viewer>(gst_bin_get_by_name(GST_BIN(pipeline), "feed"), session->shared);
  sessions_.emplace(id, session);  // from here on End(id) undoes everything
  // The gateway only sends; the transceiver is the one the sink pad made.
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(session->webrtc, "get-transceiver", 0, &transceiver);
  if (transceiver != nullptr) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    gst_object_unref(transceiver);
  }

  // One address to listen on: candidates there only (libnice leaves loopback out by itself).
  // A wildcard: the host's addresses, as libnice finds them.
  {
    GstObject* ice = nullptr;
    g_object_get(session->webrtc, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    if (ice != nullptr) g_object_get(ice, "agent", &agent, nullptr);
    if (agent != nullptr) {
      NiceAddress address;
      nice_address_init(&address);
      if (listenAddress_ != "0.0.0.0" && listenAddress_ != "::" &&
          nice_address_set_from_string(&address, listenAddress_.c_str())) {
        nice_agent_add_local_address(agent, &address);
      }
      // Keepalives the peer must answer: a peer that went away without a word (a closed tab,
      // a lost network) fails ICE, and the viewer ends.
      g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
      // No UPnP: the gateway never asks the site's router to open a port for a viewer (libnice
      // would, by default, from a discovery thread of its own).
      g_object_set(agent, "upnp", FALSE, nullptr);
      g_object_unref(agent);
    }
    if (ice != nullptr) gst_object_unref(ice);
  }

  auto connect = [&](const char* signal, GCallback callback) {
    g_signal_connect_data(session->webrtc, signal, callback,
                          new std::shared_ptr<Shared>(session->shared), FreeShared,
                          GConnectFlags(0));
  };
  // webrtcbin's thread, once the payloader's caps are in: the one offer.
  connect("on-negotiation-needed", G_CALLBACK(+[](GstElement* webrtc, gpointer data) {
            if (Of(data).offerAsked.exchange(true)) return;
            GstPromise* promise = gst_promise_new_with_change_func(
                [](GstPromise* p, gpointer d) {
                  Shared& shared = Of(d);
                  // (an interrupted or expired promise has no reply)
                  const GstStructure* reply = gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED
                                                  ? gst_promise_get_reply(p)
                                                  : nullptr;
                  GstWebRTCSessionDescription* offer = nullptr;
                  GError* failed = nullptr;
                  if (reply != nullptr) {
                    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer,
                                      nullptr);
                    if (gst_structure_has_field(reply, "error")) {
                      gst_structure_get(reply, "error", G_TYPE_ERROR, &failed, nullptr);
                    }
                  }
                  {
                    MutexLock lock(shared.mutex);
                    if (offer != nullptr) {
                      shared.offer = offer;
                    } else {
                      shared.failure = failed != nullptr ? failed->message : "no offer made";
                    }
                  }
                  if (failed != nullptr) g_error_free(failed);
                  shared.changed.notify_all();
                  gst_promise_unref(p);
                },
                new std::shared_ptr<Shared>(*static_cast<std::shared_ptr<Shared>*>(data)),
                FreeSharedNotify);
            g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
          }));
  connect("notify::ice-gathering-state",
          G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
            GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
            g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
            if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
            Shared& shared = Of(data);
            {
              MutexLock lock(shared.mutex);
              shared.gathered = true;
            }
            shared.changed.notify_all();
          }));
  connect("notify::ice-connection-state",
          G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
            GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
            g_object_get(webrtc, "ice-connection-state", &state, nullptr);
            Shared& shared = Of(data);
            shared.iceState.store(state);
            Post(shared, Event::kIceChanged, 0, RunDeferred, nullptr);
          }));
  connect("notify::connection-state",
          G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
            GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
            g_object_get(webrtc, "connection-state", &state, nullptr);
            Shared& shared = Of(data);
            const bool connected = state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
            shared.peerConnected.store(connected);
            // (new and connecting come before the offer is made, too: they leave it as it is)
            if (connected || state > GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
              shared.flowing.store(connected);
            }
          }));
  // The bus keeps nothing (nobody reads it): an error ends the viewer.
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer data) {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
          GError* failed = nullptr;
          gst_message_parse_error(message, &failed, nullptr);
          Shared& shared = Of(data);
          {
            MutexLock lock(shared.mutex);
            shared.failure = failed != nullptr ? failed->message : "pipeline error";
          }
          if (failed != nullptr) g_error_free(failed);
          shared.changed.notify_all();
          Post(shared, Event::kPipelineError, 0, RunDeferred, nullptr);
        }
        return GST_BUS_DROP;
      },
      new std::shared_ptr<Shared>(session->shared), FreeSharedNotify);
  gst_object_unref(bus);

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    End(id, "its pipeline did not start");
    return HttpResponse::Error(SOUP_STATUS_INTERNAL_SERVER_ERROR,
                               "the WebRTC pipeline did not start");
  }
  if (control_.AddViewer(name, session->viewer) != ControlResult::kOk) {
    session->viewer.reset();  // never in a feed
    End(id, "its camera is gone");
    return HttpResponse::Error(SOUP_STATUS_NOT_FOUND, "no camera named \"" + name + "\"");
  }

  // The camera's next key frame gives the payloader its caps, webrtcbin then asks for the
  // offer; once it is the local description, ICE gathers.
  const auto deadline = std::chrono::steady_clock::now() + kOfferWait;
  Shared& shared = *session->shared;
  GstWebRTCSessionDescription* offer = nullptr;
  std::string failure;
  {
    MutexLock lock(shared.mutex);
    std::unique_lock<platform::Mutex> hold(shared.mutex, std::adopt_lock);
    shared.changed.wait_until(hold, deadline, [&]() KAVREL_REQUIRES(shared.mutex) {
      return shared.offer != nullptr || !shared.failure.empty();
    });
    hold.release();  // the MutexLock releases it
    offer = shared.offer;
    failure = shared.failure;
  }
  if (offer == nullptr) {
    const std::string why = failure.empty() ? "no key frame and offer within " +
                                                  std::to_string(kOfferWait.count()) + " ms"
                                            : failure;
    End(id, "no offer: " + why);
    return HttpResponse::Unavailable("no WebRTC offer for camera " + name + ": " + why);
  }
  // offer stays owned by shared (the main loop is the only reader once it is there). The
  // frames wait for the peer from here on.
  shared.flowing.store(false);
  g_signal_emit_by_name(session->webrtc, "set-local-description", offer, nullptr);
  bool gathered = false;
  {
    MutexLock lock(shared.mutex);
    std::unique_lock<platform::Mutex> hold(shared.mutex, std::adopt_lock);
    shared.changed.wait_until(hold, deadline, [&]() KAVREL_REQUIRES(shared.mutex) {
      return shared.gathered || !shared.failure.empty();
    });
    hold.release();
    gathered = shared.gathered;
    failure = shared.failure;
  }
  GstWebRTCSessionDescription* local = nullptr;
  if (gathered) g_object_get(session->webrtc, "local-description", &local, nullptr);
  if (local == nullptr) {
    const std::string why = !failure.empty() ? failure
                                             : "ICE gathering did not end within " +
                                                   std::to_string(kOfferWait.count()) + " ms";
    End(id, "no offer: " + why);
    return HttpResponse::Unavailable("no WebRTC offer for camera " + name + ": " + why);
  }
  gchar* text = gst_sdp_message_as_text(local->sdp);
  const std::string sdp = text != nullptr ? text : "";
  g_free(text);
  gst_webrtc_session_description_free(local);

  Later(id, Event::kAnswerTimeout, kAnswerWait);
  LogLine("camera " + name + ": WebRTC viewer " + Short(id) + " offered (from " + request.peer +
          ")");
  nlohmann::ordered_json body;
  body["session"] = id;
  body["sdp"] = sdp;
  return HttpResponse::Json(SOUP_STATUS_CREATED, body);
}

HttpResponse WebRtcService::Answer(const HttpRequest& request) {
  const std::string id = request.path.substr(std::strlen(kSessionPrefix));
  if (request.method != "POST" && request.method != "DELETE") {
    return HttpResponse::MethodNotAllowed("POST, DELETE");
  }
  const auto it = sessions_.find(id);
  if (id.empty() || it == sessions_.end()) {
    return HttpResponse::Error(SOUP_STATUS_NOT_FOUND, "no WebRTC session with that ID");
  }
  const std::shared_ptr<Session> session = it->second;
  if (request.method == "DELETE") {
    End(id, "ended by its viewer");
    return HttpResponse::NoContent();
  }
  if (session->answered) {
    return HttpResponse::Error(SOUP_STATUS_CONFLICT, "this session has its answer already");
  }
  if (request.body.size() > kMaxAnswerBody) {
    return HttpResponse::Error(SOUP_STATUS_BAD_REQUEST, "body too long for an answer");
  }
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("sdp") ||
      !body["sdp"].is_string()) {
    return HttpResponse::Error(SOUP_STATUS_BAD_REQUEST,
                               "the body must be a JSON object {\"sdp\": \"<the SDP answer>\"}");
  }
  const std::string text = body["sdp"].get<std::string>();
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                   static_cast<guint>(text.size()), sdp) != GST_SDP_OK ||
      gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    return HttpResponse::Error(SOUP_STATUS_BAD_REQUEST, "the answer is not an SDP with media");
  }
  // Taken by the description.
  GstWebRTCSessionDescription* answer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  Shared& shared = *session->shared;
  {
    MutexLock lock(shared.mutex);
    shared.answerApplied = false;
    shared.answerError.clear();
  }
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer d) {
        Shared& s = Of(d);
        // (an interrupted or expired promise has no reply)
        const GstStructure* reply =
            gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(p) : nullptr;
        GError* failed = nullptr;
        if (reply != nullptr && gst_structure_has_field(reply, "error")) {
          gst_structure_get(reply, "error", G_TYPE_ERROR, &failed, nullptr);
        }
        {
          MutexLock lock(s.mutex);
          s.answerApplied = true;
          if (failed != nullptr) s.answerError = failed->message;
        }
        if (failed != nullptr) g_error_free(failed);
        s.changed.notify_all();
      },
      new std::shared_ptr<Shared>(session->shared), FreeSharedNotify);
  g_signal_emit_by_name(session->webrtc, "set-remote-description", answer, promise);
  gst_webrtc_session_description_free(answer);
  bool applied = false;
  std::string refused;
  {
    MutexLock lock(shared.mutex);
    std::unique_lock<platform::Mutex> hold(shared.mutex, std::adopt_lock);
    shared.changed.wait_for(hold, kAnswerApplyWait,
                            [&]() KAVREL_REQUIRES(shared.mutex) { return shared.answerApplied; });
    hold.release();
    applied = shared.answerApplied;
    refused = shared.answerError;
  }
  if (!applied) gst_promise_interrupt(promise);
  gst_promise_unref(promise);
  if (!applied) return HttpResponse::Unavailable("the answer was not taken in time");
  if (!refused.empty()) {
    return HttpResponse::Error(SOUP_STATUS_BAD_REQUEST, "the answer was refused: " + refused);
  }
  session->answered = true;
  LogLine("camera " + session->camera + ": WebRTC viewer " + Short(id) + " answered");
  return HttpResponse::NoContent();
}

void WebRtcService::OnEvent(const std::string& id, Event event) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  Session& session = *it->second;
  const int state = session.shared->iceState.load();
  switch (event) {
    case Event::kIceChanged:
      if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) {
        End(id, "ICE failed");
      } else if (state == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED) {
        End(id, "ICE closed");
      } else if (state == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED) {
        Later(id, Event::kDisconnectedCheck, kDisconnectedWait);
      } else if (Connected(state) && !session.connectedOnce) {
        session.connectedOnce = true;
        LogLine("camera " + session.camera + ": WebRTC viewer " + Short(id) + " connected");
      }
      return;
    case Event::kPipelineError: {
      std::string why;
      {
        MutexLock lock(session.shared->mutex);
        why = session.shared->failure;
      }
      End(id, "pipeline error: " + why);
      return;
    }
    case Event::kAnswerTimeout:
      if (!session.answered) {
        End(id, "no answer within " + std::to_string(kAnswerWait.count()) + " ms");
      }
      return;
    case Event::kDisconnectedCheck:
      if (state == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED) {
        End(id, "ICE disconnected for " + std::to_string(kDisconnectedWait.count()) + " ms");
      }
      return;
  }
}

void WebRtcService::End(const std::string& idAsked, const std::string& why) {
  // A copy: the caller's may be the map's own key, which the erase below frees.
  const std::string id = idAsked;
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  const std::shared_ptr<Session> session = it->second;
  sessions_.erase(it);
  for (GSource* timer : session->timers) {
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  // No frame reaches the appsrc after this (but one being handed over, which the stopping
  // appsrc refuses).
  if (session->viewer) control_.RemoveViewer(session->viewer.get());
  gst_element_set_state(session->pipeline, GST_STATE_NULL);
  GstBus* bus = gst_element_get_bus(session->pipeline);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(session->webrtc);
  gst_object_unref(session->pipeline);
  const std::uint64_t sent = session->viewer ? session->viewer->bytesSent() : 0;
  LogLine("camera " + session->camera + ": WebRTC viewer " + Short(id) + " ended (" + why + "), " +
          std::to_string(sent) + " bytes sent");
}

}  // namespace kavrel::gateway
