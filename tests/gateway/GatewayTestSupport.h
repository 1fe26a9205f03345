// tests/gateway/GatewayTestSupport.h - a fake camera set (whose slow calls a test can hold), an
// HTTP service on its own main loop thread, and a blocking HTTP client (libsoup's session) for the
// gateway's HTTP tests.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/ApiRoutes.h"
#include "common/WorkQueue.h"
#include "core/FrameFeed.h"
#include "core/GatewayControl.h"
#include "http/HttpService.h"

namespace kavrel::gateway::testing {

// `openssl passwd -6 -salt saltsalt 'open sesame'`
inline constexpr const char* kBobHash =
    "$6$saltsalt$e/5XKibXPLqVcfjpD.ouauaJrAOL5V0uo80Lt7n7EbRdRiCx3HbQ90yjOHr.G0T.mx79PEMRy8nmtr0qS"
    "YhQp1";
inline constexpr const char* kBobPassword = "open sesame";

// Takes the user and password already joined by a colon and returns the full value for
// HttpClient::Send's authorization argument: "a:b" gives "Basic YTpi".
inline std::string Basic(const std::string& pair) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(pair.data()), pair.size());
  std::string header = std::string("Basic ") + encoded;
  // GLib allocated the encoded text for the caller; header already holds its own copy.
  g_free(encoded);
  return header;
}

inline CameraStatus SampleCamera(std::string name, CameraState state) {
  CameraStatus camera;
  camera.name = std::move(name);
  camera.state = state;
  camera.reason = state == CameraState::kRetrying ? "no frame for 5000 ms" : "";
  // Reads camera.name because the name parameter was moved from above.
  camera.rtspUrl = "rtsp://127.0.0.1:8554/" + camera.name;
  camera.codec = "h264";
  camera.width = 1920;
  camera.height = 1080;
  camera.framesPerSecond = 25.5;
  camera.bitsPerSecond = 4e6;
  camera.reconnects = 3;
  camera.viewers = 2;
  // Larger than 32 bits can hold, so a counter narrowed on its way to the HTTP reply would show a
  // different value.
  camera.bytesServed = 123456789012ull;
  camera.recording = false;
  camera.bytesRecorded = 42;
  camera.segments = 7;
  camera.streamStats = {{"receiveState", 1},  {"packetsReceived", 1000}, {"bytesReceived", 5000000},
                        {"framesPending", 2}, {"msSinceLastFrame", 40},  {"flowEvents1", 0}};
  return camera;
}

// The bound of every wait of a test for something that should come much sooner.
inline constexpr auto kTestWait = std::chrono::seconds(30);

// Holds the calls that pass it while it is closed (a slow camera call, for as long as a test
// wants), and counts the calls that came. Open at first; any thread.
class Latch {
 public:
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  // Lets every held call and every later one through.
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = false;
    }
    changed_.notify_all();
  }
  // The held call: counts itself in, then waits while the latch is closed.
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !closed_; });
  }
  // True once count calls have come (within kTestWait).
  bool WaitForEntered(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kTestWait, [&] { return entered_ >= count; });
  }
  std::size_t entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::size_t entered_ = 0;
};

// Opens a latch as the scope ends, whichever way: declared after what would wait for the held
// calls (a work queue's threads), it lets them go first.
class OpenAtExit {
 public:
  explicit OpenAtExit(Latch& latch) : latch_(latch) {}
  ~OpenAtExit() { latch_.Open(); }
  OpenAtExit(const OpenAtExit&) = delete;
  OpenAtExit& operator=(const OpenAtExit&) = delete;

 private:
  Latch& latch_;
};

// Cameras by name; what the HTTP side asked, for the checks. Locked: the service calls it on its
// loop thread while the test reads it. Snapshot and SetRecording pass a latch each first, outside
// the lock, so that a test can hold them as a slow decode or a closing file would.
class FakeControl : public GatewayControl {
 public:
  explicit FakeControl(std::vector<CameraStatus> cameras) : cameras_(std::move(cameras)) {}

