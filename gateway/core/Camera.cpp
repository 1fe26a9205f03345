// gateway/core/Camera.cpp - see Camera.h.
//
// The parser is chosen when the stream's caps arrive: kavrelsrc is linked to an identity whose
// sink pad has a probe for the first caps event. The probe (on kavrelsrc's streaming thread,
// before the event goes on) adds h264parse or h265parse, or nothing for JPEG, and links the
// identity through it to the appsink. Until then the identity's unlinked source pad accepts any
// caps, which is what kavrelsrc asks before it sends them.
#include "core/Camera.h"

#include <gst/app/gstappsink.h>

#include <algorithm>
#include <cstring>

#include "common/Log.h"

namespace kavrel::gateway {

namespace {

using platform::MutexLock;

// How often the worker looks at the session between bus messages.
constexpr std::chrono::milliseconds kPollPeriod{250};
// The appsink holds at most this many samples; beyond, the oldest go (subscribers never block,
// so this only bounds a stall of the streaming thread itself).
constexpr guint kSinkMaxBuffers = 16;
// kavrelsrc's receive states (stream-stats receive-state, GetStreamStats).
constexpr guint kServerClosed = 2;
constexpr guint kReadFailed = 3;
constexpr guint kParseError = 4;
// The application message that wakes the worker's bus pop at Stop.
constexpr char kWakeMessage[] = "kavrel-gateway-stop";

const char* TransportNick(CameraTransport transport) {
  switch (transport) {
    case CameraTransport::kUdp:
      return "udp";
    case CameraTransport::kTcp:
      return "tcp";
    case CameraTransport::kPrefixed:
      return "prefixed";
  }
  return "udp";
}

// The codec's short name for caps; "" when it is none of the three.
std::string CodecOf(const GstCaps* caps) {
  if (caps == nullptr || gst_caps_is_empty(caps)) return "";
  const char* media = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  if (std::strcmp(media, "video/x-h264") == 0) return "h264";
  if (std::strcmp(media, "video/x-h265") == 0) return "h265";
  if (std::strcmp(media, "image/jpeg") == 0) return "mjpeg";
  return "";
}

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The fields of a statistics structure, in its order, as numbers.
void AppendFields(const GstStructure* s, std::vector<std::pair<std::string, std::uint64_t>>* out) {
  const gint n = gst_structure_n_fields(s);
  for (gint i = 0; i < n; ++i) {
    const char* field = gst_structure_nth_field_name(s, i);
    const GValue* value = gst_structure_get_value(s, field);
    std::uint64_t number = 0;
    if (G_VALUE_HOLDS_UINT64(value)) {
      number = g_value_get_uint64(value);
    } else if (G_VALUE_HOLDS_UINT(value)) {
      number = g_value_get_uint(value);
    } else {
      continue;
    }
    out->emplace_back(field, number);
  }
}

// The probe's state: which camera, and the identity and appsink to link between.
struct Linker {
  GstElement* pipeline;
  GstElement* identity;
  GstElement* sink;
  std::string name;
};

GstPadProbeReturn LinkParserAtCaps(GstPad*, GstPadProbeInfo* info, gpointer user) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  auto* linker = static_cast<Linker*>(user);
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  const std::string codec = CodecOf(caps);
  GstElement* parser = nullptr;
  if (codec == "h264" || codec == "h265") {
    parser = gst_element_factory_make(codec == "h264" ? "h264parse" : "h265parse", "parse");
    if (parser == nullptr) {
      LogLine("camera " + linker->name + ": no " + codec +
              "parse element (gstreamer1.0-plugins-bad)");
      return GST_PAD_PROBE_REMOVE;  // the unlinked pad then ends the session with an error
    }
    // Every key frame carries its parameter sets, so that a viewer or a segment can begin at
    // any key frame.
    g_object_set(parser, "config-interval", -1, nullptr);
    gst_bin_add(GST_BIN(linker->pipeline), parser);
    gst_element_sync_state_with_parent(parser);
    gst_element_link_many(linker->identity, parser, linker->sink, nullptr);
  } else if (codec == "mjpeg") {
    // kavrelsrc hands over whole pictures, one a buffer: nothing to parse.
    gst_element_link(linker->identity, linker->sink);
  } else {
    gchar* text = gst_caps_to_string(caps);
    LogLine("camera " + linker->name + ": the stream's caps are no known video: " + text);
    g_free(text);
  }
  return GST_PAD_PROBE_REMOVE;
}

}  // namespace

