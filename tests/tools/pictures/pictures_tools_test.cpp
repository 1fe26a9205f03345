// The tools with real video, end to end: nss-server encodes the test pattern, kavrel-cli takes
// a snapshot through libkavrel and the decoding player over each transport and records the
// stream, avo-tool exports the record into MP4 and Matroska files that libavformat reads back
// with the record's frames, codec, size and times, and nss-server sends such a file again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "player/decoding/PictureProbe.h"
#include "support/NssServer.h"
#include "support/TempDir.h"
#include "support/ToolProcess.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace kavrel::test {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 40;
// The byte stream hands frames on in blocks of 256 KiB: larger pictures fill them sooner, so
// that the first frames come within the 2 s StartLocalRecord waits for them.
constexpr int kTcpFrames = 120;
constexpr int kGop = 10;  // a key frame every 10 frames: a record that begins late has some
constexpr int kFps = 50;
constexpr std::int64_t kFrameMs = 1000 / kFps;

int FramesFor(const std::string& transport) { return transport == "tcp" ? kTcpFrames : kFrames; }
const char* SizeFor(const std::string& transport) {
  return transport == "tcp" ? "640x480" : "320x240";
}
int WidthFor(const std::string& transport) { return transport == "tcp" ? 640 : kWidth; }
int HeightFor(const std::string& transport) { return transport == "tcp" ? 480 : kHeight; }

// The server's real video, as far as the test needs to name it.
std::vector<std::string> ServerArgs(const std::string& codec, const std::string& transport) {
  std::vector<std::string> args = {"--video",      codec,
                                   "--video-size", SizeFor(transport),
                                   "--gop",        std::to_string(kGop),
                                   "--frames",     std::to_string(FramesFor(transport)),
                                   "--fps",        std::to_string(kFps),
                                   "--transport",  transport};
  if (transport == "tcp") {
    // Over the byte stream the client hands data on in blocks of 256 KiB or at a lone empty
    // packet: one every 5 frames keeps the pictures coming.
    args.insert(args.end(), {"--flush-every", "5"});
  }
  return args;
}

struct Played {
  ToolResult cli;
  std::uint64_t recordedFrames = 0;
};

class PicturesToolsTest : public ::testing::Test {
 protected:
  // kavrel-cli against a server started with serverArgs, until kFrames frames came.
  ToolResult Play(const std::vector<std::string>& serverArgs, const std::string& transport,
                  std::vector<std::string> extra) {
    NssServer server(KAVREL_NSS_SERVER, serverArgs);
    EXPECT_TRUE(server.Start()) << server.error();
    std::vector<std::string> args = {
        "play",    "--server", "127.0.0.1:" + std::to_string(server.port()), "--transport",
        transport, "--frames", std::to_string(FramesFor(transport))};
    args.insert(args.end(), extra.begin(), extra.end());
    ToolResult r = RunTool(KAVREL_CLI, args);
    server.Terminate();
    server.WaitForExit(std::chrono::seconds(20));
    return r;
  }

  // The frame count `avo-tool info --json` gives for a record.
  std::uint64_t RecordFrames(const std::string& record) {
    const ToolResult info = RunTool(KAVREL_AVO_TOOL, {"info", record, "--json"});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    std::smatch m;
    if (!std::regex_search(info.out, m, std::regex("\"frames\": ([0-9]+)"))) return 0;
    return std::stoull(m[1]);
  }

  TempDir dir_;
};

struct TransportCase {
  const char* codec;
  const char* transport;
  const char* snapshot;
};

void PrintTo(const TransportCase& c, std::ostream* os) {
  *os << c.codec << " over " << c.transport << " to " << c.snapshot;
}

class SnapshotAndExportTest : public PicturesToolsTest,
                              public ::testing::WithParamInterface<TransportCase> {};

