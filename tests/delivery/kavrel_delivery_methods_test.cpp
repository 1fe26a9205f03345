// The Kavrel methods of frame delivery and the player pass-through, against a fake player.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "delivery/FrameDelivery.h"
#include "kavrel/Kavrel.h"
#include "support/FakePlayer.h"
#include "support/PlantedSession.h"

namespace kavrel {
namespace {

using test::FakePlayer;
using test::PlantedSession;

// Any nonzero value would do, since an instance of 0 makes the integer methods answer -100. A
// distinctive number lets the tests recognise it in the recorded calls.
constexpr std::int32_t kInstance = 31;

class KavrelDeliveryMethodsTest : public ::testing::Test {
 protected:
  // Writes the instance straight into the session, so the methods pass their instance test without
  // InitModel having created a player.
  KavrelDeliveryMethodsTest() { session_.core().playerInstance = kInstance; }
  Kavrel& kavrel() { return session_.kavrel(); }

  // Declared before session_, so it is destroyed after it and the fake is still in place while the
  // session is torn down.
  FakePlayer player_;
  PlantedSession session_;
};

// The seven integer methods, each as one call with harmless arguments.
struct IntegerMethod {
  const char* name;
  // The key for the scripted answer and the recorded calls. It differs from the method name where
  // the two are not the same: StartAudio and StopAudio both arrive as SetAudio.
  const char* playerFunction;
  std::function<std::int32_t(Kavrel&)> call;
};

std::vector<IntegerMethod> IntegerMethods() {
  // Static because the lambda that passes it captures nothing and runs after this function has
  // returned. Its value is shared by all calls and no test reads it.
  static std::int32_t volume = 0;
  return {
      {"CaptureBitmap", "CaptureBitmap", [](Kavrel& k) { return k.CaptureBitmap("/tmp/a.bmp"); }},
      {"SetDigitalZoom", "SetDigitalZoom", [](Kavrel& k) { return k.SetDigitalZoom(1, 2, 3, 4); }},
      {"StartAudio", "SetAudio", [](Kavrel& k) { return k.StartAudio(); }},
      {"StopAudio", "SetAudio", [](Kavrel& k) { return k.StopAudio(); }},
      {"GetAudioVolume", "GetVolume", [](Kavrel& k) { return k.GetAudioVolume(volume); }},
      {"SetAudioVolume", "SetVolume", [](Kavrel& k) { return k.SetAudioVolume(50); }},
      {"SetSpeed", "SetSpeed", [](Kavrel& k) { return k.SetSpeed(2); }},
  };
}

// Only an answer of exactly 1 becomes 0. The 2 and -1 are there because a plain nonzero test in a
// method would turn them into success as well.
TEST_F(KavrelDeliveryMethodsTest, IntegerMethodsMapThePlayersAnswer) {
  for (const IntegerMethod& method : IntegerMethods()) {
    for (std::int32_t answer : {1, 0, 2, -1}) {
      SCOPED_TRACE(testing::Message() << method.name << " answered " << answer);
      // Without this the calls of earlier rounds would still be recorded, and the check for
      // exactly one call would fail from the second answer on.
      player_.Clear();
      player_.Answer(method.playerFunction, answer);
      EXPECT_EQ(method.call(kavrel()), answer == 1 ? 0 : -1);
      auto calls = player_.CallsTo(method.playerFunction);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].instance, kInstance);
    }
  }
}

// The arguments within each call differ, so a swapped pair shows up, and the negative ones show
// that signs pass through without clamping.
TEST_F(KavrelDeliveryMethodsTest, ArgumentsReachThePlayerInOrder) {
  std::int32_t volume = 0;
  kavrel().CaptureBitmap("/tmp/snap.bmp");
  kavrel().SetDigitalZoom(-1, 2, 300, 4);
  EXPECT_TRUE(kavrel().SetAudioParam(5, 6, 7, 8, -9));
  kavrel().StartAudio();
  kavrel().StopAudio();
  kavrel().GetAudioVolume(volume);
  kavrel().SetAudioVolume(0);
  kavrel().SetSpeed(-4);

  auto calls = player_.Calls();
  // Must stop the test on failure: the loop below runs to calls.size() and indexes expected, so a
  // ninth call would read past its eight rows.
  ASSERT_EQ(calls.size(), 8u);
  struct Expected {
    const char* function;
    std::vector<std::int32_t> values;
  };
  // Values holds the integers that follow the instance. CaptureBitmap and GetVolume have none,
  // because a path is recorded in bytes and an address in pointer. StartAudio and StopAudio differ
  // only in the 1 or 0 given to SetAudio.
  const Expected expected[] = {
      {"CaptureBitmap", {}},
      {"SetDigitalZoom", {-1, 2, 300, 4}},
      {"SetAudioParam", {5, 6, 7, 8, -9}},
      {"SetAudio", {1}},
      {"SetAudio", {0}},
      {"GetVolume", {}},
      {"SetVolume", {0}},
      {"SetSpeed", {-4}},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(expected[i].function);
    EXPECT_EQ(calls[i].function, expected[i].function);
    EXPECT_EQ(calls[i].instance, kInstance);
    EXPECT_EQ(calls[i].values, expected[i].values);
  }
  EXPECT_EQ(calls[0].bytes, "/tmp/snap.bmp");
  EXPECT_EQ(calls[5].pointer, &volume);  // the caller's own variable
}