void Camera::LinkAudioPad(GstElement* src, GstPad* pad) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || std::strcmp(GST_PAD_NAME(pad), "audio") != 0) {
    return;
  }
  GstObject* pipeline = gst_object_get_parent(GST_OBJECT(src));
  if (pipeline == nullptr) return;
  const bool feed = config_.audioCoding != AudioCoding::kNone;
  GstElement* queue = feed ? gst_element_factory_make("queue", nullptr) : nullptr;
  GstElement* sink = gst_element_factory_make(feed ? "appsink" : "fakesink", nullptr);
  // Live: nothing waits for the audio to preroll, and a late pad must not hold the pipeline.
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  if (feed) {
    g_object_set(sink, "max-buffers", kSinkMaxBuffers, "drop", TRUE, "emit-signals", FALSE,
                 nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* appsink, gpointer self) -> GstFlowReturn {
      GstSample* sample = gst_app_sink_pull_sample(appsink);
      if (sample == nullptr) return GST_FLOW_EOS;
      static_cast<Camera*>(self)->OnAudioSample(sample);
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), queue, sink, nullptr);
    gst_element_link(queue, sink);
    gst_element_sync_state_with_parent(sink);
    gst_element_sync_state_with_parent(queue);
  } else {
    gst_bin_add(GST_BIN(pipeline), sink);
    gst_element_sync_state_with_parent(sink);
  }
  GstPad* sinkPad = gst_element_get_static_pad(feed ? queue : sink, "sink");
  if (gst_pad_link(pad, sinkPad) != GST_PAD_LINK_OK) {
    // kavrelsrc's caps come from the same coding: this is not expected, and costs the audio only.
    LogLine("camera " + config_.name + ": the audio pad could not be linked");
  }
  gst_object_unref(sinkPad);
  gst_object_unref(pipeline);
}

Camera::Camera(CameraConfig config, std::string rtspUrl)
    : config_(std::move(config)), rtspUrl_(std::move(rtspUrl)) {
  MutexLock lock(subscribersMutex_);
  subscribers_ = std::make_shared<const Subscribers>();
}

Camera::~Camera() {
  Stop();
  MutexLock lock(mutex_);
  if (caps_ != nullptr) gst_caps_unref(caps_);
  if (keyFrame_ != nullptr) gst_sample_unref(keyFrame_);
  if (audioCaps_ != nullptr) gst_caps_unref(audioCaps_);
}

