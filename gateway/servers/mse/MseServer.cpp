// gateway/servers/mse/MseServer.cpp - see MseServer.h.
#include "servers/mse/MseServer.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/pbutils/codec-utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>

#include "common/Log.h"
#include "core/FrameFeed.h"
#include "http/HttpService.h"
#include "platform/Mutex.h"

namespace kavrel::gateway {

namespace {

using platform::MutexLock;

// Private close codes (4000-4999), as the header lists them.
constexpr gushort kCloseStreamChanged = 4000;
constexpr gushort kCloseNotForMse = 4001;

// Frames the viewer's appsrc holds before it drops the oldest: the muxer takes each at once,
// so a full queue means the pipeline is stuck, not that the browser is slow.
constexpr int kAppsrcFrames = 30;
// A box of the muxer's output larger than this is a fault, not a frame.
constexpr std::uint64_t kMaxBox = 64ull * 1024 * 1024;
std::uint32_t LoadBe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// A browser's websocket carries its page's Origin; one from another site than the Host it
// asked is a foreign page reaching in with the user's credentials, and is refused. Clients
// that send no Origin (not browsers) pass.
bool SameOrigin(SoupServerMessage* message) {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  const char* origin = soup_message_headers_get_one(headers, "Origin");
  if (origin == nullptr) return true;
  const char* host = soup_message_headers_get_one(headers, "Host");
  if (host == nullptr) return false;
  GUri* uri = g_uri_parse(origin, G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr || g_uri_get_host(uri) == nullptr) {
    if (uri != nullptr) g_uri_unref(uri);
    return false;
  }
  std::string shown = g_uri_get_host(uri);
  if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
  const int port = g_uri_get_port(uri);
  const std::string withPort = shown + ":" + std::to_string(port);
  g_uri_unref(uri);
  const std::string asked = host;
  return asked == shown || (port > 0 && asked == withPort);
}

// One MSE viewer: its muxing pipeline and its websocket.
class MseStream final : public WebStream {
 public:
  MseStream(WebStreams& streams, GatewayControl& control, GMainContext* context, std::string camera,
            std::string peer, GSocket* socket, SoupWebsocketConnection* connection)
      : WebStream(streams, control, context, std::move(camera), std::move(peer), socket),
        connection_(connection) {
    g_signal_connect(connection_, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer s) {
                       static_cast<MseStream*>(s)->OnClosed();
                     }),
                     this);
    g_signal_connect(
        connection_, "error", G_CALLBACK(+[](SoupWebsocketConnection*, GError* error, gpointer s) {
          static_cast<MseStream*>(s)->Log(std::string("socket error: ") + error->message);
        }),
        this);
  }
  ~MseStream() override {
    // Leave and StopPipeline ran on the main thread (End or OnClosed); what is left here may go
    // on any thread.
    if (caps_ != nullptr) gst_caps_unref(caps_);
    if (appsrc_ != nullptr) gst_object_unref(appsrc_);
  }

  void Release() override {
    if (connection_ == nullptr) return;
    // A connection let go before it closed (Stop's grace ran out) closes as it goes: its
    // signals must not reach this object.
    g_signal_handlers_disconnect_by_data(connection_, this);
    g_object_unref(connection_);
    connection_ = nullptr;
  }