// What a file holds as libavformat reads it: the video packets and their span of time.
struct ContainerVideo {
  bool opened = false;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int width = 0;
  int height = 0;
  std::uint64_t packets = 0;
  std::uint64_t keyPackets = 0;
  std::int64_t durationMs = 0;  // the container's duration
};

ContainerVideo ReadContainer(const std::string& path) {
  ContainerVideo v;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return v;
  if (avformat_find_stream_info(format, nullptr) >= 0) {
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index >= 0) {
      const AVStream* stream = format->streams[index];
      v.opened = true;
      v.codec = stream->codecpar->codec_id;
      v.width = stream->codecpar->width;
      v.height = stream->codecpar->height;
      v.durationMs = format->duration == AV_NOPTS_VALUE ? -1 : format->duration / 1000;
      AVPacket* packet = av_packet_alloc();
      while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == index) {
          ++v.packets;
          if (packet->flags & AV_PKT_FLAG_KEY) ++v.keyPackets;
        }
        av_packet_unref(packet);
      }
      av_packet_free(&packet);
    }
  }
  avformat_close_input(&format);
  return v;
}

AVCodecID CodecIdOf(const std::string& codec) {
  return codec == "h264"   ? AV_CODEC_ID_H264
         : codec == "h265" ? AV_CODEC_ID_HEVC
                           : AV_CODEC_ID_MJPEG;
}

TEST_P(SnapshotAndExportTest, SnapshotHoldsThePatternAndTheExportOpensInAnyPlayer) {
  const TransportCase& c = GetParam();
  const std::string snapshot = dir_.File(c.snapshot);
  const std::string record = dir_.File("stream.avo");
  const ToolResult r = Play(ServerArgs(c.codec, c.transport), c.transport,
                            {"--snapshot", snapshot, "--snapshot-after", "10", "--record", record});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("snapshot   " + snapshot), std::string::npos) << r.out;
  const int width = WidthFor(c.transport), height = HeightFor(c.transport);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  EXPECT_NE(r.out.find(std::string("(") + c.codec + " " + size + ")"), std::string::npos) << r.out;
  EXPECT_EQ(PatternMismatch(LoadSnapshot(snapshot), width, height), "");

  const std::uint64_t recorded = RecordFrames(record);
  ASSERT_GT(recorded, 0u);
  for (const char* extension : {".mp4", ".mkv"}) {
    SCOPED_TRACE(extension);
    const std::string exported = dir_.File(std::string("stream") + extension);
    const ToolResult e = RunTool(KAVREL_AVO_TOOL, {"export", record, exported});
    ASSERT_EQ(e.exitCode, 0) << e.out << e.err;
    const ContainerVideo v = ReadContainer(exported);
    ASSERT_TRUE(v.opened) << "libavformat cannot open " << exported;
    EXPECT_EQ(v.codec, CodecIdOf(c.codec));
    EXPECT_EQ(v.width, width);
    EXPECT_EQ(v.height, height);
    EXPECT_EQ(v.packets, recorded) << "one packet for every recorded frame";
    EXPECT_GE(v.keyPackets, 1u);
    // The server stamps frame i at i * 20 ms; the last frame lasts as long as the one before.
    EXPECT_NEAR(static_cast<double>(v.durationMs), static_cast<double>(recorded * kFrameMs), 2.0);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCodecAndTransport, SnapshotAndExportTest,
                         ::testing::Values(TransportCase{"h264", "udp", "a.bmp"},
                                           TransportCase{"h265", "rp", "a.png"},
                                           TransportCase{"mjpeg", "tcp", "a.bmp"},
                                           TransportCase{"h264", "rp", "a.png"},
                                           TransportCase{"mjpeg", "udp", "a.png"}),
                         [](const auto& info) {
                           return std::string(info.param.codec) + "_" + info.param.transport + "_" +
                                  (std::string(info.param.snapshot) == "a.bmp" ? "bmp" : "png");
                         });