void Camera::Start() {
  {
    MutexLock lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  // Connecting from here on, not only once the worker runs: an API asked at once must not see a
  // camera that was just started as stopped.
  SetState(CameraState::kConnecting, "", ConnectingDetail());
  worker_ = std::thread(&Camera::Run, this);
}

void Camera::Stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    if (bus_ != nullptr) {
      gst_bus_post(bus_,
                   gst_message_new_application(nullptr, gst_structure_new_empty(kWakeMessage)));
    }
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Camera::SetRecordLocationSource(std::function<std::string()> next) {
  MutexLock lock(mutex_);
  recordLocation_ = std::move(next);
}

void Camera::RestartSession(const std::string& reason) {
  MutexLock lock(mutex_);
  restartReason_ = reason;
  if (bus_ != nullptr) {
    gst_bus_post(bus_, gst_message_new_application(nullptr, gst_structure_new_empty(kWakeMessage)));
  }
}

void Camera::Subscribe(std::shared_ptr<FrameSubscriber> subscriber) {
  MutexLock lock(subscribersMutex_);
  auto next = std::make_shared<Subscribers>(*subscribers_);
  next->list.push_back(std::move(subscriber));
  subscribers_ = std::move(next);
}

void Camera::Unsubscribe(const FrameSubscriber* subscriber) {
  MutexLock lock(subscribersMutex_);
  auto next = std::make_shared<Subscribers>(*subscribers_);
  std::erase_if(next->list, [&](const auto& s) { return s.get() == subscriber; });
  subscribers_ = std::move(next);
}

GstCaps* Camera::WaitForCaps(std::chrono::milliseconds wait) {
  MutexLock lock(mutex_);
  std::unique_lock<platform::Mutex> hold(mutex_, std::adopt_lock);
  auto streaming = [&]() KAVREL_NO_THREAD_SAFETY_ANALYSIS {
    return caps_ != nullptr && state_ == CameraState::kStreaming;
  };
  changed_.wait_for(hold, wait,
                    [&]() KAVREL_NO_THREAD_SAFETY_ANALYSIS { return streaming() || stopping_; });
  hold.release();  // the MutexLock releases it
  return streaming() ? gst_caps_ref(caps_) : nullptr;
}

GstCaps* Camera::WaitForAudioCaps(std::chrono::milliseconds wait) {
  if (config_.audioCoding == AudioCoding::kNone) return nullptr;
  MutexLock lock(mutex_);
  std::unique_lock<platform::Mutex> hold(mutex_, std::adopt_lock);
  changed_.wait_for(hold, wait, [&]() KAVREL_NO_THREAD_SAFETY_ANALYSIS {
    return audioCaps_ != nullptr || stopping_;
  });
  hold.release();  // the MutexLock releases it
  return audioCaps_ != nullptr && !stopping_ ? gst_caps_ref(audioCaps_) : nullptr;
}

GstSample* Camera::LatestKeyFrame() {
  MutexLock lock(mutex_);
  return keyFrame_ != nullptr ? gst_sample_ref(keyFrame_) : nullptr;
}

CameraStatus Camera::Status() {
  CameraStatus status;
  status.name = config_.name;
  status.rtspUrl = rtspUrl_;
  status.reconnects = reconnects_.load();
  MutexLock lock(mutex_);
  status.state = state_;
  status.reason = state_ == CameraState::kRetrying ? reason_ : "";
  status.codec = codec_;
  status.width = width_;
  status.height = height_;
  status.framesPerSecond = fps_;
  status.bitsPerSecond = bps_;
  status.streamStats = streamStats_;
  return status;
}

std::string Camera::ConnectingDetail() const {
  return "to " + config_.server + ":" + std::to_string(config_.port) + " (" +
         TransportNick(config_.transport) + ")";
}

void Camera::SetState(CameraState state, const std::string& reason, const std::string& detail) {
  MutexLock lock(mutex_);
  if (state == state_ && reason == reason_) return;
  state_ = state;
  reason_ = reason;
  changed_.notify_all();
  std::string line = "camera " + config_.name + ": " + CameraStateName(state);
  if (!detail.empty()) line += " " + detail;
  if (!reason.empty()) line += ": " + reason;
  LogLine(line);
}

void Camera::Run() {
  std::chrono::milliseconds delay = kFirstRetryDelay;
  bool first = true;
  while (true) {
    {
      MutexLock lock(mutex_);
      if (stopping_) break;
    }
    if (!first) {
      reconnects_.fetch_add(1);
      std::shared_ptr<const Subscribers> subscribers;
      {
        MutexLock lock(subscribersMutex_);
        subscribers = subscribers_;
      }
      for (const auto& s : subscribers->list) s->OnSessionRestart();
    }
    first = false;
    SetState(CameraState::kConnecting, "", ConnectingDetail());
    Clock::duration streamed{};
    bool restarted = false;
    const std::string why = RunSession(&streamed, &restarted);
    if (why.empty()) break;
    if (restarted) {
      LogLine("camera " + config_.name + ": new session: " + why);
      continue;
    }
    if (streamed >= kHealthySession) delay = kFirstRetryDelay;
    SetState(CameraState::kRetrying, why,
             "in " + std::to_string(delay.count() / 1000) + " s (reconnects " +
                 std::to_string(reconnects_.load()) + ")");
    {
      MutexLock lock(mutex_);
      std::unique_lock<platform::Mutex> hold(mutex_, std::adopt_lock);
      changed_.wait_for(hold, delay, [&]() KAVREL_NO_THREAD_SAFETY_ANALYSIS { return stopping_; });
      hold.release();
    }
    delay = std::min(delay * 2, kMostRetryDelay);
  }
  {
    MutexLock lock(mutex_);
    fps_ = 0;
    bps_ = 0;
  }
  SetState(CameraState::kStopped, "");
}

GstElement* Camera::BuildPipeline(std::string* why) {
  GstElement* pipeline = gst_pipeline_new(config_.name.c_str());
  GstElement* src = gst_element_factory_make("kavrelsrc", "src");
  GstElement* identity = gst_element_factory_make("identity", "caps");
  GstElement* sink = gst_element_factory_make("appsink", "sink");
  if (src == nullptr || identity == nullptr || sink == nullptr) {
    *why = src == nullptr ? "the GStreamer element kavrelsrc is missing"
                          : "GStreamer's core elements (identity, appsink) are missing";
    for (GstElement* e : {src, identity, sink}) {
      if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
    }
    gst_object_unref(pipeline);
    return nullptr;
  }
  g_object_set(src, "server", config_.server.c_str(), "port", static_cast<guint>(config_.port),
               "request", config_.request.c_str(), "request-value",
               static_cast<guint>(config_.requestValue), "protocol-version",
               static_cast<gint>(config_.protocolVersion), "timeout",
               static_cast<guint>(config_.timeoutMs), "latency", 0u, nullptr);
  gst_util_set_object_arg(G_OBJECT(src), "transport", TransportNick(config_.transport));
  const bool audio = config_.audioCoding != AudioCoding::kNone;
  if (audio) {
    gst_util_set_object_arg(G_OBJECT(src), "audio-coding", AudioCodingName(config_.audioCoding));
    g_object_set(src, "audio-rate", static_cast<guint>(config_.audioRate), "audio-channels",
                 static_cast<guint>(config_.audioChannels), nullptr);
  }
  std::function<std::string()> recordLocation;
  {
    MutexLock lock(mutex_);
    recordLocation = recordLocation_;
    restartReason_.clear();  // this session is the one asked for
    if (audioCaps_ != nullptr) gst_caps_unref(audioCaps_);
    audioCaps_ = nullptr;  // the audio caps said are this session's
  }
  if (recordLocation) {
    const std::string location = recordLocation();
    if (!location.empty()) g_object_set(src, "record-location", location.c_str(), nullptr);
  }
  g_object_set(sink, "sync", FALSE, "max-buffers", kSinkMaxBuffers, "drop", TRUE, "emit-signals",
               FALSE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* appsink, gpointer self) -> GstFlowReturn {
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (sample == nullptr) return GST_FLOW_EOS;
    static_cast<Camera*>(self)->OnSample(sample);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);

  gst_bin_add_many(GST_BIN(pipeline), src, identity, sink, nullptr);
  if (audio) {
    // kavrelsrc pushes video and audio from one thread: each pad gets a thread of its own.
    GstElement* queue = gst_element_factory_make("queue", "video-queue");
    gst_bin_add(GST_BIN(pipeline), queue);
    gst_element_link_many(src, queue, identity, nullptr);
  } else {
    gst_element_link(src, identity);
  }
  auto* linker = new Linker{pipeline, identity, sink, config_.name};
  GstPad* identitySink = gst_element_get_static_pad(identity, "sink");
  gst_pad_add_probe(identitySink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, LinkParserAtCaps, linker,
                    [](gpointer p) { delete static_cast<Linker*>(p); });
  gst_object_unref(identitySink);
  g_signal_connect(src, "pad-added",
                   G_CALLBACK(+[](GstElement* element, GstPad* pad, gpointer self) {
                     static_cast<Camera*>(self)->LinkAudioPad(element, pad);
                   }),
                   this);
  return pipeline;
}

std::string Camera::RunSession(Clock::duration* streamed, bool* restarted) {
  *streamed = Clock::duration::zero();
  *restarted = false;
  std::string why;
  GstElement* pipeline = BuildPipeline(&why);
  if (pipeline == nullptr) return why;
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstBus* bus = gst_element_get_bus(pipeline);
  firstFrameNs_.store(0);
  lastFrameNs_.store(0);
  rateSamples_.clear();
  const std::int64_t startNs = SteadyNs();
  {
    MutexLock lock(mutex_);
    if (stopping_) {
      gst_object_unref(bus);
      gst_object_unref(src);
      gst_object_unref(pipeline);
      return "";
    }
    bus_ = GST_BUS(gst_object_ref(bus));
  }

  std::string ended;  // kavrelsrc's own account of an end, ahead of its end of stream
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    why = "the pipeline did not start";
  }
  auto lastPoll = Clock::now();
  while (true) {
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, static_cast<GstClockTime>(kPollPeriod.count()) * GST_MSECOND,
        static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_ELEMENT |
                                    GST_MESSAGE_APPLICATION));
    {
      MutexLock lock(mutex_);
      if (stopping_) {
        why.clear();
        if (message != nullptr) gst_message_unref(message);
        break;
      }
      if (!restartReason_.empty()) {
        why = std::move(restartReason_);
        restartReason_.clear();
        *restarted = true;
        if (message != nullptr) gst_message_unref(message);
        break;
      }
    }
    if (message != nullptr) {
      switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR: {
          GError* error = nullptr;
          gst_message_parse_error(message, &error, nullptr);
          // The first error is the cause; the ones after it are its echoes.
          if (why.empty() || why == "the pipeline did not start") why = error->message;
          g_error_free(error);
          break;
        }
        case GST_MESSAGE_EOS:
          if (why.empty()) why = ended.empty() ? "the stream ended" : ended;
          break;
        case GST_MESSAGE_ELEMENT: {
          const GstStructure* s = gst_message_get_structure(message);
          if (gst_structure_has_name(s, "kavrelsrc-ended")) {
            const char* reason = gst_structure_get_string(s, "reason");
            ended = reason != nullptr ? reason : "the stream ended";
          }
          break;
        }
        default:
          break;
      }
      gst_message_unref(message);
    }
    if (!why.empty()) {
      // An error in set_state posts its message just after: take it when it is there.
      if (why == "the pipeline did not start") {
        GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        if (error != nullptr) {
          GError* e = nullptr;
          gst_message_parse_error(error, &e, nullptr);
          why = e->message;
          g_error_free(e);
          gst_message_unref(error);
        }
      }
      break;
    }
    if (Clock::now() - lastPoll >= kPollPeriod) {
      lastPoll = Clock::now();
      why = Poll(src);
      if (!why.empty()) break;
      // Silence: no frame for the timeout, counted from the session's start until its first.
      const std::int64_t last = std::max(lastFrameNs_.load(), startNs);
      if (SteadyNs() - last > std::int64_t{config_.timeoutMs} * 1000000) {
        why = lastFrameNs_.load() == 0
                  ? "no frame within " + std::to_string(config_.timeoutMs) + " ms of the start"
                  : "no frame for " + std::to_string(config_.timeoutMs) + " ms";
        break;
      }
    }
  }
  const std::int64_t first = firstFrameNs_.load();
  if (first != 0) *streamed = std::chrono::nanoseconds(SteadyNs() - first);
  {
    MutexLock lock(mutex_);
    gst_object_unref(bus_);
    bus_ = nullptr;
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(src);
  gst_object_unref(pipeline);
  return why;
}

