// The decoding player through its C functions, headless: snapshots of the test pattern for
// each codec and picture format, a stream that is not video, damaged video, the kept settings,
// unknown handles, every call from several threads at once while frames flow, hostile
// parameter sets, and where every frame is counted.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "CraftedFrames.h"
#include "PictureProbe.h"
#include "PlayerHarness.h"
#include "support/TempDir.h"

namespace kavrel::test {
namespace {

class DecodingPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Headless whatever the developer's desktop: these tests draw nothing.
    unsetenv("DISPLAY");
    unsetenv("SDL_VIDEODRIVER");
    instance_ = VARDO_CreateInstance(0, 0);
    ASSERT_NE(instance_, 0);
  }
  void TearDown() override {
    if (instance_ != 0) {
      EXPECT_EQ(VARDO_ReleaseInstance(instance_), 1);
    }
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  TempDir dir_;
  std::int32_t instance_ = 0;
};

struct SnapshotCase {
  const char* codec;
  const char* file;
};
void PrintTo(const SnapshotCase& c, std::ostream* os) { *os << c.codec << " to " << c.file; }

class SnapshotTest : public DecodingPlayerTest,
                     public ::testing::WithParamInterface<SnapshotCase> {};

// The last decoded picture has the stream's size and the pattern's colours, in both formats.
TEST_P(SnapshotTest, SnapshotHoldsThePattern) {
  const auto frames = PatternFrames(GetParam().codec, 12);
  ASSERT_EQ(frames.size(), 12u);
  Send(instance_, frames);
  ASSERT_TRUE(WaitFor(instance_, [](const VardoPictureStats& s) { return s.decoded == 12; }));
  const VardoPictureStats stats = Stats(instance_);
  EXPECT_EQ(stats.undecodable, 0u);
  EXPECT_EQ(stats.width, kWidth);
  EXPECT_EQ(stats.height, kHeight);
  EXPECT_EQ(stats.announcedWidth, kWidth);
  EXPECT_EQ(stats.announcedHeight, kHeight);
  const std::string path = Path(GetParam().file);
  ASSERT_EQ(VARDO_CaptureBitmap(instance_, path.c_str()), 1);
  EXPECT_EQ(PatternMismatch(LoadSnapshot(path), kWidth, kHeight), "");
}

INSTANTIATE_TEST_SUITE_P(
    EveryCodecAndFormat, SnapshotTest,
    ::testing::Values(SnapshotCase{"h264", "a.bmp"}, SnapshotCase{"h265", "a.bmp"},
                      SnapshotCase{"mjpeg", "a.bmp"}, SnapshotCase{"h264", "a.png"},
                      SnapshotCase{"h265", "a.PNG"}, SnapshotCase{"mjpeg", "a.png"}),
    [](const auto& info) {
      return std::string(info.param.codec) +
             (std::string(info.param.file) == "a.bmp" ? "Bmp" : "Png");
    });

TEST_F(DecodingPlayerTest, CodecIsTakenFromTheBitstream) {
  struct Case {
    const char* codec;
    std::int32_t expected;
  };
  for (const Case c : {Case{"h264", 1}, Case{"mjpeg", 3}, Case{"h265", 2}, Case{"h264", 1}}) {
    SCOPED_TRACE(c.codec);
    const VardoPictureStats before = Stats(instance_);
    Send(instance_, PatternFrames(c.codec, 3));
    ASSERT_TRUE(WaitFor(
        instance_, [&](const VardoPictureStats& s) { return s.decoded == before.decoded + 3; }));
    EXPECT_EQ(Stats(instance_).codec, c.expected);
  }
  EXPECT_EQ(Stats(instance_).undecodable, 0u);
}

// The synthetic stream's bytes are not video: every frame is counted as undecodable, nothing
// is decoded or drawn, and there is no snapshot to take.
TEST_F(DecodingPlayerTest, StreamThatIsNotVideoFailsSoft) {
  ASSERT_EQ(VARDO_InitPlayInstance(instance_, VARDO_OWN_WINDOW), 1);  // headless: still ready
  ASSERT_EQ(VARDO_StartPlayStream(instance_), 1);
  constexpr int kFrames = 20;
  std::vector<std::uint8_t> body(4000);
  for (int i = 0; i < kFrames; ++i) {
    for (std::size_t k = 0; k < body.size(); ++k)
      body[k] = static_cast<std::uint8_t>(i * 131 + k * 7);
    ASSERT_EQ(VARDO_SendVideoFrame(instance_, body.data(), static_cast<std::int32_t>(body.size()),
                                   0x0102, 0x0304, 0x0506, 0, 0, 0),
              1);
  }
  ASSERT_TRUE(WaitFor(instance_, [](const VardoPictureStats& s) { return AllTaken(s, kFrames); }));
  const VardoPictureStats stats = Stats(instance_);
  EXPECT_EQ(stats.undecodable + stats.dropped, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(stats.decoded, 0u);
  EXPECT_EQ(stats.shown, 0u);
  EXPECT_EQ(stats.codec, 0);
  EXPECT_EQ(stats.windowState, kVardoHeadless);
  const std::string path = Path("none.bmp");
  EXPECT_EQ(VARDO_CaptureBitmap(instance_, path.c_str()), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "no file for a failed snapshot";
}

// Cut, flipped and shuffled pieces of real video: counted, never a crash (the sanitizer builds
// see any read past a frame), and a clean key frame afterwards decodes again.
TEST_F(DecodingPlayerTest, DamagedVideoIsCountedAndTheNextKeyFrameDecodes) {
  for (const char* codec : {"h264", "h265", "mjpeg"}) {
    SCOPED_TRACE(codec);
    const auto frames = PatternFrames(codec, 6);
    std::uint64_t sent = 0;
    std::uint32_t seed = 12345;
    for (const auto& f : frames) {
      std::vector<std::uint8_t> video(f.begin() + kHeaderBytes, f.end());
      for (int variant = 0; variant < 4; ++variant) {
        std::vector<std::uint8_t> bad = video;
        if (variant == 0) bad.resize(bad.size() / 2);
        if (variant == 1) bad.resize(5);
        for (std::size_t k = 0; variant >= 2 && k < bad.size(); k += 1 + seed % 13) {
          seed = seed * 1103515245u + 12345u;
          bad[k] = static_cast<std::uint8_t>(seed >> 16);
        }
        ASSERT_EQ(VARDO_SendVideoFrame(instance_, bad.data(), static_cast<std::int32_t>(bad.size()),
                                       kWidth, kHeight, 0, 0, 0, 0),
                  1);
        ++sent;
      }
    }
    ASSERT_TRUE(WaitFor(instance_, [&](const VardoPictureStats& s) { return AllTaken(s, sent); }))
        << "the decoder must take every frame, damaged or not";
    EXPECT_GT(Stats(instance_).undecodable, 0u);
    const VardoPictureStats before = Stats(instance_);
    Send(instance_, PatternFrames(codec, 1));
    ASSERT_TRUE(
        WaitFor(instance_, [&](const VardoPictureStats& s) { return s.decoded > before.decoded; }));
    const std::string path = Path(std::string(codec) + ".bmp");
    ASSERT_EQ(VARDO_CaptureBitmap(instance_, path.c_str()), 1);
    EXPECT_EQ(PatternMismatch(LoadSnapshot(path), kWidth, kHeight), "");
    ASSERT_EQ(VARDO_ReleaseInstance(instance_), 1);
    instance_ = VARDO_CreateInstance(0, 0);
    ASSERT_NE(instance_, 0);
  }
}

TEST_F(DecodingPlayerTest, SettingsAreKeptAndCheckedAsTheFunctionsSay) {
  std::int32_t volume = -1;
  ASSERT_EQ(VARDO_GetVolume(instance_, &volume), 1);
  EXPECT_EQ(volume, 50);
  struct Case {
    const char* name;
    std::int32_t (*call)(std::int32_t);
    std::int32_t result;
  };
  const Case cases[] = {
      {"volume 0", [](std::int32_t i) { return VARDO_SetVolume(i, 0); }, 1},
      {"volume 100", [](std::int32_t i) { return VARDO_SetVolume(i, 100); }, 1},
      {"volume 101", [](std::int32_t i) { return VARDO_SetVolume(i, 101); }, 0},
      {"volume -1", [](std::int32_t i) { return VARDO_SetVolume(i, -1); }, 0},
      {"sound on", [](std::int32_t i) { return VARDO_SetAudio(i, 1); }, 1},
      {"sound 2", [](std::int32_t i) { return VARDO_SetAudio(i, 2); }, 0},
      {"null volume", [](std::int32_t i) { return VARDO_GetVolume(i, nullptr); }, 0},
      {"speed 4", [](std::int32_t i) { return VARDO_SetSpeed(i, 4); }, 1},
      {"zoom rectangle", [](std::int32_t i) { return VARDO_SetDigitalZoom(i, 10, 20, 110, 90); },
       1},
      {"empty zoom", [](std::int32_t i) { return VARDO_SetDigitalZoom(i, 10, 20, 10, 90); }, 0},
      {"negative zoom", [](std::int32_t i) { return VARDO_SetDigitalZoom(i, -1, 0, 10, 10); }, 0},
      {"audio parameters", [](std::int32_t i) { return VARDO_SetAudioParam(i, 1, 8000, 1, 8, 5); },
       1},
      {"unknown audio coding",
       [](std::int32_t i) { return VARDO_SetAudioParam(i, 9, 8000, 1, 8, 0); }, 0},
      {"seek", [](std::int32_t i) { return VARDO_NotifySeek(i, 7, 8); }, 1},
      {"no window", [](std::int32_t i) { return VARDO_InitPlayInstance(i, nullptr); }, 0},
      {"start before a window", [](std::int32_t i) { return VARDO_StartPlayStream(i); }, 0},
      {"null snapshot path", [](std::int32_t i) { return VARDO_CaptureBitmap(i, nullptr); }, 0},
      {"no picture yet", [](std::int32_t i) { return VARDO_CaptureBitmap(i, "/tmp/x.bmp"); }, 0},
      {"no video bytes",
       [](std::int32_t i) { return VARDO_SendVideoFrame(i, nullptr, 10, 0, 0, 0, 0, 0, 0); }, 0},
      {"zero length",
       [](std::int32_t i) {
         const std::uint8_t b[1] = {0};
         return VARDO_SendVideoFrame(i, b, 0, 0, 0, 0, 0, 0, 0);
       },
       0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(instance_), c.result) << c.name;
  const VardoPictureStats stats = Stats(instance_);
  EXPECT_EQ(stats.volume, 100) << "refused values change nothing";
  EXPECT_EQ(stats.soundOn, 1);
  EXPECT_EQ(stats.speed, 4);
  EXPECT_EQ(stats.zoom[0], 10);
  EXPECT_EQ(stats.zoom[3], 90);
  EXPECT_EQ(stats.seeks, 1);
  // An unknown handle: 0 from every function.
  const std::int32_t unknown = instance_ + 1000;
  for (const Case& c : cases) EXPECT_EQ(c.call(unknown), 0) << c.name << " on an unknown handle";
  VardoPictureStats none{};
  EXPECT_EQ(VARDO_InspectPictures(unknown, &none), 0);
  EXPECT_EQ(VARDO_ReleaseInstance(unknown), 0);
}

// A seek forgets the frames not yet decoded and flushes the decoder; the stream goes on from
// the next key frame.
TEST_F(DecodingPlayerTest, SeekFlushesAndTheStreamGoesOn) {
  const auto frames = PatternFrames("h264", 30);
  Send(instance_, frames);
  ASSERT_EQ(VARDO_NotifySeek(instance_, 0, 0), 1);
  ASSERT_TRUE(WaitFor(instance_, [](const VardoPictureStats& s) { return AllTaken(s, 30); }));
  const VardoPictureStats before = Stats(instance_);
  EXPECT_EQ(before.seeks, 1);
  Send(instance_, PatternFrames("h264", 5));
  ASSERT_TRUE(WaitFor(instance_,
                      [&](const VardoPictureStats& s) { return s.decoded >= before.decoded + 5; }));
}

// Frames with times (from the playback gate) are decoded at once whatever the speed: only the
// window waits for the presentation clock.
TEST_F(DecodingPlayerTest, TimedFramesDecodeWithoutWaitingForTheClock) {
  ASSERT_EQ(VARDO_SetSpeed(instance_, -4), 1);  // a quarter of the normal pace
  const auto frames = PatternFrames("mjpeg", 20);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    ASSERT_EQ(VARDO_SendVideoFrame(instance_, f.data() + kHeaderBytes,
                                   static_cast<std::int32_t>(f.size() - kHeaderBytes), kWidth,
                                   kHeight, 1, 1767225600 + static_cast<std::int32_t>(i / 2),
                                   static_cast<std::int32_t>(i % 2) * 500, 0),
              1);
  }
  ASSERT_TRUE(WaitFor(instance_, [](const VardoPictureStats& s) { return s.decoded == 20; }));
}

// The assembly thread's frames and the caller's calls at once, on two instances; clean under
// ThreadSanitizer, and every frame is accounted for.
TEST_F(DecodingPlayerTest, CallsFromManyThreadsAtOnce) {
  const std::int32_t second = VARDO_CreateInstance(0, 0);
  ASSERT_NE(second, 0);
  const auto frames = PatternFrames("h264", 40);
  std::atomic<bool> done{false};
  auto feed = [&](std::int32_t instance) {
    for (int round = 0; round < 3; ++round) Send(instance, frames);
  };
  auto steer = [&](std::int32_t instance, int seed) {
    int i = seed;
    const std::string path = Path("t" + std::to_string(seed) + ".bmp");
    while (!done.load()) {
      std::int32_t volume = 0;
      switch (i++ % 7) {
        case 0:
          VARDO_CaptureBitmap(instance, path.c_str());
          break;
        case 1:
          VARDO_SetDigitalZoom(instance, 0, 0, 100 + i % 50, 100);
          break;
        case 2:
          VARDO_SetSpeed(instance, i % 5 - 2);
          break;
        case 3:
          VARDO_SetVolume(instance, i % 101);
          VARDO_GetVolume(instance, &volume);
          break;
        case 4:
          VARDO_NotifySeek(instance, i, 0);
          break;
        case 5:
          VARDO_InitPlayInstance(instance, VARDO_OWN_WINDOW);
          VARDO_StartPlayStream(instance);
          break;
        default: {
          VardoPictureStats s{};
          VARDO_InspectPictures(instance, &s);
        }
      }
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(feed, instance_);
  threads.emplace_back(feed, second);
  for (int s = 0; s < 2; ++s) threads.emplace_back(steer, instance_, s);
  threads.emplace_back(steer, second, 2);
  threads[0].join();
  threads[1].join();
  done.store(true);
  for (std::size_t t = 2; t < threads.size(); ++t) threads[t].join();
  for (std::int32_t instance : {instance_, second}) {
    ASSERT_TRUE(WaitFor(instance, [](const VardoPictureStats& s) { return AllTaken(s, 120); }));
    EXPECT_EQ(Stats(instance).videoFrames, 120u);
  }
  EXPECT_EQ(VARDO_ReleaseInstance(second), 1);
}

// The process's peak resident size so far, in bytes.
std::uint64_t PeakMemory() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // Linux gives kilobytes
}

std::vector<std::uint8_t> VideoOf(const std::vector<std::uint8_t>& nssFrame) {
  return {nssFrame.begin() + kHeaderBytes, nssFrame.end()};
}

void SendVideo(std::int32_t instance, const std::vector<std::uint8_t>& video) {
  ASSERT_EQ(VARDO_SendVideoFrame(instance, video.data(), static_cast<std::int32_t>(video.size()),
                                 kWidth, kHeight, 0, 0, 0, 0),
            1);
}

// A few tiny key frames whose SPS claims 16000 x 16000 pixels (2 GiB of RGB, 384 MB a YUV
// picture): refused before the decoder allocates or decodes such a picture, counted as
// undecodable, and the stream's next real key frame decodes.
TEST_F(DecodingPlayerTest, OversizedPictureIsRefusedBeforeTheDecoderAllocatesIt) {
  [[maybe_unused]] constexpr std::uint64_t kMaxGrowth = 200u << 20;
  constexpr int kFrames = 3;
  const std::vector<std::uint8_t> hostile = H264KeyFrame(1000, 1000);
  ASSERT_LT(hostile.size(), 64u);
  const auto good = PatternFrames("h264", 1);
  const std::uint64_t before = PeakMemory();
  for (int i = 0; i < kFrames; ++i) SendVideo(instance_, hostile);
  ASSERT_TRUE(WaitFor(
      instance_, [](const VardoPictureStats& s) { return AllTaken(s, kFrames); },
      std::chrono::seconds(120)));
  [[maybe_unused]] const std::uint64_t growth = PeakMemory() - before;
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow of the decode thread's first allocations alone takes hundreds of
  // megabytes of resident memory: there the peak says nothing of the player's own.
  EXPECT_LT(growth, kMaxGrowth) << "peak memory grew by " << (growth >> 20) << " MB";
#endif
  VardoPictureStats stats = Stats(instance_);
  EXPECT_EQ(stats.undecodable, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(stats.decoded, 0u);
  EXPECT_EQ(stats.width, 0);
  const std::string path = Path("none.bmp");
  EXPECT_EQ(VARDO_CaptureBitmap(instance_, path.c_str()), 0) << "no picture to save";

  Send(instance_, good);
  ASSERT_TRUE(WaitFor(instance_, [](const VardoPictureStats& s) { return s.decoded == 1; }));
  stats = Stats(instance_);
  EXPECT_EQ(stats.width, kWidth);
  EXPECT_EQ(stats.height, kHeight);
}

// Every frame handed over lands in one of the counts, whatever the decoder made of it:
// videoFrames == decoded + undecodable + dropped + flushed once all are taken. Each case is
// one stream on an instance of its own.
TEST_F(DecodingPlayerTest, EveryFrameIsCountedOnce) {
  const auto h265 = PatternFrames("h265", 3);
  const auto h264 = PatternFrames("h264", 3);
  ASSERT_EQ(h265.size(), 3u);
  ASSERT_EQ(h264.size(), 3u);
  const std::vector<std::uint8_t> key265 = VideoOf(h265[0]);
  // sps_max_sub_layers_minus1 of 7 is out of range: libavcodec refuses the SPS, and with it
  // the PPS and every slice behind it.
  const std::vector<std::uint8_t> badSps = EditNalUnits(key265, [](std::vector<std::uint8_t>* u) {
    if (H265NalType(*u) == kH265Sps) u->assign({0x42, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff});
  });
  // Good parameter sets, then a key slice naming a PPS id far out of range.
  const std::vector<std::uint8_t> missingPps =
      EditNalUnits(key265, [](std::vector<std::uint8_t>* u) {
        if (!IsH265KeySlice(*u)) return;
        u->resize(2);
        u->insert(u->end(), {0x80, 0x01, 0xff, 0xff});
      });
  // A key frame's parameter sets (and SEI) with its slice left out: no picture to make.
  const std::vector<std::uint8_t> setsOnly = EditNalUnits(key265, [](std::vector<std::uint8_t>* u) {
    if (IsH265KeySlice(*u)) u->clear();
  });
  const std::vector<std::uint8_t> badSetsOnly =
      EditNalUnits(badSps, [](std::vector<std::uint8_t>* u) {
        if (IsH265KeySlice(*u)) u->clear();
      });
  ASSERT_NE(badSps, key265);
  ASSERT_NE(missingPps, key265);
  std::vector<std::uint8_t> garbage(4000);
  for (std::size_t k = 0; k < garbage.size(); ++k) garbage[k] = static_cast<std::uint8_t>(k * 7);

  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> frames;
    std::uint64_t decoded;
  };
  const Case cases[] = {
      {"good H.265", {key265, VideoOf(h265[1]), VideoOf(h265[2])}, 3},
      {"H.265 SPS refused, then its P frames", {badSps, VideoOf(h265[1]), VideoOf(h265[2])}, 0},
      {"H.265 refused SPS without a slice, then a P frame", {badSetsOnly, VideoOf(h265[1])}, 0},
      {"H.265 parameter sets without a slice", {setsOnly}, 0},
      {"H.265 parameter sets again between pictures", {key265, setsOnly, VideoOf(h265[1])}, 2},
      {"H.265 key slice behind a PPS that is not there", {missingPps, missingPps}, 0},
      {"garbage to an open H.265 decoder",
       {key265, VideoOf(h265[1]), VideoOf(h265[2]), garbage, garbage},
       3},
      {"garbage first", {garbage, garbage, VideoOf(h264[0])}, 1},
      {"good H.264", {VideoOf(h264[0]), VideoOf(h264[1]), VideoOf(h264[2])}, 3},
      {"H.264 picture too large", {H264KeyFrame(1000, 1000), VideoOf(h264[1])}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t instance = VARDO_CreateInstance(0, 0);
    ASSERT_NE(instance, 0);
    for (const auto& video : c.frames) SendVideo(instance, video);
    const std::uint64_t sent = c.frames.size();
    ASSERT_TRUE(WaitFor(instance, [&](const VardoPictureStats& s) { return AllTaken(s, sent); }));
    const VardoPictureStats s = Stats(instance);
    EXPECT_EQ(s.videoFrames, sent);
    EXPECT_EQ(s.decoded + s.undecodable + s.dropped + s.flushed, sent)
        << "decoded " << s.decoded << ", undecodable " << s.undecodable << ", dropped " << s.dropped
        << ", flushed " << s.flushed;
    EXPECT_EQ(s.decoded, c.decoded);
    EXPECT_EQ(VARDO_ReleaseInstance(instance), 1);
  }
}

// Snapshots of one instance to one path from many threads at once: whenever a call says it
// saved the picture, the file at the path is a whole BMP of it (each reader sees some call's
// complete file, never one still being written or cut short), and no temporary is left over.
TEST_F(DecodingPlayerTest, ConcurrentSnapshotsToOnePathLeaveWholeFiles) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  constexpr std::size_t kBmpBytes = 54 + std::size_t{kWidth} * 3 * kHeight;
  Send(instance_, PatternFrames("h264", 1));
  ASSERT_TRUE(WaitFor(instance_, [](const VardoPictureStats& s) { return s.decoded == 1; }));
  const std::string path = Path("same.bmp");
  std::atomic<int> saved{0};
  std::atomic<int> broken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        if (VARDO_CaptureBitmap(instance_, path.c_str()) != 1) continue;
        ++saved;
        const std::vector<std::uint8_t> bytes = ReadAll(path);
        if (bytes.size() != kBmpBytes || bytes[0] != 'B' || bytes[1] != 'M' ||
            Le32(&bytes[2]) != kBmpBytes) {
          ++broken;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(broken.load(), 0) << "of " << saved.load() << " saved";
  EXPECT_EQ(saved.load(), kThreads * kRounds) << "each call has a picture and a folder to save to";
  EXPECT_EQ(PatternMismatch(LoadSnapshot(path), kWidth, kHeight), "");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"same.bmp"});
}

// Released with frames still queued: the decode thread ends, the handle is gone.
TEST_F(DecodingPlayerTest, ReleaseWithFramesQueued) {
  Send(instance_, PatternFrames("h265", 30));
  ASSERT_EQ(VARDO_ReleaseInstance(instance_), 1);
  VardoPictureStats stats{};
  EXPECT_EQ(VARDO_InspectPictures(instance_, &stats), 0);
  instance_ = 0;
}

}  // namespace
}  // namespace kavrel::test
