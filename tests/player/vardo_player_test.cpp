// The stand-in player library, called directly through its exported functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "kavrel/VardoDecoder.h"
#include "player/VardoState.h"

namespace {

// An instance made for one test and released at its end.
class VardoPlayerTest : public ::testing::Test {
 protected:
  // The two arguments differ so that a swap would show in the state. A failed assertion here skips
  // the test body, but TearDown still runs.
  void SetUp() override {
    instance_ = VARDO_CreateInstance(11, 22);
    ASSERT_NE(instance_, 0);
  }
  // Expects the handle to be live still, so a test on this fixture must not release instance_
  // itself.
  void TearDown() override { EXPECT_EQ(VARDO_ReleaseInstance(instance_), 1); }

  // Returns a copy taken at the time of the call; a test has to call it again after each change it
  // wants to see.
  VardoState State() {
    VardoState state{};
    EXPECT_EQ(VARDO_InspectInstance(instance_, &state), 1);
    return state;
  }

  std::int32_t instance_ = 0;
};

TEST_F(VardoPlayerTest, NewInstanceStartsQuietAtHalfVolume) {
  VardoState state = State();
  EXPECT_EQ(state.createArg1, 11);
  EXPECT_EQ(state.createArg2, 22);
  EXPECT_EQ(state.window, nullptr);
  EXPECT_EQ(state.playing, 0);
  EXPECT_EQ(state.soundOn, 0);
  EXPECT_EQ(state.volume, 50);
  EXPECT_EQ(state.videoFrames, 0u);
  EXPECT_EQ(state.audioFrames, 0u);
}

TEST(VardoPlayerInstances, HandlesAreDistinctNonZeroAndUnknownOnceReleased) {
  // Counts are compared with this starting value, not with zero, so instances that already exist
  // in the process do not matter.
  const std::int32_t before = VARDO_InspectInstanceCount();
  std::set<std::int32_t> handles;
  for (int i = 0; i < 16; ++i) {
    const std::int32_t handle = VARDO_CreateInstance(0, 0);
    ASSERT_NE(handle, 0);
    // The insert reports false for a handle already in the set. All 16 instances are alive
    // together here, so the handles are distinct among live ones.
    EXPECT_TRUE(handles.insert(handle).second);
  }
  EXPECT_EQ(VARDO_InspectInstanceCount(), before + 16);
  for (std::int32_t handle : handles) {
    EXPECT_EQ(VARDO_ReleaseInstance(handle), 1);
    // No instance is created in this loop, so a released number cannot have been handed out again
    // before the second release.
    EXPECT_EQ(VARDO_ReleaseInstance(handle), 0);
    VardoState state{};
    EXPECT_EQ(VARDO_InspectInstance(handle, &state), 0);
  }
  EXPECT_EQ(VARDO_InspectInstanceCount(), before);
}

TEST(VardoPlayerInstances, EveryCallAnswers0ForAnUnknownHandle) {
  // A handle that was once valid, to be tried beside the two that are plainly wrong.
  const std::int32_t released = VARDO_CreateInstance(0, 0);
  ASSERT_EQ(VARDO_ReleaseInstance(released), 1);
  // A value outside the volume range, so that any write by VARDO_GetVolume for an unknown handle
  // shows at the end of the test.
  std::int32_t volume = -5;
  int window = 0;
  const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The arguments are otherwise in range, such as volume 10, sound 1 and a length that matches
  // data, so they give the setters and the frame calls no other ground to refuse. A new exported
  // call that takes a handle belongs in this list.
  const std::function<std::int32_t(std::int32_t)> calls[] = {
      [](std::int32_t h) { return VARDO_ReleaseInstance(h); },
      [&](std::int32_t h) { return VARDO_InitPlayInstance(h, &window); },
      [](std::int32_t h) { return VARDO_StartPlayStream(h); },
      [](std::int32_t h) { return VARDO_CaptureBitmap(h, "/tmp/x.bmp"); },
      [](std::int32_t h) { return VARDO_SetDigitalZoom(h, 0, 0, 10, 10); },
      [](std::int32_t h) { return VARDO_SetAudioParam(h, 1, 2, 3, 4, 5); },
      [](std::int32_t h) { return VARDO_SetAudio(h, 1); },
      [&](std::int32_t h) { return VARDO_GetVolume(h, &volume); },
      [](std::int32_t h) { return VARDO_SetVolume(h, 10); },
      [](std::int32_t h) { return VARDO_SetSpeed(h, 2); },
      [](std::int32_t h) { return VARDO_NotifySeek(h, 1, 2); },
      [&](std::int32_t h) { return VARDO_SendVideoFrame(h, data, 8, 1, 2, 3, 4, 5, 6); },
      [&](std::int32_t h) { return VARDO_SendAudioFrame(h, data, 8, 4, 5, 6); },
  };
  // Creation is expected never to give 0. The trace names the handle and the zero-based position
  // in calls, as the lambdas have no names.
  for (std::int32_t handle : {0, -1, released}) {
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      SCOPED_TRACE(testing::Message() << "handle " << handle << ", call " << i);
      EXPECT_EQ(calls[i](handle), 0);
    }
  }
  EXPECT_EQ(volume, -5);
}

