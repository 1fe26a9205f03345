// avo-tool against records made by the record writer: a sound record passes, damage is named
// at its offset, an unfinished record is told apart, and extract gives exactly the frame bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/AvoRecordWriter.h"
#include "support/CodecFrames.h"
#include "support/TempDir.h"
#include "support/ToolProcess.h"

namespace kavrel::test {
namespace {

#ifdef KAVREL_AVO_TOOL
// The path comes from the build; when the macro is not defined the pointer is null instead, and
// SetUp turns that into a skip, so the tests still compile without the tool.
const char* const kAvoTool = KAVREL_AVO_TOOL;
#else
const char* const kAvoTool = nullptr;
#endif

// Tests place their frames a few seconds after this base, so the expected first and last frame
// times are sums such as base + 3.
constexpr std::uint32_t kFirstSeconds = 1767225600;

// Stands in for the writer's free-space query: for any path it reports 2^40 bytes and success, so
// the answer does not depend on the disk the tests run on.
bool PlentyOfSpace(const char*, std::uint64_t* freeBytes) {
  *freeBytes = std::uint64_t{1} << 40;
  return true;
}

// One frame: a 24-byte header, video bytes, audio bytes; every body byte tells its frame.
std::vector<std::uint8_t> Frame(std::uint32_t seconds, std::uint32_t video, std::uint16_t audio,
                                std::uint8_t tag) {
  // The zero fill matters: the picture words and the sub-second field are not set below and stay
  // 0.
  std::vector<std::uint8_t> f(24 + video + audio, 0);
  // Header fields are copied in the machine's own byte order: seconds at 8, video length at 12,
  // audio length at 20. Record and the damage table rely on the length at 12.
  std::memcpy(f.data() + 8, &seconds, 4);
  std::memcpy(f.data() + 12, &video, 4);
  std::memcpy(f.data() + 20, &audio, 2);
  // The index runs from 24, so the first body byte is 55 for tag 1 and 86 for tag 2. The same
  // position differs between neighbouring tags, which shows up bytes taken from the wrong frame.
  // Values wrap at 256.
  for (std::size_t i = 24; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(tag * 31 + i);
  return f;
}

// A video frame of a codec: picture words 64 x 48 (the export's size), the given bytes.
std::vector<std::uint8_t> VideoFrame(std::uint32_t seconds, std::uint16_t subSecond,
                                     const std::vector<std::uint8_t>& video) {
  // No audio is added and the audio length stays 0, so the frame is the 24-byte header and the
  // video alone.
  std::vector<std::uint8_t> f(24 + video.size(), 0);
  const std::uint16_t width = 64, height = 48;
  const auto length = static_cast<std::uint32_t>(video.size());
  std::memcpy(f.data(), &width, 2);
  std::memcpy(f.data() + 2, &height, 2);
  std::memcpy(f.data() + 6, &subSecond, 2);
  std::memcpy(f.data() + 8, &seconds, 4);
  std::memcpy(f.data() + 12, &length, 4);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!video.empty()) std::memcpy(f.data() + 24, video.data(), video.size());
  return f;
}

// What Record wrote, kept beside the file so that a test can derive the expected offsets, totals
// and extracted bytes instead of repeating them.
struct Recorded {
  // The finished record, or the copy of the .tmp file when the record was left open.
  std::string path;
  std::vector<std::vector<std::uint8_t>> frames;
  // With the three frames of Record, sized 364, 334 and 378 bytes, these are 192, 556 and 890, and
  // the file ends at 1268.
  std::vector<std::uint64_t> offsets;  // where each frame starts in the file
  std::string video;                   // every frame's video bytes, in order
  std::string audio;
};

// GoogleTest builds a new fixture for each test, so each has its own directory and names such as
// a.avo can be used again from test to test.
class AvoToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so no test passes the null path to
    // RunTool.
    if (kAvoTool == nullptr) GTEST_SKIP() << "avo-tool not built";
  }