  // The camera's streaming thread.
  void OnFrame(GstSample* sample) override {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (caps == nullptr || buffer == nullptr) return;
    GstElement* appsrc = nullptr;
    {
      MutexLock lock(mutex_);
      if (closeCode_ != 0) return;
      if (caps_ == nullptr) {
        caps_ = gst_caps_ref(caps);
        buildWanted_ = true;
      } else if (!gst_caps_is_equal(caps_, caps)) {
        closeCode_ = kCloseStreamChanged;
        closeReason_ = "stream changed";
      } else if (appsrc_ != nullptr) {
        appsrc = GST_ELEMENT(gst_object_ref(appsrc_));
      }
    }
    if (appsrc == nullptr) {
      ScheduleDrain();
      return;
    }
    if (!keySeen_.load() && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
      gst_object_unref(appsrc);
      return;
    }
    keySeen_.store(true);
    // The memory is shared; the copy's times are cleared for do-timestamp to set.
    GstBuffer* copy = gst_buffer_copy(buffer);
    GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(copy) = GST_CLOCK_TIME_NONE;
    gst_app_src_push_buffer(GST_APP_SRC(appsrc), copy);
    gst_object_unref(appsrc);
  }
  // The camera's worker thread: the next session starts at a key frame again.
  void OnSessionRestart() override { keySeen_.store(false); }

  void EndStream(gushort code, const std::string& reason) override {
    StopPipeline();
    Leave();
    if (connection_ != nullptr &&
        soup_websocket_connection_get_state(connection_) == SOUP_WEBSOCKET_STATE_OPEN) {
      Log("closed (" + std::to_string(code) + " " + reason + ")");
      soup_websocket_connection_close(connection_, code, reason.c_str());
    }
  }

 private:
  const char* kind() const override { return "MSE"; }

  struct Message {
    bool text = false;
    bool fragment = false;  // a fragment may be dropped; the text and the init segment never
    bool key = false;
    std::vector<std::uint8_t> bytes;
  };

  void OnClosed() {
    auto keep = shared_from_this();
    StopPipeline();
    Leave();
    const gushort code = soup_websocket_connection_get_close_code(connection_);
    Log("left (close code " + std::to_string(code) + ")");
    Release();  // within the connection's signal, which holds a reference of its own
    Forgotten();
  }

  void Drain() override {
    bool build = false;
    gushort closeCode = 0;
    std::string closeReason;
    std::deque<Message> messages;
    {
      MutexLock lock(mutex_);
      build = buildWanted_;
      buildWanted_ = false;
      closeCode = closeCode_;
      closeReason = closeReason_;
      messages.swap(queue_);
      queuedBytes_ = 0;
    }
    if (stopped_) return;
    if (closeCode != 0) {
      End(closeCode, closeReason);
      return;
    }
    if (build && !Build()) return;
    for (Message& message : messages) Send(message);
  }