  std::vector<CameraStatus> Cameras() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return cameras_;
  }
  bool Camera(std::string_view name, CameraStatus* status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const CameraStatus& camera : cameras_) {
      if (camera.name == name) {
        *status = camera;
        return true;
      }
    }
    return false;
  }
  ControlResult SetRecording(std::string_view name, bool on, std::string* error) override {
    recordingLatch_.Pass();
    std::lock_guard<std::mutex> lock(mutex_);
    recordingCalls_.emplace_back(std::string(name), on);
    for (CameraStatus& camera : cameras_) {
      if (camera.name != name) continue;
      if (recordingResult_ != ControlResult::kOk) {
        *error = recordingError_;
        return recordingResult_;
      }
      camera.recording = on;
      return ControlResult::kOk;
    }
    return ControlResult::kNoSuchCamera;
  }
  ControlResult Snapshot(std::string_view name, std::vector<std::uint8_t>* jpeg,
                         std::string* error) override {
    snapshotLatch_.Pass();
    std::lock_guard<std::mutex> lock(mutex_);
    ++snapshotCalls_;
    for (const CameraStatus& camera : cameras_) {
      if (camera.name != name) continue;
      if (snapshotResult_ != ControlResult::kOk) {
        *error = snapshotError_;
        return snapshotResult_;
      }
      *jpeg = snapshot_;
      return ControlResult::kOk;
    }
    return ControlResult::kNoSuchCamera;
  }
  // Browser viewers are kept, hearing nothing: the HTTP side's tests drive them by hand.
  ControlResult AddViewer(std::string_view name, std::shared_ptr<WebViewer> viewer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const CameraStatus& camera : cameras_) {
      if (camera.name != name) continue;
      viewers_.push_back(std::move(viewer));
      return ControlResult::kOk;
    }
    return ControlResult::kNoSuchCamera;
  }
  void RemoveViewer(const WebViewer* viewer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(viewers_, [&](const auto& v) { return v.get() == viewer; });
  }
  std::vector<std::shared_ptr<WebViewer>> Viewers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return viewers_;
  }

  void FailRecording(ControlResult result, std::string error) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordingResult_ = result;
    recordingError_ = std::move(error);
  }
  void SetSnapshot(ControlResult result, std::vector<std::uint8_t> jpeg, std::string error) {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshotResult_ = result;
    snapshot_ = std::move(jpeg);
    snapshotError_ = std::move(error);
  }
  std::vector<std::pair<std::string, bool>> RecordingCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recordingCalls_;
  }
  std::size_t SnapshotCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshotCalls_;
  }
  Latch& snapshotLatch() { return snapshotLatch_; }
  Latch& recordingLatch() { return recordingLatch_; }

 private:
  Latch snapshotLatch_;
  Latch recordingLatch_;
  std::mutex mutex_;
  std::vector<CameraStatus> cameras_;
  ControlResult recordingResult_ = ControlResult::kOk;
  std::string recordingError_;
  ControlResult snapshotResult_ = ControlResult::kNotAvailable;
  std::vector<std::uint8_t> snapshot_;
  std::vector<std::shared_ptr<WebViewer>> viewers_;
  std::string snapshotError_;
  std::vector<std::pair<std::string, bool>> recordingCalls_;
  std::size_t snapshotCalls_ = 0;
};

// Quits loop from another thread, also when it has not started running yet: the quit is a source
// of the loop's context, which runs once the loop does.
inline void QuitLoop(GMainContext* context, GMainLoop* loop) {
  // A direct g_main_loop_quit before g_main_loop_run would be lost, because running marks the loop
  // as running again. A source waits in the context until the loop dispatches it.
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        // One call is enough; the source is removed from the context after it.
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(source, context);
  // Attaching gave the context its own reference, so this drops only the creator's.
  g_source_unref(source);
}