  // Records the frames; finished unless stopBefore, in which case the .tmp file is copied
  // while the record is still open and the copy's path is returned.
  Recorded Record(const std::string& name, bool finish = true) {
    Recorded r;
    // The sizes differ so that mixed-up frames show. The second frame has no audio, and the third
    // comes two seconds after the second, so the frame count and the duration are not tied to each
    // other by the spacing.
    r.frames = {Frame(kFirstSeconds, 300, 40, 1), Frame(kFirstSeconds + 1, 310, 0, 2),
                Frame(kFirstSeconds + 3, 290, 64, 3)};
    AvoRecordWriter writer;
    writer.SetFreeSpaceQueryForTesting(PlentyOfSpace);
    // The remaining 16 bytes are zero; info is expected to give the text without them.
    const std::uint8_t info[20] = {'t', 'e', 's', 't'};
    const std::string path = dir_.File(name);
    // The two numbers differ so that their order can be checked: info lists them the other way
    // round, 9 and then 7.
    EXPECT_EQ(writer.StartRecord(path.c_str(), 7, 9, info), 0);
    // Frames start right after the fixed header of 192 bytes and follow one another without gaps,
    // so each offset is the previous one plus the whole frame size.
    std::uint64_t at = 192;
    for (const auto& f : r.frames) {
      EXPECT_EQ(writer.WriteFrame(f.data(), static_cast<std::uint32_t>(f.size())), 0);
      r.offsets.push_back(at);
      at += f.size();
      std::uint32_t video;
      // The video length is read back from the frame's own header; what is left after 24 + video
      // bytes is audio. For the first frame that is 364 - 24 - 300 = 40.
      std::memcpy(&video, f.data() + 12, 4);
      r.video.append(reinterpret_cast<const char*>(f.data()) + 24, video);
      r.audio.append(reinterpret_cast<const char*>(f.data()) + 24 + video, f.size() - 24 - video);
    }
    if (finish) {
      // The record has to be stopped before its path is handed out, since the tests read the file
      // under its final name.
      writer.StopRecord();
      r.path = path;
    } else {
      r.path = dir_.File(name + ".copy.tmp");
      // The copy is taken here because the writer goes out of scope on return. It holds only what
      // has reached the file by now, and the tests count on all three frames being there.
      WriteFileBytes(r.path, ReadFileBytes(path + ".tmp"));
    }
    return r;
  }

  // A finished record of exactly these frames.
  std::string RecordFrames(const std::string& name,
                           const std::vector<std::vector<std::uint8_t>>& frames) {
    AvoRecordWriter writer;
    writer.SetFreeSpaceQueryForTesting(PlentyOfSpace);
    const std::uint8_t info[20] = {'t', 'e', 's', 't'};
    const std::string path = dir_.File(name);
    // Given in the order 48, 64 so that the header's words read 64 and 48, like the picture words
    // VideoFrame puts in its frames.
    EXPECT_EQ(writer.StartRecord(path.c_str(), 48, 64, info), 0);
    for (const auto& f : frames) {
      EXPECT_EQ(writer.WriteFrame(f.data(), static_cast<std::uint32_t>(f.size())), 0);
    }
    // Stopping comes before the return because callers hand the path straight to the tool or read
    // the file to damage it.
    writer.StopRecord();
    return path;
  }

  TempDir dir_;
};

// The exit codes of check, as these tests expect them: 0 for a sound record, 1 for a damaged or
// unreadable one, 2 for bad arguments and 3 for an unfinished one.
TEST_F(AvoToolTest, FinishedRecordIsSound) {
  Recorded r = Record("a.avo");
  ToolResult check = RunTool(kAvoTool, {"check", r.path});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("OK: 3 frames"), std::string::npos) << check.out;
}

