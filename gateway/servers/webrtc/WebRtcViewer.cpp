// gateway/servers/webrtc/WebRtcViewer.cpp - see WebRtcViewer.h.
#include "servers/webrtc/WebRtcViewer.h"

// The WebRTC library's API (gst-plugins-bad) is marked unstable; the build uses the version the
// system has (GStreamer 1.22 and later).
#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsrc.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <atomic>
#include <utility>

#include "platform/Mutex.h"

namespace kavrel::gateway {

namespace {

using platform::MutexLock;

// A viewer's appsrc holds at most this many frames; a stalled viewer drops the oldest rather
// than hold up the camera's streaming thread.
constexpr int kQueueFrames = 10;

std::string LaunchText(int pt) {
  const std::string payload = std::to_string(pt);
  return "appsrc name=feed is-live=true format=time do-timestamp=true min-latency=0 "
         "max-bytes=0 max-buffers=" +
         std::to_string(kQueueFrames) +
         " leaky-type=downstream ! h264parse config-interval=-1 ! rtph264pay "
         "config-interval=-1 aggregate-mode=zero-latency pt=" +
         payload +
         " ! application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=" + payload +
         " ! webrtcbin name=webrtc bundle-policy=max-bundle latency=0";
}

}  // namespace

// What a viewer's webrtcbin signals, its promises, its bus, its feed side and the main loop
// share. Each of them holds it (their closures own a reference), so it outlives whichever of
// them runs last.
struct WebRtcViewer::Shared {
  explicit Shared(Notify notify) : notify(std::move(notify)) {}
  ~Shared() {
    if (answer != nullptr) gst_webrtc_session_description_free(answer);
  }

  const Notify notify;  // any thread (it only hands the event on)

  mutable platform::Mutex mutex;
  std::string stepFailure KAVREL_GUARDED_BY(mutex);
  std::string pipelineFailure KAVREL_GUARDED_BY(mutex);
  GstWebRTCSessionDescription* answer KAVREL_GUARDED_BY(mutex) = nullptr;  // owned

  std::atomic<int> iceState{GST_WEBRTC_ICE_CONNECTION_STATE_NEW};
  // Whether frames go into the pipeline: from the peer's connection (ICE and DTLS) until it is
  // lost; set on webrtcbin's thread, read on the streaming thread.
  std::atomic<bool> flowing{false};
};

namespace {

using Shared = WebRtcViewer::Shared;

void FreeShared(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Shared>*>(data); }
void FreeSharedNotify(gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); }
Shared& Of(gpointer data) { return **static_cast<std::shared_ptr<Shared>*>(data); }
gpointer Hold(const std::shared_ptr<Shared>& shared) { return new std::shared_ptr<Shared>(shared); }

// The feed's side of a viewer: the camera's access units into the viewer's appsrc.
class FeedSide : public WebViewer {
 public:
  FeedSide(GstElement* appsrc, std::shared_ptr<Shared> shared)
      : appsrc_(appsrc), shared_(std::move(shared)) {}
  ~FeedSide() override {
    if (lastCaps_ != nullptr) gst_caps_unref(lastCaps_);
    gst_object_unref(appsrc_);
  }

  // The camera's streaming thread (one pipeline's at a time: lastCaps_ and frameSeen_ need no
  // lock).
  void OnFrame(GstSample* sample) override {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (caps == nullptr || buffer == nullptr) return;
    // A camera that changed codec sends what this viewer cannot carry.
    if (!gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-h264")) return;
    if (!frameSeen_) {
      frameSeen_ = true;
      shared_->notify(WebRtcViewer::Event::kFrameSeen);
    }
    if (!shared_->flowing.load()) {
      keySeen_.store(false);
      return;
    }
    if (!keySeen_.load() && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) return;
    keySeen_.store(true);
    bytes_.fetch_add(PushStampedAtArrival(GST_APP_SRC(appsrc_), caps, buffer, &lastCaps_));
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
  bool frameSeen_ = false;       // streaming thread only
};

// A promise whose result and reply (nullptr when there is none: an interrupted or expired
// promise, or a step that succeeds without one) are handed to done on the thread that answers
// it; the main loop is then notified of event.
using PromiseDone = void (*)(Shared& shared, bool replied, const GstStructure* reply);
struct PromiseCall {
  std::shared_ptr<Shared> shared;
  PromiseDone done;
  WebRtcViewer::Event event;
};

GstPromise* NewPromise(const std::shared_ptr<Shared>& shared, PromiseDone done,
                       WebRtcViewer::Event event) {
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto* call = static_cast<PromiseCall*>(data);
        const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
        call->done(*call->shared, replied, replied ? gst_promise_get_reply(promise) : nullptr);
        call->shared->notify(call->event);
      },
      new PromiseCall{shared, done, event},
      [](gpointer data) { delete static_cast<PromiseCall*>(data); });
}

// A step's failure from its promise: its error, or that it was never answered.
void RecordStep(Shared& shared, bool replied, const GstStructure* reply) {
  GError* failed = nullptr;
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    gst_structure_get(reply, "error", G_TYPE_ERROR, &failed, nullptr);
  }
  MutexLock lock(shared.mutex);
  shared.stepFailure = failed != nullptr ? failed->message : replied ? "" : "webrtcbin gave up";
  if (failed != nullptr) g_error_free(failed);
}

}  // namespace