// An exported record goes out again from nss-server --source and decodes to the pattern: the
// MP4's and Matroska's length-prefixed H.264 and H.265 are sent as Annex B.
// play --output - writes the elementary stream a player reads from a pipe (ffplay -): what came
// out on standard output opens as raw video of the stream's codec, size and frame count.
TEST_F(PicturesToolsTest, OutputToStdoutIsTheElementaryStream) {
  for (const char* codec : {"h264", "h265"}) {
    SCOPED_TRACE(codec);
    const ToolResult r = Play(ServerArgs(codec, "udp"), "udp", {"--output", "-"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("frames     " + std::to_string(kFrames) + " "), std::string::npos)
        << r.err;
    const std::string file = dir_.File(std::string("stdout.") + codec);
    WriteFileBytes(file, r.out);
    const ContainerVideo v = ReadContainer(file);
    ASSERT_TRUE(v.opened) << r.out.size() << " bytes on stdout";
    EXPECT_EQ(v.codec, CodecIdOf(codec));
    EXPECT_EQ(v.width, kWidth);
    EXPECT_EQ(v.height, kHeight);
    EXPECT_EQ(v.packets, static_cast<std::uint64_t>(kFrames));
  }
}

TEST_F(PicturesToolsTest, ExportedFileIsSentAgainWithSource) {
  for (const char* codec : {"h264", "h265"}) {
    for (const char* extension : {".mp4", ".mkv"}) {
      SCOPED_TRACE(std::string(codec) + extension);
      const std::string record = dir_.File(std::string(codec) + extension + ".avo");
      const ToolResult first = Play(ServerArgs(codec, "udp"), "udp", {"--record", record});
      ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
      const std::string file = dir_.File(std::string(codec) + extension);
      const ToolResult e = RunTool(KAVREL_AVO_TOOL, {"export", record, file});
      ASSERT_EQ(e.exitCode, 0) << e.out << e.err;
      // The record began after the stream's first key frame; the frames from its next key
      // frame on decode. The file's own rate (50 frames a second) paces the server.
      const std::string snapshot = dir_.File("again.bmp");
      NssServer server(KAVREL_NSS_SERVER, {"--source", file, "--transport", "udp"});
      ASSERT_TRUE(server.Start()) << server.error();
      const ToolResult again =
          RunTool(KAVREL_CLI,
                  {"play", "--server", "127.0.0.1:" + std::to_string(server.port()), "--transport",
                   "udp", "--frames", "30", "--snapshot", snapshot, "--snapshot-after", "25"});
      EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
      EXPECT_EQ(PatternMismatch(LoadSnapshot(snapshot), kWidth, kHeight), "");
      server.Terminate();
      server.WaitForExit(std::chrono::seconds(20));
    }
  }
}

// The synthetic stream is not video: the player cannot give a snapshot, so kavrel-cli fails
// and says so, and a record of it cannot be exported.
TEST_F(PicturesToolsTest, StreamThatIsNotVideoGivesNoSnapshotAndNoExport) {
  const std::string snapshot = dir_.File("none.bmp");
  const std::string record = dir_.File("synthetic.avo");
  const ToolResult r =
      Play({"--transport", "udp", "--frames", std::to_string(kFrames), "--fps", "100"}, "udp",
           {"--snapshot", snapshot, "--record", record});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("CaptureBitmap failed"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("0 decoded"), std::string::npos) << r.out;
  EXPECT_FALSE(FileExists(snapshot));
  const std::string exported = dir_.File("synthetic.mp4");
  const ToolResult e = RunTool(KAVREL_AVO_TOOL, {"export", record, exported});
  EXPECT_EQ(e.exitCode, 1) << e.out;
  EXPECT_NE(e.err.find("no H.264, H.265 or MJPEG video"), std::string::npos) << e.err;
  EXPECT_FALSE(FileExists(exported));
}

// --reconnect with --snapshot: a snapshot due after more frames than the first server sends is
// taken from the player of the session after the reconnect, once, and holds the pattern.
TEST_F(PicturesToolsTest, SnapshotIsTakenAcrossAReconnect) {
  const std::string snapshot = dir_.File("across.png");
  std::vector<std::string> serverArgs = ServerArgs("h264", "rp");
  serverArgs.insert(serverArgs.end(), {"--linger-ms", "0"});
  NssServer first(KAVREL_NSS_SERVER, serverArgs);
  ASSERT_TRUE(first.Start()) << first.error();
  const std::string port = std::to_string(first.port());
  auto run = std::async(std::launch::async, [&] {
    return RunTool(KAVREL_CLI,
                   {"play", "--server", "127.0.0.1:" + port, "--transport", "prefixed", "--frames",
                    std::to_string(kFrames + 20), "--reconnect", "--snapshot", snapshot,
                    "--snapshot-after", std::to_string(kFrames + 10)});
  });
  ASSERT_EQ(first.WaitForExit(std::chrono::seconds(60)), 0) << first.Stderr();
  serverArgs.insert(serverArgs.end(), {"--port", port});
  NssServer second(KAVREL_NSS_SERVER, serverArgs);
  ASSERT_TRUE(second.Start()) << second.error();
  const ToolResult r = run.get();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("reconnects 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("frames     " + std::to_string(kFrames + 20) + " "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("snapshot   " + snapshot), std::string::npos) << r.out;
  EXPECT_EQ(PatternMismatch(LoadSnapshot(snapshot), kWidth, kHeight), "");
  second.Terminate();
  second.WaitForExit(std::chrono::seconds(20));
}

// What a file's audio track holds, decoded: its codec, rate, the seconds of samples that
// came out and the frequency of their zero crossings.
struct ContainerAudio {
  bool found = false;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int rate = 0;
  double seconds = 0;         // of decoded samples
  double streamSeconds = -1;  // the track's duration as the container gives it; -1 none
  double hz = 0;
};

ContainerAudio ReadAudio(const std::string& path) {
  ContainerAudio a;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return a;
  const int index = avformat_find_stream_info(format, nullptr) >= 0
                        ? av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0)
                        : -1;
  const AVCodec* codec =
      index >= 0 ? avcodec_find_decoder(format->streams[index]->codecpar->codec_id) : nullptr;
  AVCodecContext* decoder = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  if (decoder != nullptr &&
      avcodec_parameters_to_context(decoder, format->streams[index]->codecpar) >= 0 &&
      avcodec_open2(decoder, codec, nullptr) >= 0) {
    a.found = true;
    a.codec = codec->id;
    const AVStream* stream = format->streams[index];
    if (stream->duration != AV_NOPTS_VALUE) {
      a.streamSeconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    }
    a.rate = decoder->sample_rate;
    std::vector<double> x;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto take = [&] {
      while (avcodec_receive_frame(decoder, frame) == 0) {
        for (int k = 0; k < frame->nb_samples; ++k) {
          if (frame->format == AV_SAMPLE_FMT_FLTP) {
            x.push_back(reinterpret_cast<const float*>(frame->extended_data[0])[k] * 32768.0);
          } else {
            x.push_back(reinterpret_cast<const std::int16_t*>(
                frame->data[0])[static_cast<std::size_t>(k) * frame->ch_layout.nb_channels]);
          }
        }
        av_frame_unref(frame);
      }
    };
    while (av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == index && avcodec_send_packet(decoder, packet) >= 0) take();
      av_packet_unref(packet);
    }
    avcodec_send_packet(decoder, nullptr);
    take();
    av_frame_free(&frame);
    av_packet_free(&packet);
    a.seconds = static_cast<double>(x.size()) / a.rate;
    std::size_t crossings = 0, first = 0, last = 0;
    // The middle: the ends carry the AAC encoder's ramps.
    for (std::size_t k = x.size() / 10 + 1; k < x.size() * 9 / 10; ++k) {
      if ((x[k - 1] < 0) != (x[k] < 0)) {
        if (crossings == 0) first = k;
        last = k;
        ++crossings;
      }
    }
    if (crossings > 1) {
      a.hz =
          (static_cast<double>(crossings) - 1) / 2 / (static_cast<double>(last - first) / a.rate);
    }
  }
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  return a;
}