  // Main thread: the muxing pipeline for the codec of the first frame's caps.
  bool Build() {
    std::string media;
    GstCaps* caps = nullptr;
    {
      MutexLock lock(mutex_);
      caps = gst_caps_ref(caps_);
    }
    media = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    std::string parse;
    if (media == "video/x-h264") {
      parse = "h264parse ! video/x-h264,stream-format=avc,alignment=au";
    } else if (media == "video/x-h265") {
      parse = "h265parse ! video/x-h265,stream-format=hvc1,alignment=au";
    } else {
      gst_caps_unref(caps);
      End(kCloseNotForMse, media == "image/jpeg"
                               ? "the camera sends MJPEG: use /api/cameras/" + camera_ + "/mjpeg"
                               : "the camera's video (" + media + ") is not for MSE");
      return false;
    }
    const std::string launch =
        "appsrc name=src is-live=true format=time do-timestamp=true min-latency=0 max-bytes=0 "
        "max-buffers=" +
        std::to_string(kAppsrcFrames) + " leaky-type=downstream ! " + parse +
        " ! identity name=parsed ! mp4mux name=mux fragment-duration=1 streamable=true ! appsink "
        "name=sink sync=false";
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(launch.c_str(), &error);
    if (pipeline_ == nullptr || error != nullptr) {
      const std::string why = error != nullptr ? error->message : "?";
      if (error != nullptr) g_error_free(error);
      gst_caps_unref(caps);
      End(SOUP_WEBSOCKET_CLOSE_SERVER_ERROR, "cannot build the muxer: " + why);
      return false;
    }
    GstElement* appsrc = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    gst_app_src_set_caps(GST_APP_SRC(appsrc), caps);
    gst_caps_unref(caps);
    // Times in 90 kHz units. Left to itself the muxer counts in the stream's frame rate
    // (25 a second), and two frames that arrive within one such tick (a burst after a stall)
    // would carry the same decode time, which a browser's MSE refuses or drops.
    GstElement* mux = gst_bin_get_by_name(GST_BIN(pipeline_), "mux");
    GstIterator* pads = gst_element_iterate_sink_pads(mux);
    gst_iterator_foreach(
        pads,
        [](const GValue* pad, gpointer) {
          g_object_set(g_value_get_object(pad), "trak-timescale", 90000u, nullptr);
        },
        nullptr);
    gst_iterator_free(pads);
    gst_object_unref(mux);
    GstElement* parsed = gst_bin_get_by_name(GST_BIN(pipeline_), "parsed");
    parsedPad_ = gst_element_get_static_pad(parsed, "src");
    gst_object_unref(parsed);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* s, gpointer self) -> GstFlowReturn {
      GstSample* sample = gst_app_sink_pull_sample(s);
      if (sample == nullptr) return GST_FLOW_FLUSHING;
      static_cast<MseStream*>(self)->OnMuxed(gst_sample_get_buffer(sample));
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
    GstBus* bus = gst_element_get_bus(pipeline_);
    busWatch_ = gst_bus_add_watch(
        bus,
        [](GstBus*, GstMessage* message, gpointer self) -> gboolean {
          if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            const std::string why = error != nullptr ? error->message : "?";
            if (error != nullptr) g_error_free(error);
            static_cast<MseStream*>(self)->End(SOUP_WEBSOCKET_CLOSE_SERVER_ERROR,
                                               "the muxer failed: " + why);
          }
          return G_SOURCE_CONTINUE;
        },
        this);
    gst_object_unref(bus);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      gst_object_unref(appsrc);
      End(SOUP_WEBSOCKET_CLOSE_SERVER_ERROR, "the muxer does not start");
      return false;
    }
    MutexLock lock(mutex_);
    appsrc_ = appsrc;
    return true;
  }

  // Main thread: the pipeline to NULL (its threads joined) and freed. Idempotent.
  void StopPipeline() {
    stopped_ = true;
    {
      MutexLock lock(mutex_);
      if (closeCode_ == 0) closeCode_ = SOUP_WEBSOCKET_CLOSE_GOING_AWAY;
      if (appsrc_ != nullptr) gst_object_unref(appsrc_);
      appsrc_ = nullptr;
    }
    if (busWatch_ != 0) g_source_remove(busWatch_);
    busWatch_ = 0;
    if (pipeline_ != nullptr) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
      pipeline_ = nullptr;
    }
    if (parsedPad_ != nullptr) gst_object_unref(parsedPad_);
    parsedPad_ = nullptr;
  }

  // The muxer's streaming thread: its output, cut into whole top-level boxes. ftyp and moov
  // make the init segment (after the text message that describes it); each moof with the mdat
  // after it makes a fragment, a key frame's when its sample is not a delta unit.
  void OnMuxed(GstBuffer* buffer) {
    if (buffer == nullptr) return;
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) fragmentDelta_ = true;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    pending_.insert(pending_.end(), map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    std::size_t at = 0;
    while (pending_.size() - at >= 8) {
      const std::uint8_t* box = pending_.data() + at;
      std::uint64_t size = LoadBe32(box);
      if (size == 1) {
        if (pending_.size() - at < 16) break;
        size = static_cast<std::uint64_t>(LoadBe32(box + 8)) << 32 | LoadBe32(box + 12);
      }
      if (size < 8 || size > kMaxBox) {
        Fail("the muxer's output is not whole boxes");
        return;
      }
      if (pending_.size() - at < size) break;
      const std::string type(reinterpret_cast<const char*>(box + 4), 4);
      const auto* end = box + size;
      if (type == "ftyp") {
        init_.assign(box, end);
      } else if (type == "moov") {
        init_.insert(init_.end(), box, end);
        PublishInit();
        init_.clear();
      } else if (type == "moof") {
        fragment_.assign(box, end);
      } else if (type == "mdat" && !fragment_.empty()) {
        fragment_.insert(fragment_.end(), box, end);
        Message message;
        message.fragment = true;
        message.key = !fragmentDelta_;
        message.bytes.swap(fragment_);
        Publish(std::move(message));
        fragment_.clear();
        fragmentDelta_ = false;
      }
      at += static_cast<std::size_t>(size);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // The muxer's thread: the description of the stream, from the parser's caps (the avcC or
  // hvcC in their codec_data gives the codec string), then the init segment.
  void PublishInit() {
    GstCaps* caps = parsedPad_ != nullptr ? gst_pad_get_current_caps(parsedPad_) : nullptr;
    if (caps == nullptr) {
      Fail("the parser's caps are not known");
      return;
    }
    gchar* codecs = gst_codec_utils_caps_get_mime_codec(caps);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gint width = 0, height = 0;
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    const bool h265 = gst_structure_has_name(s, "video/x-h265");
    gst_caps_unref(caps);
    if (codecs == nullptr) {
      Fail("no codec string for the stream");
      return;
    }
    const nlohmann::ordered_json description = {
        {"mime", std::string("video/mp4; codecs=\"") + codecs + "\""},
        {"codec", h265 ? "h265" : "h264"},
        {"width", width},
        {"height", height}};
    g_free(codecs);
    Message text;
    text.text = true;
    const std::string dumped = description.dump();
    text.bytes.assign(dumped.begin(), dumped.end());
    Publish(std::move(text));
    Message init;
    init.bytes = init_;
    Publish(std::move(init));
  }

  // The muxer's thread.
  void Fail(const std::string& why) {
    {
      MutexLock lock(mutex_);
      if (closeCode_ == 0) {
        closeCode_ = SOUP_WEBSOCKET_CLOSE_SERVER_ERROR;
        closeReason_ = why;
      }
    }
    ScheduleDrain();
  }

  // The muxer's thread: a message waits for the main context. A fragment past the bound is
  // dropped, with every one after it up to a key frame.
  void Publish(Message message) {
    {
      MutexLock lock(mutex_);
      if (message.fragment) {
        if (queueWaitsForKey_ && !message.key) {
          ++dropped_;
          return;
        }
        if (queuedBytes_ + message.bytes.size() > MseServer::kMaxQueuedBytes) {
          if (!queueWaitsForKey_) Log("is slow: fragments dropped up to a key frame");
          queueWaitsForKey_ = true;
          ++dropped_;
          return;
        }
        queueWaitsForKey_ = false;
      }
      queuedBytes_ += message.bytes.size();
      queue_.push_back(std::move(message));
    }
    ScheduleDrain();
  }

  // Main thread. A fragment goes only while the socket takes it at once (its kernel buffer
  // has room): otherwise libsoup would queue it, and a slow browser would grow the queue. So a
  // browser that stops reading is sent nothing from when its kernel buffer is full, and is ended
  // kStallSeconds later.
  void Send(Message& message) {
    if (connection_ == nullptr ||
        soup_websocket_connection_get_state(connection_) != SOUP_WEBSOCKET_STATE_OPEN) {
      return;
    }
    if (message.text) {
      const std::string text(message.bytes.begin(), message.bytes.end());
      soup_websocket_connection_send_text(connection_, text.c_str());
      return;
    }
    if (message.fragment) {
      if (sendWaitsForKey_ && !message.key) {
        MutexLock lock(mutex_);
        ++dropped_;
        return;
      }
      if (!SocketWritable()) {
        if (!sendWaitsForKey_) Log("is slow: fragments dropped up to a key frame");
        sendWaitsForKey_ = true;
        MutexLock lock(mutex_);
        ++dropped_;
        return;
      }
      sendWaitsForKey_ = false;
      std::uint64_t dropped = 0;
      {
        MutexLock lock(mutex_);
        dropped = dropped_;
        dropped_ = 0;
      }
      if (dropped != 0) {
        Log("resumed at a key frame, " + std::to_string(dropped) + " fragments dropped");
      }
    }
    soup_websocket_connection_send_binary(connection_, message.bytes.data(), message.bytes.size());
    Sent(message.bytes.size());
  }

  bool SocketWritable() {
    GIOStream* stream = soup_websocket_connection_get_io_stream(connection_);
    GOutputStream* out = stream != nullptr ? g_io_stream_get_output_stream(stream) : nullptr;
    if (out == nullptr || !G_IS_POLLABLE_OUTPUT_STREAM(out)) return true;
    return g_pollable_output_stream_is_writable(G_POLLABLE_OUTPUT_STREAM(out));
  }

  // Main thread only.
  SoupWebsocketConnection* connection_;  // a reference
  GstElement* pipeline_ = nullptr;
  GstPad* parsedPad_ = nullptr;  // the parser's output: set before the pipeline plays, then read
                                 // by the muxer's thread until it stops
  guint busWatch_ = 0;
  bool stopped_ = false;
  bool sendWaitsForKey_ = false;

  // The camera's streaming thread, and its worker for the restart.
  std::atomic<bool> keySeen_{false};

  // The muxer's streaming thread only (the pipeline runs one at a time).
  std::vector<std::uint8_t> pending_;   // bytes not yet a whole box
  std::vector<std::uint8_t> init_;      // ftyp until the moov
  std::vector<std::uint8_t> fragment_;  // moof until its mdat
  bool fragmentDelta_ = false;

  platform::Mutex mutex_;
  GstCaps* caps_ KAVREL_GUARDED_BY(mutex_) = nullptr;       // the first frame's
  GstElement* appsrc_ KAVREL_GUARDED_BY(mutex_) = nullptr;  // a reference, while playing
  bool buildWanted_ KAVREL_GUARDED_BY(mutex_) = false;
  gushort closeCode_ KAVREL_GUARDED_BY(mutex_) = 0;  // 0: none asked
  std::string closeReason_ KAVREL_GUARDED_BY(mutex_);
  std::deque<Message> queue_ KAVREL_GUARDED_BY(mutex_);
  std::size_t queuedBytes_ KAVREL_GUARDED_BY(mutex_) = 0;
  bool queueWaitsForKey_ KAVREL_GUARDED_BY(mutex_) = false;
  std::uint64_t dropped_ KAVREL_GUARDED_BY(mutex_) = 0;  // since the last fragment sent
};

}  // namespace

