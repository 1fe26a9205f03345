// tests/support/ChildProcess.h - runs a piece of a test in a child process.
//
// POSIX: the child is forked. Fork only while the test process runs no other thread. The
// child runs body and leaves with _exit(body's result), never returning into the test
// framework. Two pipes let each side say it has reached a point (a lock taken, say) so the
// other can wait for that with a bound.
//
// Windows has no fork: the child is this test program again, started with a filter for the
// running test. It runs the test from its start up to the same ChildProcess (the nth of the
// test), runs body there and leaves with body's result. The TempDir objects it makes on the
// way are the parent's folders, in the same order, so paths made before the ChildProcess
// name the same files in both. Two named events stand for the pipes. Code before the
// ChildProcess therefore runs twice: keep it to set-up.
#pragma once

#include <sys/types.h>

#include <functional>

namespace kavrel::test {

class ChildProcess {
 public:
  // body runs in the child; it may call SignalReady() once.
  explicit ChildProcess(const std::function<int(ChildProcess&)>& body);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit code WaitExit gives for a child that Kill() ended (SIGKILL on POSIX).
  static constexpr int kKilledExitCode = 128 + 9;
  // Child side: waits until killed.
  [[noreturn]] static void SleepUntilKilled();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Child side.
  void SignalReady();
  // True once the parent called SignalGo(), false after timeoutMs.
  bool WaitGo(int timeoutMs);

  // Parent side. True once the child signalled, false after timeoutMs or if it ended first.
  bool WaitReady(int timeoutMs);
  void SignalGo();
  void Kill();
  // The exit code, 128 + the signal number for a child killed by a signal, or -1 when it has
  // not ended within timeoutMs (it is then killed).
  int WaitExit(int timeoutMs);

 private:
  pid_t pid_ = -1;
  int readyRead_ = -1;
  int readyWrite_ = -1;
  int goRead_ = -1;
  int goWrite_ = -1;
  bool reaped_ = false;
#if defined(_WIN32)
  void* process_ = nullptr;  // the child's process handle (parent side)
  void* ready_ = nullptr;    // the two events (both sides)
  void* go_ = nullptr;
#endif
};

}  // namespace kavrel::test