// The order is the point: starting fails first, a null window is refused, and only then does a
// real pointer let the same start succeed. The address of a plain int will do, since the test only
// compares the pointer that is kept.
TEST_F(VardoPlayerTest, PlaysOnlyAfterAWindowWasGiven) {
  int window = 0;
  EXPECT_EQ(VARDO_StartPlayStream(instance_), 0);
  EXPECT_EQ(VARDO_InitPlayInstance(instance_, nullptr), 0);
  EXPECT_EQ(VARDO_InitPlayInstance(instance_, &window), 1);
  EXPECT_EQ(VARDO_StartPlayStream(instance_), 1);
  VardoState state = State();
  EXPECT_EQ(state.window, &window);
  EXPECT_EQ(state.playing, 1);
}

TEST_F(VardoPlayerTest, VolumeStaysWithin0To100) {
  struct Case {
    std::int32_t volume;
    std::int32_t answer;
    std::int32_t after;
  };
  // The rows run on one instance and build on each other: 101 and -1 are refused and must leave
  // the 100 set by the row before them, so reordering the rows changes the expected values.
  const Case cases[] = {{0, 1, 0}, {100, 1, 100}, {101, 0, 100}, {-1, 0, 100}, {37, 1, 37}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    EXPECT_EQ(VARDO_SetVolume(instance_, c.volume), c.answer);
    // Reset to an impossible volume for each row, so a call that answers 1 without writing is
    // caught.
    std::int32_t volume = -1;
    EXPECT_EQ(VARDO_GetVolume(instance_, &volume), 1);
    EXPECT_EQ(volume, c.after);
  }
  EXPECT_EQ(VARDO_GetVolume(instance_, nullptr), 0);
}

