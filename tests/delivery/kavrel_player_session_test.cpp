// The pass-through methods on sessions built by InitModel, against the stand-in player.
#include <gtest/gtest.h>

#include <cstdint>

#include "kavrel/Kavrel.h"
#include "player/VardoState.h"
#include "support/PlantedSession.h"

namespace {

using kavrel::TestAccess;

// Takes a fresh snapshot on each call, so it has to be called again after every step. If the
// instance is unknown, the check fails but the test goes on with a zeroed state.
VardoState StateOf(Kavrel& kavrel) {
  VardoState state{};
  EXPECT_EQ(VARDO_InspectInstance(TestAccess::SessionOf(kavrel)->playerInstance, &state), 1);
  return state;
}

TEST(KavrelPlayerSession, MethodsSteerTheSessionsOwnInstance) {
  // The count is compared with its value at the start, so instances left by other tests do not
  // matter. The inner block ends the session's life before the last comparison.
  const std::int32_t before = VARDO_InspectInstanceCount();
  {
    Kavrel kavrel;
    ASSERT_TRUE(kavrel.InitModel(true, 7, 8));
    // Stops the test here, because with instance 0 the calls below would mostly answer -100 and
    // hide the real cause.
    ASSERT_NE(TestAccess::SessionOf(kavrel)->playerInstance, 0);
    EXPECT_EQ(VARDO_InspectInstanceCount(), before + 1);
    EXPECT_EQ(StateOf(kavrel).createArg1, 7);
    EXPECT_EQ(StateOf(kavrel).createArg2, 8);

    int window = 0;
    kavrel.SetWindowHwnd(&window);
    EXPECT_EQ(StateOf(kavrel).window, &window);
    EXPECT_EQ(StateOf(kavrel).playing, 1);

    std::int32_t volume = -1;
    EXPECT_EQ(kavrel.GetAudioVolume(volume), 0);
    EXPECT_EQ(volume, 50);
    EXPECT_EQ(kavrel.SetAudioVolume(80), 0);
    EXPECT_EQ(kavrel.GetAudioVolume(volume), 0);
    EXPECT_EQ(volume, 80);
    EXPECT_EQ(kavrel.StartAudio(), 0);
    EXPECT_EQ(StateOf(kavrel).soundOn, 1);
    EXPECT_EQ(kavrel.StopAudio(), 0);
    EXPECT_EQ(StateOf(kavrel).soundOn, 0);
    EXPECT_EQ(kavrel.SetSpeed(4), 0);
    EXPECT_EQ(StateOf(kavrel).speed, 4);
    EXPECT_EQ(kavrel.SetDigitalZoom(1, 2, 3, 4), 0);
    // The last of the four values; it lands here only if none was lost or shifted on the way.
    EXPECT_EQ(StateOf(kavrel).zoom[3], 4);
    EXPECT_TRUE(kavrel.SetAudioParam(1, 2, 3, 4, 5));
    // The stand-in has no picture to write.
    EXPECT_EQ(kavrel.CaptureBitmap("/tmp/kavrel-snapshot.bmp"), -1);
  }
  EXPECT_EQ(VARDO_InspectInstanceCount(), before);  // the teardown released it
}

// The session exists but its instance is 0, which gives the same -100 as no session at all. The
// output volume keeps its 9.
TEST(KavrelPlayerSession, WithoutThePlayerOnlySetAudioParamAsksIt) {
  Kavrel kavrel;
  ASSERT_TRUE(kavrel.InitModel(false, 0, 0));
  std::int32_t volume = 9;
  EXPECT_EQ(kavrel.StartAudio(), -100);
  EXPECT_EQ(kavrel.GetAudioVolume(volume), -100);
  EXPECT_EQ(volume, 9);
  EXPECT_EQ(kavrel.SetSpeed(1), -100);
  EXPECT_EQ(kavrel.CaptureBitmap(nullptr), -100);
  // Instance 0 is unknown to the stand-in, which answers 0.
  EXPECT_FALSE(kavrel.SetAudioParam(1, 2, 3, 4, 5));
}

}  // namespace
