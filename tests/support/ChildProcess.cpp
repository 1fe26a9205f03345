/*
 * Forks a child that runs the given body and ties it to the parent with two pipes, one per
 * direction, where each signal is a single byte. The constructor runs on in both processes: the
 * child leaves through _exit inside it, while the parent returns and goes on to wait, signal, kill
 * and reap. Once reaped_ is set, the pid is neither signalled nor waited for again, since the
 * system may give it to another process.
 */
#include "support/ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace kavrel::test {

namespace {

void SendByte(int fd) {
  const char byte = 1;
  while (write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

bool ReceiveByte(int fd, int timeoutMs) {
  if (fd < 0) return false;
  pollfd entry{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&entry, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) return false;
  char byte = 0;
  return read(fd, &byte, 1) == 1;  // 0 bytes: the other side ended without signalling
}

}  // namespace

ChildProcess::ChildProcess(const std::function<int(ChildProcess&)>& body) {
  // A child that ended early must fail the test, not kill it through SIGPIPE on SignalGo().
  signal(SIGPIPE, SIG_IGN);
  int ready[2];
  int go[2];
  if (pipe(ready) != 0) return;
  if (pipe(go) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  readyRead_ = ready[0];
  readyWrite_ = ready[1];
  goRead_ = go[0];
  goWrite_ = go[1];
  pid_ = fork();
  if (pid_ == 0) {
    close(readyRead_);
    close(goWrite_);
    readyRead_ = goWrite_ = -1;
    _exit(body(*this));
  }
  // With the parent's copy of the write end closed, the child's end closes the pipe, so WaitReady
  // wakes at once and reads 0 bytes instead of running into its timeout.
  close(readyWrite_);
  close(goRead_);
  readyWrite_ = goRead_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    Kill();
    WaitExit(10000);
  }
  if (readyRead_ >= 0) close(readyRead_);
  if (goWrite_ >= 0) close(goWrite_);
}

void ChildProcess::SleepUntilKilled() {
  for (;;) pause();
}

void ChildProcess::SignalReady() { SendByte(readyWrite_); }

bool ChildProcess::WaitGo(int timeoutMs) { return ReceiveByte(goRead_, timeoutMs); }

bool ChildProcess::WaitReady(int timeoutMs) { return ReceiveByte(readyRead_, timeoutMs); }

void ChildProcess::SignalGo() { SendByte(goWrite_); }

void ChildProcess::Kill() {
  if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
}

int ChildProcess::WaitExit(int timeoutMs) {
  if (pid_ <= 0 || reaped_) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    // WNOHANG gives 0 while the child runs, so the loop looks again every 2 ms until the deadline.
    // Exit code 3 comes back as 3, SIGKILL as 128 + 9 = 137.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace kavrel::test
