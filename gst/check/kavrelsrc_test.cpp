// gst/check/kavrelsrc_test.cpp - kavrelsrc in real pipelines against tools/nss-server.
//
// GStreamer's check library runs the cases; CTest runs one case per test through GST_CHECKS.
// The environment gives KAVREL_GST_PLUGIN (the plugin file, loaded explicitly so that the
// sanitizer builds need no plugin scanner) and KAVREL_NSS_SERVER (the media server). Waits are
// bounded bus pops and condition variables, never sleeps.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/NssServer.h"

// Last: the check library's macros clash with the standard library's headers.
#include <gst/check/gstcheck.h>

namespace {

using kavrel::test::NssServer;
using SteadyClock = std::chrono::steady_clock;

constexpr GstClockTime kBusWait = 30 * GST_SECOND;  // generous: a loaded 2-core machine

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::unique_ptr<NssServer> StartServer(std::vector<std::string> args) {
  auto server = std::make_unique<NssServer>(Env("KAVREL_NSS_SERVER"), std::move(args));
  // The server encodes its whole stream before it listens: slow in the sanitizer builds.
  fail_unless(server->Start(std::chrono::seconds(120)), "nss-server did not start: %s",
              server->error().c_str());
  return server;
}

// The library's name for a transport and the server's.
struct TransportCase {
  const char* element;
  const char* server;
};
constexpr TransportCase kTransports[] = {{"udp", "udp"}, {"tcp", "tcp"}, {"prefixed", "rp"}};

// What passes a pad, collected on the streaming thread.
struct PadLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<GstClockTime> pts;
  std::vector<bool> delta;
  std::vector<bool> discont;
  SteadyClock::time_point last;

  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return pts.size();
  }
  bool WaitFor(std::size_t n, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, bound, [&] { return pts.size() >= n; });
  }
};

GstPadProbeReturn LogBuffer(GstPad*, GstPadProbeInfo* info, gpointer user) {
  auto* log = static_cast<PadLog*>(user);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  std::lock_guard<std::mutex> lock(log->mutex);
  log->pts.push_back(GST_BUFFER_PTS(buffer));
  log->delta.push_back(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT));
  log->discont.push_back(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT));
  log->last = SteadyClock::now();
  log->changed.notify_all();
  return GST_PAD_PROBE_OK;
}

void Watch(GstElement* element, const char* padName, PadLog* log) {
  GstPad* pad = gst_element_get_static_pad(element, padName);
  fail_unless(pad != nullptr);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, LogBuffer, log, nullptr);
  gst_object_unref(pad);
}

struct Pipeline {
  GstElement* pipeline = nullptr;
  GstElement* src = nullptr;
  explicit Pipeline(const std::string& description) {
    GError* error = nullptr;
    pipeline = gst_parse_launch(description.c_str(), &error);
    fail_unless(pipeline != nullptr && error == nullptr, "%s: %s", description.c_str(),
                error != nullptr ? error->message : "");
    src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    fail_unless(src != nullptr);
  }
  ~Pipeline() {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(pipeline);
  }
  GstElement* Get(const char* name) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), name);
    fail_unless(e != nullptr);
    gst_object_unref(e);  // the bin keeps it
    return e;
  }
  // The first end-of-stream or error message; kavrelsrc's own element messages go to *ended,
  // the texts of the warnings before it to *warnings.
  GstMessage* WaitEnd(std::string* ended = nullptr, std::vector<std::string>* warnings = nullptr) {
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = nullptr;
    while (true) {
      message = gst_bus_timed_pop_filtered(
          bus, kBusWait,
          static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_ELEMENT |
                                      GST_MESSAGE_WARNING));
      if (message == nullptr) break;
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
        GError* error = nullptr;
        gst_message_parse_warning(message, &error, nullptr);
        if (warnings != nullptr) warnings->push_back(error->message);
        g_error_free(error);
      } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT) {
        const GstStructure* s = gst_message_get_structure(message);
        if (ended != nullptr && gst_structure_has_name(s, "kavrelsrc-ended")) {
          *ended = gst_structure_get_string(s, "reason");
        }
      } else {
        break;
      }
      gst_message_unref(message);
    }
    gst_object_unref(bus);
    fail_unless(message != nullptr, "neither an end of stream nor an error on the bus");
    return message;
  }
  guint64 Stat(const char* field) {
    GstStructure* stats = nullptr;
    g_object_get(src, "stats", &stats, nullptr);
    guint64 value = 0;
    fail_unless(gst_structure_get_uint64(stats, field, &value), "no %s in stats", field);
    gst_structure_free(stats);
    return value;
  }
  // A field of stream-stats, the session's GetStreamStats.
  guint64 StreamStat(const char* field) {
    GstStructure* stats = nullptr;
    g_object_get(src, "stream-stats", &stats, nullptr);
    guint64 value = 0;
    fail_unless(gst_structure_get_uint64(stats, field, &value), "no %s in stream-stats", field);
    gst_structure_free(stats);
    return value;
  }
};

std::string ErrorText(GstMessage* message) {
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return "";
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  std::string text = std::string(error->message) + " (" + (debug != nullptr ? debug : "") + ")";
  g_error_free(error);
  g_free(debug);
  return text;
}

void ExpectEos(GstMessage* message) {
  fail_unless(GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS,
              "expected the end of stream, got %s: %s", GST_MESSAGE_TYPE_NAME(message),
              ErrorText(message).c_str());
}

std::string Source(const std::string& transport, std::uint16_t port, const std::string& extra) {
  return "kavrelsrc name=src port=" + std::to_string(port) + " transport=" + transport + " " +
         extra;
}

