// gateway/api/ApiRoutes.cpp - see ApiRoutes.h.
#include "api/ApiRoutes.h"

#include <libsoup/soup.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "api/Metrics.h"
#include "auth/RtspAuth.h"

namespace kavrel::gateway {

namespace {

constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
// A recording switch is a few bytes; anything much longer is not one.
constexpr std::size_t kMaxControlBody = 4096;

bool IsGet(const std::string& method) { return method == "GET" || method == "HEAD"; }

HttpResponse NoSuchCamera(std::string_view name) {
  return HttpResponse::Error(SOUP_STATUS_NOT_FOUND,
                             "no camera named \"" + std::string(name) + "\"");
}

HttpResponse Busy() { return HttpResponse::Unavailable("the gateway is busy: try again"); }

HttpResponse RecordingSwitched(GatewayControl& control, const std::string& name, bool on) {
  std::string error;
  switch (control.SetRecording(name, on, &error)) {
    case ControlResult::kOk:
      break;
    case ControlResult::kNoSuchCamera:
      return NoSuchCamera(name);
    case ControlResult::kNotAvailable:
      return HttpResponse::Error(SOUP_STATUS_SERVICE_UNAVAILABLE,
                                 error.empty() ? "recording is not available" : error);
    case ControlResult::kFailed:
      return HttpResponse::Error(SOUP_STATUS_INTERNAL_SERVER_ERROR,
                                 error.empty() ? "recording could not be switched" : error);
  }
  CameraStatus status;
  if (!control.Camera(name, &status)) return NoSuchCamera(name);  // removed meanwhile
  return HttpResponse::Json(SOUP_STATUS_OK, CameraToJson(status));
}

HttpResponse Snapshot(GatewayControl& control, const std::string& name) {
  std::vector<std::uint8_t> jpeg;
  std::string error;
  switch (control.Snapshot(name, &jpeg, &error)) {
    case ControlResult::kOk: {
      HttpResponse response;
      response.contentType = "image/jpeg";
      response.body.assign(jpeg.begin(), jpeg.end());
      response.headers.emplace_back("Cache-Control", "no-store");
      return response;
    }
    case ControlResult::kNoSuchCamera:
      return NoSuchCamera(name);
    case ControlResult::kNotAvailable:
      return HttpResponse::Unavailable(error.empty() ? "no key frame yet" : error);
    case ControlResult::kFailed:
      break;
  }
  return HttpResponse::Error(SOUP_STATUS_INTERNAL_SERVER_ERROR,
                             error.empty() ? "the snapshot failed" : error);
}

}  // namespace

nlohmann::ordered_json CameraToJson(const CameraStatus& camera) {
  nlohmann::ordered_json stats = nlohmann::ordered_json::object();
  for (const auto& [name, value] : camera.streamStats) stats[name] = value;
  return nlohmann::ordered_json{
      {"name", camera.name},
      {"state", CameraStateName(camera.state)},
      {"reason", camera.reason},
      {"rtsp_url", camera.rtspUrl},
      {"codec", camera.codec},
      {"width", camera.width},
      {"height", camera.height},
      {"fps", camera.framesPerSecond},
      {"bitrate", camera.bitsPerSecond},
      {"reconnects", camera.reconnects},
      {"viewers", camera.viewers},
      {"bytes_served", camera.bytesServed},
      {"recording", camera.recording},
      {"bytes_recorded", camera.bytesRecorded},
      {"segments", camera.segments},
      {"loss", FramesLost(camera.streamStats)},
      {"stats", std::move(stats)},
  };
}

void AddApiRoutes(HttpService& http, GatewayControl& control, WorkQueue& work,
                  std::string version) {
  http.AddHandler("/api/cameras", [&control](const HttpRequest& request) {
    if (!IsGet(request.method)) return HttpResponse::MethodNotAllowed("GET, HEAD");
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const CameraStatus& camera : control.Cameras()) list.push_back(CameraToJson(camera));
    return HttpResponse::Json(SOUP_STATUS_OK, list);
  });

  http.AddHandler(CameraRoute("*"), [&control](const HttpRequest& request) {
    if (!IsGet(request.method)) return HttpResponse::MethodNotAllowed("GET, HEAD");
    const std::string name = CameraNameOf(request);
    CameraStatus status;
    if (!control.Camera(name, &status)) return NoSuchCamera(name);
    return HttpResponse::Json(SOUP_STATUS_OK, CameraToJson(status));
  });

  http.AddDeferredHandler(
      CameraRoute("*", "recording"),
      [&control, &work](const HttpRequest& request, HttpReply reply) {
        if (request.method != "POST") return reply.Send(HttpResponse::MethodNotAllowed("POST"));
        if (request.body.size() > kMaxControlBody) {
          return reply.Send(HttpResponse::Error(SOUP_STATUS_BAD_REQUEST, "body too long"));
        }
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("on") ||
            !body["on"].is_boolean()) {
          return reply.Send(HttpResponse::Error(
              SOUP_STATUS_BAD_REQUEST,
              "the body must be a JSON object {\"on\": true} or {\"on\": false}"));
        }
        const std::string name = CameraNameOf(request);
        const bool on = body["on"].get<bool>();
        // A switch that began runs to its end even when its client leaves: the camera's state
        // must not depend on whether someone waited for the answer.
        if (!work.Post([&control, name, on, reply] {
              reply.Send(RecordingSwitched(control, name, on));
            })) {
          reply.Send(Busy());
        }
      });

  http.AddDeferredHandler(CameraRoute("*", "snapshot.jpg"),
                          [&control, &work](const HttpRequest& request, HttpReply reply) {
                            if (!IsGet(request.method))
                              return reply.Send(HttpResponse::MethodNotAllowed("GET, HEAD"));
                            const std::string name = CameraNameOf(request);
                            if (!work.Post([&control, name, reply] {
                                  if (reply.ClientGone()) return;
                                  reply.Send(Snapshot(control, name));
                                })) {
                              reply.Send(Busy());
                            }
                          });

  http.AddHandler("/metrics", [&control, &http, version](const HttpRequest& request) {
    if (!IsGet(request.method)) return HttpResponse::MethodNotAllowed("GET, HEAD");
    GatewayFigures figures;
    figures.uptimeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - http.started()).count();
    figures.httpRequests = http.requests();
    figures.httpAuthRefusals = http.authRefusals();
    figures.rtspAuthRefusals = RtspAuthRefusals();
    figures.version = version;
    HttpResponse response;
    response.contentType = kMetricsContentType;
    response.body = FormatMetrics(control.Cameras(), figures);
    return response;
  });
}

}  // namespace kavrel::gateway
