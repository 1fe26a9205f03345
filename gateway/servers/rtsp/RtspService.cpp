// gateway/servers/rtsp/RtspService.cpp - see RtspService.h.
#include "servers/rtsp/RtspService.h"

#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cstring>

#include "auth/RtspAuth.h"
#include "common/Log.h"

namespace kavrel::gateway {

// What a mount's factory, its media feeds and the service share.
struct MountState {
  std::string name;
  std::weak_ptr<Camera> camera;  // weak: the camera's feed holds the media feeds, which hold this
  std::atomic<std::uint64_t> viewers{0};
  std::atomic<std::uint64_t> bytesServed{0};
};

namespace {

using platform::MutexLock;

// Threads for RTSP clients: each client runs on one of these (shared beyond this many).
constexpr gint kClientThreads = 16;
// How often timed-out RTSP sessions (viewers gone without TEARDOWN) are removed.
constexpr guint kSessionCleanupSeconds = 2;
// A media's appsrc holds at most this many frames; a stalled media drops the oldest rather
// than hold up the camera's streaming thread.
constexpr int kMediaQueueFrames = 30;
constexpr char kFeedKey[] = "kavrel-gateway-feed";

// One media's appsrc as a subscriber of the camera's feed.
class MediaFeed : public FrameSubscriber {
 public:
  // audiosrc (a reference, taken) may be null: the media carries no audio.
  MediaFeed(GstElement* appsrc, GstElement* audiosrc, std::shared_ptr<MountState> mount,
            std::string media)
      : appsrc_(appsrc), audiosrc_(audiosrc), mount_(std::move(mount)), media_(std::move(media)) {}
  ~MediaFeed() override {
    if (lastCaps_ != nullptr) gst_caps_unref(lastCaps_);
    if (lastAudioCaps_ != nullptr) gst_caps_unref(lastAudioCaps_);
    gst_object_unref(appsrc_);
    if (audiosrc_ != nullptr) gst_object_unref(audiosrc_);
  }

  // The camera's streaming thread (one pipeline's at a time: lastCaps_ needs no lock).
  void OnFrame(GstSample* sample) override {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (caps == nullptr || buffer == nullptr) return;
    // A camera that changed codec needs a media of the new codec: the old one gets nothing.
    if (media_ != gst_structure_get_name(gst_caps_get_structure(caps, 0))) return;
    if (!keySeen_.load() && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) return;
    keySeen_.store(true);
    const gsize size = PushStampedAtArrival(GST_APP_SRC(appsrc_), caps, buffer, &lastCaps_);
    mount_->bytesServed.fetch_add(size * mount_->viewers.load());
  }
  // The camera's worker thread: the next session's frames start at a key frame again.
  void OnSessionRestart() override { keySeen_.store(false); }
  // The camera's audio streaming thread (one pipeline's at a time: lastAudioCaps_ needs no
  // lock). The audio goes from the start: the media prepares once every stream has a buffer.
  void OnAudio(GstSample* sample) override {
    if (audiosrc_ == nullptr) return;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (caps == nullptr || buffer == nullptr) return;
    // Stamped at arrival, as the video is, so that the two keep together; the duration (the
    // samples' time) stays.
    PushStampedAtArrival(GST_APP_SRC(audiosrc_), caps, buffer, &lastAudioCaps_, true);
  }

