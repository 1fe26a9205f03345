// A process whose player library cannot be used: none can be found, or the one found beside the
// program lacks a function (KAVREL_PLAYER_SITUATION says which; CMakeLists.txt builds this file
// once for each). Decode-callback sessions work all the same and never open it; every
// InitModel(true, ...) answers false and logs the library's name and the loader's reason.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/VardoBinding.h"
#include "kavrel/Kavrel.h"
#include "support/LogCapture.h"
#include "support/NssServer.h"
#include "support/SyntheticFrames.h"

#ifndef KAVREL_PLAYER_REASON
#error "KAVREL_PLAYER_REASON: what the log gives as the reason (CMakeLists.txt defines it)"
#endif

namespace kavrel {
namespace {

using namespace std::chrono_literals;

// Frames the decode callback saw.
struct Counted {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint32_t frames = 0;

  static void Callback(_DECODEINFO*, std::int32_t, unsigned char*, std::int32_t, void* user) {
    auto* self = static_cast<Counted*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->frames;
    self->changed.notify_all();
  }
  bool WaitFor(std::uint32_t count, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return frames >= count; });
  }
};

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

const std::string kLogLine = std::string("InitModel: no player: the player library ") +
                             PlayerLibraryName() + " cannot be used: ";

TEST(WithoutAPlayerLibrary, DecodeCallbackSessionReceivesEveryFrameAndOpensNothing) {
#ifndef KAVREL_NSS_SERVER
  GTEST_SKIP() << "nss-server not built";
#else
  test::StreamConfig c;
  c.frames = 40;
  c.fps = 200;
  test::NssServer server(KAVREL_NSS_SERVER, [&] {
    std::vector<std::string> args = {"--transport", "udp"};
    for (const std::string& a : test::StreamArgs(c)) args.push_back(a);
    return args;
  }());
  ASSERT_TRUE(server.Start()) << server.error();
  Counted got;
  {
    Kavrel session;
    ASSERT_TRUE(session.InitModel(false, 0, 0));
    session.SetCallBack(&Counted::Callback, &got);
    session.SetNssProtocolVersion(259);
    ASSERT_TRUE(session.InitNetwork("127.0.0.1", server.port(), 0, 0, 0, 0));
    ASSERT_TRUE(session.RemoteMediaRequery("ch1", 3, 9));
    ASSERT_TRUE(session.Start());
    EXPECT_TRUE(got.WaitFor(c.frames, 30s)) << "got " << got.frames << " frames";
    session.Stop();
  }
  EXPECT_EQ(PlayerLoadAttemptsForTesting(), 0);
#endif
}

TEST(WithoutAPlayerLibrary, InitModelWithThePlayerAnswersFalseAndLogsWhy) {
  test::LogCapture capture;
  Kavrel session;
  // Each ask answers false and says why; the library is tried once only.
  const struct {
    std::uint32_t arg1;
    std::uint32_t arg2;
  } asks[] = {{0, 0}, {11, 22}, {0xFFFFFFFFu, 1}};
  for (const auto& ask : asks) {
    EXPECT_FALSE(session.InitModel(true, ask.arg1, ask.arg2)) << ask.arg1 << ", " << ask.arg2;
  }
  EXPECT_EQ(PlayerLoadAttemptsForTesting(), 1);
  // The session is not spoilt: built for the decode callback it is ready.
  EXPECT_TRUE(session.InitModel(false, 0, 0));
  EXPECT_FALSE(Kavrel().InitModel(true, 1, 2));

  const std::string text = capture.Text();
  EXPECT_EQ(Occurrences(text, kLogLine), std::size(asks) + 1) << text;
  EXPECT_EQ(Occurrences(text, KAVREL_PLAYER_REASON), std::size(asks) + 1) << text;
  EXPECT_EQ(PlayerLoadAttemptsForTesting(), 1);
}

TEST(WithoutAPlayerLibrary, SessionsAskingAtOnceAllAnswerFalseAfterOneAttempt) {
  test::LogCapture capture;
  constexpr int kThreads = 8;
  std::mutex mutex;
  std::condition_variable go;
  int waiting = 0;
  bool started = false;
  std::atomic<int> built{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      Kavrel session;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        go.notify_all();
        go.wait(lock, [&] { return started; });
      }
      if (session.InitModel(true, 1, 2)) built.fetch_add(1);
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    go.wait(lock, [&] { return waiting == kThreads; });
    started = true;
  }
  go.notify_all();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(built.load(), 0);
  EXPECT_EQ(PlayerLoadAttemptsForTesting(), 1);
  EXPECT_EQ(Occurrences(capture.Text(), kLogLine), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace kavrel