// A stream with nss-server's tone, recorded by kavrel-cli and exported with its audio coding:
// MP4 and Matroska files that libavformat opens with both tracks (AAC in MP4, 16-bit PCM in
// Matroska), the audio as long as the video within one frame and the tone at its frequency.
TEST_F(PicturesToolsTest, ExportCarriesTheAudioTrackOfItsCoding) {
  constexpr int kHz = 440;
  for (const char* coding : {"mulaw", "alaw", "s16le"}) {
    SCOPED_TRACE(coding);
    const std::string record = dir_.File(std::string(coding) + ".avo");
    std::vector<std::string> server = ServerArgs("h264", "udp");
    server.insert(server.end(),
                  {"--audio", "tone:" + std::to_string(kHz), "--audio-coding", coding});
    const ToolResult played = Play(server, "udp", {"--record", record});
    ASSERT_EQ(played.exitCode, 0) << played.out << played.err;
    const std::uint64_t recorded = RecordFrames(record);
    ASSERT_GT(recorded, 0u);
    for (const char* extension : {".mp4", ".mkv"}) {
      SCOPED_TRACE(extension);
      const std::string file = dir_.File(std::string(coding) + extension);
      const ToolResult e =
          RunTool(KAVREL_AVO_TOOL, {"export", record, file, "--audio-coding", coding});
      ASSERT_EQ(e.exitCode, 0) << e.out << e.err;
      EXPECT_NE(e.out.find(std::to_string(recorded) + " audio frames"), std::string::npos) << e.out;
      const ContainerVideo v = ReadContainer(file);
      ASSERT_TRUE(v.opened);
      EXPECT_EQ(v.packets, recorded);
      const ContainerAudio a = ReadAudio(file);
      ASSERT_TRUE(a.found) << "no audio track in " << file;
      EXPECT_EQ(a.codec,
                std::string(extension) == ".mp4" ? AV_CODEC_ID_AAC : AV_CODEC_ID_PCM_S16LE);
      EXPECT_EQ(a.rate, 8000);
      const double videoSeconds = static_cast<double>(recorded * kFrameMs) / 1000;
      std::printf("  %s%s: video %.3f s, audio %.3f s (%.3f s decoded), %.2f Hz\n", coding,
                  extension, videoSeconds, a.streamSeconds, a.seconds, a.hz);
      // The track's duration as libavformat gives it (MP4 says it; Matroska gives none, and
      // its PCM decodes to exactly its samples). AAC decodes in whole frames of 1024 samples:
      // its last one comes out whole, beyond the track's end.
      const double frame = static_cast<double>(kFrameMs) / 1000;
      const double seconds = a.streamSeconds >= 0 ? a.streamSeconds : a.seconds;
      EXPECT_NEAR(seconds, videoSeconds, frame);
      EXPECT_GE(a.seconds, videoSeconds - frame) << "samples missing";
      EXPECT_NEAR(a.hz, kHz, kHz * 0.01);
    }
  }
  // Without --audio-coding the export is the video alone, as before.
  const std::string record = dir_.File("mulaw.avo");
  const std::string file = dir_.File("video-only.mkv");
  ASSERT_EQ(RunTool(KAVREL_AVO_TOOL, {"export", record, file}).exitCode, 0);
  EXPECT_FALSE(ReadAudio(file).found);
}

