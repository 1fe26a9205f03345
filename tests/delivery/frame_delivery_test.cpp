// Frame delivery: the frame manager, the two decoders and what reaches the player or the
// caller's decode callback.
#include "delivery/FrameDelivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "delivery/CallbackForwarder.h"
#include "delivery/PlayerForwarder.h"
#include "kavrel/Kavrel.h"
#include "player/VardoState.h"
#include "support/FakePlayer.h"

namespace kavrel {
namespace {

using test::FakePlayer;
using test::PlayerCall;

// Signed, as the player takes it, while FrameInfo holds the instance unsigned; this is why some
// comparisons below cast it.
constexpr std::int32_t kInstance = 77;

// Frame bytes as delivery sees them: videoLength bytes of video, then audio, then extra.
std::vector<std::uint8_t> FrameBytes(std::uint32_t video, std::uint32_t audio,
                                     std::uint32_t extra = 0) {
  std::vector<std::uint8_t> bytes(video + audio + extra);
  // The pattern repeats only after 256 bytes, as 7 and 256 share no factor. Byte 0 is 1 and byte
  // 100 is 701 mod 256 = 189, so audio taken from the wrong offset shows up in the compared bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

// Sets neither gated nor playerInstance. Deliver fills in the instance; a test that calls a
// forwarder directly and expects sends has to set it itself.
FrameInfo Info(std::uint32_t video, std::uint32_t audio) {
  FrameInfo info;
  info.videoInfo1 = 0xFFFF;
  info.videoInfo2 = 352;
  info.videoInfo3 = 288;
  info.videoLength = video;
  info.audioLength = audio;
  info.seconds = 1700000000;
  info.subSecond = 12;
  info.sectionIndex = 3;
  return info;
}

// What the decode callbacks of these tests saw.
struct Seen {
  // Raised last in Record, once the other fields hold the frame. The tests read it right after
  // Deliver returns, so they rely on the callback running inside that call.
  std::atomic<int> calls{0};
  _DECODEINFO info{};
  std::int32_t playHandle = 0;
  unsigned char* data = nullptr;
  std::int32_t length = 0;
  std::vector<std::uint8_t> bytes;
};

// A decode callback that stores what it was given in the Seen behind the user pointer. The info
// and the bytes are copied; the data pointer is kept only to compare addresses, which shows
// whether the caller's buffer was passed on without a copy.
void Record(_DECODEINFO* info, std::int32_t playHandle, unsigned char* data, std::int32_t length,
            void* user) {
  auto* seen = static_cast<Seen*>(user);
  seen->info = *info;
  seen->playHandle = playHandle;
  seen->data = data;
  seen->length = length;
  seen->bytes.assign(data, data + length);
  seen->calls.fetch_add(1);
}

class FrameDeliveryTest : public ::testing::Test {
 protected:
  // Declared before the manager, so it exists before the manager is built and until after it is
  // gone. It is not handed over anywhere: the sends of PlayerForwarder show up in its Calls().
  FakePlayer player_;
  // Fresh for each test. Several tests leave the mode alone and still expect sends to the player,
  // so they depend on the default mode being the player's.
  FrameDelivery manager_;
};

TEST_F(FrameDeliveryTest, CallerDecodesWithoutCallbackDropsEveryFrameSilently) {
  manager_.mode = DeliveryMode::kCallback;
  manager_.playerInstance = 5;
  auto bytes = FrameBytes(100, 20);
  for (int i = 0; i < 3; ++i) {
    FrameInfo info = Info(100, 20);
    manager_.Deliver(info, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    EXPECT_EQ(info.playerInstance, 5u);  // written even for a dropped frame
  }
  EXPECT_TRUE(player_.Calls().empty());
  // Asked directly because the test sees no result from Deliver. False is how the forwarder
  // reports that nobody took the frame.
  EXPECT_FALSE(
      CallbackForwarder::Instance().Consume(Info(100, 20), bytes.data(), 120, nullptr, nullptr, 0));
}

TEST_F(FrameDeliveryTest, PlayerDecodesAndStoredCallbackIsNeverCalled) {
  manager_.mode = DeliveryMode::kPlayer;
  manager_.playerInstance = kInstance;
  Seen seen;
  // Storing succeeds in player mode too; the mode, not the presence of a callback, decides where a
  // frame goes.
  EXPECT_TRUE(manager_.SetCallBack(Record, &seen));
  auto bytes = FrameBytes(100, 20);
  FrameInfo info = Info(100, 20);
  manager_.Deliver(info, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  EXPECT_EQ(seen.calls.load(), 0);
  EXPECT_EQ(player_.CountOf("SendVideoFrame"), 1u);
  EXPECT_EQ(player_.CountOf("SendAudioFrame"), 1u);
}

TEST_F(FrameDeliveryTest, NullCallbackKeepsThePreviousOne) {
  manager_.mode = DeliveryMode::kCallback;
  Seen first, second;
  EXPECT_TRUE(manager_.SetCallBack(Record, &first));
  // Refused as a whole: if the user pointer were stored without its callback, Record would next be
  // called with second.
  EXPECT_FALSE(manager_.SetCallBack(nullptr, &second));
  auto bytes = FrameBytes(10, 0);
  FrameInfo info = Info(10, 0);
  manager_.Deliver(info, bytes.data(), 10);
  EXPECT_EQ(first.calls.load(), 1);  // the old callback with its own user pointer
  EXPECT_EQ(second.calls.load(), 0);
}

// The callback and the instance are both set up, so in the first four rows only the missing bytes
// or the zero length can stop a frame. The last row has good bytes and stops on the mode alone.
TEST_F(FrameDeliveryTest, NothingDeliveredForNullBytesZeroLengthOrWithoutAConsumer) {
  Seen seen;
  manager_.SetCallBack(Record, &seen);
  manager_.playerInstance = kInstance;
  auto bytes = FrameBytes(10, 0);
  struct Case {
    const char* name;
    DeliveryMode mode;
    const std::uint8_t* data;
    std::uint32_t length;
  };
  const Case cases[] = {
      {"caller, null bytes", DeliveryMode::kCallback, nullptr, 10},
      {"caller, zero length", DeliveryMode::kCallback, bytes.data(), 0},
      {"player, null bytes", DeliveryMode::kPlayer, nullptr, 10},
      {"player, zero length", DeliveryMode::kPlayer, bytes.data(), 0},
      {"nobody", DeliveryMode::kNone, bytes.data(), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.mode = c.mode;
    FrameInfo info = Info(10, 0);
    manager_.Deliver(info, c.data, c.length);
    // The instance is written before the frame is turned away, so it is there even when nothing is
    // delivered.
    EXPECT_EQ(info.playerInstance, static_cast<std::uint32_t>(kInstance));
  }
  EXPECT_EQ(seen.calls.load(), 0);
  EXPECT_TRUE(player_.Calls().empty());
}

TEST_F(FrameDeliveryTest, TrailingValuesOnlyForFramesThatPassedTheGate) {
  manager_.playerInstance = kInstance;
  auto bytes = FrameBytes(100, 20);
  struct Case {
    std::uint32_t gated;
    std::vector<std::int32_t> trailing;
  };
  const Case cases[] = {
      {0, {0, 0, 0}},            // live frame: its seconds are not passed on
      {1, {1700000000, 12, 3}},  // came through the gate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gated);
    // The fake collects calls across rows; without this the second row would find two video calls.
    player_.Clear();
    FrameInfo info = Info(100, 20);
    info.gated = c.gated;
    manager_.Deliver(info, bytes.data(), static_cast<std::uint32_t>(bytes.size()));

    auto video = player_.CallsTo("SendVideoFrame");
    // ASSERT because the next lines index the first element.
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].instance, kInstance);
    EXPECT_EQ(video[0].pointer, bytes.data());
    // Order of the recorded values: the length, the three video infos, then seconds, subSecond and
    // sectionIndex. The audio call has the length and the same three trailing values.
    const std::vector<std::int32_t> videoValues = {100,           0xFFFF,        352,          288,
                                                   c.trailing[0], c.trailing[1], c.trailing[2]};
    EXPECT_EQ(video[0].values, videoValues);
    EXPECT_EQ(video[0].bytes, std::string(bytes.begin(), bytes.begin() + 100));

    auto audio = player_.CallsTo("SendAudioFrame");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].instance, kInstance);
    EXPECT_EQ(audio[0].pointer, bytes.data() + 100);  // audio follows the video
    const std::vector<std::int32_t> audioValues = {20, c.trailing[0], c.trailing[1], c.trailing[2]};
    EXPECT_EQ(audio[0].values, audioValues);
  }
}

// The audio offset is the video length, here 0. The video call is left out altogether, not made
// with a length of zero.
TEST_F(FrameDeliveryTest, AudioOnlyFrameSendsAudioFromTheFirstByte) {
  manager_.playerInstance = kInstance;
  auto bytes = FrameBytes(0, 64);
  FrameInfo info = Info(0, 64);
  manager_.Deliver(info, bytes.data(), 64);
  EXPECT_EQ(player_.CountOf("SendVideoFrame"), 0u);
  auto audio = player_.CallsTo("SendAudioFrame");
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].pointer, bytes.data());
  EXPECT_EQ(audio[0].bytes, std::string(bytes.begin(), bytes.end()));
}