 private:
  GstElement* const appsrc_;    // a reference
  GstElement* const audiosrc_;  // a reference, or null
  const std::shared_ptr<MountState> mount_;
  const std::string media_;  // the caps name the media was built for
  std::atomic<bool> keySeen_{false};
  GstCaps* lastCaps_ = nullptr;       // video streaming thread only
  GstCaps* lastAudioCaps_ = nullptr;  // audio streaming thread only
};

// Kept on a media: its feed's subscription, ended when the media is unprepared or finalized.
struct FeedLink {
  std::weak_ptr<Camera> camera;
  const FrameSubscriber* feed;
  std::string name;
};

void EndFeed(gpointer data) {
  auto* link = static_cast<FeedLink*>(data);
  if (auto camera = link->camera.lock()) camera->Unsubscribe(link->feed);
  LogLine("camera " + link->name + ": RTSP media ended");
  delete link;
}

std::string AppsrcLaunch(const char* name) {
  return std::string("appsrc name=") + name +
         " is-live=true format=time do-timestamp=true min-latency=0 max-bytes=0 max-buffers=" +
         std::to_string(kMediaQueueFrames) + " leaky-type=downstream ! ";
}

// The launch line of the audio stream, pay1, for a camera's coding. G.711 goes as PCMA or PCMU
// (8000 Hz mono, which the configuration holds it to); PCM as L16, which is big-endian.
std::string AudioLaunchFor(AudioCoding coding) {
  const std::string appsrc = AppsrcLaunch("audiosrc");
  switch (coding) {
    case AudioCoding::kMulaw:
      return appsrc + "rtppcmupay name=pay1";
    case AudioCoding::kAlaw:
      return appsrc + "rtppcmapay name=pay1";
    case AudioCoding::kS16le:
      return appsrc + "audioconvert ! audio/x-raw,format=S16BE ! rtpL16pay name=pay1 pt=97";
    case AudioCoding::kNone:
      break;
  }
  return "";
}

// The launch line for a codec (caps name); "" when none fits.
std::string LaunchFor(const std::string& media) {
  const std::string appsrc = AppsrcLaunch("feed");
  if (media == "video/x-h264") {
    return appsrc + "h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1";
  }
  if (media == "video/x-h265") {
    return appsrc + "h265parse ! rtph265pay name=pay0 pt=96 config-interval=-1";
  }
  if (media == "image/jpeg") return appsrc + "rtpjpegpay name=pay0 pt=26";
  return "";
}

}  // namespace

}  // namespace kavrel::gateway

// The media factory of one camera.
struct KavrelCameraFactory {
  GstRTSPMediaFactory parent;
  std::shared_ptr<kavrel::gateway::MountState>* mount;  // owned; set right after g_object_new
};
struct KavrelCameraFactoryClass {
  GstRTSPMediaFactoryClass parent;
};