bool IceConnected(int state) {
  return state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED ||
         state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED;
}

WebRtcViewer::WebRtcViewer(Notify notify) : shared_(std::make_shared<Shared>(std::move(notify))) {}

WebRtcViewer::~WebRtcViewer() { Stop(); }

bool WebRtcViewer::Start(int pt, const std::string& listenAddress, std::string* error) {
  GError* failed = nullptr;
  pipeline_ = gst_parse_launch(LaunchText(pt).c_str(), &failed);
  if (pipeline_ == nullptr || failed != nullptr) {
    *error = std::string("cannot build the WebRTC pipeline: ") +
             (failed != nullptr ? failed->message : "unknown error");
    g_clear_error(&failed);
    if (pipeline_ != nullptr) gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    return false;
  }
  webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "webrtc");
  feedSide_ = std::make_shared<FeedSide>(gst_bin_get_by_name(GST_BIN(pipeline_), "feed"), shared_);
  // The gateway only sends; the transceiver is the one the sink pad made.
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(webrtc_, "get-transceiver", 0, &transceiver);
  if (transceiver != nullptr) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    gst_object_unref(transceiver);
  }
  ConfigureIce(listenAddress);
  ConnectSignals();
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    *error = "the WebRTC pipeline did not start";
    Stop();
    return false;
  }
  return true;
}

void WebRtcViewer::ConfigureIce(const std::string& listenAddress) {
  GstObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  NiceAgent* agent = nullptr;
  if (ice != nullptr) g_object_get(ice, "agent", &agent, nullptr);
  if (agent != nullptr) {
    // One address to listen on: candidates there only. A wildcard: the host's addresses, as
    // libnice finds them.
    NiceAddress address;
    nice_address_init(&address);
    if (listenAddress != "0.0.0.0" && listenAddress != "::" &&
        nice_address_set_from_string(&address, listenAddress.c_str())) {
      nice_agent_add_local_address(agent, &address);
    }
    // Keepalives the peer must answer: a peer that went away without a word (a closed tab, a
    // lost network) fails ICE, and the viewer ends.
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    // No UPnP: the gateway never asks the site's router to open a port for a viewer (libnice
    // would, by default, from a discovery thread of its own).
    g_object_set(agent, "upnp", FALSE, nullptr);
    g_object_unref(agent);
  }
  if (ice != nullptr) gst_object_unref(ice);
}

void WebRtcViewer::ConnectSignals() {
  auto connect = [&](const char* signal, GCallback callback) {
    g_signal_connect_data(webrtc_, signal, callback, Hold(shared_), FreeShared, GConnectFlags(0));
  };
  connect("notify::ice-gathering-state",
          G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
            GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
            g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
            if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) Of(data).notify(Event::kGathered);
          }));
  connect("notify::ice-connection-state",
          G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
            GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
            g_object_get(webrtc, "ice-connection-state", &state, nullptr);
            Of(data).iceState.store(state);
            Of(data).notify(Event::kIceChanged);
          }));
  connect("notify::connection-state",
          G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
            GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
            g_object_get(webrtc, "connection-state", &state, nullptr);
            Of(data).flowing.store(state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED);
          }));
  // The bus keeps nothing (nobody reads it): an error ends the viewer. A message the handler
  // drops is its own to unref: each holds its source, and one left would keep that element,
  // the pipeline and webrtcbin (its ICE thread and sockets) alive after Stop.
  GstBus* bus = gst_element_get_bus(pipeline_);
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer data) {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
          GError* failed = nullptr;
          gst_message_parse_error(message, &failed, nullptr);
          {
            MutexLock lock(Of(data).mutex);
            Of(data).pipelineFailure = failed != nullptr ? failed->message : "pipeline error";
          }
          if (failed != nullptr) g_error_free(failed);
          Of(data).notify(Event::kPipelineError);
        }
        gst_message_unref(message);
        return GST_BUS_DROP;
      },
      Hold(shared_), FreeSharedNotify);
  gst_object_unref(bus);
}