void ExpectSize(GstElement* src, const char* media, int width, int height) {
  GstPad* pad = gst_element_get_static_pad(src, "src");
  GstCaps* caps = gst_pad_get_current_caps(pad);
  gst_object_unref(pad);
  fail_unless(caps != nullptr, "no caps on kavrelsrc's pad");
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  int w = 0, h = 0;
  fail_unless(gst_structure_has_name(s, media), "caps %s, expected %s", gst_structure_get_name(s),
              media);
  fail_unless(gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h));
  fail_unless(w == width && h == height, "caps say %dx%d, the stream %dx%d", w, h, width, height);
  if (std::string(media) != "image/jpeg") {
    fail_unless(g_strcmp0(gst_structure_get_string(s, "stream-format"), "byte-stream") == 0);
    fail_unless(g_strcmp0(gst_structure_get_string(s, "alignment"), "au") == 0);
  }
  gst_caps_unref(caps);
}

std::size_t Entries(const char* folder) {
  std::size_t n = 0;
  if (DIR* dir = opendir(folder)) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

// A record file for nss-server --replay, which sends the frames after the 192-byte record
// header as they are (it reads nothing in the header). Each frame: the 24-byte frame header
// (picture words width and height, sub-second, seconds, video length), then its video.
struct ReplayFrame {
  std::vector<std::uint8_t> video;
  std::uint16_t width;
  std::uint16_t height;
};

std::string WriteReplay(const std::string& folder, const std::vector<ReplayFrame>& frames,
                        std::uint32_t stepMs) {
  const std::string path = folder + "/replay.avo";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  fail_unless(file != nullptr, "cannot write %s", path.c_str());
  const std::vector<std::uint8_t> recordHeader(192, 0);
  std::fwrite(recordHeader.data(), 1, recordHeader.size(), file);
  constexpr std::uint32_t kFirstSeconds = 1767225600;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::uint8_t h[24] = {};
    const std::uint32_t ms = static_cast<std::uint32_t>(i) * stepMs;
    const std::uint16_t sub = static_cast<std::uint16_t>(ms % 1000);
    const std::uint32_t seconds = kFirstSeconds + ms / 1000;
    const std::uint32_t length = static_cast<std::uint32_t>(frames[i].video.size());
    std::memcpy(h, &frames[i].width, 2);
    std::memcpy(h + 2, &frames[i].height, 2);
    std::memcpy(h + 6, &sub, 2);
    std::memcpy(h + 8, &seconds, 4);
    std::memcpy(h + 12, &length, 4);
    std::fwrite(h, 1, sizeof h, file);
    std::fwrite(frames[i].video.data(), 1, length, file);
  }
  fail_unless(std::fclose(file) == 0);
  return path;
}

// Small frames of each codec, enough for the bitstream sniffer: key frames bring their
// parameter sets (or are JPEG pictures), delta frames bring none.
std::vector<std::uint8_t> H264Key() {
  return {0,    0,    0,    1,    0x67, 0x42, 0xC0, 0x0A, 0xF4, 0xF2, 0,    0,    0,   1,
          0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    1,    0x65, 0x88, 0x84, 0x21, 0xA0};
}
std::vector<std::uint8_t> H264Delta() { return {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x04, 0x10}; }
std::vector<std::uint8_t> H265Key() {
  return {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0, 0, 0, 1,    0x42, 0x01, 0x01, 0x01, 0x60,
          0, 0, 0, 1, 0x44, 0x01, 0xC1, 0x72, 0,    0, 0, 1, 0x26, 0x01, 0xAF, 0x06, 0xB8};
}
std::vector<std::uint8_t> H265Delta() { return {0, 0, 0, 1, 0x02, 0x01, 0xD0, 0x09, 0x7E}; }
std::vector<std::uint8_t> Jpeg() {
  return {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F',  0,
          1,    1,    0,    0,    1,    0,    1,   0,   0,   0xFF, 0xD9};
}

// The caps each buffer met downstream, in order.
struct CapsLog {
  std::mutex mutex;
  std::vector<std::string> media;  // the caps' structure name per buffer, "" without caps
  std::vector<int> width;
};

GstPadProbeReturn LogCaps(GstPad* pad, GstPadProbeInfo*, gpointer user) {
  auto* log = static_cast<CapsLog*>(user);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  std::string media;
  int width = 0;
  if (caps != nullptr) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    media = gst_structure_get_name(s);
    gst_structure_get_int(s, "width", &width);
    gst_caps_unref(caps);
  }
  std::lock_guard<std::mutex> lock(log->mutex);
  log->media.push_back(media);
  log->width.push_back(width);
  return GST_PAD_PROBE_OK;
}

// The frame step of the server's 50 frames a second.
constexpr GstClockTime kStep = 20 * GST_MSECOND;
constexpr int kFrames = 40;

}  // namespace

