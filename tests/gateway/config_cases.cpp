// tests/gateway/config_cases.cpp - the gateway's configuration reader: every kind of fault
// named with its line and key, and a full file read into every field.
//
// Built by gateway/CMakeLists.txt against the gateway's own library (the name keeps it out of
// tests/CMakeLists.txt's *_test.cpp glob, whose targets link the library's insides only).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "conf/GatewayConfig.h"

namespace kavrel::gateway {
namespace {

// Two good cameras, each line known: faults are made by appending to or editing this.
constexpr char kCameras[] =
    "cameras:\n"               // 1
    "  - name: a\n"            // 2
    "    server: 127.0.0.1\n"  // 3
    "    port: 5000\n"         // 4
    "  - name: b\n"            // 5
    "    server: 127.0.0.1\n"  // 6
    "    port: 5001\n";        // 7

struct FaultCase {
  const char* name;
  std::string text;
  int line;
  const char* key;
  const char* message;  // a fragment of the message
};

std::string With(const std::string& extra) { return kCameras + extra; }

const FaultCase kFaults[] = {
    {"not YAML", "cameras: [a, b\n", 2, "", "not valid YAML"},
    {"a scalar, not a mapping", "just some text\n", 1, "", "expected a mapping"},
    {"empty file", "", 0, "", "empty"},
    {"unknown top key", With("colour: blue\n"), 8, "colour", "unknown key"},
    {"unknown camera key", With("    zoom: 2\n"), 8, "cameras[1].zoom", "unknown key"},
    {"key given twice", With("    port: 5002\n"), 8, "cameras[1].port", "given twice"},
    {"port not a number", "cameras:\n  - name: a\n    server: h\n    port: fifty\n", 4,
     "cameras[0].port", "expected a whole number"},
    {"port out of range", "cameras:\n  - name: a\n    server: h\n    port: 65536\n", 4,
     "cameras[0].port", "out of range"},
    {"port zero", "cameras:\n  - name: a\n    server: h\n    port: 0\n", 4, "cameras[0].port",
     "out of range"},
    {"port missing", "cameras:\n  - name: a\n    server: h\n", 2, "cameras[0].port", "missing"},
    {"name missing", "cameras:\n  - server: h\n    port: 1\n", 2, "cameras[0].name", "missing"},
    {"server missing", "cameras:\n  - name: a\n    port: 1\n", 2, "cameras[0].server", "missing"},
    {"name with a slash", "cameras:\n  - name: a/b\n    server: h\n    port: 1\n", 2,
     "cameras[0].name", "not a camera name"},
    {"name with a space", "cameras:\n  - name: front door\n    server: h\n    port: 1\n", 2,
     "cameras[0].name", "not a camera name"},
    {"name dot-dot", "cameras:\n  - name: ..\n    server: h\n    port: 1\n", 2, "cameras[0].name",
     "not a camera name"},
    {"duplicate camera name",
     "cameras:\n  - name: a\n    server: h\n    port: 1\n  - name: a\n    server: h\n    port: 2\n",
     5, "cameras[1].name", "given twice (also cameras[0], line 2)"},
    {"transport unknown", With("    transport: sctp\n"), 8, "cameras[1].transport",
     "expected udp, tcp, prefixed or rp"},
    {"timeout too short", With("    timeout_ms: 10\n"), 8, "cameras[1].timeout_ms", "out of range"},
    {"request_value negative", With("    request_value: -1\n"), 8, "cameras[1].request_value",
     "expected a whole number"},
    {"protocol_version not a number", With("    protocol_version: new\n"), 8,
     "cameras[1].protocol_version", "32-bit whole number"},
    {"record not a bool", With("    record: maybe\n"), 8, "cameras[1].record",
     "expected true or false"},
    {"record without a folder", With("    record: true\n"), 8, "cameras[1].record",
     "needs a folder"},
    {"audio coding unknown", With("    audio_coding: aac\n"), 8, "cameras[1].audio_coding",
     "expected none, alaw, mulaw or s16le"},
    {"audio rate without a coding", With("    audio_rate: 16000\n"), 8, "cameras[1].audio_rate",
     "which is none here"},
    {"audio channels with coding none", With("    audio_coding: none\n    audio_channels: 2\n"), 9,
     "cameras[1].audio_channels", "which is none here"},
    {"audio rate too low", With("    audio_coding: s16le\n    audio_rate: 999\n"), 9,
     "cameras[1].audio_rate", "out of range"},
    {"audio rate not a number", With("    audio_coding: s16le\n    audio_rate: 8kHz\n"), 9,
     "cameras[1].audio_rate", "expected a whole number"},
    {"audio channels three", With("    audio_coding: s16le\n    audio_channels: 3\n"), 9,
     "cameras[1].audio_channels", "out of range"},
    {"mulaw at another rate", With("    audio_coding: mulaw\n    audio_rate: 16000\n"), 9,
     "cameras[1].audio_rate", "8000 Hz only"},
    {"alaw in stereo", With("    audio_channels: 2\n    audio_coding: alaw\n"), 8,
     "cameras[1].audio_channels", "mono only"},
    {"a list where a value goes", With("    request: [a, b]\n"), 8, "cameras[1].request",
     "expected a text value, found a list"},
    {"cameras not a list", "cameras:\n  name: a\n", 2, "cameras", "expected a list"},
    {"format unknown", With("recording:\n  format: mkv\n"), 9, "recording.format",
     "expected mp4 or avo"},
    {"max_age bad unit", With("recording:\n  max_age: 3 weeks\n"), 9, "recording.max_age",
     "duration such as"},
    {"max_total_size bad unit", With("recording:\n  max_total_size: 10 furlongs\n"), 9,
     "recording.max_total_size", "size such as"},
    {"camera override bad", With("    recording:\n      segment_seconds: 0\n"), 9,
     "cameras[1].recording.segment_seconds", "out of range"},
    {"camera override unknown", With("    recording:\n      colour: red\n"), 9,
     "cameras[1].recording.colour", "unknown key"},
    {"listen not an address", With("listen: my-host\n"), 8, "listen", "not an IP address"},
    {"listen open without users", With("listen: 0.0.0.0\n"), 8, "listen",
     "opens the cameras to the network"},
    {"http port equals rtsp port", With("rtsp_port: 9000\nhttp_port: 9000\n"), 9, "http_port",
     "is the RTSP port"},
    {"user without hash", With("users:\n  - name: op\n"), 9, "users[0].password_hash", "missing"},
    {"user with a plain password", With("users:\n  - name: op\n    password_hash: secret\n"), 10,
     "users[0].password_hash", "not a crypt(3) hash"},
    {"user given twice",
     With("users:\n  - {name: op, password_hash: $6$x$y}\n  - {name: op, password_hash: $6$x$z}\n"),
     10, "users[1].name", "given twice"},
    {"metrics flag not a bool", With("metrics_need_credentials: 2\n"), 8,
     "metrics_need_credentials", "expected true or false"},
};

TEST(GatewayConfig, EveryFaultNamesItsLineKeyAndCause) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    const ConfigResult result = ParseGatewayConfig(c.text, "site.yaml");
    ASSERT_FALSE(result.config.has_value());
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->file, "site.yaml");
    EXPECT_EQ(result.error->line, c.line);
    EXPECT_EQ(result.error->key, c.key);
    EXPECT_NE(result.error->message.find(c.message), std::string::npos) << result.error->message;
  }
}

