// tests/gateway/segment_recorder_test.cpp - SegmentRecorder fed with real H.264, H.265 and
// MJPEG access units, its segments read back with libavformat.
//
// The units come from tools/nss-server's test pattern through kavrelsrc (the gateway's own
// source), captured once per test; the tests feed them faster than real time with camera
// timestamps 40 ms apart, so that a segment of 1 s holds 25 frames.
#include "recorder/SegmentRecorder.h"

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "RecorderStreams.h"
#include "recorder/SegmentFiles.h"
#include "support/NssServer.h"
#include "support/TempDir.h"

extern char** environ;

// Read by the sanitizer runtimes when the build has them, as gst/check's tests set them: GLib's
// constructor keeps a block for the life of the process (found with full allocation stacks),
// and ThreadSanitizer ignores what the uninstrumented GLib and GStreamer do behind futex-based
// locks it cannot see.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1";
}

namespace kavrel::gateway {
namespace {

namespace fs = std::filesystem;
using test::kFrameTime;
using test::Stream;

constexpr std::size_t kCaptured = 100;
constexpr const char* kCamera = "cam";

// The codec's units from nss-server through kavrelsrc, as the gateway's camera hands them on.
std::optional<Stream> Capture(const std::string& codec, std::string* error) {
#ifndef KAVREL_NSS_SERVER
  *error = "nss-server is not built";
  return std::nullopt;
#else
  kavrel::test::NssServer server(
      KAVREL_NSS_SERVER,
      {"--transport", "tcp", "--video", codec, "--video-size", "160x120", "--fps", "200",
       "--frames", std::to_string(kCaptured + 20), "--gop", "10"});
  if (!server.Start()) {
    *error = "nss-server: " + server.error();
    return std::nullopt;
  }
  std::string parse;
  if (codec != "mjpeg") {
    const std::string name = codec + "parse";
    parse = " ! " + name + " config-interval=-1 ! video/x-" + codec +
            ",stream-format=byte-stream,alignment=au";
  }
  const std::string description = "kavrelsrc port=" + std::to_string(server.port()) +
                                  " transport=tcp timeout=5000" + parse +
                                  " ! appsink name=sink sync=false";
  GError* gerror = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &gerror);
  if (pipeline == nullptr || gerror != nullptr) {
    *error = description + ": " + (gerror != nullptr ? gerror->message : "?");
    g_clear_error(&gerror);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return std::nullopt;
  }
  // The units are copied on the streaming thread, where kavrelsrc made them, and handed over
  // under a lock of ours (GLib's own are invisible to ThreadSanitizer).
  struct Gathered {
    std::mutex mutex;
    std::condition_variable changed;
    Stream stream;
    bool ended = false;
  } gathered;
  GstAppSinkCallbacks callbacks{};
  callbacks.eos = [](GstAppSink*, gpointer user) {
    auto* g = static_cast<Gathered*>(user);
    std::lock_guard<std::mutex> lock(g->mutex);
    g->ended = true;
    g->changed.notify_all();
  };
  callbacks.new_sample = [](GstAppSink* appsink, gpointer user) {
    auto* g = static_cast<Gathered*>(user);
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (sample == nullptr) return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    const bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    test::Unit unit{std::vector<std::uint8_t>(gst_buffer_get_size(buffer)), key};
    gst_buffer_extract(buffer, 0, unit.bytes.data(), unit.bytes.size());
    gchar* caps = gst_caps_to_string(gst_sample_get_caps(sample));
    gst_sample_unref(sample);
    std::lock_guard<std::mutex> lock(g->mutex);
    if ((!g->stream.units.empty() || key) && g->stream.units.size() < kCaptured) {
      if (g->stream.caps.empty()) g->stream.caps = caps;
      g->stream.units.push_back(std::move(unit));
      g->changed.notify_all();
    }
    g_free(caps);
    return GST_FLOW_OK;
  };
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &gathered, nullptr);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  {
    std::unique_lock<std::mutex> lock(gathered.mutex);
    gathered.changed.wait_for(lock, std::chrono::seconds(30), [&] {
      return gathered.ended || gathered.stream.units.size() >= kCaptured;
    });
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  Stream stream = std::move(gathered.stream);  // the streaming thread has ended
  if (stream.units.size() < kCaptured) {
    *error = "only " + std::to_string(stream.units.size()) + " " + codec + " units captured";
    return std::nullopt;
  }
  return stream;
#endif
}

struct Packet {
  std::int64_t ptsUs = 0;
  bool key = false;
};

struct Segment {
  std::string path;
  std::string error;  // empty when libavformat opened it
  std::string codec;  // FFmpeg's name: h264, hevc, mjpeg
  std::vector<Packet> packets;
};

Segment ReadSegment(const std::string& path) {
  Segment segment;
  segment.path = path;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
    segment.error = "avformat_open_input failed";
    return segment;
  }
  const int video = avformat_find_stream_info(format, nullptr) < 0
                        ? -1
                        : av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) {
    segment.error = "no video stream";
    avformat_close_input(&format);
    return segment;
  }
  const AVStream* stream = format->streams[video];
  segment.codec = avcodec_get_name(stream->codecpar->codec_id);
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == video) {
      const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      segment.packets.push_back({av_rescale_q(pts, stream->time_base, AVRational{1, 1000000}),
                                 (packet->flags & AV_PKT_FLAG_KEY) != 0});
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return segment;
}

