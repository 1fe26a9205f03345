// gateway/api/Metrics.cpp - writes the Prometheus text exposition of the cameras and the gateway.
#include "api/Metrics.h"

#include <charconv>
#include <cmath>
#include <functional>

namespace kavrel::gateway {

namespace {

constexpr CameraState kAllStates[] = {CameraState::kConnecting, CameraState::kStreaming,
                                      CameraState::kRetrying, CameraState::kStopped};

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers as such ("4000000", not the shortest form "4e+06"), the rest in the shortest
  // form that reads back exactly.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string FormatValue(std::uint64_t value) { return std::to_string(value); }

// HELP text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

class Writer {
 public:
  void Family(const std::string& name, const char* type, std::string_view help) {
    text_ += "# HELP " + name + " " + EscapeHelp(help) + "\n";
    text_ += "# TYPE " + name + " " + type + "\n";
  }
  // labels: the text between the braces, already escaped; empty for none.
  void Sample(const std::string& name, const std::string& labels, const std::string& value) {
    text_ += name;
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += " " + value + "\n";
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string CameraLabel(const CameraStatus& camera) {
  return "camera=\"" + EscapeLabelValue(camera.name) + "\"";
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string StreamStatMetricName(std::string_view statName) {
  std::string out;
  for (std::size_t i = 0; i < statName.size(); ++i) {
    const char c = statName[i];
    if (c >= 'A' && c <= 'Z') {
      // A capital starts a word, unless it follows another capital (an acronym) or a separator.
      if (!out.empty() && out.back() != '_' &&
          !(i > 0 && statName[i - 1] >= 'A' && statName[i - 1] <= 'Z')) {
        out += '_';
      }
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  if (out.empty()) out = "unnamed";
  return out;
}

bool StreamStatIsGauge(std::string_view name) {
  const auto has = [&](std::string_view part) { return name.find(part) != std::string_view::npos; };
  const auto endsWith = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  return has("state") || has("pending") || has("queued") || has("level") || has("since") ||
         endsWith("_ms") || name.rfind("ms_", 0) == 0;
}

std::string FormatMetrics(const std::vector<CameraStatus>& cameras, const GatewayFigures& figures) {
  Writer out;
  using Value = std::function<std::string(const CameraStatus&)>;
  const auto perCamera = [&](const std::string& name, const char* type, std::string_view help,
                             const Value& value) {
    out.Family(name, type, help);
    for (const CameraStatus& camera : cameras) out.Sample(name, CameraLabel(camera), value(camera));
  };

  perCamera("kavrel_camera_up", "gauge", "1 while the camera streams, else 0.",
            [](const CameraStatus& c) {
              return FormatValue(c.state == CameraState::kStreaming ? 1.0 : 0.0);
            });
  out.Family("kavrel_camera_state", "gauge", "The camera's state: 1 for the current one.");
  for (const CameraStatus& camera : cameras) {
    for (CameraState state : kAllStates) {
      out.Sample("kavrel_camera_state",
                 CameraLabel(camera) + ",state=\"" + CameraStateName(state) + "\"",
                 camera.state == state ? "1" : "0");
    }
  }
  out.Family("kavrel_camera_info", "gauge", "Always 1; the labels name the codec and RTSP URL.");
  for (const CameraStatus& camera : cameras) {
    out.Sample("kavrel_camera_info",
               CameraLabel(camera) + ",codec=\"" + EscapeLabelValue(camera.codec) +
                   "\",rtsp_url=\"" + EscapeLabelValue(camera.rtspUrl) + "\"",
               "1");
  }
  perCamera("kavrel_camera_width", "gauge", "Picture width in pixels (0 before the first frame).",
            [](const CameraStatus& c) { return FormatValue(std::uint64_t{c.width}); });
  perCamera("kavrel_camera_height", "gauge", "Picture height in pixels (0 before the first frame).",
            [](const CameraStatus& c) { return FormatValue(std::uint64_t{c.height}); });
  perCamera("kavrel_camera_fps", "gauge", "Frames per second over the last few seconds.",
            [](const CameraStatus& c) { return FormatValue(c.framesPerSecond); });
  perCamera("kavrel_camera_bitrate", "gauge", "Bits per second over the last few seconds.",
            [](const CameraStatus& c) { return FormatValue(c.bitsPerSecond); });
  perCamera("kavrel_camera_reconnects_total", "counter", "NSS sessions built anew after the first.",
            [](const CameraStatus& c) { return FormatValue(c.reconnects); });
  perCamera("kavrel_camera_viewers", "gauge", "Clients watching now.",
            [](const CameraStatus& c) { return FormatValue(c.viewers); });
  perCamera("kavrel_camera_bytes_served_total", "counter", "Bytes of video handed to viewers.",
            [](const CameraStatus& c) { return FormatValue(c.bytesServed); });
  perCamera("kavrel_camera_recording", "gauge", "1 while the camera is recorded.",
            [](const CameraStatus& c) { return FormatValue(c.recording ? 1.0 : 0.0); });
  perCamera("kavrel_camera_bytes_recorded_total", "counter", "Bytes written to recordings.",
            [](const CameraStatus& c) { return FormatValue(c.bytesRecorded); });
  perCamera("kavrel_camera_segments_total", "counter",
            "Recording segments started since the gateway started.",
            [](const CameraStatus& c) { return FormatValue(c.segments); });
  perCamera("kavrel_camera_frames_lost_total", "counter",
            "Frames the library could not deliver whole (the API's loss).",
            [](const CameraStatus& c) { return FormatValue(FramesLost(c.streamStats)); });

  // The stream statistics: every name any camera reports, in the order first seen; a camera
  // without an entry (no session yet) has no series of it.
  std::vector<std::string> statNames;
  for (const CameraStatus& camera : cameras) {
    for (const auto& [name, value] : camera.streamStats) {
      bool known = false;
      for (const std::string& seen : statNames) known = known || seen == name;
      if (!known) statNames.push_back(name);
    }
  }
  std::vector<std::string> written;  // metric names already used, against collisions
  for (const std::string& stat : statNames) {
    const std::string snake = StreamStatMetricName(stat);
    const bool gauge = StreamStatIsGauge(snake);
    const std::string metric = "kavrel_stream_" + snake + (gauge ? "" : "_total");
    bool clash = false;
    for (const std::string& used : written) clash = clash || used == metric;
    if (clash) continue;  // two spellings of one name: the first one stands
    written.push_back(metric);
    out.Family(metric, gauge ? "gauge" : "counter",
               "The stream statistic " + stat + " of the camera's current NSS session.");
    for (const CameraStatus& camera : cameras) {
      for (const auto& [name, value] : camera.streamStats) {
        if (name == stat) {
          out.Sample(metric, CameraLabel(camera), FormatValue(value));
          break;
        }
      }
    }
  }

  out.Family("kavrel_gateway_cameras", "gauge", "Cameras configured.");
  out.Sample("kavrel_gateway_cameras", "", FormatValue(std::uint64_t{cameras.size()}));
  out.Family("kavrel_gateway_uptime_seconds", "gauge", "Seconds since the gateway started.");
  out.Sample("kavrel_gateway_uptime_seconds", "", FormatValue(figures.uptimeSeconds));
  out.Family("kavrel_gateway_http_requests_total", "counter", "HTTP requests received.");
  out.Sample("kavrel_gateway_http_requests_total", "", FormatValue(figures.httpRequests));
  out.Family("kavrel_gateway_auth_refusals_total", "counter",
             "Requests refused for wrong credentials, by protocol.");
  out.Sample("kavrel_gateway_auth_refusals_total", "protocol=\"http\"",
             FormatValue(figures.httpAuthRefusals));
  out.Sample("kavrel_gateway_auth_refusals_total", "protocol=\"rtsp\"",
             FormatValue(figures.rtspAuthRefusals));
  if (!figures.version.empty()) {
    out.Family("kavrel_gateway_info", "gauge", "Always 1; the label names the version.");
    out.Sample("kavrel_gateway_info", "version=\"" + EscapeLabelValue(figures.version) + "\"", "1");
  }
  return out.Take();
}

}  // namespace kavrel::gateway
