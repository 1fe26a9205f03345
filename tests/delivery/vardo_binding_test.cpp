// The player table: the real library by default, a test's table while one is set.
#include "delivery/VardoBinding.h"

#include <gtest/gtest.h>

#include "kavrel/VardoDecoder.h"
#include "player/VardoState.h"

namespace kavrel {
namespace {

TEST(VardoBinding, DefaultsToTheRealLibraryAndIsRestoredByNull) {
  EXPECT_EQ(&Player(), &RealPlayerApi());
#if !defined(_WIN32)
  // On Windows the constant table holds the import stubs, whose addresses are not the DLL's:
  // RealTableReachesTheStandInPlayer shows where its entries lead.
  EXPECT_EQ(Player().CreateInstance, &VARDO_CreateInstance);
  EXPECT_EQ(Player().SendAudioFrame, &VARDO_SendAudioFrame);
#endif

  PlayerApi fake = RealPlayerApi();
  fake.SetSpeed = [](std::int32_t, std::int32_t) { return 9; };
  SetPlayerApiForTesting(&fake);
  EXPECT_EQ(Player().SetSpeed(1, 1), 9);
  SetPlayerApiForTesting(nullptr);
  EXPECT_EQ(&Player(), &RealPlayerApi());
}

TEST(VardoBinding, RealTableReachesTheStandInPlayer) {
  const std::int32_t instance = Player().CreateInstance(3, 4);
  ASSERT_NE(instance, 0);
  EXPECT_EQ(Player().SetVolume(instance, 80), 1);
  std::int32_t volume = 0;
  EXPECT_EQ(Player().GetVolume(instance, &volume), 1);
  EXPECT_EQ(volume, 80);
  EXPECT_EQ(Player().NotifySeek(instance, 5, 6), 1);
  VardoState state{};
  ASSERT_EQ(VARDO_InspectInstance(instance, &state), 1);
  EXPECT_EQ(state.seekBase, 5);
  EXPECT_EQ(state.seekOffset, 6);
  EXPECT_EQ(Player().ReleaseInstance(instance), 1);
  EXPECT_EQ(VARDO_InspectInstance(instance, &state), 0);
}

}  // namespace
}  // namespace kavrel
