// tests/gateway/metrics_test.cpp - FormatMetrics: the exposition parses with the Prometheus
// client's own parser, each family is declared once before its samples, counters and gauges are
// told apart, label values are escaped.
#include "api/Metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "GatewayTestSupport.h"

namespace kavrel::gateway {
namespace {

std::vector<CameraStatus> Cameras() {
  CameraStatus odd = testing::SampleCamera("odd", CameraState::kConnecting);
  // Text that the format must escape in a label value.
  odd.codec = "h\"26\\4\nx";
  odd.streamStats.emplace_back("queue-level", 3);  // only this camera has it
  return {testing::SampleCamera("front", CameraState::kStreaming), odd};
}

TEST(Metrics, StreamStatNamesAndKinds) {
  struct Case {
    const char* stat;
    const char* snake;
    bool gauge;
  };
  const Case cases[] = {
      {"packetsReceived", "packets_received", false},
      {"packets-received", "packets_received", false},
      {"packets_received", "packets_received", false},
      {"flowEvents1", "flow_events1", false},
      {"droppedTooShort", "dropped_too_short", false},
      {"receiveState", "receive_state", true},
      {"framesPending", "frames_pending", true},
      {"lastFrameUnixMs", "last_frame_unix_ms", true},
      {"msSinceLastFrame", "ms_since_last_frame", true},
      {"queue-level", "queue_level", true},
      {"weird name!", "weird_name", false},
      {"", "unnamed", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StreamStatMetricName(c.stat), c.snake) << c.stat;
    EXPECT_EQ(StreamStatIsGauge(c.snake), c.gauge) << c.stat;
  }
}

TEST(Metrics, EachFamilyIsDeclaredOnceBeforeItsSamples) {
  GatewayFigures figures;
  figures.uptimeSeconds = 12.5;
  figures.httpRequests = 9;
  figures.version = "1.0.0";
  const std::string text = FormatMetrics(Cameras(), figures);
  const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$)");
  std::map<std::string, std::string> types;  // family -> type
  std::set<std::string> helps;
  std::set<std::string> seriesSeen;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(helps.insert(name).second) << "second HELP of " << name;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      EXPECT_TRUE(types.emplace(name, type).second) << "second TYPE of " << name;
      EXPECT_TRUE(helps.count(name)) << "TYPE before HELP: " << name;
      EXPECT_TRUE(type == "counter" || type == "gauge") << line;
      EXPECT_EQ(type == "counter", name.size() > 6 && name.substr(name.size() - 6) == "_total")
          << name;
      continue;
    }
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, sample)) << line;
    EXPECT_TRUE(types.count(parts[1])) << "sample before its TYPE: " << line;
    EXPECT_TRUE(seriesSeen.insert(std::string(parts[1]) + std::string(parts[2])).second)
        << "series twice: " << line;
  }
  const char* const expected[] = {
      "kavrel_camera_up{camera=\"front\"} 1\n",
      "kavrel_camera_up{camera=\"odd\"} 0\n",
      "kavrel_camera_state{camera=\"odd\",state=\"connecting\"} 1\n",
      "kavrel_camera_state{camera=\"odd\",state=\"streaming\"} 0\n",
      ("kavrel_camera_info{camera=\"odd\",codec=\"h\\\"26\\\\4\\nx\","
       "rtsp_url=\"rtsp://127.0.0.1:8554/odd\"} 1\n"),
      "kavrel_camera_fps{camera=\"front\"} 25.5\n",
      "kavrel_camera_bitrate{camera=\"front\"} 4000000\n",
      "kavrel_camera_bytes_served_total{camera=\"front\"} 123456789012\n",
      "kavrel_stream_packets_received_total{camera=\"front\"} 1000\n",
      "kavrel_stream_receive_state{camera=\"front\"} 1\n",
      "kavrel_stream_frames_pending{camera=\"odd\"} 2\n",
      "kavrel_stream_queue_level{camera=\"odd\"} 3\n",
      "kavrel_gateway_uptime_seconds 12.5\n",
      "kavrel_gateway_http_requests_total 9\n",
      "kavrel_gateway_info{version=\"1.0.0\"} 1\n",
  };
  for (const char* series : expected) EXPECT_NE(text.find(series), std::string::npos) << series;
  EXPECT_EQ(text.find("kavrel_stream_queue_level{camera=\"front\"}"), std::string::npos);
}

// The Prometheus client library's parser reads the text: every family with its type, every
// sample with its labels unescaped.
TEST(Metrics, PrometheusParserReadsIt) {
  const std::string python = KAVREL_GATEWAY_TEST_PYTHON;
  if (python.empty())
    GTEST_SKIP() << "no python3 with prometheus_client (python3-prometheus-client)";
  char path[] = "/tmp/kavrel-metrics-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << FormatMetrics(Cameras(), GatewayFigures{});
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    print('F', family.name, family.type)\n"
      "    for s in family.samples:\n"
      "        labels = ','.join(k + '=' + repr(v) for k, v in sorted(s.labels.items()))\n"
      "        print('S', s.name, labels, s.value)\n";
  const std::string command = python + " -c \"$KAVREL_SCRIPT\" " + path + " 2>&1";
  setenv("KAVREL_SCRIPT", script.c_str(), 1);
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char chunk[4096];
  std::size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  const int status = pclose(pipe);
  unlink(path);
  ASSERT_EQ(status, 0) << output;
  const char* const expected[] = {
      "F kavrel_camera_reconnects counter\n",
      "S kavrel_camera_reconnects_total camera='front' 3.0\n",
      "F kavrel_camera_state gauge\n",
      "S kavrel_camera_state camera='front',state='retrying' 0.0\n",
      ("S kavrel_camera_info "
       "camera='odd',codec='h\"26\\\\4\\nx',rtsp_url='rtsp://127.0.0.1:8554/odd' "
       "1.0\n"),
      "F kavrel_stream_bytes_received counter\n",
      "S kavrel_stream_bytes_received_total camera='odd' 5000000.0\n",
      "F kavrel_stream_ms_since_last_frame gauge\n",
      "F kavrel_gateway_auth_refusals counter\n",
      "S kavrel_gateway_auth_refusals_total protocol='rtsp' 0.0\n",
  };
  for (const char* line : expected)
    EXPECT_NE(output.find(line), std::string::npos) << line << output;
}

}  // namespace
}  // namespace kavrel::gateway