TEST_F(AvoToolTest, InfoReportsHeaderAndTotals) {
  Recorded r = Record("a.avo");
  ToolResult info = RunTool(kAvoTool, {"info", r.path, "--json"});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  const auto j = nlohmann::json::parse(info.out);
  EXPECT_EQ(j["frames"], 3);
  // The totals leave out the 24-byte headers: 300 + 310 + 290 = 900 for video, and 40 + 0 + 64 =
  // 104 for audio.
  EXPECT_EQ(j["video_bytes"], 900);
  EXPECT_EQ(j["audio_bytes"], 104);
  // The difference between the last and first frame times, not the number of frames; both happen
  // to be 3 here.
  EXPECT_EQ(j["duration_seconds"], 3);
  EXPECT_EQ(j["first_frame_time"], kFirstSeconds);
  EXPECT_EQ(j["last_frame_time"], kFirstSeconds + 3);
  EXPECT_EQ(j["file_info_text"], "test");
  EXPECT_EQ(j["video_words"][0], 9);
  EXPECT_EQ(j["video_words"][1], 7);
  EXPECT_EQ(j["finished"], true);
  EXPECT_EQ(j["sound"], true);
  EXPECT_EQ(j["file_length"], ReadFileBytes(r.path).size());

  ToolResult text = RunTool(kAvoTool, {"info", r.path});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // The text form is matched with its column spacing, so a change of the layout has to be made
  // here too.
  EXPECT_NE(text.out.find("frames        3"), std::string::npos) << text.out;
}

TEST_F(AvoToolTest, ExtractGivesExactlyTheFrameBytes) {
  Recorded r = Record("a.avo");
  const std::string video = dir_.File("v.bin"), audio = dir_.File("a.bin");
  ToolResult only = RunTool(kAvoTool, {"extract", r.path, "--video", video});
  ASSERT_EQ(only.exitCode, 0) << only.err;
  EXPECT_EQ(ReadFileBytes(video), r.video);

  // The video goes to the file the first run already filled. The comparison below therefore also
  // fails if extract appends to an existing file.
  ToolResult both = RunTool(kAvoTool, {"extract", r.path, "--video", video, "--audio", audio});
  ASSERT_EQ(both.exitCode, 0) << both.err;
  EXPECT_EQ(ReadFileBytes(video), r.video);
  EXPECT_EQ(ReadFileBytes(audio), r.audio);
}

// Each damaged copy must be reported as damaged at the named offset.
struct DamageCase {
  const char* name;
  // Changes a sound record's bytes in place. A plain function pointer takes only lambdas without
  // captures, which is why the Recorded is passed in.
  void (*damage)(std::string& bytes, const Recorded& r);
  // A function and not a number, because the frame offsets are known only once Record has run.
  std::uint64_t (*offset)(const Recorded& r);
};

// Overwrites four bytes in the machine's order without a bounds check: at + 4 must not exceed the
// size of bytes.
void PutU32(std::string& bytes, std::size_t at, std::uint32_t v) { std::memcpy(&bytes[at], &v, 4); }

// A damaged frame is named by where it starts, not by where the bytes run out: a cut at 890 + 100
// = 990 is reported at 890. Likewise a wrong byte 3 is reported at 0, the start of the tag. The
// length 0xFFFFFFFF is there for overflow, since adding the 24 header bytes in 32 bits would give
// 23 and look small. Bytes after the last frame are reported at 890 + 378 = 1268.
const DamageCase kDamage[] = {
    {"cut inside the last frame's body",
     [](std::string& b, const Recorded& r) { b.resize(r.offsets[2] + 100); },
     [](const Recorded& r) { return r.offsets[2]; }},
    {"cut inside the last frame's header",
     [](std::string& b, const Recorded& r) { b.resize(r.offsets[2] + 10); },
     [](const Recorded& r) { return r.offsets[2]; }},
    {"second frame claims more video than the file holds",
     [](std::string& b, const Recorded& r) { PutU32(b, r.offsets[1] + 12, 310 + 5000); },
     [](const Recorded& r) { return r.offsets[1]; }},
    {"second frame's length is huge",
     [](std::string& b, const Recorded& r) { PutU32(b, r.offsets[1] + 12, 0xFFFFFFFFu); },
     [](const Recorded& r) { return r.offsets[1]; }},
    {"wrong tag at the start", [](std::string& b, const Recorded&) { b[3] = 'X'; },
     [](const Recorded&) { return std::uint64_t{0}; }},
    {"bytes added after the last frame",
     [](std::string& b, const Recorded&) { b.append(10, '\0'); },
     [](const Recorded& r) { return r.offsets[2] + r.frames[2].size(); }},
    {"size field disagrees with the file", [](std::string& b, const Recorded&) { PutU32(b, 4, 5); },
     [](const Recorded&) { return std::uint64_t{4}; }},
};