// An HttpService on 127.0.0.1, port 0, with the API's routes over control, built, started, run
// and destroyed on a thread of its own with its own main context, as the gateway runs it on its
// main thread. setup runs on that thread before Start (to add handlers). The routes' slow parts
// run on a work queue of two threads of its own, or on work when given (the test's, which it
// stops itself once the service is gone).
class ServiceThread {
 public:
  ServiceThread(GatewayControl& control, std::shared_ptr<const CredentialStore> store,
                bool metricsNeedCredentials, std::function<void(HttpService&)> setup = nullptr,
                WorkQueue* work = nullptr) {
    std::promise<int> started;
    auto port = started.get_future();
    thread_ = std::thread([&, store, work] {
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      loop_ = g_main_loop_new(context, FALSE);
      context_ = context;
      {
        std::unique_ptr<WorkQueue> own = work == nullptr ? std::make_unique<WorkQueue>(2) : nullptr;
        WorkQueue& queue = work != nullptr ? *work : *own;
        HttpService service(store, metricsNeedCredentials, "127.0.0.1", 0);
        AddApiRoutes(service, control, queue, "test");
        if (setup) setup(service);
        std::string error;
        const bool ok = service.Start(&error);
        started.set_value(ok ? service.Port() : -1);
        if (ok) g_main_loop_run(loop_);
        service.Stop();
        if (own) own->Stop();
      }
      // Let the closed connections' sources finish.
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    port_ = port.get();
  }
  ~ServiceThread() {
    if (port_ > 0) QuitLoop(context_, loop_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  int port_ = -1;
};

struct HttpReply {
  unsigned status = 0;
  std::string body;
  std::string contentType;
  std::string wwwAuthenticate;
  std::string allow;
  std::string setCookie;
  std::string retryAfter;
  std::string transportError;
};

// One blocking request; the session is the test thread's own.
class HttpClient {
 public:
  explicit HttpClient(int port) : port_(port), session_(soup_session_new()) {
    // In seconds; it keeps a service that never answers from blocking a test for good.
    soup_session_set_timeout(session_, 30);
  }
  ~HttpClient() { g_object_unref(session_); }

  using Headers = std::vector<std::pair<std::string, std::string>>;
  HttpReply Send(const std::string& method, const std::string& path,
                 const std::string& authorization = "", const std::string& body = "",
                 const Headers& extraHeaders = {}) {
    HttpReply reply;
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    SoupMessage* message = soup_message_new(method.c_str(), url.c_str());
    if (message == nullptr) {
      reply.transportError = "bad URL " + url;
      return reply;
    }
    if (!authorization.empty()) {
      soup_message_headers_replace(soup_message_get_request_headers(message), "Authorization",
                                   authorization.c_str());
    }
    for (const auto& [name, value] : extraHeaders) {
      soup_message_headers_replace(soup_message_get_request_headers(message), name.c_str(),
                                   value.c_str());
    }
    if (!body.empty() || method == "POST") {
      GBytes* bytes = g_bytes_new(body.data(), body.size());
      soup_message_set_request_body_from_bytes(message, "application/json", bytes);
      g_bytes_unref(bytes);
    }
    GError* error = nullptr;
    GBytes* received = soup_session_send_and_read(session_, message, nullptr, &error);
    if (received == nullptr) {
      reply.transportError = error != nullptr ? error->message : "no reply";
      g_clear_error(&error);
      g_object_unref(message);
      return reply;
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(received, &size));
    reply.body.assign(data != nullptr ? data : "", size);
    g_bytes_unref(received);
    reply.status = soup_message_get_status(message);
    SoupMessageHeaders* headers = soup_message_get_response_headers(message);
    const auto header = [&](const char* name) {
      const char* value = soup_message_headers_get_one(headers, name);
      return std::string(value != nullptr ? value : "");
    };
    reply.contentType = header("Content-Type");
    reply.wwwAuthenticate = header("WWW-Authenticate");
    reply.allow = header("Allow");
    reply.setCookie = header("Set-Cookie");
    reply.retryAfter = header("Retry-After");
    g_object_unref(message);
    return reply;
  }

 private:
  int port_;
  SoupSession* session_;
};

}  // namespace kavrel::gateway::testing
