// gateway/servers/webstream/WebStream.h - what the browsers' streaming views (MSE's websocket,
// MJPEG's multipart body) share: a reader of the camera's feed whose output goes to a socket
// from the main context, and the set of them a server runs.
//
// A stream joins its camera through GatewayControl::AddViewer and counts in bytesSent() the
// video it has handed to the socket. The set ticks once a second and ends a stream that sent no
// video for kStallSeconds, whatever the cause (the browser stopped reading, the camera is down,
// gone or rebuilt), so that no reader stays counted for good; a closed socket or Stop ends it
// too, and it leaves the feed as it ends. Ending closes the socket in good order (a websocket's
// close, a body's end), which a peer that reads nothing never takes: a stream whose socket is
// still open kEndGraceSeconds after it ended has its socket shut down (Cut), so that libsoup's
// pending write fails and the connection goes. So every stream ends within kStallSeconds +
// kEndGraceSeconds (and a tick) of its last video, whatever its peer does.
//
// Each stream's socket gets a fixed send buffer (kSocketSendBuffer): the kernel's own grows to
// megabytes for a slow reader (seconds of stale video, and as long before a reader that stopped
// is seen to send nothing). One peer address holds kMaxStreamsPerPeer streams of a server at
// most; its servers refuse more (503).
//
// Threads: everything but the frames (the cameras' threads, OnFrame and OnAudio) runs on the
// HTTP server's main context.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Log.h"
#include "core/FrameFeed.h"
#include "core/GatewayControl.h"
#include "http/HttpService.h"
#include "platform/Mutex.h"

namespace kavrel::gateway {

// The websocket close code of a stream that sent nothing for WebStream::kStallSeconds (private
// codes are 4000-4999).
inline constexpr gushort kCloseStalled = 4002;

class WebStreams;

// A browser's stream: a viewer of the camera's feed whose output goes to a socket from the
// main context.
class WebStream : public WebViewer, public std::enable_shared_from_this<WebStream> {
 public:
  // A stream that sent no video for this long is ended (a reader that stopped reading, a
  // camera that is down, gone or rebuilt).
  static constexpr int kStallSeconds = 10;

  // A stream that was ended and whose socket is still open this long after is cut.
  static constexpr int kEndGraceSeconds = 5;
  using Clock = std::chrono::steady_clock;

  // socket: the stream's connection (a reference is taken), for Cut.
  WebStream(WebStreams& streams, GatewayControl& control, GMainContext* context, std::string camera,
            std::string peer, GSocket* socket)
      : streams_(streams),
        control_(control),
        context_(context),
        camera_(std::move(camera)),
        peer_(std::move(peer)),
        socket_(socket != nullptr ? G_SOCKET(g_object_ref(socket)) : nullptr),
        lastSent_(Clock::now()) {}
  ~WebStream() override {
    if (socket_ != nullptr) g_object_unref(socket_);
  }

  std::uint64_t bytesSent() const override { return bytesSent_.load(); }
  const std::string& peer() const { return peer_; }

  // Main thread: joins the camera's feed; false when the camera is gone.
  bool Join() {
    if (control_.AddViewer(camera_, shared_from_this()) != ControlResult::kOk) return false;
    joined_ = true;
    Log("joined");
    return true;
  }
  // Main thread: ends the stream (it leaves the feed) and closes its socket in good order,
  // telling the peer why (a close code for a websocket). The stream is forgotten once its
  // socket is closed; one still open kEndGraceSeconds later is cut (Tick). Idempotent.
  void End(gushort code, const std::string& reason) {
    if (!ended_) endedAt_ = Clock::now();
    ended_ = true;
    EndStream(code, reason);
  }
  // Main thread: shuts the socket down at once, in both directions, whatever waits to be
  // written: libsoup's next write fails and it closes the connection.
  void Cut() {
    if (socket_ != nullptr) g_socket_shutdown(socket_, TRUE, TRUE, nullptr);
  }
  // Main thread: lets go of the socket's objects (libsoup's, which live on the main context
  // only), so that the stream's last reference may go on any thread. Idempotent.
  virtual void Release() = 0;
  // Main thread, once a second: a stream that sent nothing for long is ended; one ended whose
  // socket stayed open past the grace is cut.
  void Tick(Clock::time_point now) {
    if (ended_) {
      if (!cut_ && now - endedAt_ > std::chrono::seconds(kEndGraceSeconds)) {
        cut_ = true;
        Log("cut (its socket was still open " + std::to_string(kEndGraceSeconds) +
            " s after it ended)");
        Cut();
      }
      return;
    }
    if (now - lastSent_ > std::chrono::seconds(kStallSeconds)) {
      End(kCloseStalled, "no video sent for " + std::to_string(kStallSeconds) + " s");
    }
  }