TEST_F(AvoToolTest, DamageIsNamedAtItsOffset) {
  Recorded r = Record("a.avo");
  const std::string sound = ReadFileBytes(r.path);
  for (const DamageCase& c : kDamage) {
    SCOPED_TRACE(c.name);
    // Each case starts from the sound bytes again, so damages do not add up.
    std::string bytes = sound;
    c.damage(bytes, r);
    const std::string path = dir_.File("damaged.avo");
    WriteFileBytes(path, bytes);
    ToolResult check = RunTool(kAvoTool, {"check", path});
    EXPECT_EQ(check.exitCode, 1) << check.out << check.err;
    // The closing colon ends the number, so an expected 556 is not found inside 5560.
    const std::string named = "DAMAGED at offset " + std::to_string(c.offset(r)) + ":";
    EXPECT_NE(check.out.find(named), std::string::npos) << check.out;
  }
}

// export refuses what no player could play, with the reason, and leaves no file behind; the
// first row is the sound record the others are made from.
struct ExportCase {
  const char* name;
  std::vector<std::vector<std::uint8_t>> frames;
  // Runs on the finished file, after the writer has closed it, for damage that cannot be made
  // through WriteFrame.
  void (*damage)(std::string& bytes);  // null: the record as written
  int exitCode;
  const char* message;  // in the error output
};

TEST_F(AvoToolTest, ExportRefusesWhatNoPlayerCouldPlay) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows avo-tool is built without FFmpeg: it exports nothing";
#endif
  const std::uint32_t t = kFirstSeconds;
  // Parameter sets and the IDR picture share one frame, so the first frame alone carries what a
  // decoder needs to start.
  const auto key = Join({kH264Sps, kH264Pps, kH264Idr});
  // The rows with an empty SPS use the start code 0, 0, 0, 1 and the byte 0x67, whose low five
  // bits give 7, the H.264 type of an SPS, with nothing after it. The set is present by type but
  // holds no parameters, so looking for the type alone would not be enough. Offset 192 in the
  // codec message is the first frame's.
  const ExportCase cases[] = {
      {"one codec throughout",
       {VideoFrame(t, 0, key), VideoFrame(t, 40, kH264Delta), VideoFrame(t, 80, key)},
       nullptr,
       0,
       ""},
      {"H.264, then H.265 from a key frame on",
       {VideoFrame(t, 0, key), VideoFrame(t, 40, kH264Delta), VideoFrame(t, 80, kH265Key)},
       nullptr,
       1,
       "mixes codecs: h264 from offset 192, h265 at offset"},
      {"H.264, then JPEG pictures",
       {VideoFrame(t, 0, key), VideoFrame(t, 40, kJpeg), VideoFrame(t, 80, kJpeg)},
       nullptr,
       1,
       "mixes codecs"},
      {"the only SPS is empty",
       {VideoFrame(t, 0, Join({{0, 0, 0, 1, 0x67}, kH264Pps, kH264Idr})),
        VideoFrame(t, 40, kH264Delta)},
       nullptr,
       1,
       "parameter sets"},
      {"the only parameter set is an empty SPS",
       {VideoFrame(t, 0, Join({{0, 0, 0, 1, 0x67}, kH264Idr})), VideoFrame(t, 40, kH264Delta)},
       nullptr,
       1,
       "parameter sets"},
      {"an SPS without a PPS",
       {VideoFrame(t, 0, Join({kH264Sps, kH264Idr})), VideoFrame(t, 40, kH264Delta)},
       nullptr,
       1,
       "parameter sets"},
      {"tagged RIFF, as a WAV file is",
       {VideoFrame(t, 0, key), VideoFrame(t, 40, kH264Delta)},
       [](std::string& b) {
         // Bytes 4 to 7 stay as they were; in a WAV file the size stands there, between the two
         // tags.
         std::memcpy(&b[0], "RIFF", 4);
         std::memcpy(&b[8], "WAVE", 4);
       },
       1,
       "not a record file: offset 0"},
  };
  int n = 0;
  for (const ExportCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = RecordFrames("export" + std::to_string(++n) + ".avo", c.frames);
    if (c.damage != nullptr) {
      std::string bytes = ReadFileBytes(path);
      c.damage(bytes);
      WriteFileBytes(path, bytes);
    }
    // MP4 writes the decoder configuration at the end, Matroska at the start.
    for (const char* extension : {".mp4", ".mkv"}) {
      SCOPED_TRACE(extension);
      const std::string out = dir_.File(std::string("export") + extension);
      // All rows share the two output names. Without this the file exported by the first row would
      // still be there when a later row expects none.
      std::remove(out.c_str());
      const ToolResult r = RunTool(kAvoTool, {"export", path, out});
      EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      // Checks both sides: a successful export leaves its file, a refused one leaves none.
      EXPECT_EQ(FileExists(out), c.exitCode == 0);
    }
  }
}