// Every frame of the H.264 stream, in order, stamped from the frames' times, over each transport;
// the caps carry the stream's picture size; no audio pad for a stream without audio.
GST_START_TEST(every_frame_in_order) {
  const TransportCase& t = kTransports[__i__];
  auto server = StartServer({"--transport", t.server, "--video", "h264", "--video-size", "160x120",
                             "--fps", "50", "--frames", std::to_string(kFrames), "--gop", "10"});
  // The TCP byte stream hands these small frames on in one block at the end: the timeout
  // must outlast the stream.
  Pipeline p(Source(t.element, server->port(), "timeout=3000") +
             " ! h264parse name=parse ! fakesink name=sink sync=false");
  PadLog out, parsed;
  Watch(p.src, "src", &out);
  Watch(p.Get("sink"), "sink", &parsed);
  fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
  GstMessage* end = p.WaitEnd();
  ExpectEos(end);
  gst_message_unref(end);

  fail_unless_equals_int(out.count(), kFrames);
  fail_unless_equals_int(parsed.count(), kFrames);
  std::lock_guard<std::mutex> lock(out.mutex);
  for (int i = 0; i < kFrames; ++i) {
    fail_unless(GST_CLOCK_TIME_IS_VALID(out.pts[i]));
    // The frames' own times: a missing, repeated or reordered frame breaks the steps.
    fail_unless(out.pts[i] - out.pts[0] == static_cast<GstClockTime>(i) * kStep,
                "%s: frame %d at +%" GST_TIME_FORMAT ", expected +%" GST_TIME_FORMAT, t.element, i,
                GST_TIME_ARGS(out.pts[i] - out.pts[0]), GST_TIME_ARGS(i * kStep));
    fail_unless(out.delta[i] == (i % 10 != 0), "%s: frame %d key flag wrong", t.element, i);
  }
  fail_unless(out.discont[0]);
  ExpectSize(p.src, "video/x-h264", 160, 120);
  fail_unless_equals_int(p.src->numsrcpads, 1);
  fail_unless_equals_uint64(p.Stat("frames-dropped"), 0);
  fail_unless_equals_uint64(p.Stat("buffers-pushed"), kFrames);
  // The library's own count, through stream-stats, agrees with what left the element.
  fail_unless_equals_uint64(p.StreamStat("frames-delivered"), kFrames);
  fail_unless(p.StreamStat("bytes-received") > 0);
  fail_unless_equals_uint64(p.StreamStat("frames-handed-off"),
                            p.StreamStat("frames-delivered") + p.StreamStat("frames-gate-dropped") +
                                p.StreamStat("frames-bad-lengths") +
                                p.StreamStat("frames-dropped-stopped"));
}
GST_END_TEST;

// The codec comes from the bitstream and the size from the frames' picture properties.
GST_START_TEST(caps_per_codec) {
  struct Case {
    const char* codec;
    const char* size;
    const char* media;
    int width, height;
  };
  const Case cases[] = {{"h264", "176x144", "video/x-h264", 176, 144},
                        {"h265", "192x128", "video/x-h265", 192, 128},
                        {"mjpeg", "128x96", "image/jpeg", 128, 96}};
  const Case& c = cases[__i__];
  auto server = StartServer({"--transport", "tcp", "--video", c.codec, "--video-size", c.size,
                             "--fps", "50", "--frames", "10"});
  Pipeline p(Source("tcp", server->port(), "timeout=3000") + " ! fakesink sync=false");
  PadLog out;
  Watch(p.src, "src", &out);
  fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
  GstMessage* end = p.WaitEnd();
  ExpectEos(end);
  gst_message_unref(end);
  fail_unless_equals_int(out.count(), 10);
  fail_unless(!out.delta[0], "%s: the first frame is a key frame", c.codec);
  ExpectSize(p.src, c.media, c.width, c.height);
}
GST_END_TEST;

// Up to PLAYING and down to NULL 50 times while frames flow: no thread and no descriptor stays.
GST_START_TEST(state_cycles_leave_nothing) {
  // The server keeps sending to the one local port every cycle binds again.
  guint localPort = 0;
  {
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    fail_unless(probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&address), size) == 0);
    fail_unless(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0);
    localPort = ntohs(address.sin_port);
    close(probe);
  }
  // A minute of stream, longer than the cycles take even under a sanitizer.
  auto server = StartServer({"--transport", "udp", "--video", "h264", "--video-size", "64x64",
                             "--fps", "50", "--frames", "3000", "--gop", "5"});
  Pipeline p(Source("udp", server->port(), "timeout=0 local-port=" + std::to_string(localPort)) +
             " ! h264parse ! fakesink sync=false");
  PadLog out;
  Watch(p.src, "src", &out);
  g_thread_pool_set_max_unused_threads(0);

  auto cycle = [&](int i) {
    const std::size_t before = out.count();
    fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    fail_unless(gst_element_get_state(p.pipeline, nullptr, nullptr, 10 * GST_SECOND) !=
                GST_STATE_CHANGE_FAILURE);
    // Every other cycle waits for a frame, so that teardown meets a flowing stream.
    if (i % 2 == 0) {
      fail_unless(out.WaitFor(before + 1, std::chrono::seconds(30)), "cycle %d: no frame", i);
    }
    const GstState down = i % 3 == 0 ? GST_STATE_READY : GST_STATE_NULL;
    fail_unless(gst_element_set_state(p.pipeline, down) == GST_STATE_CHANGE_SUCCESS);
    fail_unless(gst_element_set_state(p.pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_SUCCESS);
  };
  cycle(0);  // GStreamer starts its own threads (the clock's, the pool's) at first use
  const std::size_t threads = Entries("/proc/self/task");
  const std::size_t fds = Entries("/proc/self/fd");
  for (int i = 1; i <= 50; ++i) cycle(i);
  fail_unless(out.count() >= 25, "frames flowed in the cycles: %zu", out.count());

  fail_unless_equals_int(Entries("/proc/self/fd"), fds);
  // An idle pool thread ends on its own shortly after its task; give it time.
  const auto bound = SteadyClock::now() + std::chrono::seconds(20);
  while (Entries("/proc/self/task") > threads && SteadyClock::now() < bound) {
    g_thread_pool_stop_unused_threads();
    g_usleep(10000);
  }
  fail_unless(Entries("/proc/self/task") <= threads, "%zu threads, %zu before the cycles",
              Entries("/proc/self/task"), threads);
}
GST_END_TEST;

// The server's close: every frame, then the end of the stream on the bus, with the reason.
GST_START_TEST(server_close_ends_stream) {
  const TransportCase& t = kTransports[__i__];
  auto server = StartServer({"--transport", t.server, "--video", "h264", "--video-size", "96x64",
                             "--fps", "50", "--frames", "10", "--linger-ms", "0"});
  Pipeline p(Source(t.element, server->port(), "timeout=700") + " ! h264parse ! fakesink");
  PadLog out;
  Watch(p.src, "src", &out);
  fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
  std::string reason;
  GstMessage* end = p.WaitEnd(&reason);
  const auto arrived = SteadyClock::now();
  ExpectEos(end);
  gst_message_unref(end);
  fail_unless_equals_int(out.count(), 10);
  fail_unless(reason.find("sent nothing for 700 ms") != std::string::npos, "reason: '%s'",
              reason.c_str());
  std::lock_guard<std::mutex> lock(out.mutex);
  const double ms = std::chrono::duration<double, std::milli>(arrived - out.last).count();
  std::printf("%s: the end of stream came %.0f ms after the last frame\n", t.element, ms);
}
GST_END_TEST;

