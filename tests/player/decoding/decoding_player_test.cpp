// The decoding player through its C functions, headless: snapshots of the test pattern for
// each codec and picture format, a stream that is not video, damaged video, the kept settings,
// unknown handles, and every call from several threads at once while frames flow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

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
      {"audio parameters", [](std::int32_t i) { return VARDO_SetAudioParam(i, 1, 2, 3, 4, 5); }, 1},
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
