// tests/gateway/camera_set_cases.cpp - the camera set as the HTTP side sees it (GatewayControl),
// with real cameras: nss-server streams, kavrelsrc receives, the RTSP service mounts.
//
// The build gives the plugin file (loaded explicitly) and nss-server's path; KAVREL_GST_PLUGIN
// and KAVREL_NSS_SERVER in the environment override them. Waits poll with a generous deadline.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/CameraSet.h"
#include "servers/rtsp/RtspService.h"
#include "support/NssServer.h"

namespace kavrel::gateway {
namespace {

using namespace std::chrono_literals;
using test::NssServer;

constexpr auto kWait = 30s;  // generous: a loaded 2-core machine

const char* Env(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : otherwise;
}

const char* PluginFile() { return Env("KAVREL_GST_PLUGIN", KAVREL_TEST_GST_PLUGIN); }
const char* NssServerBinary() { return Env("KAVREL_NSS_SERVER", KAVREL_TEST_NSS_SERVER); }

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds bound = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::uint64_t StatOf(const CameraStatus& status, const std::string& name) {
  for (const auto& [field, value] : status.streamStats) {
    if (field == name) return value;
  }
  ADD_FAILURE() << "no " << name << " in the camera's statistics";
  return 0;
}

// Counts what a recorder of the feed hears; its Stop finishes one segment, as a recorder's
// last one is closed (and counted) only then.
class CountingRecorder : public Recorder {
 public:
  void OnFrame(GstSample*) override { frames.fetch_add(1); }
  std::uint64_t bytesRecorded() const override { return 0; }
  std::uint64_t segments() const override { return stops.load(); }
  bool RecordsSessions() const override { return false; }
  std::string BeginAvoSegment() override { return ""; }
  void Stop() override { stops.fetch_add(1); }
  std::atomic<int> frames{0};
  std::atomic<int> stops{0};
};

class CameraSetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstPlugin* plugin = gst_plugin_load_file(PluginFile(), &error);
    ASSERT_NE(plugin, nullptr) << "cannot load " << PluginFile() << ": "
                               << (error != nullptr ? error->message : "");
    gst_object_unref(plugin);
  }

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(rtsp_.Start(&error)) << error;
  }

  std::unique_ptr<NssServer> Serve(const char* video, const char* transport = "tcp") {
    auto server = std::make_unique<NssServer>(
        NssServerBinary(),
        std::vector<std::string>{"--video", video, "--video-size", "160x120", "--frames", "1000000",
                                 "--fps", "25", "--gop", "10", "--transport", transport,
                                 "--linger-ms", "-1"});
    // ASSERT rather than EXPECT would return nothing: the tests check the port instead.
    EXPECT_TRUE(server->Start(120s)) << server->error();
    return server;
  }

  static CameraConfig Config(const std::string& name, const NssServer& server) {
    CameraConfig c;
    c.name = name;
    c.server = "127.0.0.1";
    c.port = server.port();
    c.transport = CameraTransport::kTcp;
    c.protocolVersion = 259;
    return c;
  }

  CameraStatus StatusOf(CameraSet& set, const std::string& name) {
    CameraStatus status;
    EXPECT_TRUE(set.Camera(name, &status)) << name;
    return status;
  }

  bool Streaming(CameraSet& set, const std::string& name) {
    CameraStatus status;
    return set.Camera(name, &status) && status.state == CameraState::kStreaming;
  }

  RtspService rtsp_{"127.0.0.1", 0, nullptr, "127.0.0.1"};
};

TEST_F(CameraSetTest, StreamingCameraReportsCodecRatesAndTheLibrarysStatistics) {
  auto server = Serve("h264");
  CameraSet set(&rtsp_);
  EXPECT_EQ(set.Apply({Config("cam", *server)}).added, 1);
  ASSERT_TRUE(WaitUntil([&] {
    const CameraStatus s = StatusOf(set, "cam");
    return s.state == CameraState::kStreaming && s.framesPerSecond > 0 && !s.streamStats.empty() &&
           StatOf(s, "frames-delivered") > 0;
  }));
  const CameraStatus s = StatusOf(set, "cam");
  EXPECT_EQ(s.codec, "h264");
  EXPECT_EQ(s.width, 160u);
  EXPECT_EQ(s.height, 120u);
  EXPECT_EQ(s.rtspUrl, "rtsp://127.0.0.1:" + std::to_string(rtsp_.port()) + "/cam");
  EXPECT_EQ(s.reconnects, 0u);
  EXPECT_TRUE(s.reason.empty());
  EXPECT_GT(s.bitsPerSecond, 0);
  EXPECT_LT(s.framesPerSecond, 100);          // 25 sent: a rate, not a count
  EXPECT_EQ(StatOf(s, "receive-state"), 1u);  // running
  EXPECT_GT(StatOf(s, "bytes-received"), 0u);
  EXPECT_GT(StatOf(s, "buffers-pushed"), 0u);  // the element's own counters follow
  EXPECT_EQ(StatOf(s, "queue-full-drops"), 0u);

  std::vector<std::uint8_t> jpeg;
  std::string error;
  // H.264 needs the snapshot encoder, which this set was not given.
  ASSERT_TRUE(WaitUntil([&] {
    error.clear();
    return set.Snapshot("cam", &jpeg, &error) == ControlResult::kNotAvailable &&
           error.find("not built yet") != std::string::npos;
  })) << error;
  EXPECT_TRUE(jpeg.empty());
  EXPECT_EQ(set.Snapshot("nope", &jpeg, &error), ControlResult::kNoSuchCamera);
  EXPECT_EQ(set.SetRecording("cam", true, &error), ControlResult::kNotAvailable);
  EXPECT_EQ(set.SetRecording("nope", true, &error), ControlResult::kNoSuchCamera);
  CameraStatus none;
  EXPECT_FALSE(set.Camera("nope", &none));
  EXPECT_EQ(set.Cameras().size(), 1u);
}

