// The player table: the loader until a player is asked for, then the real library, a test's
// table while one is set.
#include "delivery/VardoBinding.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kavrel/VardoDecoder.h"
#include "player/VardoState.h"

namespace kavrel {
namespace {

// Each case runs in a process of its own under CTest; run together in one process, the cases
// after the first CreateInstance find the library open already.
#define SKIP_IF_THE_PLAYER_WAS_OPENED()    \
  if (PlayerLoadAttemptsForTesting() != 0) \
  GTEST_SKIP() << "an earlier case of this process opened the player library"

// Before any opening, both accessors return the same loader table. Its entries can be called with
// any handle, here 1, and the attempt counter proves that none of them tried to load the library.
TEST(VardoBinding, NothingIsOpenedUntilAPlayerIsAskedFor) {
  SKIP_IF_THE_PLAYER_WAS_OPENED();
  EXPECT_EQ(&Player(), &RealPlayerApi());
  // Without a library no handle exists: every call but CreateInstance answers 0 and opens
  // nothing.
  const PlayerApi& player = Player();
  std::int32_t volume = 7;
  const std::uint8_t byte = 0;
  // The calls happen while this array is being built; the loop below only compares the answers
  // already collected.
  const struct {
    const char* function;
    std::int32_t answer;
  } cases[] = {
      {"ReleaseInstance", player.ReleaseInstance(1)},
      {"InitPlayInstance", player.InitPlayInstance(1, nullptr)},
      {"StartPlayStream", player.StartPlayStream(1)},
      {"CaptureBitmap", player.CaptureBitmap(1, "snapshot.bmp")},
      {"SetDigitalZoom", player.SetDigitalZoom(1, 0, 0, 8, 8)},
      {"SetAudioParam", player.SetAudioParam(1, 1, 2, 3, 4, 5)},
      {"SetAudio", player.SetAudio(1, 1)},
      {"GetVolume", player.GetVolume(1, &volume)},
      {"SetVolume", player.SetVolume(1, 80)},
      {"SetSpeed", player.SetSpeed(1, 2)},
      {"NotifySeek", player.NotifySeek(1, 5, 6)},
      {"SendVideoFrame", player.SendVideoFrame(1, &byte, 1, 0, 0, 0, 0, 0, 0)},
      {"SendAudioFrame", player.SendAudioFrame(1, &byte, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, 0) << c.function;
  // GetVolume answered 0 without touching the output.
  EXPECT_EQ(volume, 7);
  EXPECT_EQ(PlayerLoadAttemptsForTesting(), 0);
  EXPECT_EQ(&Player(), &player);
}

TEST(VardoBinding, FirstCreateInstanceOpensTheLibraryAndPutsItsTableInPlace) {
  SKIP_IF_THE_PLAYER_WAS_OPENED();
  // Kept to show that opening swaps in another table instead of filling this one. A reference
  // taken from Player() earlier goes on naming the loader, so code that wants the library's table
  // must call Player() again.
  const PlayerApi* loader = &Player();
  const std::int32_t instance = Player().CreateInstance(3, 4);
  ASSERT_NE(instance, 0);
  EXPECT_EQ(PlayerLoadAttemptsForTesting(), 1);
  EXPECT_NE(&Player(), loader);
  // RealPlayerApi moves along with Player: it named the loader before the opening and names the
  // library's table now.
  EXPECT_EQ(&Player(), &RealPlayerApi());
#if !defined(_WIN32)
  // The stand-in this test links is the library the binding found: the same functions.
  EXPECT_EQ(Player().CreateInstance, &VARDO_CreateInstance);
  EXPECT_EQ(Player().SendAudioFrame, &VARDO_SendAudioFrame);
#endif
  VardoState state{};
  ASSERT_EQ(VARDO_InspectInstance(instance, &state), 1);
  EXPECT_EQ(state.createArg1, 3);
  EXPECT_EQ(state.createArg2, 4);
  // A second session does not open it again.
  const std::int32_t second = Player().CreateInstance(5, 6);
  EXPECT_NE(second, 0);
  EXPECT_EQ(PlayerLoadAttemptsForTesting(), 1);
  EXPECT_EQ(Player().ReleaseInstance(second), 1);
  EXPECT_EQ(Player().ReleaseInstance(instance), 1);
}

// Eight threads are held at a gate and released together, so that their first CreateInstance calls
// overlap. However they interleave, there must be one load attempt and a usable instance for each
// thread.
TEST(VardoBinding, SessionsAskingAtOnceShareOneOpening) {
  SKIP_IF_THE_PLAYER_WAS_OPENED();
  constexpr int kThreads = 8;
  std::mutex mutex;
  // Serves both directions: the workers report their arrival through it and the main thread gives
  // the start signal.
  std::condition_variable go;
  int waiting = 0;
  bool started = false;
  std::vector<std::int32_t> instances(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        // Has to wake all waiters, since the main thread and the workers wait on the same
        // variable. A single wake-up could go to a worker, which would sleep again and leave the
        // main thread waiting.
        go.notify_all();
        go.wait(lock, [&] { return started; });
      }
      // Runs outside the lock, or the calls would be serialised and the race never tried. Each
      // thread writes its own element of a vector sized beforehand, so the results need no lock.
      instances[i] = Player().CreateInstance(i, 0);
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    go.wait(lock, [&] { return waiting == kThreads; });
    started = true;
  }
  go.notify_all();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(PlayerLoadAttemptsForTesting(), 1);
  const std::set<std::int32_t> distinct(instances.begin(), instances.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(distinct.count(0), 0u);
  // Compared with exactly 8, so no instance may be left over from before this case.
  EXPECT_EQ(VARDO_InspectInstanceCount(), kThreads);
  for (std::int32_t instance : instances) EXPECT_EQ(Player().ReleaseInstance(instance), 1);
}

TEST(VardoBinding, TestTableStandsInAndNullRestoresTheRealLibrary) {
  const PlayerApi* real = &RealPlayerApi();
  EXPECT_EQ(&Player(), real);
  // A copy of the current table with one entry replaced; the other entries keep their functions.
  PlayerApi fake = RealPlayerApi();
  fake.SetSpeed = [](std::int32_t, std::int32_t) { return 9; };
  // The table is used by address, not copied, as the check against &fake below shows. It must
  // outlive its use and be taken out with null before fake goes out of scope.
  SetPlayerApiForTesting(&fake);
  EXPECT_EQ(Player().SetSpeed(1, 1), 9);
  SetPlayerApiForTesting(nullptr);
  EXPECT_EQ(&Player(), real);

  // A test's table stays in place when the library is opened meanwhile.
  SetPlayerApiForTesting(&fake);
  // Opens the library through the real table while the fake is in force. The opening must update
  // only what null restores later.
  const std::int32_t instance = RealPlayerApi().CreateInstance(1, 2);
  ASSERT_NE(instance, 0);
  EXPECT_EQ(&Player(), &fake);
  SetPlayerApiForTesting(nullptr);
  // Compared with a new call and not with real, which still names the loader if this case was the
  // one that opened the library.
  EXPECT_EQ(&Player(), &RealPlayerApi());
  EXPECT_EQ(PlayerLoadAttemptsForTesting(), 1);
  EXPECT_EQ(Player().ReleaseInstance(instance), 1);
}

// Needs no skip, since it holds whether the library is opened here or was open already.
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
  // Once released, the handle is unknown to the player, so inspecting it answers 0.
  EXPECT_EQ(VARDO_InspectInstance(instance, &state), 0);
}

}  // namespace
}  // namespace kavrel