G_DEFINE_TYPE(KavrelCameraFactory, kavrel_camera_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

namespace kavrel::gateway {
namespace {

std::shared_ptr<MountState> MountOfFactory(GstRTSPMediaFactory* factory) {
  auto* self = reinterpret_cast<KavrelCameraFactory*>(factory);
  return self->mount != nullptr ? *self->mount : nullptr;
}

// A client's thread, when a viewer asks for a media that is not there yet.
GstElement* CreateElement(GstRTSPMediaFactory* factory, const GstRTSPUrl*) {
  const auto mount = MountOfFactory(factory);
  const auto camera = mount ? mount->camera.lock() : nullptr;
  if (!camera) return nullptr;
  // BeforeDescribe waited for the camera to stream; it may have stopped since, and then the
  // viewer waits for it here once more.
  GstCaps* caps = camera->WaitForCaps(kCodecWait);
  if (caps == nullptr) return nullptr;
  const std::string media = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  std::string launch = LaunchFor(media);
  GstCaps* audioCaps = nullptr;
  if (!launch.empty() && camera->config().audioCoding != AudioCoding::kNone) {
    // A live media prepares once each of its streams has a buffer: an audio stream the camera
    // never feeds would hold every viewer.
    audioCaps = camera->WaitForAudioCaps(kAudioWait);
    if (audioCaps != nullptr) {
      launch += " " + AudioLaunchFor(camera->config().audioCoding);
    } else {
      LogLine("camera " + mount->name + ": no audio from the camera within " +
              std::to_string(kAudioWait.count()) + " ms: the RTSP media carries video only");
    }
  }
  GstElement* element = nullptr;
  if (!launch.empty()) {
    GError* error = nullptr;
    element = gst_parse_launch_full(launch.c_str(), nullptr, GST_PARSE_FLAG_PLACE_IN_BIN, &error);
    if (element == nullptr || error != nullptr) {
      LogLine("camera " + mount->name +
              ": cannot build the RTSP media: " + (error != nullptr ? error->message : "?"));
      if (error != nullptr) g_error_free(error);
      if (element != nullptr) gst_object_unref(element);
      element = nullptr;
    } else {
      GstElement* appsrc = gst_bin_get_by_name(GST_BIN(element), "feed");
      gst_app_src_set_caps(GST_APP_SRC(appsrc), caps);
      gst_object_unref(appsrc);
      if (audioCaps != nullptr) {
        GstElement* audiosrc = gst_bin_get_by_name(GST_BIN(element), "audiosrc");
        gst_app_src_set_caps(GST_APP_SRC(audiosrc), audioCaps);
        gst_object_unref(audiosrc);
      }
    }
  }
  gst_caps_unref(caps);
  if (audioCaps != nullptr) gst_caps_unref(audioCaps);
  return element;
}

// The network sinks the server adds for each stream render each packet as it comes: a live
// sink's default processing deadline (20 ms) would hold every packet that long, for a render
// (a send) that takes microseconds.
void NoProcessingDeadline(GstBin*, GstBin*, GstElement* element, gpointer) {
  if (GST_IS_BASE_SINK(element)) gst_base_sink_set_processing_deadline(GST_BASE_SINK(element), 0);
}

// The factory's media-configure signal (a client's thread), before the media prepares.
void OnMediaConfigure(GstRTSPMediaFactory* factory, GstRTSPMedia* media, gpointer) {
  const auto mount = MountOfFactory(factory);
  const auto camera = mount ? mount->camera.lock() : nullptr;
  if (!camera) return;
  GstElement* element = gst_rtsp_media_get_element(media);
  if (GstObject* pipeline = gst_object_get_parent(GST_OBJECT(element))) {
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(NoProcessingDeadline), nullptr);
    gst_object_unref(pipeline);
  }
  GstElement* appsrc = gst_bin_get_by_name(GST_BIN(element), "feed");
  GstElement* audiosrc = gst_bin_get_by_name(GST_BIN(element), "audiosrc");  // null: no audio
  gst_object_unref(element);
  if (appsrc == nullptr) {
    if (audiosrc != nullptr) gst_object_unref(audiosrc);
    return;
  }
  GstCaps* caps = gst_app_src_get_caps(GST_APP_SRC(appsrc));
  const std::string name =
      caps != nullptr ? gst_structure_get_name(gst_caps_get_structure(caps, 0)) : "";
  if (caps != nullptr) gst_caps_unref(caps);
  std::string streams = name;
  if (audiosrc != nullptr) {
    GstCaps* audioCaps = gst_app_src_get_caps(GST_APP_SRC(audiosrc));
    if (audioCaps != nullptr) {
      gchar* text = gst_caps_to_string(audioCaps);
      streams += std::string(", ") + text;
      g_free(text);
      gst_caps_unref(audioCaps);
    }
  }
  auto feed = std::make_shared<MediaFeed>(appsrc, audiosrc, mount, name);
  camera->Subscribe(feed);
  g_object_set_data_full(G_OBJECT(media), kFeedKey, new FeedLink{camera, feed.get(), mount->name},
                         EndFeed);
  LogLine("camera " + mount->name + ": RTSP media started (" + streams + ")");
  g_signal_connect(media, "unprepared", G_CALLBACK(+[](GstRTSPMedia* m, gpointer) {
                     g_object_set_data(G_OBJECT(m), kFeedKey, nullptr);  // ends the feed
                   }),
                   nullptr);
}

}  // namespace
}  // namespace kavrel::gateway

static void kavrel_camera_factory_finalize(GObject* object) {
  auto* self = reinterpret_cast<KavrelCameraFactory*>(object);
  delete self->mount;
  self->mount = nullptr;
  G_OBJECT_CLASS(kavrel_camera_factory_parent_class)->finalize(object);
}

static void kavrel_camera_factory_class_init(KavrelCameraFactoryClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = kavrel_camera_factory_finalize;
  GST_RTSP_MEDIA_FACTORY_CLASS(klass)->create_element = kavrel::gateway::CreateElement;
}

static void kavrel_camera_factory_init(KavrelCameraFactory* self) { self->mount = nullptr; }