MseServer::MseServer(GatewayControl& control)
    : control_(control), context_(g_main_context_ref_thread_default()), streams_(context_) {}

MseServer::~MseServer() {
  Stop();
  g_main_context_unref(context_);
}

void MseServer::Register(HttpService& http) {
  streams_.Start();
  http.AddMessageHandler(
      CameraRoute("*", "mse"),
      [this](SoupServerMessage* message, const HttpRequest& request) { Handle(message, request); });
}

void MseServer::Stop() {
  for (const PendingUpgrade& upgrade : upgrades_) {
    g_signal_handlers_disconnect_by_data(upgrade.message, this);
    g_object_unref(upgrade.message);
  }
  upgrades_.clear();
  streams_.Stop();
}

void MseServer::Handle(SoupServerMessage* message, const HttpRequest& request) {
  if (request.method != "GET") return Respond(message, HttpResponse::MethodNotAllowed("GET"));
  const std::string name = CameraNameOf(request);
  CameraStatus status;
  if (const auto refusal = streams_.Refusal(control_, name, &status)) {
    return Respond(message, *refusal);
  }
  if (StreamsFrom(request.peer) >= WebStreams::kMaxStreamsPerPeer) {
    return Respond(message,
                   HttpResponse::Unavailable("this address has " +
                                             std::to_string(WebStreams::kMaxStreamsPerPeer) +
                                             " MSE streams open already"));
  }
  if (!SameOrigin(message)) {
    Respond(message,
            HttpResponse::Error(SOUP_STATUS_FORBIDDEN, "the page's Origin is not this gateway"));
    return;
  }
  GError* error = nullptr;
  if (!soup_websocket_server_check_handshake(message, nullptr, nullptr, nullptr, &error)) {
    Respond(message, HttpResponse::Error(SOUP_STATUS_BAD_REQUEST,
                                         std::string("a websocket handshake is expected here: ") +
                                             (error != nullptr ? error->message : "?")));
    g_clear_error(&error);
    return;
  }
  // No extensions (video does not deflate) and no subprotocol.
  if (!soup_websocket_server_process_handshake(message, nullptr, nullptr, nullptr, nullptr)) {
    return;  // it set the error status itself
  }
  upgrades_.push_back(
      {SOUP_SERVER_MESSAGE(g_object_ref(message)), name, status.codec, request.peer});
  g_signal_connect(message, "wrote-informational",
                   G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                     static_cast<MseServer*>(self)->Upgrade(m);
                   }),
                   this);
  // A handshake whose 101 never went out (the client left first) ends here instead.
  g_signal_connect(message, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                     static_cast<MseServer*>(self)->DropUpgrade(m);
                   }),
                   this);
}