TEST(GatewayConfig, DescribeReadsFileLineKeyMessage) {
  const ConfigResult result = ParseGatewayConfig(With("    zoom: 2\n"), "site.yaml");
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->Describe().rfind("site.yaml:8: cameras[1].zoom: unknown key", 0), 0u)
      << result.error->Describe();
  const ConfigResult missing = LoadGatewayConfig("/nonexistent/gateway.yaml");
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.error->line, 0);
  EXPECT_EQ(missing.error->Describe().rfind("/nonexistent/gateway.yaml: cannot read", 0), 0u)
      << missing.error->Describe();
}

TEST(GatewayConfig, FullFileFillsEveryFieldAndOverridesPerCamera) {
  const std::string text =
      "listen: 0.0.0.0\n"
      "rtsp_port: 0\n"
      "http_port: 9090\n"
      "users:\n"
      "  - name: operator\n"
      "    password_hash: \"$y$j9T$abc$def\"\n"
      "metrics_need_credentials: yes\n"
      "recording:\n"
      "  folder: /srv/rec\n"
      "  format: avo\n"
      "  segment_seconds: 120\n"
      "  max_age: 24h\n"
      "  max_total_size: 10GB\n"
      "cameras:\n"
      "  - name: front-door.1\n"
      "    server: cam1.example\n"
      "    port: 5000\n"
      "    transport: rp\n"
      "    request: ch1\n"
      "    request_value: 7\n"
      "    protocol_version: 260\n"
      "    timeout_ms: 3000\n"
      "    record: true\n"
      "    audio_coding: s16le\n"
      "    audio_rate: 16000\n"
      "    audio_channels: 2\n"
      "    recording:\n"
      "      max_age: 30m\n"
      "      max_total_size: 500MB\n"
      "  - name: yard_2\n"
      "    server: 10.0.0.2\n"
      "    port: 5001\n"
      "    audio_coding: alaw\n"
      "    audio_rate: 8000\n"
      "    recording:\n"
      "      max_age: 90\n"
      "      max_total_size: 2GiB\n";
  // Through a file, as the program reads it.
  const std::string path = ::testing::TempDir() + "gateway_full.yaml";
  std::ofstream(path) << text;
  const ConfigResult result = LoadGatewayConfig(path);
  std::remove(path.c_str());
  ASSERT_TRUE(result.config.has_value()) << result.error->Describe();
  const GatewayConfig& c = *result.config;
  EXPECT_EQ(c.sourcePath, path);
  EXPECT_EQ(c.listenAddress, "0.0.0.0");
  EXPECT_EQ(c.rtspPort, 0);
  EXPECT_EQ(c.httpPort, 9090);
  ASSERT_EQ(c.users.size(), 1u);
  EXPECT_EQ(c.users[0].name, "operator");
  EXPECT_EQ(c.users[0].passwordHash, "$y$j9T$abc$def");
  EXPECT_TRUE(c.metricsNeedCredentials);
  ASSERT_EQ(c.cameras.size(), 2u);

  const CameraConfig& a = c.cameras[0];
  EXPECT_EQ(a.name, "front-door.1");
  EXPECT_EQ(a.server, "cam1.example");
  EXPECT_EQ(a.port, 5000);
  EXPECT_EQ(a.transport, CameraTransport::kPrefixed);
  EXPECT_EQ(a.request, "ch1");
  EXPECT_EQ(a.requestValue, 7u);
  EXPECT_EQ(a.protocolVersion, 260);
  EXPECT_EQ(a.timeoutMs, 3000u);
  EXPECT_TRUE(a.record);
  EXPECT_EQ(a.recording.folder, "/srv/rec");
  EXPECT_EQ(a.recording.format, RecordFormat::kAvo);
  EXPECT_EQ(a.recording.segmentSeconds, 120u);
  EXPECT_EQ(a.recording.maxAgeSeconds, 30u * 60);
  EXPECT_EQ(a.recording.maxTotalBytes, 500'000'000u);
  EXPECT_EQ(a.audioCoding, AudioCoding::kS16le);
  EXPECT_EQ(a.audioRate, 16000u);
  EXPECT_EQ(a.audioChannels, 2u);

  const CameraConfig& b = c.cameras[1];
  EXPECT_EQ(b.transport, CameraTransport::kUdp);
  EXPECT_EQ(b.request, "live");
  EXPECT_EQ(b.requestValue, 0u);
  EXPECT_EQ(b.protocolVersion, 259);  // kavrelsrc's default
  EXPECT_EQ(b.timeoutMs, 5000u);
  EXPECT_FALSE(b.record);
  EXPECT_EQ(b.recording.maxAgeSeconds, 90u);
  EXPECT_EQ(b.recording.maxTotalBytes, 2ull << 30);
  EXPECT_EQ(b.audioCoding, AudioCoding::kAlaw);
  EXPECT_EQ(b.audioRate, 8000u);
  EXPECT_EQ(b.audioChannels, 1u);
  // The defaults carry to both cameras where they do not override.
  EXPECT_EQ(b.recording.folder, "/srv/rec");
  EXPECT_EQ(b.recording.segmentSeconds, 120u);
  EXPECT_FALSE(a == b);
}