std::string Camera::Poll(GstElement* src) {
  GstStructure* streamStats = nullptr;
  GstStructure* stats = nullptr;
  g_object_get(src, "stream-stats", &streamStats, "stats", &stats, nullptr);
  std::vector<std::pair<std::string, std::uint64_t>> fields;
  guint receiveState = 0;
  if (streamStats != nullptr) {
    gst_structure_get_uint(streamStats, "receive-state", &receiveState);
    AppendFields(streamStats, &fields);
    gst_structure_free(streamStats);
  }
  if (stats != nullptr) {
    AppendFields(stats, &fields);
    gst_structure_free(stats);
  }

  const auto now = Clock::now();
  const std::uint64_t frames = frames_.load(), bytes = bytes_.load();
  rateSamples_.emplace_back(now, frames, bytes);
  while (rateSamples_.size() > 2 && now - std::get<0>(rateSamples_.front()) > kRateWindow) {
    rateSamples_.pop_front();
  }
  double fps = 0, bps = 0;
  const auto& [t0, f0, b0] = rateSamples_.front();
  const double seconds = std::chrono::duration<double>(now - t0).count();
  if (seconds > 0.5) {
    fps = static_cast<double>(frames - f0) / seconds;
    bps = static_cast<double>(bytes - b0) * 8 / seconds;
  }
  {
    MutexLock lock(mutex_);
    streamStats_ = std::move(fields);
    fps_ = fps;
    bps_ = bps;
  }
  switch (receiveState) {
    case kServerClosed:
      return "the server closed the stream";
    case kReadFailed:
      return "the connection failed (reset by the server, or a read error)";
    case kParseError:
      return "the stream could not be parsed";
    default:
      return "";
  }
}