TEST_F(KavrelDeliveryMethodsTest, GetAudioVolumeReturnsWhatThePlayerWrote) {
  std::int32_t volume = 7;
  player_.SetVolumeToWrite(42);
  EXPECT_EQ(kavrel().GetAudioVolume(volume), 0);
  EXPECT_EQ(volume, 42);

  // A refusing player writes nothing, and nor does the method.
  volume = 7;
  // The fake is still set to write 42, yet with an answer of 0 the variable keeps its 7, so the
  // method neither clears it nor stores a default on failure.
  player_.Answer("GetVolume", 0);
  EXPECT_EQ(kavrel().GetAudioVolume(volume), -1);
  EXPECT_EQ(volume, 7);
}

// With an instance present, a null path gives its own code, -106. With both faults at once the
// missing instance wins and the answer is -100.
TEST_F(KavrelDeliveryMethodsTest, CaptureBitmapWithoutPathIsRefusedBeforeThePlayer) {
  EXPECT_EQ(kavrel().CaptureBitmap(nullptr), -106);
  session_.core().playerInstance = 0;
  EXPECT_EQ(kavrel().CaptureBitmap(nullptr), -100);  // the instance is tested first
  EXPECT_TRUE(player_.Calls().empty());
}

// One unsigned comparison covers both ends of the range: -1 reads as 4294967295 and INT32_MIN as
// 2147483648, both above 100. The limit itself is accepted, so 100 passes and 101 does not.
TEST_F(KavrelDeliveryMethodsTest, SetAudioVolumeRefusesWhatIsAbove100ReadAsUnsigned) {
  struct Case {
    std::int32_t volume;
    std::int32_t result;
  };
  const Case cases[] = {{0, 0}, {100, 0}, {101, -101}, {-1, -101}, {INT32_MIN, -101}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    player_.Clear();
    EXPECT_EQ(kavrel().SetAudioVolume(c.volume), c.result);
    auto calls = player_.CallsTo("SetVolume");
    // An accepted volume must arrive unchanged and exactly once; a refused one must be stopped
    // before the player is called.
    if (c.result == 0) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].values, std::vector<std::int32_t>{c.volume});
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
}

TEST_F(KavrelDeliveryMethodsTest, SetWindowHwndStartsThePlayStreamOnlyWhenInitAnswers1) {
  // Only the address matters, as a non-null window to hand over.
  int window = 0;
  kavrel().SetWindowHwnd(&window);
  auto calls = player_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].function, "InitPlayInstance");
  EXPECT_EQ(calls[0].pointer, &window);
  EXPECT_EQ(calls[1].function, "StartPlayStream");
  EXPECT_EQ(calls[1].instance, kInstance);

  // No answer was scripted above, and the fake's default let the stream start. Here 2 fails just
  // as 0 does, so the method compares with 1 instead of testing for nonzero.
  for (std::int32_t answer : {0, 2}) {
    player_.Clear();
    player_.Answer("InitPlayInstance", answer);
    kavrel().SetWindowHwnd(&window);
    EXPECT_EQ(player_.CountOf("InitPlayInstance"), 1u);
    EXPECT_EQ(player_.CountOf("StartPlayStream"), 0u);
  }
}

TEST_F(KavrelDeliveryMethodsTest, SetWindowHwndWithNullCallsNothing) {
  kavrel().SetWindowHwnd(nullptr);
  EXPECT_TRUE(player_.Calls().empty());
}

// SetAudioParam has no instance test of its own: it passes 0 on and returns true for any nonzero
// answer, so 5 and -1 count as success here while the integer methods would map them to -1.
TEST_F(KavrelDeliveryMethodsTest, WithoutPlayerInstanceOnlySetAudioParamReachesThePlayer) {
  session_.core().playerInstance = 0;
  for (const IntegerMethod& method : IntegerMethods()) {
    SCOPED_TRACE(method.name);
    EXPECT_EQ(method.call(kavrel()), -100);
  }
  int window = 0;
  kavrel().SetWindowHwnd(&window);
  EXPECT_TRUE(player_.Calls().empty());  // never handed over

  for (std::int32_t answer : {0, 1, 5, -1}) {
    SCOPED_TRACE(answer);
    player_.Clear();
    player_.Answer("SetAudioParam", answer);
    EXPECT_EQ(kavrel().SetAudioParam(1, 2, 3, 4, 5), answer != 0);
    auto calls = player_.CallsTo("SetAudioParam");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].instance, 0);
  }
}