std::size_t MseServer::StreamsFrom(const std::string& peer) const {
  return streams_.CountFrom(peer) +
         static_cast<std::size_t>(std::count_if(upgrades_.begin(), upgrades_.end(),
                                                [&](const auto& u) { return u.peer == peer; }));
}

void MseServer::DropUpgrade(SoupServerMessage* message) {
  const auto it = std::find_if(upgrades_.begin(), upgrades_.end(),
                               [message](const auto& u) { return u.message == message; });
  if (it == upgrades_.end()) return;
  g_signal_handlers_disconnect_by_data(message, this);
  upgrades_.erase(it);
  g_object_unref(message);  // within its signal, whose emission holds a reference of its own
}

void MseServer::Upgrade(SoupServerMessage* message) {
  const auto it = std::find_if(upgrades_.begin(), upgrades_.end(),
                               [message](const auto& u) { return u.message == message; });
  if (it == upgrades_.end()) return;
  const PendingUpgrade upgrade = *it;
  upgrades_.erase(it);
  g_signal_handlers_disconnect_by_data(message, this);

  const std::string peer = PeerText(message);
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  const char* origin = soup_message_headers_get_one(headers, "Origin");
  // A fixed send buffer: the kernel's own would grow to megabytes for a slow reader (seconds
  // of stale video) before the socket stops taking fragments.
  GSocket* socket = soup_server_message_get_socket(message);
  if (socket != nullptr) g_object_ref(socket);  // the stream's, once the connection is stolen
  WebStreams::LimitSendBuffer(socket, "MSE");
  GIOStream* io = soup_server_message_steal_connection(message);
  SoupWebsocketConnection* connection =
      soup_websocket_connection_new(io, soup_server_message_get_uri(message),
                                    SOUP_WEBSOCKET_CONNECTION_SERVER, origin, nullptr, nullptr);
  g_object_unref(io);
  g_object_unref(message);

  auto stream = std::make_shared<MseStream>(streams_, control_, context_, upgrade.camera, peer,
                                            socket, connection);
  if (socket != nullptr) g_object_unref(socket);
  streams_.Add(stream);
  if (upgrade.codec == "mjpeg") {
    stream->End(kCloseNotForMse,
                "the camera sends MJPEG: use " + CameraRoute(upgrade.camera, "mjpeg"));
  } else if (!stream->Join()) {
    stream->End(kCloseStalled, "the camera is gone");
  }
}

}  // namespace kavrel::gateway