void Camera::OnSample(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (buffer == nullptr) return;
  const std::int64_t now = SteadyNs();
  frames_.fetch_add(1);
  bytes_.fetch_add(gst_buffer_get_size(buffer));
  lastFrameNs_.store(now);
  std::int64_t none = 0;
  const bool firstOfSession = firstFrameNs_.compare_exchange_strong(none, now);
  GstCaps* caps = gst_sample_get_caps(sample);
  std::string detail;
  {
    MutexLock lock(mutex_);
    if (caps != nullptr && (caps_ == nullptr || !gst_caps_is_equal(caps, caps_))) {
      if (caps_ != nullptr) gst_caps_unref(caps_);
      caps_ = gst_caps_ref(caps);
      codec_ = CodecOf(caps);
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      gint w = 0, h = 0;
      gst_structure_get_int(s, "width", &w);
      gst_structure_get_int(s, "height", &h);
      width_ = static_cast<std::uint32_t>(std::max(w, 0));
      height_ = static_cast<std::uint32_t>(std::max(h, 0));
      changed_.notify_all();
    }
    if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
      if (keyFrame_ != nullptr) gst_sample_unref(keyFrame_);
      keyFrame_ = gst_sample_ref(sample);
    }
    detail = "(" + codec_ + " " + std::to_string(width_) + "x" + std::to_string(height_) +
             ", reconnects " + std::to_string(reconnects_.load()) + ")";
  }
  if (firstOfSession) SetState(CameraState::kStreaming, "", detail);
  std::shared_ptr<const Subscribers> subscribers;
  {
    MutexLock lock(subscribersMutex_);
    subscribers = subscribers_;
  }
  for (const auto& s : subscribers->list) s->OnFrame(sample);
}

void Camera::OnAudioSample(GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  if (caps == nullptr || gst_sample_get_buffer(sample) == nullptr) return;
  {
    MutexLock lock(mutex_);
    if (audioCaps_ == nullptr || !gst_caps_is_equal(caps, audioCaps_)) {
      if (audioCaps_ != nullptr) gst_caps_unref(audioCaps_);
      audioCaps_ = gst_caps_ref(caps);
      changed_.notify_all();
    }
  }
  std::shared_ptr<const Subscribers> subscribers;
  {
    MutexLock lock(subscribersMutex_);
    subscribers = subscribers_;
  }
  for (const auto& s : subscribers->list) s->OnAudio(sample);
}

}  // namespace kavrel::gateway
