// tests/support/ChildProcess_win.cpp - the child is this test program again, filtered to the
// running test; two named semaphores carry the ready and go signals (counted, like the bytes
// of the POSIX pipes).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WinProcess.h"

namespace kavrel::test {

namespace {

// Set in the child's environment only: the index of the ChildProcess whose body it runs, and the
// names of the two semaphores. Finding the first one set is how a process knows that it is the
// child.
constexpr const char* kChildIndex = "KAVREL_TEST_CHILD";
constexpr const char* kChildReady = "KAVREL_TEST_CHILD_READY";
constexpr const char* kChildGo = "KAVREL_TEST_CHILD_GO";

std::string RunningTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "";
}

// The position of a new ChildProcess among those of the running test.
int NextIndex() {
  // Parent and child both count from 0 as they run the test, so the same object gets the same
  // index in both: the second ChildProcess of a test is 1 on either side.
  static std::string countedTest;
  static int made = 0;
  const std::string test = RunningTestName();
  if (test != countedTest) {
    countedTest = test;
    made = 0;
  }
  return made++;
}

bool WaitSignal(void* semaphore, void* process, int timeoutMs) {
  if (semaphore == nullptr) return false;
  // The semaphore comes first because the wait reports the lowest index when both are signalled,
  // so a signal wins over the child's end. WaitGo passes no process, which leaves a count of 1 and
  // keeps the null handle out of the wait.
  HANDLE handles[2] = {semaphore, process};
  const DWORD count = process != nullptr ? 2 : 1;
  const DWORD result =
      ::WaitForMultipleObjects(count, handles, FALSE, timeoutMs < 0 ? INFINITE : timeoutMs);
  if (result == WAIT_OBJECT_0) return true;
  // The child may have signalled just before it ended.
  return result == WAIT_OBJECT_0 + 1 && ::WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0;
}

}  // namespace

ChildProcess::ChildProcess(const std::function<int(ChildProcess&)>& body) {
  const int index = NextIndex();
  if (const char* selected = std::getenv(kChildIndex)) {
    // This is a child. The ChildProcess objects before the selected one stay inert.
    if (std::atoi(selected) != index) return;
    ready_ = ::OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, std::getenv(kChildReady));
    go_ = ::OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, std::getenv(kChildGo));
    const int result = body(*this);
    // ExitProcess does not go through exit(), so buffered output is written out first. The child
    // ends here and never reaches the rest of the test.
    std::fflush(nullptr);
    ::ExitProcess(static_cast<UINT>(result));
  }
  // Process id and serial together keep the names apart between test programs running at once and
  // between the children of one program.
  static std::atomic<int> serial{0};
  const std::string base = "Local\\kavrel-test-child-" + std::to_string(::GetCurrentProcessId()) +
                           "-" + std::to_string(serial++);
  const std::string readyName = base + "-ready";
  const std::string goName = base + "-go";
  ready_ = ::CreateSemaphoreA(nullptr, 0, 1 << 20, readyName.c_str());
  go_ = ::CreateSemaphoreA(nullptr, 0, 1 << 20, goName.c_str());
  // Returning early leaves pid_ at -1, so started() is false; the destructor closes whichever
  // handle was made.
  if (ready_ == nullptr || go_ == nullptr) return;
  std::string folders;
  // Joined in order of creation, as in "a|b"; Windows allows no | in a file name, so the list
  // splits cleanly.
  for (const std::string& folder : internal::TempDirsOfRunningTest()) {
    folders += (folders.empty() ? "" : "|") + folder;
  }
  const std::vector<std::string> environment = {
      std::string(kChildIndex) + "=" + std::to_string(index),
      std::string(kChildReady) + "=" + readyName, std::string(kChildGo) + "=" + goName,
      std::string(internal::kChildTempDirs) + "=" + folders};
  win::Started started;
  std::string error;
  if (!win::Start(win::OwnPath(), {"--gtest_filter=" + RunningTestName()}, environment, false,
                  &started, &error)) {
    std::fprintf(stderr, "ChildProcess: %s\n", error.c_str());
    return;
  }
  // From here on the handle, not pid_, is what the waits and Kill() use; the destructor closes it.
  process_ = started.process;
  pid_ = static_cast<pid_t>(started.processId);
}

ChildProcess::~ChildProcess() {
  if (process_ != nullptr && !reaped_) {
    Kill();
    WaitExit(10000);
  }
  win::CloseHandleIfAny(process_);
  win::CloseHandleIfAny(ready_);
  win::CloseHandleIfAny(go_);
}

void ChildProcess::SleepUntilKilled() {
  for (;;) ::Sleep(INFINITE);
}

void ChildProcess::SignalReady() {
  if (ready_ != nullptr) ::ReleaseSemaphore(ready_, 1, nullptr);
}

bool ChildProcess::WaitGo(int timeoutMs) { return WaitSignal(go_, nullptr, timeoutMs); }

bool ChildProcess::WaitReady(int timeoutMs) { return WaitSignal(ready_, process_, timeoutMs); }

void ChildProcess::SignalGo() {
  if (go_ != nullptr) ::ReleaseSemaphore(go_, 1, nullptr);
}

void ChildProcess::Kill() {
  if (process_ != nullptr && !reaped_) win::Kill(process_, kKilledExitCode);
}

int ChildProcess::WaitExit(int timeoutMs) {
  if (process_ == nullptr || reaped_) return -1;
  int code = win::WaitExit(process_, timeoutMs);
  // code keeps its negative value through the kill, so a timeout stays distinct from the 137 that
  // Kill() passes as exit code.
  if (code < 0) {
    win::Kill(process_, kKilledExitCode);
    win::WaitExit(process_, -1);
  }
  reaped_ = true;
  return code;
}

}  // namespace kavrel::test