std::shared_ptr<WebViewer> WebRtcViewer::feedSide() const { return feedSide_; }

void WebRtcViewer::SetRemoteOffer(const GstSDPMessage* offer) {
  GstSDPMessage* copy = nullptr;
  gst_sdp_message_copy(offer, &copy);
  // Takes copy.
  GstWebRTCSessionDescription* description =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, copy);
  GstPromise* promise = NewPromise(
      shared_,
      [](Shared& shared, bool replied, const GstStructure* reply) {
        RecordStep(shared, replied, reply);
      },
      Event::kRemoteSet);
  g_signal_emit_by_name(webrtc_, "set-remote-description", description, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(description);
}

void WebRtcViewer::CreateAnswer() {
  GstPromise* promise = NewPromise(
      shared_,
      [](Shared& shared, bool replied, const GstStructure* reply) {
        GstWebRTCSessionDescription* answer = nullptr;
        if (reply != nullptr && gst_structure_has_field(reply, "answer")) {
          gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        }
        RecordStep(shared, replied, reply);
        MutexLock lock(shared.mutex);
        if (answer == nullptr && shared.stepFailure.empty()) shared.stepFailure = "no answer made";
        if (shared.answer != nullptr) gst_webrtc_session_description_free(shared.answer);
        shared.answer = answer;
      },
      Event::kAnswerMade);
  g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
  gst_promise_unref(promise);
}

void WebRtcViewer::SetLocalAnswer() {
  GstWebRTCSessionDescription* answer = nullptr;
  {
    MutexLock lock(shared_->mutex);
    answer = std::exchange(shared_->answer, nullptr);
  }
  if (answer == nullptr) {
    {
      MutexLock lock(shared_->mutex);
      shared_->stepFailure = "no answer to set";
    }
    shared_->notify(Event::kLocalSet);
    return;
  }
  GstPromise* promise = NewPromise(
      shared_,
      [](Shared& shared, bool replied, const GstStructure* reply) {
        RecordStep(shared, replied, reply);
      },
      Event::kLocalSet);
  g_signal_emit_by_name(webrtc_, "set-local-description", answer, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(answer);
}

std::string WebRtcViewer::StepFailure() const {
  MutexLock lock(shared_->mutex);
  return shared_->stepFailure;
}

std::string WebRtcViewer::PipelineFailure() const {
  MutexLock lock(shared_->mutex);
  return shared_->pipelineFailure;
}

GstSDPMessage* WebRtcViewer::CopyLocalDescription() const {
  if (webrtc_ == nullptr) return nullptr;
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(webrtc_, "local-description", &local, nullptr);
  if (local == nullptr) return nullptr;
  GstSDPMessage* copy = nullptr;
  gst_sdp_message_copy(local->sdp, &copy);
  gst_webrtc_session_description_free(local);
  return copy;
}

void WebRtcViewer::AddRemoteCandidate(unsigned mline, const std::string& candidate) {
  if (webrtc_ != nullptr)
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
}

int WebRtcViewer::iceState() const { return shared_->iceState.load(); }

std::uint64_t WebRtcViewer::bytesSent() const { return feedSide_ ? feedSide_->bytesSent() : 0; }

void WebRtcViewer::Stop() {
  if (pipeline_ == nullptr) return;
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  GstBus* bus = gst_element_get_bus(pipeline_);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(webrtc_);
  webrtc_ = nullptr;
  gst_object_unref(pipeline_);
  pipeline_ = nullptr;
}

}  // namespace kavrel::gateway