TEST_F(CameraSetTest, SnapshotOfAJpegCameraIsItsLatestPicture) {
  auto server = Serve("mjpeg", "rp");
  CameraSet set(&rtsp_);
  CameraConfig c = Config("pictures", *server);
  c.transport = CameraTransport::kPrefixed;
  std::vector<std::uint8_t> jpeg;
  std::string error;
  set.Apply({c});
  ASSERT_TRUE(WaitUntil([&] {
    return set.Snapshot("pictures", &jpeg, &error) == ControlResult::kOk;
  })) << error;
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);  // start of image
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);  // end of image
}

TEST_F(CameraSetTest, RecorderHearsFramesWhileRecordingIsOn) {
  auto server = Serve("h264");
  CameraSet set(&rtsp_);
  auto recorder = std::make_shared<CountingRecorder>();
  int made = 0;
  set.SetRecorderFactory([&](const std::string& camera, const RecordingSettings& settings) {
    ++made;
    EXPECT_EQ(camera, "cam");
    EXPECT_EQ(settings.folder, "/srv/recordings");
    return recorder;
  });
  CameraConfig c = Config("cam", *server);
  c.recording.folder = "/srv/recordings";
  set.Apply({c});
  ASSERT_TRUE(WaitUntil([&] { return Streaming(set, "cam"); }));
  std::string error;
  EXPECT_EQ(set.SetRecording("cam", true, &error), ControlResult::kOk) << error;
  EXPECT_EQ(set.SetRecording("cam", true, &error), ControlResult::kOk);  // already on: no second
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(StatusOf(set, "cam").recording);
  ASSERT_TRUE(WaitUntil([&] { return recorder->frames.load() >= 20; }));

  EXPECT_EQ(set.SetRecording("cam", false, &error), ControlResult::kOk);
  EXPECT_FALSE(StatusOf(set, "cam").recording);
  // Stopped before its figures were taken: the segment it finished then is counted.
  EXPECT_EQ(recorder->stops.load(), 1);
  EXPECT_EQ(StatusOf(set, "cam").segments, 1u);
  const int heard = recorder->frames.load();
  const std::uint64_t pushed = StatOf(StatusOf(set, "cam"), "buffers-pushed");
  // Twenty more frames through the camera: none of them reaches the recorder.
  ASSERT_TRUE(
      WaitUntil([&] { return StatOf(StatusOf(set, "cam"), "buffers-pushed") >= pushed + 20; }));
  EXPECT_EQ(recorder->frames.load(), heard);
}

TEST_F(CameraSetTest, ApplyStartsStopsRebuildsAndLeavesTheRestAlone) {
  auto server = Serve("h264");
  CameraSet set(&rtsp_);
  const CameraConfig a = Config("a", *server);
  CameraConfig b = Config("b", *server);
  CameraSet::Changes changes = set.Apply({a, b});
  EXPECT_EQ(changes.added, 2);
  ASSERT_TRUE(WaitUntil([&] { return Streaming(set, "a") && Streaming(set, "b"); }));
  ASSERT_TRUE(server->WaitForEvent("stream-start", kWait, 1));  // one session each

  b.timeoutMs = 4000;
  changes = set.Apply({a, b});
  EXPECT_EQ(changes.added, 0);
  EXPECT_EQ(changes.rebuilt, 1);
  EXPECT_EQ(changes.unchanged, 1);
  ASSERT_TRUE(WaitUntil([&] { return Streaming(set, "b"); }));
  // b's rebuild is the server's third session; a kept its first.
  EXPECT_TRUE(server->WaitForEvent("stream-start", kWait, 2));
  EXPECT_FALSE(server->WaitForEvent("stream-start", 0ms, 3));
  EXPECT_EQ(StatusOf(set, "a").state, CameraState::kStreaming);

  changes = set.Apply({b});
  EXPECT_EQ(changes.removed, 1);
  EXPECT_EQ(changes.unchanged, 1);
  CameraStatus gone;
  EXPECT_FALSE(set.Camera("a", &gone));
  ASSERT_EQ(set.Cameras().size(), 1u);
  EXPECT_EQ(set.Cameras()[0].name, "b");

  set.StopAll();
  EXPECT_TRUE(set.Cameras().empty());
}

// A stop that comes at once after the start, before the server's thread has entered its loop,
// must still end it: a quit lost that way left the gateway hanging at SIGTERM (about one stop
// in a hundred). Many cycles give the race its chances; a hang fails the test by its timeout.
TEST(RtspServiceCycles, StopRightAfterStartEndsTheServerEveryTime) {
  for (int cycle = 0; cycle < 300; ++cycle) {
    RtspService rtsp("127.0.0.1", 0, nullptr, "127.0.0.1");
    std::string error;
    ASSERT_TRUE(rtsp.Start(&error)) << error;
    ASSERT_NE(rtsp.port(), 0);
    rtsp.Stop();
  }
}

}  // namespace
}  // namespace kavrel::gateway