TEST_F(FrameDeliveryTest, CallerGetsDecodeInfoAndTheDeliveredLength) {
  manager_.mode = DeliveryMode::kCallback;
  manager_.SetPlayHandle(-9);
  Seen seen;
  manager_.SetCallBack(Record, &seen);
  // More bytes delivered than the two lengths add up to: the callback gets them all.
  auto bytes = FrameBytes(100, 20, 16);
  FrameInfo info = Info(100, 20);
  // Passes 100 + 20 + 16 = 136 as the length, and this is the value the callback must see, not the
  // sum of 120 from the info.
  manager_.Deliver(info, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  ASSERT_EQ(seen.calls.load(), 1);
  EXPECT_EQ(seen.info.videoInfo1, 0xFFFF);  // zero-extended, never -1
  EXPECT_EQ(seen.info.videoInfo2, 352);
  EXPECT_EQ(seen.info.videoInfo3, 288);
  EXPECT_EQ(seen.info.videoLength, 100);
  EXPECT_EQ(seen.info.audioLength, 20);
  EXPECT_EQ(seen.info.seconds, 1700000000);
  EXPECT_EQ(seen.info.subSecond, 12);
  EXPECT_EQ(seen.info.reserved, 0);
  EXPECT_EQ(seen.length, 136);
  EXPECT_EQ(seen.data, bytes.data());
  EXPECT_EQ(seen.playHandle, -9);
  EXPECT_TRUE(player_.Calls().empty());
}

TEST_F(FrameDeliveryTest, EmptyFrameReachesCallbackWholeAndPlayerGetsNothing) {
  std::vector<std::uint8_t> header(kFrameHeaderSize, 0);  // a marker's bare header
  manager_.mode = DeliveryMode::kCallback;
  Seen seen;
  manager_.SetCallBack(Record, &seen);
  // Both part lengths are zero but the delivered length is not, so this frame is not dropped like
  // the zero-length rows above.
  FrameInfo info = Info(0, 0);
  manager_.Deliver(info, header.data(), kFrameHeaderSize);
  ASSERT_EQ(seen.calls.load(), 1);
  EXPECT_EQ(seen.length, 24);
  EXPECT_EQ(seen.bytes, header);

  // True although nothing is sent: with no part to refuse, the frame counts as taken.
  EXPECT_TRUE(PlayerForwarder::Instance().Consume(Info(0, 0), header.data(), kFrameHeaderSize,
                                                  nullptr, nullptr, 0));
  EXPECT_TRUE(player_.Calls().empty());
}

// The buffer has 120 bytes. The wrapping row adds 0x7FFFFFFF and 0x80000002, which is 1 in 32 bits
// and would look as if it fitted; likewise 0xFFFFFFFF + 20 wraps to 19. Each length therefore has
// to be judged without a 32-bit sum.
TEST_F(FrameDeliveryTest, FrameWhoseLengthsOverstateTheBytesNeverReachesThePlayer) {
  auto bytes = FrameBytes(100, 20);
  const auto length = static_cast<std::uint32_t>(bytes.size());
  struct Case {
    const char* name;
    std::uint32_t video;
    std::uint32_t audio;
    bool taken;
  };
  const Case cases[] = {
      {"lengths fill the frame exactly", 100, 20, true},
      {"video alone too long", 121, 0, false},
      {"audio one byte too many", 100, 21, false},
      {"negative video length", 0x80000000u, 0, false},
      {"negative video length with audio", 0xFFFFFFFFu, 20, false},
      {"sum wraps in 32 bits", 0x7FFFFFFFu, 0x80000002u, false},
      {"audio length out of range", 0, 0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    player_.Clear();
    FrameInfo info = Info(c.video, c.audio);
    // Set by hand because Consume is called without Deliver, which would otherwise write it.
    info.playerInstance = kInstance;
    EXPECT_EQ(PlayerForwarder::Instance().Consume(info, bytes.data(), length, nullptr, nullptr, 0),
              c.taken);
    // A refused frame is refused whole: with lengths 100 and 21 the video part would fit, yet it
    // is not sent either.
    EXPECT_EQ(player_.Calls().empty(), !c.taken);
  }
}

TEST_F(FrameDeliveryTest, FrameCountsAsTakenOnlyWhenThePlayerTookBothParts) {
  auto bytes = FrameBytes(100, 20);
  FrameInfo info = Info(100, 20);
  info.playerInstance = kInstance;
  struct Case {
    std::int32_t videoAnswer;
    std::int32_t audioAnswer;
    bool taken;
  };
  // Any answer other than zero means the player took the part, so 7 and -1 count as success. Zero
  // from either call makes the whole frame count as not taken.
  const Case cases[] = {{1, 1, true}, {7, -1, true}, {0, 1, false}, {1, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.videoAnswer << "/" << c.audioAnswer);
    player_.Clear();
    player_.Answer("SendVideoFrame", c.videoAnswer);
    player_.Answer("SendAudioFrame", c.audioAnswer);
    EXPECT_EQ(PlayerForwarder::Instance().Consume(info, bytes.data(), 120, nullptr, nullptr, 0),
              c.taken);
    EXPECT_EQ(player_.CountOf("SendAudioFrame"), 1u);  // a refused video still sends audio
  }
}

// Two callbacks that each know which user pointer belongs to them.
std::atomic<int> callsA{0}, callsB{0}, mismatches{0};
// Only the addresses matter; the values are not read.
int userA, userB;
void CallbackA(_DECODEINFO*, std::int32_t, unsigned char*, std::int32_t, void* user) {
  // Relaxed order is enough, since the counters guard no other data.
  callsA.fetch_add(1, std::memory_order_relaxed);
  if (user != &userA) mismatches.fetch_add(1, std::memory_order_relaxed);
}
void CallbackB(_DECODEINFO*, std::int32_t, unsigned char*, std::int32_t, void* user) {
  callsB.fetch_add(1, std::memory_order_relaxed);
  if (user != &userB) mismatches.fetch_add(1, std::memory_order_relaxed);
}

TEST_F(FrameDeliveryTest, CallbackReplacedWhileFramesFlowAlwaysMeetsItsOwnUserPointer) {
  manager_.mode = DeliveryMode::kCallback;
  // Installed before the thread starts, so the very first frame already has a callback. A frame
  // without one would be dropped, and the total below would fall short.
  manager_.SetCallBack(CallbackA, &userA);
  std::atomic<bool> done{false};
  std::thread replacer([&] {
    for (int i = 0; !done.load(); ++i) {
      // The first round installs B, because A is already in place.
      if (i % 2 == 0) {
        manager_.SetCallBack(CallbackB, &userB);
      } else {
        manager_.SetCallBack(CallbackA, &userA);
      }
      // Changed while frames flow as well, so the handle is exercised together with the callback
      // pair; both callbacks ignore its value.
      manager_.SetPlayHandle(i);
    }
  });
  // At least 20000 frames, and on until both callbacks have been met: the replacer really ran
  // while frames flowed. The time bound only keeps a broken build from hanging.
  auto bytes = FrameBytes(32, 8);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int frames = 0;
  // The first 20000 frames are sent whatever the clock says. After that the loop goes on only
  // while one callback has not been met and the time is not up.
  while (frames < 20000 || ((callsA.load() == 0 || callsB.load() == 0) &&
                            std::chrono::steady_clock::now() < giveUp)) {
    FrameInfo info = Info(32, 8);
    manager_.Deliver(info, bytes.data(), 40);
    ++frames;
  }
  done.store(true);
  // Joined before the locals it refers to go away; destroying a thread that is still joinable
  // would end the process.
  replacer.join();
  // Each frame reached exactly one callback: a swap neither loses a frame nor delivers it twice.
  EXPECT_EQ(callsA.load() + callsB.load(), frames);
  EXPECT_GT(callsA.load(), 0);
  EXPECT_GT(callsB.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(DecoderObjects, MadeOnceWhenThreadsAskTogether) {
  // Sized up front, so each thread writes only its own slot and no lock is needed.
  std::vector<const FrameConsumer*> own(8), user(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, because the loop changes it while the threads are starting.
    threads.emplace_back([&, i] {
      own[i] = &PlayerForwarder::Instance();
      user[i] = &CallbackForwarder::Instance();
    });
  }
  // The slots may only be read once all threads are done.
  for (auto& t : threads) t.join();
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(own[i], own[0]);
    EXPECT_EQ(user[i], user[0]);
  }
  // The two forwarders must be separate objects, not one shared under both names.
  EXPECT_NE(static_cast<const void*>(own[0]), static_cast<const void*>(user[0]));
}

// The whole road into the stand-in player, no fake in between. The instance is made through the
// binding, as InitModel makes it: that opens the library whose functions the frames then reach.
TEST(FrameDeliveryToStandInPlayer, GatedFrameArrivesWithItsPropertiesAndBadOneDoesNot) {
  // Zero means that no instance was made, which the next line treats as fatal.
  const std::int32_t instance = Player().CreateInstance(1, 2);
  ASSERT_NE(instance, 0);
  FrameDelivery manager;
  manager.playerInstance = instance;
  auto bytes = FrameBytes(100, 20);
  FrameInfo info = Info(100, 20);
  info.gated = 1;
  manager.Deliver(info, bytes.data(), 120);
  // Claims 100 + 21 = 121 bytes while only 120 are delivered, so the frame must be dropped with
  // its video part included.
  FrameInfo bad = Info(100, 21);
  manager.Deliver(bad, bytes.data(), 120);

  VardoState state{};
  ASSERT_EQ(VARDO_InspectInstance(instance, &state), 1);
  // Still one frame and 100 bytes after two deliveries: the bad frame added nothing.
  EXPECT_EQ(state.videoFrames, 1u);
  EXPECT_EQ(state.videoBytes, 100u);
  EXPECT_EQ(state.audioFrames, 1u);
  EXPECT_EQ(state.audioBytes, 20u);
  EXPECT_EQ(state.lastVideo.videoInfo1, 0xFFFF);
  EXPECT_EQ(state.lastVideo.videoInfo2, 352);
  EXPECT_EQ(state.lastVideo.videoInfo3, 288);
  // Arrives only because gated is 1; a live frame would have passed zeros for these three values.
  EXPECT_EQ(state.lastVideo.seconds, 1700000000);
  EXPECT_EQ(state.lastVideo.subSecond, 12);
  EXPECT_EQ(state.lastVideo.sectionIndex, 3);
  EXPECT_EQ(state.lastAudio.length, 20);
  EXPECT_EQ(VARDO_ReleaseInstance(instance), 1);
}

}  // namespace
}  // namespace kavrel
