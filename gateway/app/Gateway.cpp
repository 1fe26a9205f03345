// gateway/app/Gateway.cpp - see Gateway.h.
#include "app/Gateway.h"

#include <glib.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <unistd.h>

#include <utility>

#include "api/ApiRoutes.h"
#include "auth/Credentials.h"
#include "auth/RtspAuth.h"
#include "common/Log.h"
#include "common/WorkQueue.h"
#include "core/CameraSet.h"
#include "http/HttpService.h"
#include "recorder/SegmentRecorder.h"
#include "servers/mjpeg/MjpegServer.h"
#include "servers/mse/MseServer.h"
#include "servers/rtsp/RtspService.h"
#include "servers/webrtc/WebRtcService.h"
#include "snapshot/SnapshotEncoder.h"
#include "web/WebPage.h"

namespace kavrel::gateway {

namespace {

// The threads that run the requests' slow parts (a recording switch, a snapshot).
constexpr std::size_t kWorkThreads = 2;

std::string Summary(const CameraSet::Changes& c) {
  return std::to_string(c.added) + " added, " + std::to_string(c.removed) + " removed, " +
         std::to_string(c.rebuilt) + " rebuilt, " + std::to_string(c.unchanged) + " unchanged";
}

// How viewers on other machines name this host: a wildcard listen address by the host's name.
std::string PublicHost(const std::string& listenAddress) {
  const bool wildcard = listenAddress == "0.0.0.0" || listenAddress == "::";
  std::string host = wildcard ? g_get_host_name() : listenAddress;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host;
}

std::shared_ptr<Recorder> MakeRecorder(const std::string& camera,
                                       const RecordingSettings& settings) {
  auto recorder = std::make_shared<SegmentRecorder>(camera, settings);
  std::string why;
  if (!recorder->Start(&why)) {
    LogLine("camera " + camera + ": cannot record: " + why);
    return nullptr;
  }
  return recorder;
}

}  // namespace

// Declared in the order they are built; Stop ends them readers first, the cameras last.
struct Gateway::Parts {
  std::shared_ptr<const CredentialStore> credentials;
  std::unique_ptr<RtspService> rtsp;
  std::unique_ptr<CameraSet> cameras;
  std::unique_ptr<WorkQueue> work;
  std::unique_ptr<HttpService> http;
  std::unique_ptr<WebRtcService> webrtc;
  std::unique_ptr<MseServer> mse;
  std::unique_ptr<MjpegServer> mjpeg;
  CameraSet::Changes changes;
};

Gateway::Gateway(std::string configPath, GatewayConfig config, std::string version)
    : configPath_(std::move(configPath)),
      config_(std::move(config)),
      version_(std::move(version)) {}

Gateway::~Gateway() { Stop(); }

bool Gateway::Start(std::string* error) {
  auto parts = std::make_unique<Parts>();
  // The users guard RTSP and HTTP alike. Without users the configuration reader has already
  // refused any address but loopback.
  parts->credentials = std::make_shared<const CredentialStore>(config_.users);
  if (parts->credentials->Empty() && !IsLoopbackAddress(config_.listenAddress)) {
    *error = "not listening on " + config_.listenAddress +
             " without users: add users, or listen on 127.0.0.1";
    return false;
  }
  GstRTSPAuth* auth = parts->credentials->Empty() ? nullptr : NewRtspAuth(parts->credentials);
  parts->rtsp = std::make_unique<RtspService>(config_.listenAddress, config_.rtspPort, auth,
                                              PublicHost(config_.listenAddress));
  if (auth != nullptr) g_object_unref(auth);  // the service holds its own reference
  if (!parts->rtsp->Start(error)) return false;

  parts->cameras = std::make_unique<CameraSet>(parts->rtsp.get());
  parts->cameras->SetRecorderFactory(MakeRecorder);
  parts->cameras->SetSnapshotEncoder(EncodeJpeg);
  parts->work = std::make_unique<WorkQueue>(kWorkThreads);
  parts->http = std::make_unique<HttpService>(parts->credentials, config_.metricsNeedCredentials,
                                              config_.listenAddress, config_.httpPort);
  AddApiRoutes(*parts->http, *parts->cameras, *parts->work, version_);
  parts->webrtc = std::make_unique<WebRtcService>(*parts->cameras, config_.listenAddress,
                                                  config_.corsOrigins, parts->work.get());
  parts->webrtc->Register(*parts->http);
  parts->mse = std::make_unique<MseServer>(*parts->cameras);
  parts->mse->Register(*parts->http);
  parts->mjpeg = std::make_unique<MjpegServer>(*parts->cameras);
  parts->mjpeg->Register(*parts->http);
  AddWebPage(*parts->http);
  if (!parts->http->Start(error)) {
    parts_ = std::move(parts);
    Stop();
    return false;
  }
  parts->changes = parts->cameras->Apply(config_.cameras);
  LogLine("serving RTSP on " + config_.listenAddress + ":" + std::to_string(parts->rtsp->port()) +
          ", HTTP on port " + std::to_string(parts->http->Port()) + ", " + Summary(parts->changes));
  parts_ = std::move(parts);
  return true;
}

nlohmann::json Gateway::Started() const {
  return {{"event", "started"},
          {"rtsp_port", parts_ ? parts_->rtsp->port() : 0},
          {"http_port", parts_ ? parts_->http->Port() : 0},
          {"listen", config_.listenAddress},
          {"cameras", config_.cameras.size()},
          {"pid", static_cast<long>(getpid())}};
}

void Gateway::Reload() {
  if (!parts_) return;
  auto loaded = LoadGatewayConfig(configPath_);
  if (!loaded.config) {
    LogLine("reload refused: " + loaded.error->Describe() + "; the running cameras stay");
    return;
  }
  const GatewayConfig& next = *loaded.config;
  if (next.listenAddress != config_.listenAddress || next.rtspPort != config_.rtspPort ||
      next.httpPort != config_.httpPort) {
    LogLine("reload: listen, rtsp_port and http_port take effect at the next start only");
  }
  bool usersChanged = next.users.size() != config_.users.size() ||
                      next.metricsNeedCredentials != config_.metricsNeedCredentials;
  for (std::size_t i = 0; !usersChanged && i < next.users.size(); ++i) {
    usersChanged = next.users[i].name != config_.users[i].name ||
                   next.users[i].passwordHash != config_.users[i].passwordHash;
  }
  if (usersChanged) {
    LogLine("reload: users and metrics_need_credentials take effect at the next start only");
  }
  const CameraSet::Changes changes = parts_->cameras->Apply(next.cameras);
  LogLine("reloaded " + configPath_ + ": " + Summary(changes));
  parts_->webrtc->SetCorsOrigins(next.corsOrigins);
  config_.corsOrigins = next.corsOrigins;
  config_.cameras = next.cameras;
  config_.users = next.users;
  config_.metricsNeedCredentials = next.metricsNeedCredentials;
}

void Gateway::Stop() {
  if (!parts_) return;
  const std::unique_ptr<Parts> parts = std::move(parts_);
  // The readers first, so that none outlives its camera; the waiting requests get their 503.
  if (parts->webrtc) parts->webrtc->Stop();
  if (parts->mse) parts->mse->Stop();
  if (parts->mjpeg) parts->mjpeg->Stop();
  if (parts->http) parts->http->Stop();
  if (parts->work) parts->work->Stop();
  if (parts->rtsp) parts->rtsp->Stop();
  if (parts->cameras) parts->cameras->StopAll();
  parts->webrtc.reset();
  parts->mse.reset();
  parts->mjpeg.reset();
  parts->http.reset();
  parts->work.reset();
  parts->cameras.reset();
  parts->rtsp.reset();
  // The RTSP clients' and media threads.
  gst_rtsp_thread_pool_cleanup();
}

}  // namespace kavrel::gateway