TEST_F(VardoPlayerTest, KeepsSoundZoomAudioParametersSpeedAndSeek) {
  EXPECT_EQ(VARDO_SetAudio(instance_, 1), 1);
  EXPECT_EQ(State().soundOn, 1);
  // Sound takes 0 or 1 only; the refused 2 must leave it switched on.
  EXPECT_EQ(VARDO_SetAudio(instance_, 2), 0);
  EXPECT_EQ(State().soundOn, 1);
  EXPECT_EQ(VARDO_SetAudio(instance_, 0), 1);
  EXPECT_EQ(VARDO_SetDigitalZoom(instance_, 1, 2, 3, 4), 1);
  EXPECT_EQ(VARDO_SetAudioParam(instance_, 5, 6, 7, 8, 9), 1);
  EXPECT_EQ(VARDO_SetSpeed(instance_, -2), 1);
  EXPECT_EQ(VARDO_NotifySeek(instance_, 100, 7), 1);
  // Zeros after 100 and 7 show that the latest seek replaces the earlier one, while the count
  // still goes up to 2.
  EXPECT_EQ(VARDO_NotifySeek(instance_, 0, 0), 1);

  VardoState state = State();
  EXPECT_EQ(state.soundOn, 0);
  // Copied into vectors so that the elements are compared; comparing the arrays directly would
  // compare addresses.
  EXPECT_EQ(std::vector<std::int32_t>(state.zoom, state.zoom + 4),
            (std::vector<std::int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<std::int32_t>(state.audioParam, state.audioParam + 5),
            (std::vector<std::int32_t>{5, 6, 7, 8, 9}));
  EXPECT_EQ(state.speed, -2);
  EXPECT_EQ(state.seekCount, 2);
  EXPECT_EQ(state.seekBase, 0);
  EXPECT_EQ(state.seekOffset, 0);
}

TEST_F(VardoPlayerTest, CaptureBitmapIsNeverDone) {
  EXPECT_EQ(VARDO_CaptureBitmap(instance_, "/tmp/snapshot.bmp"), 0);
}

TEST_F(VardoPlayerTest, CountsFramesAndKeepsTheLatestProperties) {
  std::vector<std::uint8_t> frame(300);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  // The two calls use different lengths and properties: the byte totals add up, 200 + 100 = 300,
  // while lastVideo keeps only the second call's values.
  EXPECT_EQ(VARDO_SendVideoFrame(instance_, frame.data(), 200, 1, 2, 3, 4, 5, 6), 1);
  EXPECT_EQ(VARDO_SendVideoFrame(instance_, frame.data(), 100, 7, 8, 9, 10, 11, 12), 1);
  EXPECT_EQ(VARDO_SendAudioFrame(instance_, frame.data() + 100, 50, 13, 14, 15), 1);
  // Nothing to take: refused and not counted.
  EXPECT_EQ(VARDO_SendVideoFrame(instance_, nullptr, 10, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(VARDO_SendVideoFrame(instance_, frame.data(), 0, 0, 0, 0, 0, 0, 0), 0);
  // The length is signed, so a negative one has to be refused before it is used as a size. The
  // refused calls pass zeros as properties, and lastVideo below must still hold 100, 7, 8 and so
  // on.
  EXPECT_EQ(VARDO_SendVideoFrame(instance_, frame.data(), -1, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(VARDO_SendAudioFrame(instance_, frame.data(), 0, 0, 0, 0), 0);

  VardoState state = State();
  EXPECT_EQ(state.videoFrames, 2u);
  EXPECT_EQ(state.videoBytes, 300u);
  EXPECT_EQ(state.audioFrames, 1u);
  EXPECT_EQ(state.audioBytes, 50u);
  EXPECT_EQ(state.lastVideo.length, 100);
  EXPECT_EQ(state.lastVideo.videoInfo1, 7);
  EXPECT_EQ(state.lastVideo.videoInfo2, 8);
  EXPECT_EQ(state.lastVideo.videoInfo3, 9);
  EXPECT_EQ(state.lastVideo.seconds, 10);
  EXPECT_EQ(state.lastVideo.subSecond, 11);
  EXPECT_EQ(state.lastVideo.sectionIndex, 12);
  EXPECT_EQ(state.lastAudio.seconds, 13);
  EXPECT_EQ(state.lastAudio.subSecond, 14);
  EXPECT_EQ(state.lastAudio.sectionIndex, 15);

  // Same bytes, same checksum; one byte changed, another.
  const std::uint32_t first = state.lastVideo.checksum;
  // Same 100 bytes, but all properties are zero this time: the checksum must depend on the data
  // alone.
  VARDO_SendVideoFrame(instance_, frame.data(), 100, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(State().lastVideo.checksum, first);
  // Index 50 lies inside the 100 bytes sent, so the flipped byte is part of what is summed.
  frame[50] ^= 0xFF;
  VARDO_SendVideoFrame(instance_, frame.data(), 100, 0, 0, 0, 0, 0, 0);
  EXPECT_NE(State().lastVideo.checksum, first);
}

TEST_F(VardoPlayerTest, FramesFromTwoThreadsAndCallsFromAThirdAllCount) {
  constexpr int kFrames = 5000;
  const std::uint8_t data[64] = {};
  std::atomic<bool> done{false};
  std::thread caller([&] {
    // Keeps changing the same instance for as long as the feeders run; i % 101 stays within the
    // accepted volumes 0 to 100.
    for (std::int32_t i = 0; !done.load(); ++i) {
      VARDO_SetVolume(instance_, i % 101);
      std::int32_t volume = 0;
      VARDO_GetVolume(instance_, &volume);
      VARDO_NotifySeek(instance_, i, i);
    }
  });
  // Run by two threads at once, each sending 5000 video and 5000 audio frames to the one instance.
  auto feed = [&] {
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_EQ(VARDO_SendVideoFrame(instance_, data, 64, 0, 0, 0, i, 0, 0), 1);
      EXPECT_EQ(VARDO_SendAudioFrame(instance_, data, 32, i, 0, 0), 1);
    }
  };
  std::thread first(feed), second(feed);
  first.join();
  second.join();
  // Set only after both feeders have finished, so the calls overlap the whole feeding. The caller
  // must then be joined, as destroying a running std::thread ends the process.
  done.store(true);
  caller.join();
  VardoState state = State();
  // Exact totals: 10000 frames of each kind, 640000 video and 320000 audio bytes. An increment
  // lost between threads would leave a total short.
  EXPECT_EQ(state.videoFrames, 2u * kFrames);
  EXPECT_EQ(state.videoBytes, 2u * kFrames * 64);
  EXPECT_EQ(state.audioFrames, 2u * kFrames);
  EXPECT_EQ(state.audioBytes, 2u * kFrames * 32);
}

}  // namespace