// A recorded stream's end marker ends it at once, whatever the timeout.
GST_START_TEST(end_marker_ends_stream) {
  auto server = StartServer({"--transport", "tcp", "--sections", "2", "--frames", "20", "--fps",
                             "100", "--video-bytes", "200", "--linger-ms", "5000"});
  Pipeline p(Source("tcp", server->port(), "timeout=0") + " ! fakesink");
  fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
  std::string reason;
  GstMessage* end = p.WaitEnd(&reason);
  ExpectEos(end);
  gst_message_unref(end);
  fail_unless(reason.find("end marker") != std::string::npos, "reason: '%s'", reason.c_str());
}
GST_END_TEST;

// What goes wrong arrives as an error with the reason.
GST_START_TEST(errors_on_the_bus) {
  // No server: a TCP port nobody serves.
  {
    auto closed = StartServer({"--transport", "tcp", "--frames", "1"});
    const std::uint16_t port = closed->port();
    closed->Terminate();
    closed->WaitForExit(std::chrono::seconds(20));
    Pipeline p(Source("tcp", port, "") + " ! fakesink");
    gst_element_set_state(p.pipeline, GST_STATE_PLAYING);
    GstMessage* end = p.WaitEnd();
    fail_unless(GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR);
    fail_unless(ErrorText(end).find("connect") != std::string::npos, "%s", ErrorText(end).c_str());
    gst_message_unref(end);
  }
  // No port given: READY fails with a message.
  {
    Pipeline p("kavrelsrc name=src ! fakesink");
    fail_unless(gst_element_set_state(p.pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE);
    GstMessage* end = p.WaitEnd();
    fail_unless(GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR);
    fail_unless(ErrorText(end).find("port") != std::string::npos, "%s", ErrorText(end).c_str());
    gst_message_unref(end);
  }
  // A stream that is not video: the synthetic bytes of the server.
  {
    // Over the TCP byte stream the frames come in one burst: the queue holds them all.
    auto server = StartServer(
        {"--transport", "tcp", "--frames", "400", "--fps", "0", "--video-bytes", "300"});
    Pipeline p(Source("tcp", server->port(), "timeout=0 queue-size=512") + " ! fakesink");
    gst_element_set_state(p.pipeline, GST_STATE_PLAYING);
    GstMessage* end = p.WaitEnd();
    fail_unless(GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR);
    fail_unless(ErrorText(end).find("not H.264") != std::string::npos, "%s",
                ErrorText(end).c_str());
    gst_message_unref(end);
    fail_unless(p.Stat("frames-before-codec") >= 300);
  }
}
GST_END_TEST;

namespace {

// Holds the streaming thread in the sink until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;
};

void HoldInSink(GstElement*, GstBuffer*, GstPad*, gpointer user) {
  auto* gate = static_cast<Gate*>(user);
  std::unique_lock<std::mutex> lock(gate->mutex);
  ++gate->waiting;
  gate->changed.notify_all();
  gate->changed.wait(lock, [&] { return gate->open; });
}

}  // namespace

// A pipeline that does not keep up never stalls the library: the queue drops the oldest frames
// and says so in the stats; every frame is either pushed or counted as dropped.
GST_START_TEST(slow_pipeline_drops_counted) {
  auto server =
      StartServer({"--transport", "tcp", "--video", "h264", "--video-size", "64x64", "--fps", "100",
                   "--frames", "60", "--gop", "1", "--linger-ms", "3000"});
  Pipeline p(Source("tcp", server->port(), "timeout=1000 queue-size=4") +
             " ! fakesink name=sink signal-handoffs=true sync=false");
  Gate gate;
  g_signal_connect(p.Get("sink"), "handoff", G_CALLBACK(HoldInSink), &gate);
  fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
  // The whole stream is sent and received while the pipeline stands still.
  fail_unless(server->WaitForEvent("stream-end", std::chrono::seconds(60)).has_value());
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    fail_unless(
        gate.changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate.waiting > 0; }));
  }
  // The library has the last bytes once the server has sent them; wait for the count.
  const auto bound = SteadyClock::now() + std::chrono::seconds(30);
  while (p.Stat("frames-received") < 60 && SteadyClock::now() < bound) g_usleep(10000);
  fail_unless_equals_uint64(p.Stat("frames-received"), 60);
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
    gate.changed.notify_all();
  }
  GstMessage* end = p.WaitEnd();
  ExpectEos(end);
  gst_message_unref(end);
  const guint64 pushed = p.Stat("buffers-pushed");
  const guint64 dropped = p.Stat("queue-full-drops");
  fail_unless(dropped >= 60 - 4 - 2, "dropped %" G_GUINT64_FORMAT, dropped);
  fail_unless_equals_uint64(pushed + dropped, 60);
  fail_unless_equals_uint64(p.Stat("frames-dropped"), dropped);
}
GST_END_TEST;

namespace {

struct AudioLink {
  GstElement* pipeline;
  PadLog* log;
};

void LinkAudio(GstElement*, GstPad* pad, gpointer user) {
  auto* link = static_cast<AudioLink*>(user);
  if (g_strcmp0(GST_PAD_NAME(pad), "audio") != 0) return;
  GstElement* sink = gst_element_factory_make("fakesink", "audiosink");
  gst_bin_add(GST_BIN(link->pipeline), sink);
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, LogBuffer, link->log, nullptr);
  fail_unless(gst_pad_link(pad, sinkPad) == GST_PAD_LINK_OK);
  gst_object_unref(sinkPad);
  gst_element_sync_state_with_parent(sink);
}

}  // namespace

