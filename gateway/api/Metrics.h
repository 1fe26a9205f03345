// gateway/api/Metrics.h - the cameras and the gateway in Prometheus' text exposition format
// (0.0.4).
//
// A pure function over copies of the figures, so that the format is checked without a server.
// Families, each with its HELP and TYPE line and one series per camera (label camera="NAME"):
//
//   kavrel_camera_up                    gauge    1 while streaming, else 0
//   kavrel_camera_state{state=...}      gauge    one series per state, 1 for the current one
//   kavrel_camera_info{codec,rtsp_url}  gauge    always 1; the labels carry the text
//   kavrel_camera_width / _height       gauge    pixels, 0 before the first frame
//   kavrel_camera_fps                   gauge    frames per second over the last few seconds
//   kavrel_camera_bitrate               gauge    bits per second over the last few seconds
//   kavrel_camera_reconnects_total      counter
//   kavrel_camera_viewers               gauge
//   kavrel_camera_bytes_served_total    counter
//   kavrel_camera_recording             gauge    1 while recording
//   kavrel_camera_bytes_recorded_total  counter
//   kavrel_camera_segments_total        counter
//   kavrel_camera_frames_lost_total     counter  FramesLost, the API's "loss"
//   kavrel_stream_<stat>[_total]        every entry of CameraStatus::streamStats, its name in
//                                       snake case: a counter named *_total, except the entries
//                                       that are a level or a state (StreamStatIsGauge)
//   kavrel_gateway_*                    the GatewayFigures below
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/GatewayControl.h"

namespace kavrel::gateway {

// The gateway's own figures.
struct GatewayFigures {
  double uptimeSeconds = 0;
  std::uint64_t httpRequests = 0;
  std::uint64_t httpAuthRefusals = 0;  // requests with wrong credentials
  std::uint64_t rtspAuthRefusals = 0;
  std::string version;  // kavrel_gateway_info{version="..."} when not empty
};

// The Prometheus name of a stream statistic without its prefix or suffix: "packetsReceived",
// "packets-received" and "packets_received" all give "packets_received"; any character that a
// metric name may not hold becomes '_'.
std::string StreamStatMetricName(std::string_view statName);
// Whether a stream statistic (by its snake-case name) is a gauge: a state, a level now
// (pending, queued, level) or a time (*_ms, *_unix_ms, since); every other one only grows and is
// a counter.
bool StreamStatIsGauge(std::string_view snakeName);

// A label value as the format quotes it: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

std::string FormatMetrics(const std::vector<CameraStatus>& cameras, const GatewayFigures& figures);

}  // namespace kavrel::gateway
