// gateway/servers/mjpeg/MjpegServer.cpp - see MjpegServer.h.
#include "servers/mjpeg/MjpegServer.h"

#include <gst/gst.h>

#include <deque>
#include <string>

#include "core/FrameFeed.h"

namespace kavrel::gateway {

namespace {

using platform::MutexLock;

constexpr const char* kBoundary = "kavrelframe";

// One MJPEG viewer: the JPEG frames as parts of a streaming response body.
class MjpegStream final : public WebStream {
 public:
  MjpegStream(WebStreams& streams, GatewayControl& control, GMainContext* context,
              std::string camera, std::string peer, SoupServerMessage* message)
      : WebStream(streams, control, context, std::move(camera), std::move(peer),
                  soup_server_message_get_socket(message)),
        message_(SOUP_SERVER_MESSAGE(g_object_ref(message))) {
    // A part counts as sent once libsoup has written all of it to the socket.
    g_signal_connect(message_, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage*, gpointer s) {
                       auto* self = static_cast<MjpegStream*>(s);
                       if (self->unwritten_.empty()) return;
                       self->Sent(self->unwritten_.front());
                       self->unwritten_.pop_front();
                     }),
                     this);
    g_signal_connect(message_, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer s) {
                       static_cast<MjpegStream*>(s)->OnFinished();
                     }),
                     this);
  }
  ~MjpegStream() override {
    for (GstBuffer* frame : frames_) gst_buffer_unref(frame);
  }

  void Release() override {
    bodyEnded_ = true;
    if (message_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(message_, this);
    g_object_unref(message_);
    message_ = nullptr;
  }

  // The camera's streaming thread.
  void OnFrame(GstSample* sample) override {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (caps == nullptr || buffer == nullptr) return;
    {
      MutexLock lock(mutex_);
      if (!gst_structure_has_name(gst_caps_get_structure(caps, 0), "image/jpeg")) {
        notJpeg_ = true;
      } else {
        if (frames_.size() >= MjpegServer::kQueuedFrames) {
          gst_buffer_unref(frames_.front());
          frames_.pop_front();
        }
        frames_.push_back(gst_buffer_ref(buffer));
      }
    }
    ScheduleDrain();
  }

  void EndStream(gushort, const std::string& reason) override {
    Leave();
    if (!bodyEnded_ && message_ != nullptr) {
      bodyEnded_ = true;
      Log("ended (" + reason + ")");
      soup_message_body_complete(soup_server_message_get_response_body(message_));
      soup_server_message_unpause(message_);
    }
  }

 private:
  const char* kind() const override { return "MJPEG"; }

  void OnFinished() {
    auto keep = shared_from_this();
    Leave();
    Log("left");
    Release();  // within the message's signal, which holds a reference of its own
    Forgotten();
  }

  void Drain() override {
    std::deque<GstBuffer*> frames;
    bool notJpeg = false;
    {
      MutexLock lock(mutex_);
      frames.swap(frames_);
      notJpeg = notJpeg_;
    }
    for (GstBuffer* frame : frames) {
      if (!bodyEnded_ && !notJpeg && unwritten_.size() < MjpegServer::kUnwritten) Append(frame);
      gst_buffer_unref(frame);
    }
    if (notJpeg) End(0, "the camera no longer sends JPEG");
  }

  void Append(GstBuffer* frame) {
    GstMapInfo map;
    if (!gst_buffer_map(frame, &map, GST_MAP_READ)) return;
    std::string part =
        std::string("--") + kBoundary +
        "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(map.size) + "\r\n\r\n";
    part.append(reinterpret_cast<const char*>(map.data), map.size);
    part.append("\r\n");
    gst_buffer_unmap(frame, &map);
    SoupMessageBody* body = soup_server_message_get_response_body(message_);
    soup_message_body_append(body, SOUP_MEMORY_COPY, part.data(), part.size());
    unwritten_.push_back(map.size);
    soup_server_message_unpause(message_);
  }

  // Main thread only.
  SoupServerMessage* message_;         // a reference
  std::deque<std::size_t> unwritten_;  // the JPEG bytes of each part appended, not yet written
  bool bodyEnded_ = false;

  platform::Mutex mutex_;
  std::deque<GstBuffer*> frames_ KAVREL_GUARDED_BY(mutex_);  // references
  bool notJpeg_ KAVREL_GUARDED_BY(mutex_) = false;
};

}  // namespace

MjpegServer::MjpegServer(GatewayControl& control)
    : control_(control), context_(g_main_context_ref_thread_default()), streams_(context_) {}

MjpegServer::~MjpegServer() {
  Stop();
  g_main_context_unref(context_);
}

void MjpegServer::Register(HttpService& http) {
  streams_.Start();
  http.AddMessageHandler(
      CameraRoute("*", "mjpeg"),
      [this](SoupServerMessage* message, const HttpRequest& request) { Handle(message, request); });
}

void MjpegServer::Stop() { streams_.Stop(); }

void MjpegServer::Handle(SoupServerMessage* message, const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    return Respond(message, HttpResponse::MethodNotAllowed("GET, HEAD"));
  }
  const std::string name = CameraNameOf(request);
  CameraStatus status;
  if (const auto refusal = streams_.Refusal(control_, name, &status)) {
    return Respond(message, *refusal);
  }
  if (status.codec.empty()) {
    return Respond(message, HttpResponse::Unavailable("no frame from camera " + name + " yet"));
  }
  if (status.codec != "mjpeg") {
    return Respond(message, HttpResponse::Error(SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE,
                                                "camera " + name + " sends " + status.codec +
                                                    ", not JPEG: use the websocket at " +
                                                    CameraRoute(name, "mse")));
  }
  const std::string type = std::string("multipart/x-mixed-replace; boundary=") + kBoundary;
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "Connection", "close");
  if (std::string(soup_server_message_get_method(message)) == "HEAD") {
    soup_server_message_set_response(message, type.c_str(), SOUP_MEMORY_STATIC, "", 0);
    return;
  }
  if (streams_.CountFrom(request.peer) >= WebStreams::kMaxStreamsPerPeer) {
    return Respond(message,
                   HttpResponse::Unavailable("this address has " +
                                             std::to_string(WebStreams::kMaxStreamsPerPeer) +
                                             " MJPEG streams open already"));
  }
  WebStreams::LimitSendBuffer(soup_server_message_get_socket(message), "MJPEG");
  soup_message_headers_set_content_type(headers, type.c_str(), nullptr);
  // The body ends when the connection does (Connection: close), part by part until then.
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_EOF);
  soup_message_body_set_accumulate(soup_server_message_get_response_body(message), FALSE);
  auto stream =
      std::make_shared<MjpegStream>(streams_, control_, context_, name, PeerText(message), message);
  streams_.Add(stream);
  if (!stream->Join()) stream->End(0, "the camera is gone");
}

}  // namespace kavrel::gateway