// A stream with audio gets an audio pad, every audio part on it; the video goes on as before.
GST_START_TEST(audio_pad_when_stream_has_audio) {
  auto server = StartServer({"--transport", "tcp", "--frames", "20", "--fps", "100",
                             "--video-bytes", "200", "--audio-bytes", "64"});
  Pipeline p(Source("tcp", server->port(), "timeout=2000") + " ! fakesink");
  PadLog audio;
  AudioLink link{p.pipeline, &audio};
  g_signal_connect(p.src, "pad-added", G_CALLBACK(LinkAudio), &link);
  fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
  GstMessage* end = p.WaitEnd();
  ExpectEos(end);
  gst_message_unref(end);
  fail_unless_equals_int(audio.count(), 20);
  GstPad* pad = gst_element_get_static_pad(p.src, "audio");
  fail_unless(pad != nullptr);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  fail_unless(caps != nullptr &&
              gst_structure_has_name(gst_caps_get_structure(caps, 0), "audio/x-kavrel"));
  gst_caps_unref(caps);
  gst_object_unref(pad);
  // Back to NULL, the pad goes with the session.
  gst_element_set_state(p.pipeline, GST_STATE_NULL);
  fail_unless_equals_int(p.src->numsrcpads, 1);
}
GST_END_TEST;

namespace {

// The 16-bit samples of a WAV file's first channel; *rate and *channels from its fmt chunk.
std::vector<double> ReadWav(const std::string& path, int* rate, int* channels) {
  std::vector<double> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  std::vector<unsigned char> b;
  unsigned char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
  std::fclose(f);
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                      static_cast<std::uint32_t>(b[at + 3]) << 24);
  };
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0) return out;
  int bits = 0;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (std::memcmp(&b[at], "fmt ", 4) == 0 && size >= 16 && body + 16 <= b.size()) {
      *channels = b[body + 2] | b[body + 3] << 8;
      *rate = static_cast<int>(u32(body + 4));
      bits = b[body + 14] | b[body + 15] << 8;
    } else if (std::memcmp(&b[at], "data", 4) == 0 && bits == 16 && *channels > 0) {
      const std::size_t end = std::min<std::size_t>(b.size(), body + size);
      const std::size_t step = 2 * static_cast<std::size_t>(*channels);
      for (std::size_t k = body; k + step <= end; k += step) {
        out.push_back(static_cast<std::int16_t>(b[k] | b[k + 1] << 8));
      }
      break;
    }
    at = body + size + (size & 1);
  }
  return out;
}

struct AudioCodingCase {
  const char* coding;  // the property's value and the server's --audio-coding
  const char* decoder;
  const char* media;  // the audio pad's caps
};
constexpr AudioCodingCase kAudioCodings[] = {
    {"mulaw", "mulawdec", "audio/x-mulaw"},
    {"alaw", "alawdec", "audio/x-alaw"},
    {"s16le", "audioconvert", "audio/x-raw"},
};

}  // namespace

// With audio-coding the audio pad's caps are the coding's: a stock decoder, audioconvert and
// wavenc make a WAV file of it, and the tone in it is the one the server sent (its
// frequency from the zero crossings, within 1 %; its amplitude; one second of it).
GST_START_TEST(audio_coding_gives_real_caps) {
  const AudioCodingCase& c = kAudioCodings[__i__];
  constexpr int kHz = 440;
  auto server = StartServer({"--transport", "tcp", "--frames", "25", "--fps", "0", "--video-bytes",
                             "200", "--audio", "tone:" + std::to_string(kHz), "--audio-coding",
                             c.coding, "--linger-ms", "100"});
  gchar* folder = g_dir_make_tmp("kavrelsrc-XXXXXX", nullptr);
  const std::string wav = std::string(folder) + "/tone.wav";
  {
    // kavrelsrc ! decoder: the caps pick the audio pad (the video pad stays unlinked).
    Pipeline p(Source("tcp", server->port(), std::string("timeout=500 audio-coding=") + c.coding) +
               " ! " + c.decoder +
               " ! audioconvert ! audio/x-raw,format=S16LE ! wavenc ! filesink location=" + wav);
    fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    GstMessage* end = p.WaitEnd();
    ExpectEos(end);
    gst_message_unref(end);
    GstPad* pad = gst_element_get_static_pad(p.src, "audio");
    fail_unless(pad != nullptr);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    fail_unless(caps != nullptr);
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    int rate = 0, channels = 0;
    fail_unless(gst_structure_has_name(st, c.media), "caps %s", gst_structure_get_name(st));
    fail_unless(gst_structure_get_int(st, "rate", &rate) && rate == 8000);
    fail_unless(gst_structure_get_int(st, "channels", &channels) && channels == 1);
    if (std::strcmp(c.coding, "s16le") == 0) {
      fail_unless_equals_string(gst_structure_get_string(st, "format"), "S16LE");
      fail_unless_equals_string(gst_structure_get_string(st, "layout"), "interleaved");
    }
    gst_caps_unref(caps);
    gst_object_unref(pad);
  }
  int rate = 0, channels = 0;
  const std::vector<double> x = ReadWav(wav, &rate, &channels);
  fail_unless_equals_int(rate, 8000);
  fail_unless_equals_int(channels, 1);
  fail_unless_equals_int(static_cast<int>(x.size()), 8000);  // 25 frames of 40 ms
  std::size_t crossings = 0, first = 0, last = 0;
  double peak = 0;
  for (std::size_t k = 1; k < x.size(); ++k) {
    peak = std::max(peak, std::abs(x[k]));
    if ((x[k - 1] < 0) != (x[k] < 0)) {
      if (crossings == 0) first = k;
      last = k;
      ++crossings;
    }
  }
  const double hz = (crossings - 1) / 2.0 / (static_cast<double>(last - first) / rate);
  std::printf("kavrelsrc audio-coding=%s: %.2f Hz, peak %.0f\n", c.coding, hz, peak);
  fail_unless(std::abs(hz - kHz) < kHz * 0.01, "%s: %.2f Hz", c.coding, hz);
  fail_unless(std::abs(peak - 16384) < 16384 * 0.04, "%s: peak %.0f", c.coding, peak);
  unlink(wav.c_str());
  rmdir(folder);
  g_free(folder);
}
GST_END_TEST;