TEST(GatewayConfig, DefaultsOfAMinimalFile) {
  const ConfigResult result = ParseGatewayConfig(kCameras, "min.yaml");
  ASSERT_TRUE(result.config.has_value()) << result.error->Describe();
  EXPECT_EQ(result.config->listenAddress, "127.0.0.1");
  EXPECT_EQ(result.config->rtspPort, 8554);
  EXPECT_EQ(result.config->httpPort, 8080);
  EXPECT_TRUE(result.config->users.empty());
  EXPECT_EQ(result.config->cameras[0].recording, RecordingSettings{});
  EXPECT_EQ(result.config->cameras[0].audioCoding, AudioCoding::kNone);
  EXPECT_EQ(result.config->cameras[0].audioRate, 8000u);
  EXPECT_EQ(result.config->cameras[0].audioChannels, 1u);
  // A reload compares cameras field by field: the same text gives equal cameras.
  const ConfigResult again = ParseGatewayConfig(kCameras, "min.yaml");
  EXPECT_TRUE(again.config->cameras[1] == result.config->cameras[1]);
}

TEST(GatewayConfig, AnAudioChangeIsAnotherCamera) {
  // A reload rebuilds a camera whose audio keys changed: each key takes part in the comparison.
  // Every variant differs from the base in one field.
  auto camera = [](const std::string& audio) {
    const ConfigResult r = ParseGatewayConfig(
        "cameras:\n  - {name: a, server: 127.0.0.1, port: 5000" + audio + "}\n", "a.yaml");
    EXPECT_TRUE(r.config.has_value()) << r.error->Describe();
    return r.config ? r.config->cameras[0] : CameraConfig{};
  };
  const CameraConfig base = camera(", audio_coding: s16le");
  EXPECT_TRUE(camera(", audio_coding: s16le, audio_rate: 8000") == base);
  for (const char* audio : {"", ", audio_coding: mulaw", ", audio_coding: s16le, audio_rate: 16000",
                            ", audio_coding: s16le, audio_channels: 2"}) {
    SCOPED_TRACE(audio);
    EXPECT_FALSE(camera(audio) == base);
  }
}

}  // namespace
}  // namespace kavrel::gateway
