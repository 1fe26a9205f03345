// tests/support/ChildProcess.h - runs a piece of a test in a forked child process.
//
// Fork only while the test process runs no other thread. The child runs body and leaves with
// _exit(body's result), never returning into the test framework. Two pipes let each side say
// it has reached a point (a lock taken, say) so the other can wait for that with a bound.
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
};

}  // namespace kavrel::test