// record-location records while the stream plays.
GST_START_TEST(records_while_playing) {
  gchar* folder = g_dir_make_tmp("kavrelsrc-XXXXXX", nullptr);
  const std::string path = std::string(folder) + "/stream.avo";
  // A key frame every 5 frames: a record begins at a key frame.
  auto server = StartServer({"--transport", "udp", "--video", "h264", "--video-size", "96x64",
                             "--fps", "50", "--frames", "20", "--gop", "5"});
  {
    Pipeline p(Source("udp", server->port(), "timeout=500 record-location=" + path) +
               " ! h264parse ! fakesink");
    fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    GstMessage* end = p.WaitEnd();
    ExpectEos(end);
    gst_message_unref(end);
  }
  struct stat st {};
  fail_unless(stat(path.c_str(), &st) == 0, "no record at %s", path.c_str());
  // The record header and most of the 20 frames (it starts with the first frame's picture
  // properties and then waits for a key frame, so the first group may miss it), each at least
  // its 24-byte description.
  fail_unless(st.st_size > 192 + 15 * 24, "record of %lld bytes",
              static_cast<long long>(st.st_size));
  unlink(path.c_str());
  rmdir(folder);
  g_free(folder);
}
GST_END_TEST;

// A recorded stream played back prerolls in PAUSED and is held there, then plays every frame.
GST_START_TEST(playback_pauses_and_loses_nothing) {
  auto server = StartServer({"--transport", "tcp", "--video", "h264", "--video-size", "96x64",
                             "--fps", "100", "--frames", "30", "--linger-ms", "5000"});
  Pipeline p(Source("tcp", server->port(), "playback=true timeout=2000 queue-size=4") +
             " ! h264parse ! fakesink sync=false");
  PadLog out;
  Watch(p.src, "src", &out);
  fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_ASYNC);
  fail_unless(gst_element_get_state(p.pipeline, nullptr, nullptr, kBusWait) ==
              GST_STATE_CHANGE_SUCCESS);
  // Prerolled: one frame in the sink, one in the queue, one held in the library's thread.
  fail_unless(out.count() >= 1);
  fail_unless(p.Stat("frames-received") <= 3, "%" G_GUINT64_FORMAT " frames while paused",
              p.Stat("frames-received"));
  fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
  GstMessage* end = p.WaitEnd();
  ExpectEos(end);
  gst_message_unref(end);
  fail_unless_equals_int(out.count(), 30);
  fail_unless_equals_uint64(p.Stat("frames-dropped"), 0);
  std::lock_guard<std::mutex> lock(out.mutex);
  fail_unless(out.pts[0] == 0);
  for (int i = 1; i < 30; ++i) fail_unless(out.pts[i] - out.pts[i - 1] == 10 * GST_MSECOND);
}
GST_END_TEST;

// A stream whose source changes codec at a key frame: from that frame on, the caps downstream
// name the new codec (and its picture size); a downstream that takes only the first codec
// gets an error that says so instead of the new codec's bytes under the old caps.
GST_START_TEST(caps_follow_codec_changes) {
  struct Step {
    std::vector<std::uint8_t> (*video)();
    const char* media;
    std::uint16_t width, height;
  };
  const Step steps[] = {
      {H264Key, "video/x-h264", 64, 48},   {H264Delta, "video/x-h264", 64, 48},
      {H265Key, "video/x-h265", 96, 64},   {H265Delta, "video/x-h265", 96, 64},
      {H265Delta, "video/x-h265", 96, 64}, {Jpeg, "image/jpeg", 80, 60},
      {Jpeg, "image/jpeg", 80, 60},        {H264Key, "video/x-h264", 64, 48},
      {H264Delta, "video/x-h264", 64, 48},
  };
  std::vector<ReplayFrame> frames;
  for (const Step& s : steps) frames.push_back({s.video(), s.width, s.height});
  gchar* folder = g_dir_make_tmp("kavrelsrc-XXXXXX", nullptr);
  const std::string replay = WriteReplay(folder, frames, 40);
  {
    auto server = StartServer({"--transport", "udp", "--replay", replay, "--fps", "25"});
    Pipeline p(Source("udp", server->port(), "timeout=1000") + " ! fakesink name=sink");
    CapsLog seen;
    GstPad* sinkPad = gst_element_get_static_pad(p.Get("sink"), "sink");
    gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, LogCaps, &seen, nullptr);
    gst_object_unref(sinkPad);
    fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    GstMessage* end = p.WaitEnd();
    ExpectEos(end);
    gst_message_unref(end);
    std::lock_guard<std::mutex> lock(seen.mutex);
    fail_unless_equals_int(seen.media.size(), G_N_ELEMENTS(steps));
    for (std::size_t i = 0; i < G_N_ELEMENTS(steps); ++i) {
      fail_unless(seen.media[i] == steps[i].media, "buffer %zu went out as '%s', it is %s", i,
                  seen.media[i].c_str(), steps[i].media);
      fail_unless_equals_int(seen.width[i], steps[i].width);
    }
  }
  {
    auto server = StartServer({"--transport", "udp", "--replay", replay, "--fps", "25"});
    Pipeline p(Source("udp", server->port(), "timeout=1000") +
               " ! capsfilter caps=video/x-h264 ! fakesink");
    fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    GstMessage* end = p.WaitEnd();
    fail_unless(GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR, "expected an error, got %s",
                GST_MESSAGE_TYPE_NAME(end));
    fail_unless(ErrorText(end).find("video/x-h265") != std::string::npos, "%s",
                ErrorText(end).c_str());
    gst_message_unref(end);
    fail_unless_equals_uint64(p.Stat("buffers-pushed"), 2);
  }
  unlink(replay.c_str());
  rmdir(folder);
  g_free(folder);
}
GST_END_TEST;