// A Kavrel on which InitModel was never called has no session. That is tested before any argument,
// so a null path gives -100 and not -106, and volume 101 gives -100 and not -101. Even
// SetAudioParam stops here, unlike in a session whose instance is 0.
TEST(KavrelDeliveryMethodsWithoutSession, AnswerNoSessionAndCallNothing) {
  FakePlayer player;
  Kavrel kavrel;
  for (const IntegerMethod& method : IntegerMethods()) {
    SCOPED_TRACE(method.name);
    EXPECT_EQ(method.call(kavrel), -100);
  }
  EXPECT_EQ(kavrel.CaptureBitmap(nullptr), -100);
  EXPECT_EQ(kavrel.SetAudioVolume(101), -100);
  EXPECT_FALSE(kavrel.SetAudioParam(1, 2, 3, 4, 5));
  int window = 0;
  kavrel.SetWindowHwnd(&window);
  // These setters return nothing, so the test can only show that they return without a session and
  // leave the player alone.
  kavrel.SetCallBack([](_DECODEINFO*, std::int32_t, unsigned char*, std::int32_t, void*) {},
                     nullptr);
  kavrel.SetPlayHandle(3);
  EXPECT_TRUE(player.Calls().empty());
}

// Frame delivery through the Kavrel methods: what SetCallBack and SetPlayHandle store.
struct Seen {
  int calls = 0;
  std::int32_t playHandle = 0;
  void* user = nullptr;
};
// Expects user to point to a Seen, and keeps the pointer so that a test can check it arrived
// unchanged.
void RecordA(_DECODEINFO*, std::int32_t playHandle, unsigned char*, std::int32_t, void* user) {
  auto* seen = static_cast<Seen*>(user);
  ++seen->calls;
  seen->playHandle = playHandle;
  seen->user = user;
}
// Does the same as RecordA under another address, so that replacing a callback really changes the
// function as well as the user pointer.
void RecordB(_DECODEINFO* info, std::int32_t playHandle, unsigned char* data, std::int32_t length,
             void* user) {
  RecordA(info, playHandle, data, length, user);
}

class KavrelFrameDeliveryTest : public ::testing::Test {
 protected:
  // A session built without the player: the caller decodes.
  KavrelFrameDeliveryTest() : manager_(session_.AddFrameDelivery()) {}

  // The buffer lives on this stack frame and the tests read their counters right after the call,
  // so the callback has to run before Deliver returns.
  void DeliverOne() {
    std::uint8_t bytes[40] = {};
    FrameInfo info;
    info.videoLength = 40;
    manager_.Deliver(info, bytes, sizeof bytes);
  }

  FakePlayer player_;
  PlantedSession session_;
  // Must stay below session_: members are initialised in declaration order, and this reference is
  // bound by a call on the session.
  FrameDelivery& manager_;
};

TEST_F(KavrelFrameDeliveryTest, SetCallBackAndPlayHandleReachEveryFrame) {
  Seen seen;
  session_.kavrel().SetCallBack(RecordA, &seen);
  session_.kavrel().SetPlayHandle(-12);
  DeliverOne();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.playHandle, -12);
  EXPECT_EQ(seen.user, &seen);
}

// A null callback is ignored together with its user pointer. If the pointer alone were stored,
// RecordA would count the first frame in second instead of first.
TEST_F(KavrelFrameDeliveryTest, NullCallbackChangesNothing) {
  Seen first, second;
  session_.kavrel().SetCallBack(RecordA, &first);
  session_.kavrel().SetCallBack(nullptr, &second);
  DeliverOne();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 0);

  session_.kavrel().SetCallBack(RecordB, &second);  // a new one replaces it from the next frame
  DeliverOne();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
}

// SetCallBack and SetPlayHandle write into a frame delivery that already exists, and the session
// keeps no copy to apply later. Callers must therefore have the delivery in place before they
// register.
TEST(KavrelFrameDeliveryWithoutFrameDelivery, SetCallBackStoresNothing) {
  PlantedSession session;
  Seen seen;
  session.kavrel().SetCallBack(RecordA, &seen);
  session.kavrel().SetPlayHandle(4);
  // A delivery added afterwards never heard of the callback.
  FrameDelivery& delivery = session.AddFrameDelivery();
  FrameInfo info;
  info.videoLength = 8;
  std::uint8_t bytes[8] = {};
  delivery.Deliver(info, bytes, sizeof bytes);
  EXPECT_EQ(seen.calls, 0);
}

}  // namespace
}  // namespace kavrel