// --show plays the stream's sound (here through SDL's disk driver, into a file): nss-server's
// A-law tone comes out at its frequency; with --mute nothing is heard.
TEST_F(PicturesToolsTest, ShowPlaysTheSoundAndMuteDoesNot) {
  unsetenv("DISPLAY");
  unsetenv("SDL_VIDEODRIVER");
  setenv("SDL_AUDIODRIVER", "disk", 1);
  constexpr int kHz = 440;
  for (const bool mute : {false, true}) {
    SCOPED_TRACE(mute ? "--mute" : "sound");
    const std::string sound = dir_.File(mute ? "muted.raw" : "sound.raw");
    setenv("SDL_DISKAUDIOFILE", sound.c_str(), 1);
    std::vector<std::string> server = ServerArgs("mjpeg", "udp");
    server.insert(server.end(),
                  {"--audio", "tone:" + std::to_string(kHz), "--audio-coding", "alaw"});
    std::vector<std::string> extra = {"--show", "--audio-coding", "alaw"};
    if (mute) extra.push_back("--mute");
    const ToolResult r = Play(server, "udp", extra);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // 48 kHz stereo 16-bit, as the player asks of the device.
    const std::string bytes = ReadFileBytes(sound);
    std::vector<double> left;
    for (std::size_t k = 0; k + 4 <= bytes.size(); k += 4) {
      left.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[k]) |
                                               static_cast<std::uint8_t>(bytes[k + 1]) << 8));
    }
    double peak = 0;
    std::size_t crossings = 0, first = 0, last = 0;
    for (std::size_t k = 1; k < left.size(); ++k) {
      peak = std::max(peak, std::abs(left[k]));
      if (std::abs(left[k]) > 0 && (left[k - 1] < 0) != (left[k] < 0)) {
        if (crossings == 0) first = k;
        last = k;
        ++crossings;
      }
    }
    if (mute) {
      EXPECT_EQ(peak, 0) << "heard with --mute";
      continue;
    }
    // The default volume is 50: half of the tone's 16384.
    EXPECT_NEAR(peak, 8192, 8192 * 0.05);
    ASSERT_GT(crossings, 100u) << left.size() << " samples";
    const double hz =
        (static_cast<double>(crossings) - 1) / 2 / (static_cast<double>(last - first) / 48000);
    EXPECT_NEAR(hz, kHz, kHz * 0.01);
  }
  unsetenv("SDL_AUDIODRIVER");
  unsetenv("SDL_DISKAUDIOFILE");
}