// The camera's segments, oldest first, read back.
std::vector<Segment> ReadSegments(const std::string& folder) {
  std::vector<std::pair<SegmentName, std::string>> named;
  std::error_code code;
  for (const auto& entry : fs::directory_iterator(fs::path(folder) / kCamera, code)) {
    if (const auto name = ParseSegmentName(kCamera, entry.path().filename().string())) {
      named.emplace_back(*name, entry.path().string());
    }
  }
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
    return a.first.start != b.first.start ? a.first.start < b.first.start
                                          : a.first.sequence < b.first.sequence;
  });
  std::vector<Segment> segments;
  for (const auto& [name, path] : named) segments.push_back(ReadSegment(path));
  return segments;
}

std::uint64_t FileSize(const std::string& path) {
  std::error_code code;
  const auto size = fs::file_size(path, code);
  return code ? 0 : size;
}

// Opens, starts with a key frame, and holds frames 40 ms apart without a gap.
void ExpectWholeSegment(const Segment& segment, const std::string& codec) {
  SCOPED_TRACE(segment.path);
  ASSERT_EQ(segment.error, "");
  EXPECT_EQ(segment.codec, codec);
  ASSERT_FALSE(segment.packets.empty());
  EXPECT_TRUE(segment.packets.front().key);
  for (std::size_t i = 1; i < segment.packets.size(); ++i) {
    const std::int64_t step = segment.packets[i].ptsUs - segment.packets[i - 1].ptsUs;
    EXPECT_NEAR(step, 40000, 1000) << "between frames " << i - 1 << " and " << i;
  }
}

std::size_t PacketCount(const std::vector<Segment>& segments) {
  std::size_t count = 0;
  for (const Segment& segment : segments) count += segment.packets.size();
  return count;
}

// Polls until the condition holds or 20 s have passed.
template <typename Condition>
bool WaitUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class SegmentRecorderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstPlugin* plugin = gst_plugin_load_file(KAVREL_GST_PLUGIN_FILE, &error);
    if (plugin == nullptr) {
      pluginError_ = std::string("cannot load ") + KAVREL_GST_PLUGIN_FILE + ": " +
                     (error != nullptr ? error->message : "?");
      g_clear_error(&error);
      return;
    }
    gst_object_unref(plugin);
  }

  // The codec's captured units; the test skips when they cannot be had.
  const Stream* StreamOf(const std::string& codec) {
    if (!pluginError_.empty()) return nullptr;
    auto found = streams_.find(codec);
    if (found == streams_.end()) {
      std::string error;
      auto stream = Capture(codec, &error);
      if (!stream) {
        ADD_FAILURE() << error;
        return nullptr;
      }
      found = streams_.emplace(codec, std::move(*stream)).first;
    }
    return &found->second;
  }

  RecordingSettings Settings(std::uint32_t segmentSeconds) const {
    RecordingSettings settings{folder_.path()};
    settings.segmentSeconds = segmentSeconds;
    return settings;
  }

  static inline std::string pluginError_;
  std::map<std::string, Stream> streams_;
  kavrel::test::TempDir folder_;
};

#define REQUIRE_STREAM(var, codec)                         \
  if (!pluginError_.empty()) GTEST_SKIP() << pluginError_; \
  const Stream* var = StreamOf(codec);                     \
  if (var == nullptr) return