// record-location on a stream whose picture words are zero: the library never gets the
// picture size a record needs. The record is tried once, one warning says why there is none,
// and every frame goes downstream at the stream's pace meanwhile.
GST_START_TEST(record_without_picture_size_warns_once) {
  constexpr int kZeroWordFrames = 100;
  std::vector<ReplayFrame> frames;
  for (int i = 0; i < kZeroWordFrames; ++i) {
    frames.push_back({i % 10 == 0 ? H264Key() : H264Delta(), 0, 0});
  }
  gchar* folder = g_dir_make_tmp("kavrelsrc-XXXXXX", nullptr);
  const std::string replay = WriteReplay(folder, frames, 20);
  const std::string record = std::string(folder) + "/stream.avo";
  auto server = StartServer({"--transport", "udp", "--replay", replay, "--fps", "50"});
  {
    Pipeline p(Source("udp", server->port(), "timeout=1500 record-location=" + record) +
               " ! fakesink");
    PadLog out;
    Watch(p.src, "src", &out);
    fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    std::vector<std::string> warnings;
    GstMessage* end = p.WaitEnd(nullptr, &warnings);
    ExpectEos(end);
    gst_message_unref(end);
    fail_unless_equals_int(out.count(), kZeroWordFrames);
    fail_unless_equals_int(warnings.size(), 1);
    fail_unless(warnings[0].find("no picture size") != std::string::npos, "%s",
                warnings[0].c_str());
    // The frames' own times: none was held back and sent in a burst.
    std::lock_guard<std::mutex> lock(out.mutex);
    for (int i = 1; i < kZeroWordFrames; ++i) {
      fail_unless(out.pts[i] - out.pts[i - 1] == kStep, "frame %d", i);
    }
  }
  struct stat st {};
  fail_unless(stat(record.c_str(), &st) != 0, "a record at %s", record.c_str());
  unlink(replay.c_str());
  rmdir(folder);
  g_free(folder);
}
GST_END_TEST;

// slot-count and slot-size take what the library's SetFrameBuffer takes (1 to 64 slots of 1 to
// 16 MiB; 0 leaves the library's default): a value beyond is refused at the property, with a
// warning, and the setting stays as it was.
GST_START_TEST(slot_properties_refuse_what_the_library_refuses) {
  struct Case {
    const char* property;
    gint value;
    bool taken;
  };
  const Case cases[] = {
      {"slot-count", 1, true},        {"slot-count", 64, true},        {"slot-count", 0, true},
      {"slot-count", 65, false},      {"slot-count", G_MAXINT, false}, {"slot-count", -1, false},
      {"slot-size", 1, true},         {"slot-size", 16777216, true},   {"slot-size", 0, true},
      {"slot-size", 16777217, false}, {"slot-size", G_MAXINT, false},  {"slot-size", -1, false},
  };
  constexpr gint kBefore = 7;
  GstElement* src = gst_element_factory_make("kavrelsrc", nullptr);
  fail_unless(src != nullptr);
  for (const Case& c : cases) {
    g_object_set(src, c.property, kBefore, nullptr);
    if (c.taken) {
      g_object_set(src, c.property, c.value, nullptr);
    } else {
      ASSERT_WARNING(g_object_set(src, c.property, c.value, nullptr));
    }
    gint now = 0;
    g_object_get(src, c.property, &now, nullptr);
    fail_unless_equals_int(now, c.taken ? c.value : kBefore);
  }
  gst_object_unref(src);
}
GST_END_TEST;

// A kavrel:// URI sets server, port and transport, so that uridecodebin (and playbin) open a
// camera by its address; a URI it cannot take is refused with the reason.
GST_START_TEST(uri_opens_a_camera) {
  auto server = StartServer({"--transport", "rp", "--video", "h264", "--video-size", "96x64",
                             "--fps", "50", "--frames", "10", "--linger-ms", "0"});
  const std::string port = std::to_string(server->port());
  GError* error = nullptr;
  GstElement* made = gst_element_make_from_uri(
      GST_URI_SRC, ("kavrel://127.0.0.1:" + port + "?transport=rp").c_str(), nullptr, &error);
  fail_unless(made != nullptr, "no element for a kavrel:// URI: %s",
              error != nullptr ? error->message : "");
  gchar* uri = gst_uri_handler_get_uri(GST_URI_HANDLER(made));
  // The alias is read back by the transport's own name.
  const std::string expected = "kavrel://127.0.0.1:" + port + "?transport=prefixed";
  fail_unless_equals_string(uri, expected.c_str());
  g_free(uri);

  struct Refused {
    const char* uri;
    const char* says;
  };
  const Refused refused[] = {
      {"kavrel://127.0.0.1?transport=udp", "no port"},
      {"kavrel://:5000", "no host"},
      {"kavrel://127.0.0.1:5000?transport=sctp", "unknown transport"},
      {"kavrel://127.0.0.1:5000?transprt=udp", "unknown query key"},
      {"rtsp://127.0.0.1:5000", "not supported"},
  };
  for (const Refused& r : refused) {
    GError* why = nullptr;
    fail_if(gst_uri_handler_set_uri(GST_URI_HANDLER(made), r.uri, &why), "%s was taken", r.uri);
    fail_unless(why != nullptr && std::strstr(why->message, r.says) != nullptr, "%s: '%s'", r.uri,
                why != nullptr ? why->message : "");
    g_error_free(why);
  }
  gst_object_unref(made);

  // A host name, looked up by the element.
  Pipeline p("uridecodebin name=src uri=kavrel://localhost:" + port +
             "?transport=prefixed caps=video/x-h264 ! fakesink name=sink");
  PadLog out;
  Watch(p.Get("sink"), "sink", &out);
  fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
  fail_unless(out.WaitFor(10, std::chrono::seconds(60)), "%zu of 10 frames", out.count());
}
GST_END_TEST;

