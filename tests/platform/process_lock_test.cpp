// The machine-wide lock: re-entrant within a process, excluding across processes, and gone
// with a holder that is killed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/ProcessLock.h"
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif
#include "support/ChildProcess.h"
#include "support/TempDir.h"

// These tests take locks through assertions and re-enter them on purpose, which the static
// analysis cannot follow.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

using kavrel::platform::ProcessLock;
using kavrel::test::ChildProcess;
using kavrel::test::TempDir;

constexpr int kGenerousMs = 20000;
constexpr const char* kName = "KavrelLockTest";

// Polls TryLock until it succeeds or the bound passes; holds the lock on success.
bool TryLockWithin(ProcessLock& lock, int boundMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (!lock.TryLock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ProcessLock, RejectsNamesThatAreNotOnePathComponent) {
  TempDir dir;
  ProcessLock lock;
  for (const char* name : {"", "a/b", ".", ".."}) {
    EXPECT_FALSE(lock.OpenIn(dir.path().c_str(), name)) << name;
  }
  EXPECT_FALSE(lock.IsOpen());
  EXPECT_FALSE(lock.Lock());  // not open: nothing is held
  EXPECT_TRUE(lock.OpenIn(dir.path().c_str(), kName));
  EXPECT_TRUE(lock.IsOpen());
  lock.Close();
  EXPECT_FALSE(lock.IsOpen());
}

TEST(ProcessLock, HolderTakesItAgainAndOtherThreadsWait) {
  TempDir dir;
  ProcessLock lock;
  ASSERT_TRUE(lock.OpenIn(dir.path().c_str(), kName));
  ASSERT_TRUE(lock.Lock());
  ASSERT_TRUE(lock.Lock());  // re-entrant: no deadlock
  std::atomic<bool> otherHolds{false};
  std::thread other([&] {
    if (lock.Lock()) {
      otherHolds = true;
      lock.Unlock();
    }
  });
  lock.Unlock();
  EXPECT_FALSE(otherHolds);  // one hold is left
  lock.Unlock();
  other.join();
  EXPECT_TRUE(otherHolds);
}

TEST(ProcessLock, TwoDescriptionsOfOneNameExcludeEachOther) {
  TempDir dir;
  ProcessLock first;
  ProcessLock second;
  ASSERT_TRUE(first.OpenIn(dir.path().c_str(), kName));
  ASSERT_TRUE(second.OpenIn(dir.path().c_str(), kName));
  ASSERT_TRUE(first.Lock());
  ASSERT_TRUE(first.Lock());
  first.Unlock();
  EXPECT_FALSE(second.TryLock());  // one hold is left
  first.Unlock();
  EXPECT_TRUE(second.TryLock());
  second.Unlock();
}

TEST(ProcessLock, AKilledHolderDoesNotBlockTheNextLock) {
  TempDir dir;
  ChildProcess child([&](ChildProcess& self) {
    ProcessLock lock;
    if (!lock.OpenIn(dir.path().c_str(), kName) || !lock.Lock()) return 1;
    self.SignalReady();
    ChildProcess::SleepUntilKilled();
  });
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.WaitReady(kGenerousMs));
  ProcessLock lock;
  ASSERT_TRUE(lock.OpenIn(dir.path().c_str(), kName));
  EXPECT_FALSE(lock.TryLock());  // the child really holds it
  child.Kill();
  EXPECT_EQ(child.WaitExit(kGenerousMs), ChildProcess::kKilledExitCode);
  EXPECT_TRUE(TryLockWithin(lock, kGenerousMs));
  lock.Unlock();
}

// Another process holding the lock makes a bounded take give up at its bound, holding nothing;
// a thread of this process holding it does the same.
TEST(ProcessLock, ABoundedTakeGivesUpWhileAnotherHolds) {
  TempDir dir;
  ChildProcess child([&](ChildProcess& self) {
    ProcessLock lock;
    if (!lock.OpenIn(dir.path().c_str(), kName) || !lock.Lock()) return 1;
    self.SignalReady();
    ChildProcess::SleepUntilKilled();
  });
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.WaitReady(kGenerousMs));
  ProcessLock lock;
  ASSERT_TRUE(lock.OpenIn(dir.path().c_str(), kName));
  EXPECT_FALSE(lock.LockFor(30));
  child.Kill();
  EXPECT_EQ(child.WaitExit(kGenerousMs), ChildProcess::kKilledExitCode);
  ASSERT_TRUE(lock.LockFor(kGenerousMs));
  std::atomic<bool> taken{true};
  std::thread other([&] {
    taken = lock.LockFor(30);
    if (taken) lock.Unlock();
  });
  other.join();
  EXPECT_FALSE(taken) << "held by this thread";
  lock.Unlock();
}

#ifndef _WIN32
// The lock file is the user's alone: made 0600, and one that another user made is refused
// (they could hold it for ever).
TEST(ProcessLock, TheLockFileIsTheUsersAlone) {
  TempDir dir;
  {
    ProcessLock lock;
    ASSERT_TRUE(lock.OpenIn(dir.path().c_str(), kName));
  }
  struct stat st {};
  const std::string path = dir.path() + "/" + kName + ".lock";
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ProcessLock lock;
  EXPECT_FALSE(lock.OpenIn(dir.path().c_str(), kName));
}
#endif

TEST(ProcessLock, AForkedChildDoesNotShareItsParentsHold) {
  // flock() holds belong to the open file description, which fork() shares: a child locking
  // through the inherited descriptor would "get" the lock its parent holds.
  TempDir dir;
  ProcessLock lock;
  ASSERT_TRUE(lock.OpenIn(dir.path().c_str(), kName));
  ChildProcess child([&](ChildProcess& self) {
    if (!self.WaitGo(kGenerousMs)) return 2;
    if (lock.TryLock()) return 1;  // parent holds it now
    self.SignalReady();
    if (!self.WaitGo(kGenerousMs)) return 2;
    if (!lock.TryLock()) return 3;  // parent let go
    lock.Unlock();
    return 0;
  });
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(lock.Lock());
  child.SignalGo();
  const bool childSawItHeld = child.WaitReady(kGenerousMs);
  lock.Unlock();
  child.SignalGo();
  EXPECT_TRUE(childSawItHeld);
  EXPECT_EQ(child.WaitExit(kGenerousMs), 0);
  EXPECT_TRUE(lock.TryLock());  // the child's lock and unlock left ours usable
  lock.Unlock();
}

TEST(ProcessLock, AReplacedLockFileIsFollowed) {
  TempDir dir;
  ProcessLock first;
  ProcessLock second;
  ASSERT_TRUE(first.OpenIn(dir.path().c_str(), kName));
  std::remove(dir.File(std::string(kName) + ".lock").c_str());  // a cleaner removed it
  ASSERT_TRUE(second.OpenIn(dir.path().c_str(), kName));        // makes a new file
  ASSERT_TRUE(first.Lock());  // finds its file gone and locks the new one
  EXPECT_FALSE(second.TryLock());
  first.Unlock();
  EXPECT_TRUE(second.TryLock());
  second.Unlock();
}

}  // namespace