struct CodecCase {
  const char* codec;   // nss-server's name
  const char* ffmpeg;  // libavformat's name
};

TEST_F(SegmentRecorderTest, RecordsEachCodecInKeyFrameSegmentsThatCoverEveryFrame) {
  for (const CodecCase& c :
       {CodecCase{"h264", "h264"}, CodecCase{"h265", "hevc"}, CodecCase{"mjpeg", "mjpeg"}}) {
    SCOPED_TRACE(c.codec);
    REQUIRE_STREAM(stream, c.codec);
    kavrel::test::TempDir folder;
    RecordingSettings settings{folder.path()};
    settings.segmentSeconds = 1;
    SegmentRecorder recorder(kCamera, settings);
    std::string error;
    ASSERT_TRUE(recorder.Start(&error)) << error;
    // From a delta frame on: what comes before the first key frame is not recorded.
    const std::size_t from = std::min<std::size_t>(3, stream->FirstKey(1));
    const std::size_t firstKey = stream->FirstKey(from);
    test::Feed(recorder, *stream, from, stream->units.size());
    recorder.Stop();
    EXPECT_EQ(recorder.CurrentSegment(), "");

    const std::vector<Segment> segments = ReadSegments(folder.path());
    const std::size_t expected = stream->units.size() - firstKey;
    // 3.6 s or more of frames in segments of at least 1 s that split at key frames.
    ASSERT_GE(segments.size(), 3u) << recorder.LastError();
    EXPECT_EQ(segments.size(), recorder.segments());
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      ExpectWholeSegment(segments[i], c.ffmpeg);
      // splitmuxsink starts a new file before a key frame that would take it past 1 s.
      EXPECT_LE(segments[i].packets.size() * kFrameTime, GST_SECOND) << segments[i].path;
      bytes += FileSize(segments[i].path);
    }
    // Every frame from the first key frame on is in exactly one segment.
    EXPECT_EQ(PacketCount(segments), expected);
    EXPECT_EQ(recorder.framesRecorded(), expected);
    EXPECT_EQ(recorder.framesDropped(), 0u);
    // What went to the files, counting mp4mux's rewrite of each header at the end.
    EXPECT_GE(recorder.bytesRecorded(), bytes);
    EXPECT_LT(recorder.bytesRecorded(), bytes + bytes / 4);
    EXPECT_EQ(recorder.LastError(), "");
  }
}

struct ChangeCase {
  const char* name;
  bool restart;  // OnSessionRestart between the two parts
  const char* secondCodec;
  GstClockTime secondPts;  // of the second part's first frame; the first part starts at 0
  const char* secondFfmpeg;
};

TEST_F(SegmentRecorderTest, AChangeInTheStreamEndsTheSegmentAndTheNextOpensAtAKeyFrame) {
  constexpr std::size_t kFirstPart = 50;
  const ChangeCase cases[] = {
      {"session restart, times from 0 again", true, "h264", 0, "h264"},
      {"session restart, times going on", true, "h264", kFirstPart * kFrameTime, "h264"},
      {"times step back without a restart", false, "h264", 0, "h264"},
      {"times jump ahead 20 s", false, "h264", 20 * GST_SECOND, "h264"},
      {"codec changes", false, "h265", kFirstPart * kFrameTime, "hevc"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    REQUIRE_STREAM(first, "h264");
    REQUIRE_STREAM(second, c.secondCodec);
    kavrel::test::TempDir folder;
    RecordingSettings settings{folder.path()};
    settings.segmentSeconds = 60;
    SegmentRecorder recorder(kCamera, settings);
    ASSERT_TRUE(recorder.Start());
    test::Feed(recorder, *first, 0, kFirstPart);
    if (c.restart) recorder.OnSessionRestart();
    // The second part begins with delta frames, which have no key frame to refer to.
    const std::size_t from = second->FirstKey(0) + 1;
    const std::size_t to = from + 50;
    test::Feed(recorder, *second, from, to, c.secondPts);
    recorder.Stop();

    const std::vector<Segment> segments = ReadSegments(folder.path());
    ASSERT_EQ(segments.size(), 2u);
    ExpectWholeSegment(segments[0], "h264");
    EXPECT_EQ(segments[0].packets.size(), kFirstPart);
    ExpectWholeSegment(segments[1], c.secondFfmpeg);
    EXPECT_EQ(segments[1].packets.size(), to - second->FirstKey(from));
    EXPECT_EQ(recorder.segments(), 2u);
  }
}

TEST_F(SegmentRecorderTest, RetentionDeletesTheOldestSegmentsAsNewOnesStart) {
  REQUIRE_STREAM(stream, "h264");
  // About two segments of 1.2 s.
  std::uint64_t perSecond = 0;
  for (std::size_t i = 0; i < 25; ++i) perSecond += stream->units[i].bytes.size();
  RecordingSettings settings = Settings(1);
  settings.maxTotalBytes = perSecond * 5 / 2;
  SegmentRecorder recorder(kCamera, settings);
  ASSERT_TRUE(recorder.Start());
  const std::size_t n = stream->units.size();
  for (int round = 0; round < 3; ++round)
    test::Feed(recorder, *stream, 0, n, round * n * kFrameTime);
  recorder.Stop();

  const std::vector<Segment> segments = ReadSegments(folder_.path());
  ASSERT_FALSE(segments.empty());
  EXPECT_LT(segments.size(), recorder.segments()) << recorder.LastError();
  // The last sweep ran when the newest began: what it kept besides fitted the limit.
  std::uint64_t older = 0;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) older += FileSize(segments[i].path);
  EXPECT_LE(older, settings.maxTotalBytes);
  for (const Segment& segment : segments) ExpectWholeSegment(segment, "h264");
  ASSERT_FALSE(segments.back().packets.empty());
  EXPECT_LT(PacketCount(segments), 3 * n);
  EXPECT_EQ(recorder.LastError(), "");
}