// The transport property takes rp for prefixed, as kavrel-cli and nss-server do.
GST_START_TEST(transport_takes_its_alias) {
  struct Case {
    const char* given;
    const char* read;
  };
  const Case cases[] = {
      {"udp", "udp"}, {"tcp", "tcp"}, {"prefixed", "prefixed"}, {"rp", "prefixed"}};
  GstElement* src = gst_element_factory_make("kavrelsrc", nullptr);
  fail_unless(src != nullptr);
  for (const Case& c : cases) {
    // From another value each time: a name not taken would leave the last one standing.
    g_object_set(src, "transport", c.read == std::string("udp") ? 1 : 0, nullptr);
    gst_util_set_object_arg(G_OBJECT(src), "transport", c.given);
    GValue value = G_VALUE_INIT;
    g_value_init(&value,
                 g_object_class_find_property(G_OBJECT_GET_CLASS(src), "transport")->value_type);
    g_object_get_property(G_OBJECT(src), "transport", &value);
    gchar* text = gst_value_serialize(&value);
    fail_unless_equals_string(text, c.read);
    g_free(text);
    g_value_unset(&value);
  }
  gst_object_unref(src);
}
GST_END_TEST;

// reconnect: a server restarted on the same port carries the stream on, each attempt posted.
GST_START_TEST(reconnect_across_server_restart) {
  const TransportCase& t = kTransports[1 + __i__];  // the two TCP transports: a close to see
  const std::vector<std::string> stream = {"--transport",  t.server, "--video",     "h264",
                                           "--video-size", "96x64",  "--fps",       "50",
                                           "--frames",     "10",     "--linger-ms", "0"};
  auto before = StartServer(stream);
  const std::string port = std::to_string(before->port());
  Pipeline p("kavrelsrc name=src server=localhost port=" + port + " transport=" + t.element +
             " reconnect=true ! fakesink");
  PadLog out;
  Watch(p.src, "src", &out);
  fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
  fail_unless(out.WaitFor(10, std::chrono::seconds(60)), "%zu of the first 10 frames", out.count());
  fail_unless_equals_int(before->WaitForExit(std::chrono::seconds(60)), 0);
  std::vector<std::string> again = stream;
  again.insert(again.end(), {"--port", port});
  auto after = StartServer(again);
  fail_unless(out.WaitFor(20, std::chrono::seconds(60)), "%zu of 20 frames", out.count());

  // No end, no error: a warning and an element message for each attempt.
  GstBus* bus = gst_element_get_bus(p.pipeline);
  int attempts = 0;
  bool warned = false;
  while (GstMessage* m = gst_bus_pop(bus)) {
    fail_if(GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS || GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR,
            "%s: %s", GST_MESSAGE_TYPE_NAME(m), ErrorText(m).c_str());
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING) {
      GError* error = nullptr;
      gst_message_parse_warning(m, &error, nullptr);
      warned = warned || std::strstr(error->message, "Reconnecting to localhost:") != nullptr;
      g_error_free(error);
    }
    const GstStructure* s = gst_message_get_structure(m);
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT &&
        gst_structure_has_name(s, "kavrelsrc-reconnect")) {
      int attempt = 0;
      fail_unless(gst_structure_get_int(s, "attempt", &attempt));
      fail_unless_equals_int(attempt, attempts + 1);
      ++attempts;
    }
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  fail_unless(attempts >= 1 && warned, "%d attempts posted, warned %d", attempts, warned);
  fail_unless_equals_uint64(p.Stat("buffers-pushed"), out.count());
}
GST_END_TEST;

static Suite* kavrelsrc_suite() {
  Suite* suite = suite_create("kavrelsrc");
  TCase* tc = tcase_create("pipelines");
  tcase_set_timeout(tc, 300);
  tcase_add_loop_test(tc, every_frame_in_order, 0, 3);
  tcase_add_loop_test(tc, caps_per_codec, 0, 3);
  tcase_add_test(tc, state_cycles_leave_nothing);
  tcase_add_loop_test(tc, server_close_ends_stream, 0, 3);
  tcase_add_test(tc, end_marker_ends_stream);
  tcase_add_test(tc, errors_on_the_bus);
  tcase_add_test(tc, slow_pipeline_drops_counted);
  tcase_add_test(tc, audio_pad_when_stream_has_audio);
  tcase_add_loop_test(tc, audio_coding_gives_real_caps, 0, 3);
  tcase_add_test(tc, records_while_playing);
  tcase_add_test(tc, playback_pauses_and_loses_nothing);
  tcase_add_test(tc, caps_follow_codec_changes);
  tcase_add_test(tc, record_without_picture_size_warns_once);
  tcase_add_test(tc, slot_properties_refuse_what_the_library_refuses);
  tcase_add_test(tc, uri_opens_a_camera);
  tcase_add_test(tc, transport_takes_its_alias);
  tcase_add_loop_test(tc, reconnect_across_server_restart, 0, 2);
  suite_add_tcase(suite, tc);
  return suite;
}

int main(int argc, char** argv) {
  gst_check_init(&argc, &argv);
  GError* error = nullptr;
  GstPlugin* plugin = gst_plugin_load_file(Env("KAVREL_GST_PLUGIN"), &error);
  if (plugin == nullptr) {
    std::fprintf(stderr, "cannot load the plugin '%s': %s\n", Env("KAVREL_GST_PLUGIN"),
                 error != nullptr ? error->message : "?");
    return 1;
  }
  gst_object_unref(plugin);
  return gst_check_run_suite(kavrelsrc_suite(), "kavrelsrc", __FILE__);
}
