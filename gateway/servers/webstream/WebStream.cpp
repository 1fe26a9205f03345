// gateway/servers/webstream/WebStream.cpp - see WebStream.h.
#include "servers/webstream/WebStream.h"

#include <sys/socket.h>

#include <algorithm>

namespace kavrel::gateway {

namespace {

// How long Stop runs the main context for the closes to go out.
constexpr auto kStopGrace = std::chrono::seconds(3);

}  // namespace

void WebStream::Forgotten() { streams_.Forget(this); }

WebStreams::WebStreams(GMainContext* context) : context_(g_main_context_ref(context)) {}

WebStreams::~WebStreams() {
  Stop();
  g_main_context_unref(context_);
}

void WebStreams::Start() {
  if (tick_ != 0 || stopped_) return;
  GSource* tick = g_timeout_source_new_seconds(1);
  g_source_set_callback(tick, &WebStreams::OnTick, this, nullptr);
  tick_ = g_source_attach(tick, context_);
  g_source_unref(tick);
}

void WebStreams::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (tick_ != 0) {
    GSource* tick = g_main_context_find_source_by_id(context_, tick_);
    if (tick != nullptr) g_source_destroy(tick);
    tick_ = 0;
  }
  const auto streams = streams_;
  for (const auto& stream : streams) {
    stream->End(SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "the gateway stops");
  }
  // The closes go out, and the peers' answers come in, on the main context.
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (!streams_.empty() && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(context_, FALSE)) g_usleep(10 * 1000);
  }
  // The sockets that are still open: their peers take nothing.
  for (const auto& stream : streams_) {
    stream->Cut();
    stream->Release();
  }
  streams_.clear();
}

std::size_t WebStreams::CountFrom(const std::string& peer) const {
  return static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(),
                                                [&](const auto& s) { return s->peer() == peer; }));
}

void WebStreams::LimitSendBuffer(GSocket* socket, const char* kind) {
  if (socket == nullptr) return;
  GError* error = nullptr;
  if (!g_socket_set_option(socket, SOL_SOCKET, SO_SNDBUF, kSocketSendBuffer, &error)) {
    LogLine(std::string(kind) + ": the send buffer is not set: " + error->message);
    g_error_free(error);
  }
}

std::optional<HttpResponse> WebStreams::Refusal(GatewayControl& control, const std::string& camera,
                                                CameraStatus* status) const {
  if (!control.Camera(camera, status)) {
    return HttpResponse::Error(SOUP_STATUS_NOT_FOUND, "no camera named \"" + camera + "\"");
  }
  if (stopped_) return HttpResponse::Unavailable("the gateway is stopping");
  return std::nullopt;
}

void WebStreams::Forget(const WebStream* stream) {
  streams_.erase(std::remove_if(streams_.begin(), streams_.end(),
                                [stream](const auto& s) { return s.get() == stream; }),
                 streams_.end());
}

gboolean WebStreams::OnTick(gpointer self) {
  auto* streams = static_cast<WebStreams*>(self);
  const auto now = std::chrono::steady_clock::now();
  const auto list = streams->streams_;
  for (const auto& stream : list) stream->Tick(now);
  return G_SOURCE_CONTINUE;
}

}  // namespace kavrel::gateway