// Without a display --show says so and the stream plays on headless.
TEST_F(PicturesToolsTest, ShowWithoutADisplayPlaysHeadless) {
  unsetenv("DISPLAY");
  unsetenv("SDL_VIDEODRIVER");
  const ToolResult r = Play(ServerArgs("mjpeg", "udp"), "udp", {"--show"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("no display"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(mjpeg 320x240)"), std::string::npos) << r.out;
}

TEST_F(PicturesToolsTest, VideoOptionsAreChecked) {
  const std::string text = dir_.File("not-media.txt");
  WriteFileBytes(text, "not a media file\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  const Case cases[] = {
      {"unknown codec", {"--video", "vp9"}, 2, "--video"},
      {"odd size", {"--video", "h264", "--video-size", "321x240"}, 2, "--video-size"},
      {"size without x", {"--video", "h264", "--video-size", "320"}, 2, "--video-size"},
      {"video and replay", {"--video", "h264", "--replay", text}, 2, "at most one"},
      {"video and source", {"--video", "h264", "--source", text}, 2, "at most one"},
      {"video flat out", {"--video", "mjpeg", "--fps", "0"}, 2, "frame rate"},
      {"missing source", {"--source", dir_.File("missing.mp4")}, 2, "--source"},
      {"source that is no media", {"--source", text}, 1, "cannot"},
  };
  for (const Case& c : cases) {
    const ToolResult r = RunTool(KAVREL_NSS_SERVER, c.args, std::chrono::seconds(30));
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace kavrel::test