TEST_F(SegmentRecorderTest, KilledWriterLeavesASegmentThatPlaysToItsLastFragment) {
  REQUIRE_STREAM(stream, "h264");
  const std::string saved = folder_.path() + "/stream.bin";
  ASSERT_TRUE(test::SaveStream(saved, *stream));
  const std::string records = folder_.path() + "/records";

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* child = KAVREL_RECORDER_KILLED_CHILD;
  char* argv[] = {const_cast<char*>(child), const_cast<char*>(saved.c_str()),
                  const_cast<char*>(records.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, child, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string printed;
  char chunk[256];
  for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;) printed.append(chunk, got);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  ASSERT_FALSE(printed.empty());
  const std::string path = printed.substr(0, printed.find('\n'));
  const Segment segment = ReadSegment(path);
  ExpectWholeSegment(segment, "h264");
  // At least the first whole fragment (1 s); the one being gathered died with the process.
  EXPECT_GE(segment.packets.size(), 25u);
  EXPECT_LT(segment.packets.size(), stream->units.size());
}

TEST_F(SegmentRecorderTest, StartAndStopFromAnotherThreadWhileFramesFlow) {
  REQUIRE_STREAM(stream, "h264");
  SegmentRecorder recorder(kCamera, Settings(60));
  std::atomic<bool> feeding{true};
  std::thread camera([&] {
    GstClockTime pts = 0;
    while (feeding.load()) {
      test::Feed(recorder, *stream, 0, stream->units.size(), pts);
      pts += stream->units.size() * kFrameTime;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    const std::uint64_t before = recorder.framesRecorded();
    ASSERT_TRUE(recorder.Start());
    EXPECT_TRUE(recorder.Recording());
    // Some frames went in before it stops again.
    EXPECT_TRUE(WaitUntil([&] { return recorder.framesRecorded() > before + 30; }));
    recorder.Stop();
    EXPECT_FALSE(recorder.Recording());
    EXPECT_EQ(recorder.CurrentSegment(), "");
  }
  feeding = false;
  camera.join();

  const std::vector<Segment> segments = ReadSegments(folder_.path());
  EXPECT_EQ(segments.size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(recorder.segments(), static_cast<std::uint64_t>(kRounds));
  for (const Segment& segment : segments) ExpectWholeSegment(segment, "h264");
  EXPECT_EQ(PacketCount(segments), recorder.framesRecorded());
}

TEST_F(SegmentRecorderTest, FramesThatDoNotFitTheQueueAreDroppedAndRecordingResumesAtAKeyFrame) {
  REQUIRE_STREAM(stream, "h264");
  std::size_t largest = 0;
  for (const test::Unit& unit : stream->units) largest = std::max(largest, unit.bytes.size());
  // Room for one frame: a frame that comes while appsrc still holds the one before is dropped.
  SegmentRecorder recorder(kCamera, Settings(60), largest + 1);
  ASSERT_TRUE(recorder.Start());
  const std::size_t n = stream->units.size();
  for (int round = 0; round < 5; ++round)
    test::Feed(recorder, *stream, 0, n, round * n * kFrameTime);
  recorder.Stop();

  EXPECT_GT(recorder.framesDropped(), 0u) << recorder.LastError();
  EXPECT_LE(recorder.framesRecorded() + recorder.framesDropped(), 5 * n);
  const std::vector<Segment> segments = ReadSegments(folder_.path());
  ASSERT_EQ(segments.size(), 1u);
  const Segment& segment = segments[0];
  ASSERT_EQ(segment.error, "");
  ASSERT_FALSE(segment.packets.empty());
  EXPECT_EQ(segment.packets.size(), recorder.framesRecorded());
  EXPECT_TRUE(segment.packets.front().key);
  // After every hole the next frame is a key frame: nothing refers to a frame that is missing.
  for (std::size_t i = 1; i < segment.packets.size(); ++i) {
    if (segment.packets[i].ptsUs - segment.packets[i - 1].ptsUs > 41000) {
      EXPECT_TRUE(segment.packets[i].key) << "frame " << i << " after a hole";
    }
  }
}

TEST_F(SegmentRecorderTest, ASegmentThatCannotBeWrittenIsReportedAndStopStillEndsEverything) {
  REQUIRE_STREAM(stream, "h264");
  SegmentRecorder recorder(kCamera, Settings(60));
  ASSERT_TRUE(recorder.Start());
  // The camera's folder is taken away and a file put in its place.
  const std::string folder = folder_.path() + "/" + kCamera;
  fs::remove_all(folder);
  std::fclose(std::fopen(folder.c_str(), "w"));
  test::Feed(recorder, *stream, 0, stream->units.size());
  EXPECT_TRUE(WaitUntil([&] { return !recorder.LastError().empty(); }));
  EXPECT_NE(recorder.LastError().find("cannot create the folder"), std::string::npos)
      << recorder.LastError();
  EXPECT_TRUE(recorder.Recording());
  EXPECT_EQ(recorder.CurrentSegment(), "");
  // Stop still ends everything.
  recorder.Stop();
  EXPECT_FALSE(recorder.Recording());
  EXPECT_EQ(recorder.segments(), 0u);
}

TEST_F(SegmentRecorderTest, StartRefusesAFolderItCannotMake) {
  const std::string blocker = folder_.path() + "/file";
  std::fclose(std::fopen(blocker.c_str(), "w"));
  RecordingSettings settings{blocker};
  SegmentRecorder recorder(kCamera, settings);
  std::string error;
  EXPECT_FALSE(recorder.Start(&error));
  EXPECT_NE(error.find("cannot create the folder"), std::string::npos) << error;
  EXPECT_FALSE(recorder.Recording());
  recorder.Stop();  // nothing to stop
}

TEST_F(SegmentRecorderTest, AvoFormatNamesEachSessionsRecordAndSweepsThem) {
  RecordingSettings settings = Settings(60);
  settings.format = RecordFormat::kAvo;
  settings.maxTotalBytes = 150;
  SegmentRecorder recorder(kCamera, settings);
  ASSERT_TRUE(recorder.Start());
  // One record per session, written (as kavrelsrc would) before the next session begins.
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(recorder.BeginAvoSegment());
    ASSERT_NE(paths.back(), "");
    EXPECT_EQ(fs::path(paths.back()).extension(), ".avo");
    EXPECT_EQ(recorder.CurrentSegment(), paths.back());
    if (i == 3) break;
    std::FILE* file = std::fopen(paths.back().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(std::string(100, 'x').data(), 1, 100, file);
    std::fclose(file);
  }
  EXPECT_EQ(recorder.segments(), 4u);
  // 300 bytes, 150 allowed: the sweep at the fourth session leaves the newest record.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(paths[0]) && !fs::exists(paths[1]); }));
  EXPECT_TRUE(fs::exists(paths[2]));
  EXPECT_TRUE(WaitUntil([&] { return recorder.bytesRecorded() == 300; }));
  recorder.Stop();
}

}  // namespace
}  // namespace kavrel::gateway