 protected:
  void Log(const std::string& what) {
    LogLine("camera " + camera_ + ": " + kind() + " viewer " + peer_ + " " + what);
  }
  virtual const char* kind() const = 0;
  // Main thread: what End does for this kind of stream, but the bookkeeping. May run more than
  // once.
  virtual void EndStream(gushort code, const std::string& reason) = 0;

  // Any thread: Drain runs on the main context soon (one pending run at a time).
  void ScheduleDrain() {
    platform::MutexLock lock(drainMutex_);
    if (drainSource_ != nullptr || left_) return;
    drainSource_ = g_idle_source_new();
    g_source_set_callback(
        drainSource_,
        [](gpointer data) -> gboolean {
          if (auto self = static_cast<std::weak_ptr<WebStream>*>(data)->lock()) {
            {
              platform::MutexLock lock(self->drainMutex_);
              if (self->drainSource_ != nullptr) g_source_unref(self->drainSource_);
              self->drainSource_ = nullptr;
            }
            self->Drain();
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<WebStream>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<WebStream>*>(data); });
    g_source_attach(drainSource_, context_);
  }
  // Main thread: hands what waits to the socket.
  virtual void Drain() = 0;

  // Main thread: leaves the feed (the frames stop, but one being handed over) and the main
  // context's queue. Idempotent.
  void Leave() {
    {
      platform::MutexLock lock(drainMutex_);
      left_ = true;
      if (drainSource_ != nullptr) {
        g_source_destroy(drainSource_);
        g_source_unref(drainSource_);
        drainSource_ = nullptr;
      }
    }
    if (joined_) {
      joined_ = false;
      control_.RemoveViewer(this);
    }
  }
  // Main thread: the socket is closed; the server's set lets go of the stream.
  void Forgotten();

  void Sent(std::size_t bytes) {
    bytesSent_.fetch_add(bytes);
    lastSent_ = Clock::now();
  }

  WebStreams& streams_;
  GatewayControl& control_;
  GMainContext* const context_;
  const std::string camera_;
  const std::string peer_;

 private:
  GSocket* const socket_;  // a reference; the object outlives its descriptor's close harmlessly
  std::atomic<std::uint64_t> bytesSent_{0};
  // The main thread's: when video last went to the socket; whether the viewer is in the feed;
  // whether, and when, the stream was ended, and whether its socket was cut.
  Clock::time_point lastSent_;
  bool joined_ = false;
  bool ended_ = false;
  Clock::time_point endedAt_;
  bool cut_ = false;

  platform::Mutex drainMutex_;
  GSource* drainSource_ KAVREL_GUARDED_BY(drainMutex_) = nullptr;  // a reference, while pending
  bool left_ KAVREL_GUARDED_BY(drainMutex_) = false;
};

// The streams of one server (MSE or MJPEG), on the main context.
class WebStreams {
 public:
  // The socket's send buffer (SO_SNDBUF; Linux doubles it): what a slow reader may have waiting
  // in the kernel.
  static constexpr int kSocketSendBuffer = 128 * 1024;
  // The streams of one server that one peer address may hold at once (its servers answer 503
  // beyond): enough for a page of every camera, not enough for one client to take the host's
  // descriptors and pipelines.
  static constexpr std::size_t kMaxStreamsPerPeer = 8;

  explicit WebStreams(GMainContext* context);
  ~WebStreams();  // Stop
  WebStreams(const WebStreams&) = delete;
  WebStreams& operator=(const WebStreams&) = delete;

  GMainContext* context() const { return context_; }
  // Starts the once-a-second tick.
  void Start();
  // Ends every stream (their viewers removed, pipelines stopped, sockets closed with 1001 or
  // bodies ended), running the main context for up to a few seconds so that the closes go out.
  // stopped() is true after. Idempotent.
  void Stop();
  bool stopped() const { return stopped_; }
  // What a stream route answers instead of serving camera, when it cannot: 404 for a camera that
  // is not there, 503 once the set has stopped. Nothing when it may go on, with *status filled.
  std::optional<HttpResponse> Refusal(GatewayControl& control, const std::string& camera,
                                      CameraStatus* status) const;
  void Add(std::shared_ptr<WebStream> stream) { streams_.push_back(std::move(stream)); }
  // A stream ended: forgotten (from the stream).
  void Forget(const WebStream* stream);
  // The streams from peer (those ended whose socket is still open among them).
  std::size_t CountFrom(const std::string& peer) const;
  // Fixes socket's send buffer at kSocketSendBuffer (logs, naming kind, when it cannot).
  static void LimitSendBuffer(GSocket* socket, const char* kind);

 private:
  static gboolean OnTick(gpointer self);

  GMainContext* const context_;  // a reference
  // The main context's thread only.
  guint tick_ = 0;
  bool stopped_ = false;
  std::vector<std::shared_ptr<WebStream>> streams_;
};

}  // namespace kavrel::gateway
