// The log shared between processes: whole lines from concurrent writers, and a writer killed
// while it holds the log's lock does not stop the others.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "log/Log.h"
#include "platform/Event.h"
#include "platform/FileSystem.h"
#include "platform/ProcessLock.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
namespace log = kavrel::log;
using kavrel::platform::Event;
using kavrel::platform::ProcessLock;
using kavrel::test::ChildProcess;
using kavrel::test::ReadFileBytes;
using kavrel::test::TempDir;

constexpr int kGenerousMs = 60000;
// What ends every line the log writes.
const std::string kEol = kavrel::platform::LineEnding();
constexpr int kLinesPerWriter = 10000;
// Every 50th line is longer than stdio's buffer, so it reaches the file in several writes and
// only the lock keeps another process's line out of its middle. All lines stay below the
// rotation size together.
constexpr int kLongLineEvery = 50;
constexpr std::size_t kLongLinePadding = 6000;

bool PlentyOfSpace(const char*, std::uint64_t* bytes) {
  *bytes = 1ull << 40;
  return true;
}

class LogProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.File("bin"));
    const std::string executable = dir_.File("bin/host");
    log::SetExecutablePathForTesting(executable.c_str());
    log::SetFreeSpaceQueryForTesting(&PlentyOfSpace);
    log::InitLog();
  }

  void TearDown() override {
    log::ReleaseLog();
    log::EnableLog(0);
    log::SetExecutablePathForTesting(nullptr);
    log::SetFreeSpaceQueryForTesting(nullptr);
  }

  std::string Active() const { return dir_.File("bin/log/Kavrel.log"); }
  // The log folder exactly as the log names it: on Windows the lock's name is taken from its
  // text.
  static std::string Folder() {
    char folder[4096];
    return log::CopyLogFolder(folder, sizeof folder) > 0 ? std::string(folder) : std::string();
  }

  TempDir dir_;
};

TEST_F(LogProcessesTest, TwoProcessesWritingAtOnceLeaveEveryLineWhole) {
  // Both children inherit the set-up log; each must take the lock on a descriptor of its own.
  const std::string padding(kLongLinePadding, 'p');
  auto writer = [&padding](int id) {
    return [id, &padding](ChildProcess& self) {
      if (!self.WaitGo(kGenerousMs)) return 2;
      for (int i = 0; i < kLinesPerWriter; ++i) {
        log::WriteLog("writer %d line %d%s", id, i, i % kLongLineEvery == 0 ? padding.c_str() : "");
      }
      return 0;
    };
  };
  ChildProcess first(writer(1));
  ChildProcess second(writer(2));
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(second.started());
  first.SignalGo();
  second.SignalGo();
  EXPECT_EQ(first.WaitExit(kGenerousMs), 0);
  EXPECT_EQ(second.WaitExit(kGenerousMs), 0);

  const std::string text = ReadFileBytes(Active());
  ASSERT_LT(text.size(), static_cast<std::size_t>(log::kMaxLogSize));  // no rotation in between
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::regex whole(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] : ThreadID\[(\d+)\] : writer ([12]) line (\d+)(p*))" +
      kEol.substr(0, kEol.size() - 1));  // getline keeps what comes before the '\n'
  std::set<int> seen[3];
  std::set<std::string> threadIds[3];
  std::istringstream lines(text);
  std::string line;
  int broken = 0;
  while (std::getline(lines, line)) {
    std::smatch parts;
    if (!std::regex_match(line, parts, whole)) {
      if (++broken <= 5) ADD_FAILURE() << "broken line: " << line.substr(0, 120);
      continue;
    }
    const int id = std::stoi(parts[2]);
    const int index = std::stoi(parts[3]);
    const std::size_t expectedPadding = index % kLongLineEvery == 0 ? kLongLinePadding : 0;
    threadIds[id].insert(parts[1]);
    EXPECT_EQ(parts[4].length(), expectedPadding) << "line " << index;
    EXPECT_TRUE(seen[id].insert(index).second) << "twice: " << line;
  }
  EXPECT_EQ(broken, 0);
  for (int id : {1, 2}) {
    EXPECT_EQ(seen[id].size(), static_cast<std::size_t>(kLinesPerWriter)) << "writer " << id;
    EXPECT_EQ(threadIds[id].size(), 1u);
  }
  EXPECT_NE(threadIds[1], threadIds[2]);
}

TEST_F(LogProcessesTest, AWriterKilledWhileHoldingTheLockDoesNotStopTheNextLine) {
  const std::string folder = Folder();
  ChildProcess holder([&folder](ChildProcess& self) {
    ProcessLock lock;  // the lock every process of the module writes under
    if (!lock.OpenIn(folder.c_str(), log::kModuleName) || !lock.Lock()) return 1;
    self.SignalReady();
    ChildProcess::SleepUntilKilled();
  });
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(holder.WaitReady(kGenerousMs));
  {
    ProcessLock probe;
    ASSERT_TRUE(probe.OpenIn(folder.c_str(), log::kModuleName));
    EXPECT_FALSE(probe.TryLock());  // the child really holds it
  }
  holder.Kill();
  EXPECT_EQ(holder.WaitExit(kGenerousMs), ChildProcess::kKilledExitCode);

  auto* written = new Event;  // left to a writer that never returns, should it hang
  std::thread writer([written] {
    log::WriteLog("after the holder died");
    written->Set();
  });
  if (!written->Wait(kGenerousMs)) {
    ADD_FAILURE() << "WriteLog still waits for the dead holder's lock";
    writer.detach();
    return;
  }
  writer.join();
  delete written;
  EXPECT_NE(ReadFileBytes(Active()).find("] : after the holder died" + kEol), std::string::npos);
}

// A process of the user's that holds the lock and never lets go costs a writer one bounded
// wait per line, never the stream: the line is dropped and counted.
TEST_F(LogProcessesTest, ALockHeldForEverDropsTheLineInsteadOfWaiting) {
  const std::string folder = Folder();
  ASSERT_FALSE(folder.empty());
  ChildProcess holder([&folder](ChildProcess& self) {
    ProcessLock lock;
    if (!lock.OpenIn(folder.c_str(), log::kModuleName) || !lock.Lock()) return 1;
    self.SignalReady();
    ChildProcess::SleepUntilKilled();
  });
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(holder.WaitReady(kGenerousMs));
  const std::uint64_t droppedBefore = log::DroppedLineCount();
  auto* written = new Event;  // left to a writer that never returns, should it hang
  std::thread writer([written] {
    for (int i = 0; i < 3; ++i) log::WriteLog("while another process holds the lock %d", i);
    written->Set();
  });
  const bool returned = written->Wait(kGenerousMs);
  holder.Kill();
  EXPECT_EQ(holder.WaitExit(kGenerousMs), ChildProcess::kKilledExitCode);
  if (!returned) {
    ADD_FAILURE() << "WriteLog waits for a lock another process holds";
    writer.detach();
    return;
  }
  writer.join();
  delete written;
  EXPECT_EQ(log::DroppedLineCount(), droppedBefore + 3);
  EXPECT_EQ(ReadFileBytes(Active()).find("while another process holds the lock"),
            std::string::npos);
}

}  // namespace