// Frame times that go back leave no duration: info says so, never a wrapped one.
TEST_F(AvoToolTest, InfoSaysWhenFrameTimesGoBack) {
  // The times are 0, 5, 2 and 3 seconds after the base: only the step from 5 to 2 goes back. First
  // to last would still give a believable 3 seconds, so the ends alone do not reveal the fault.
  const std::string path = RecordFrames(
      "back.avo", {Frame(kFirstSeconds, 100, 0, 1), Frame(kFirstSeconds + 5, 100, 0, 2),
                   Frame(kFirstSeconds + 2, 100, 0, 3), Frame(kFirstSeconds + 3, 100, 0, 4)});
  ToolResult json = RunTool(kAvoTool, {"info", path, "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const auto j = nlohmann::json::parse(json.out);
  EXPECT_TRUE(j["duration_seconds"].is_null()) << j["duration_seconds"];
  EXPECT_EQ(j["frame_times_going_back"], 1);

  ToolResult text = RunTool(kAvoTool, {"info", path});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // The offset is that of the third frame, the first one earlier than its predecessor: 192 + 2 *
  // 124 = 440.
  EXPECT_NE(text.out.find("frame times go backwards 1 times, first at offset " +
                          std::to_string(192 + 2 * (24 + 100))),
            std::string::npos)
      << text.out;
  // These are the leading digits of a negative difference wrapped in 32 bits: 2 - 5 would show as
  // 4294967293.
  EXPECT_EQ(text.out.find("4294"), std::string::npos) << text.out;
}

TEST_F(AvoToolTest, FileWithoutAHeaderCannotBeRead) {
  const std::string path = dir_.File("short.avo");
  // 100 bytes are fewer than the 192 of the fixed header, so there is no complete header to judge.
  WriteFileBytes(path, std::string(100, 'x'));
  ToolResult check = RunTool(kAvoTool, {"check", path});
  EXPECT_EQ(check.exitCode, 1);
  EXPECT_NE(check.err.find("shorter than the fixed header"), std::string::npos) << check.err;
  ToolResult missing = RunTool(kAvoTool, {"info", dir_.File("none.avo")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("cannot be opened"), std::string::npos) << missing.err;
}

TEST_F(AvoToolTest, UnfinishedRecordTellsItsWholeFrames) {
  Recorded r = Record("b.avo", /*finish=*/false);
  ToolResult whole = RunTool(kAvoTool, {"check", r.path});
  EXPECT_EQ(whole.exitCode, 3) << whole.out << whole.err;
  EXPECT_NE(whole.out.find("UNFINISHED"), std::string::npos) << whole.out;
  EXPECT_NE(whole.out.find("3 whole frames"), std::string::npos) << whole.out;

  // Cut off in the middle of a frame, as when the writer's process dies.
  std::string bytes = ReadFileBytes(r.path);
  // The cut is at 890 + 50 = 940, inside the third frame. In a finished record such a cut is
  // damage with exit 1; here it remains exit 3 with two whole frames.
  bytes.resize(r.offsets[2] + 50);
  WriteFileBytes(r.path, bytes);
  ToolResult cut = RunTool(kAvoTool, {"check", r.path});
  EXPECT_EQ(cut.exitCode, 3) << cut.out << cut.err;
  EXPECT_NE(cut.out.find("2 whole frames"), std::string::npos) << cut.out;
}

TEST_F(AvoToolTest, BadArgumentsExitTwo) {
  // The files named here are not created by the test, yet exit 2 is expected and not the 1 of a
  // file that cannot be opened: the arguments have to be judged first.
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"info"},
                                                       {"frobnicate", "x"},
                                                       {"extract", "x.avo"},
                                                       {"check", "a", "b"},
                                                       {"info", "x.avo", "--nonsense"}};
  for (const auto& args : cases) {
    ToolResult r = RunTool(kAvoTool, args);
    EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(args) << r.err;
    EXPECT_NE(r.err.find("error"), std::string::npos) << r.err;
  }
  ToolResult help = RunTool(kAvoTool, {"extract", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--video"), std::string::npos) << help.out;
}

// The lines of a tool's output.
std::size_t Lines(const std::string& text) {
  std::size_t n = 0;
  // Adds 1 for each newline. A last line without one is not counted.
  for (char c : text) n += c == '\n';
  return n;
}

// A file that is no record gets one line on standard error and exit 1 from every command.
TEST_F(AvoToolTest, FileThatIsNotARecordGetsOneClearLine) {
  struct Case {
    const char* name;
    std::string bytes;
    // The first four bytes as the message quotes them, with a question mark for each byte that
    // cannot be printed.
    const char* begins;
  };
  // The length 16 is given because the literal holds zero bytes, at which a string built from the
  // pointer alone would end.
  std::string wav = std::string("RIFF\x90\x01\0\0WAVEfmt ", 16) + std::string(400, '\0');
  // The contents are all longer than the 192-byte header; shorter ones would get the message about
  // the length instead.
  const Case cases[] = {
      {"a WAV file", wav, "RIFF"},
      {"text", std::string(300, 'x'), "xxxx"},
      {"zeros", std::string(300, '\0'), "????"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.File("not-a-record");
    WriteFileBytes(path, c.bytes);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", path}, {"info", path, "--json"}, {"check", path}}) {
      SCOPED_TRACE(std::string(c.name) + ": " + ::testing::PrintToString(args));
      const ToolResult r = RunTool(kAvoTool, args);
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      // Nothing may reach standard output, with --json either, so a caller does not take a partial
      // answer for a result.
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(Lines(r.err), 1u) << r.err;
      EXPECT_NE(r.err.find(std::string("not a record file (it begins \"") + c.begins + "\""),
                std::string::npos)
          << r.err;
    }
  }
  // One damaged tag leaves a damaged record, as before.
  Recorded r = Record("a.avo");
  std::string bytes = ReadFileBytes(r.path);
  // With only one byte of the tag changed the file still counts as a record: info exits 0 and
  // lists the damage, while check exits 1 for the same change.
  bytes[3] = 'X';
  WriteFileBytes(r.path, bytes);
  const ToolResult info = RunTool(kAvoTool, {"info", r.path});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(info.out.find("damage        offset 0:"), std::string::npos) << info.out;
}

// export writes MP4 and Matroska alone, and FFmpeg's messages show only with --verbose.
TEST_F(AvoToolTest, ExportWritesItsTwoContainersAndKeepsFfmpegQuiet) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows avo-tool is built without FFmpeg: it exports nothing";
#endif
  const std::string record = RecordFrames("video.avo", {VideoFrame(kFirstSeconds, 0, H264Key()),
                                                        VideoFrame(kFirstSeconds, 40, kH264Delta)});
  struct Case {
    const char* name;
    std::string output;
    bool verbose;
    int exitCode;
    const char* message;  // in the error output; "" for none at all
  };
  // A wrong extension is a bad argument, exit 2; a path that cannot be created fails later, with
  // exit 1. In out.mkv.d/out the last dot belongs to the folder, so the extension has to be looked
  // for in the file name alone. The text " @ 0x" is part of the prefix FFmpeg puts before its log
  // messages.
  const Case cases[] = {
      {"MP4", "out.mp4", false, 0, ""},
      {"Matroska, the extension in capitals", "out.MKV", false, 0, ""},
      {"MP4 with FFmpeg's messages", "out.mp4", true, 0, " @ 0x"},
      {"AVI, which FFmpeg could write", "out.avi", false, 2, "writes .mp4 or .mkv files only"},
      {"an extension FFmpeg knows nothing of", "out.txt", false, 2, "out.txt' (see --help)"},
      {"no extension", "out", false, 2, "writes .mp4 or .mkv files only"},
      {"a dot in the folder only", "out.mkv.d/out", false, 2, "writes .mp4 or .mkv files only"},
      {"a folder that does not exist", "missing/out.mkv", false, 1, "cannot create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_.File(c.output);
    std::vector<std::string> args = {"export", record, out};
    if (c.verbose) args.push_back("--verbose");
    const ToolResult r = RunTool(kAvoTool, args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(FileExists(out), c.exitCode == 0);
    if (std::string(c.message).empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    if (!c.verbose) {
      EXPECT_EQ(r.err.find(" @ 0x"), std::string::npos) << "FFmpeg spoke: " << r.err;
      EXPECT_LE(Lines(r.err), 1u) << r.err;
    }
    // Two rows write out.mp4, so the later one must not find the earlier one's file.
    std::remove(out.c_str());
  }
}

// finish makes the .tmp file of an interrupted record the record StopRecord would have made.
struct FinishCase {
  const char* name;
  void (*damage)(std::string& bytes, const Recorded& r);  // null: the .tmp as it was left
  int exitCode;
  const char* message;  // in the output (standard output when done, standard error if not)
  // Whole frames left after finishing: a cut at 990 or at 900 falls in the third frame and leaves
  // 2, and a file cut to its 192-byte header leaves 0.
  std::uint64_t frames;
  std::uint32_t lastSeconds;  // of the last whole frame, after the first one's
};

TEST_F(AvoToolTest, FinishTurnsAnInterruptedRecordIntoAFinishedOne) {
  // The reference for the byte comparison below. It is usable because Record writes the same
  // frames and info on each call.
  const std::string stopped = ReadFileBytes(Record("stopped.avo").path);
  const FinishCase cases[] = {
      {"interrupted between two frames", nullptr, 0, "3 frames", 3, 3},
      {"cut inside the last frame's body",
       [](std::string& b, const Recorded& r) { b.resize(r.offsets[2] + 100); }, 0,
       "bytes of a frame cut short at the end taken off", 2, 1},
      {"cut inside the last frame's header",
       [](std::string& b, const Recorded& r) { b.resize(r.offsets[2] + 10); }, 0, "2 frames", 2, 1},
      {"no frame came", [](std::string& b, const Recorded&) { b.resize(192); }, 0, "0 frames", 0,
       0},
  };
  char name[] = "f0.avo";
  for (const FinishCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts the digit up, giving f1.avo, f2.avo and so on, so each row has its own record and
    // finds no finished file of an earlier row.
    ++name[1];
    Recorded r = Record(name, /*finish=*/false);
    std::string bytes = ReadFileBytes(r.path);
    if (c.damage != nullptr) c.damage(bytes, r);
    WriteFileBytes(r.path, bytes);
    // Takes off the four characters of .tmp: f1.avo.copy.tmp is finished as f1.avo.copy.
    const std::string finished = r.path.substr(0, r.path.size() - 4);
    const ToolResult f = RunTool(kAvoTool, {"finish", r.path});
    ASSERT_EQ(f.exitCode, c.exitCode) << f.out << f.err;
    EXPECT_NE(f.out.find("finished as " + finished), std::string::npos) << f.out;
    EXPECT_NE(f.out.find(c.message), std::string::npos) << f.out;
    EXPECT_FALSE(FileExists(r.path));
    const ToolResult check = RunTool(kAvoTool, {"check", finished});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    const ToolResult info = RunTool(kAvoTool, {"info", finished, "--json"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    const auto j = nlohmann::json::parse(info.out);
    EXPECT_EQ(j["frames"], c.frames);
    EXPECT_EQ(j["finished"], true);
    // A record without frames has no frame times to compare.
    if (c.frames > 0) {
      EXPECT_EQ(j["first_frame_time"], kFirstSeconds);
      EXPECT_EQ(j["last_frame_time"], kFirstSeconds + c.lastSeconds);
      EXPECT_NE(j["start_text"], "");
    }
    // Only the untouched row has all the frames of the reference. The two files were recorded at
    // different moments under different names, so this holds only while neither the clock nor the
    // name gets into the bytes.
    if (c.damage == nullptr) {
      EXPECT_EQ(ReadFileBytes(finished), stopped) << "byte for byte what StopRecord writes";
    }
  }
}

TEST_F(AvoToolTest, FinishRefusesWhatItCannotFinish) {
  struct Case {
    const char* name;
    std::string file;  // in the test's folder
    std::string bytes;
    // Whether a file already stands under the name finish would use, the path without .tmp.
    bool finalExists;
    int exitCode;
    const char* message;
  };
  Recorded r = Record("open.avo", /*finish=*/false);
  const std::string tmp = ReadFileBytes(r.path);
  // Each row fails for one reason: the first and last use a good unfinished record, so only the
  // taken name or the wrong ending can be the cause. The wrong ending is an argument error, exit
  // 2; the others exit 1.
  const Case cases[] = {
      {"the final name exists", "taken.avo.tmp", tmp, true, 1,
       "exists already; it is never replaced"},
      {"not a record", "sound.wav.tmp", std::string(300, 'x'), false, 1, "not a record file"},
      {"shorter than a header", "short.avo.tmp", tmp.substr(0, 100), false, 1,
       "shorter than the fixed header"},
      {"not a .tmp name", "named.avo", tmp, false, 2, "takes the .tmp file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(c.file);
    WriteFileBytes(path, c.bytes);
    const std::string finalPath = path.substr(0, path.size() - 4);
    if (c.finalExists) WriteFileBytes(finalPath, "someone else's");
    const ToolResult f = RunTool(kAvoTool, {"finish", path});
    EXPECT_EQ(f.exitCode, c.exitCode) << f.out << f.err;
    EXPECT_NE(f.err.find(c.message), std::string::npos) << f.err;
    EXPECT_EQ(Lines(f.err), 1u) << f.err;
    // A refusal must not cost the user the recording: the source has to keep its bytes, and below
    // so does the file that held the final name.
    EXPECT_EQ(ReadFileBytes(path), c.bytes) << "the file is left as it was";
    if (c.finalExists) {
      EXPECT_EQ(ReadFileBytes(finalPath), "someone else's");
    }
  }
}

}  // namespace
}  // namespace kavrel::test