namespace kavrel::gateway {

RtspService::RtspService(std::string address, std::uint16_t port, GstRTSPAuth* auth,
                         std::string publicHost)
    : address_(std::move(address)), port_(port), publicHost_(std::move(publicHost)) {
  if (auth != nullptr) auth_ = GST_RTSP_AUTH(g_object_ref(auth));
  server_ = gst_rtsp_server_new();
}

RtspService::~RtspService() {
  Stop();
  if (server_ != nullptr) g_object_unref(server_);
  if (auth_ != nullptr) g_object_unref(auth_);
}

bool RtspService::Start(std::string* error) {
  gst_rtsp_server_set_address(server_, address_.c_str());
  gst_rtsp_server_set_service(server_, std::to_string(port_).c_str());
  if (auth_ != nullptr) gst_rtsp_server_set_auth(server_, auth_);
  GstRTSPThreadPool* pool = gst_rtsp_server_get_thread_pool(server_);
  gst_rtsp_thread_pool_set_max_threads(pool, kClientThreads);
  g_object_unref(pool);
  g_signal_connect(server_, "client-connected", G_CALLBACK(OnClientConnected), this);

  context_ = g_main_context_new();
  if (gst_rtsp_server_attach(server_, context_) == 0) {
    *error = "cannot listen for RTSP on " + address_ + ":" + std::to_string(port_) +
             " (in use, or not an address of this machine)";
    g_main_context_unref(context_);
    context_ = nullptr;
    return false;
  }
  boundPort_ = static_cast<std::uint16_t>(gst_rtsp_server_get_bound_port(server_));
  GSource* cleanup = g_timeout_source_new_seconds(kSessionCleanupSeconds);
  g_source_set_callback(
      cleanup,
      [](gpointer server) -> gboolean {
        GstRTSPSessionPool* sessions = gst_rtsp_server_get_session_pool(GST_RTSP_SERVER(server));
        gst_rtsp_session_pool_cleanup(sessions);
        g_object_unref(sessions);
        return G_SOURCE_CONTINUE;
      },
      server_, nullptr);
  g_source_attach(cleanup, context_);
  g_source_unref(cleanup);
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread(&RtspService::Run, this);
  return true;
}

void RtspService::Run() {
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
}

void RtspService::Stop() {
  if (loop_ == nullptr) return;
  // No new clients from here on: the server's own context stops first. The quit runs inside the
  // loop: one called before the thread has entered g_main_loop_run would be lost (run sets the
  // loop running anew), and the join would wait for ever.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(quit, context_);
  g_source_unref(quit);
  thread_.join();
  gst_rtsp_server_client_filter(
      server_,
      [](GstRTSPServer*, GstRTSPClient* client, gpointer self) -> GstRTSPFilterResult {
        g_signal_handlers_disconnect_by_data(client, self);
        gst_rtsp_client_close(client);
        return GST_RTSP_FILTER_KEEP;
      },
      this);
  {
    MutexLock lock(mutex_);
    playing_.clear();
  }
  // The listening socket goes with the sources of the context.
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  g_main_context_unref(context_);
  context_ = nullptr;
  g_object_unref(server_);
  server_ = nullptr;
}

void RtspService::Mount(const std::shared_ptr<Camera>& camera) {
  if (server_ == nullptr) return;
  auto mount = std::make_shared<MountState>();
  mount->name = camera->name();
  mount->camera = camera;
  auto* factory =
      static_cast<KavrelCameraFactory*>(g_object_new(kavrel_camera_factory_get_type(), nullptr));
  factory->mount = new std::shared_ptr<MountState>(mount);
  GstRTSPMediaFactory* f = GST_RTSP_MEDIA_FACTORY(factory);
  gst_rtsp_media_factory_set_shared(f, TRUE);
  gst_rtsp_media_factory_set_protocols(
      f, static_cast<GstRTSPLowerTrans>(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
  g_signal_connect(f, "media-configure", G_CALLBACK(OnMediaConfigure), nullptr);
  if (auth_ != nullptr) AllowAuthenticatedViewers(f);
  {
    MutexLock lock(mutex_);
    mounts_[mount->name] = mount;
  }
  GstRTSPMountPoints* points = gst_rtsp_server_get_mount_points(server_);
  gst_rtsp_mount_points_add_factory(points, ("/" + mount->name).c_str(), f);  // takes it
  g_object_unref(points);
}

void RtspService::Unmount(const std::string& name) {
  if (server_ == nullptr) return;
  GstRTSPMountPoints* points = gst_rtsp_server_get_mount_points(server_);
  gst_rtsp_mount_points_remove_factory(points, ("/" + name).c_str());
  g_object_unref(points);
  std::vector<GstRTSPClient*> viewers;
  {
    MutexLock lock(mutex_);
    mounts_.erase(name);
    for (auto& [client, mounts] : playing_) {
      if (mounts.count(name) != 0) viewers.push_back(GST_RTSP_CLIENT(g_object_ref(client)));
    }
  }
  // Their stream is gone: they hear so at once rather than at the session's timeout.
  for (GstRTSPClient* client : viewers) {
    gst_rtsp_client_close(client);
    g_object_unref(client);
  }
}

std::string RtspService::UrlOf(const std::string& camera) const {
  return "rtsp://" + publicHost_ + ":" + std::to_string(boundPort_) + "/" + camera;
}

CameraMounts::Counts RtspService::CountsOf(const std::string& name) {
  const auto mount = Find(name);
  if (!mount) return {};
  return {mount->viewers.load(), mount->bytesServed.load()};
}

std::shared_ptr<MountState> RtspService::Find(const std::string& name) {
  MutexLock lock(mutex_);
  const auto it = mounts_.find(name);
  return it != mounts_.end() ? it->second : nullptr;
}

std::string RtspService::MountOf(const GstRTSPContext* ctx) {
  if (ctx == nullptr || ctx->uri == nullptr || ctx->uri->abspath == nullptr) return "";
  std::string path = ctx->uri->abspath;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path.substr(0, path.find('/'));
}

void RtspService::Played(GstRTSPClient* client, const std::string& name) {
  const auto mount = Find(name);
  if (!mount) return;
  MutexLock lock(mutex_);
  if (playing_[client].emplace(name, mount).second) {
    LogLine("camera " + name + ": viewers " + std::to_string(mount->viewers.fetch_add(1) + 1));
  }
}

void RtspService::Left(GstRTSPClient* client, const std::string& name) {
  MutexLock lock(mutex_);
  const auto it = playing_.find(client);
  if (it == playing_.end()) return;
  auto leave = [](const std::shared_ptr<MountState>& mount) {
    LogLine("camera " + mount->name + ": viewers " +
            std::to_string(mount->viewers.fetch_sub(1) - 1));
  };
  if (name.empty()) {
    for (const auto& [unused, mount] : it->second) leave(mount);
    playing_.erase(it);
    return;
  }
  const auto m = it->second.find(name);
  if (m == it->second.end()) return;
  leave(m->second);
  it->second.erase(m);
}

GstRTSPStatusCode RtspService::BeforeDescribe(const GstRTSPContext* ctx) {
  // With an auth, the request is authenticated by now (RtspAuth's URL check answered it 401
  // otherwise): nobody else waits for a camera, nor learns whether a path is one.
  const auto mount = Find(MountOf(ctx));
  const auto camera = mount ? mount->camera.lock() : nullptr;
  if (!camera) return GST_RTSP_STS_OK;  // not a camera's path: the server answers 404 itself
  GstCaps* caps = camera->WaitForCaps(kCodecWait);
  if (caps == nullptr) {
    LogLine("camera " + mount->name + ": a viewer was refused: no frame from the camera within " +
            std::to_string(kCodecWait.count()) + " ms");
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  }
  gst_caps_unref(caps);
  return GST_RTSP_STS_OK;
}

void RtspService::OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer self) {
  // RTP interleaved on the RTSP connection goes out as each frame's packets are made: without
  // TCP_NODELAY the kernel holds a frame's last small segment until the viewer's delayed ACK
  // (about 40 ms) now and then.
  if (GstRTSPConnection* connection = gst_rtsp_client_get_connection(client)) {
    if (GSocket* socket = gst_rtsp_connection_get_read_socket(connection)) {
      GError* error = nullptr;
      if (!g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, &error)) {
        LogLine(std::string("RTSP: TCP_NODELAY not set: ") + error->message);
        g_error_free(error);
      }
    }
  }
  // The media's launch line needs the codec: a viewer waits for the camera's first frame here,
  // on its client's thread, and is refused with 503 when none comes.
  g_signal_connect(client, "pre-describe-request",
                   G_CALLBACK(+[](GstRTSPClient*, GstRTSPContext* ctx, gpointer s) {
                     return static_cast<RtspService*>(s)->BeforeDescribe(ctx);
                   }),
                   self);
  g_signal_connect(client, "play-request",
                   G_CALLBACK(+[](GstRTSPClient* c, GstRTSPContext* ctx, gpointer s) {
                     static_cast<RtspService*>(s)->Played(c, MountOf(ctx));
                   }),
                   self);
  g_signal_connect(client, "teardown-request",
                   G_CALLBACK(+[](GstRTSPClient* c, GstRTSPContext* ctx, gpointer s) {
                     static_cast<RtspService*>(s)->Left(c, MountOf(ctx));
                   }),
                   self);
  g_signal_connect(client, "closed", G_CALLBACK(+[](GstRTSPClient* c, gpointer s) {
                     static_cast<RtspService*>(s)->Left(c, "");
                   }),
                   self);
}

}  // namespace kavrel::gateway
