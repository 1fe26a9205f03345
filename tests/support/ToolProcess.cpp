// tests/support/ToolProcess.cpp - fork/exec with both output pipes read through poll.
#include "support/ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kavrel::test {

// Failures before the child exists return the untouched result: exitCode -1 and no output.
ToolResult RunTool(const std::string& binary, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout) {
  ToolResult result;
  int outPipe[2], errPipe[2];
  // O_CLOEXEC drops the original pipe ends at exec, while the copies dup2 makes lack the flag and
  // survive as the tool's output and error.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  // Built before the fork because allocating memory is not async-signal-safe in the child. The
  // pointers borrow from binary and args, which outlive the call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    execv(binary.c_str(), argv.data());
    // _exit leaves without running exit handlers or flushing stdio buffers copied from the parent.
    // 127 is the shell's code for a command not found.
    _exit(127);
  }
  // While the parent held a write end, its reads would never see the end of the pipe.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  // Both pipes are polled together, so a tool that fills one while the other is quiet does not
  // block.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int openPipes = 2;
  while (openPipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is also answered with a read, since data may remain and the zero-length read is
      // what closes the pipe.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor.
        fds[i].fd = -1;
        --openPipes;
      }
    }
  }
  // The child has not been waited for yet, so its pid cannot have passed to another process.
  if (timedOut) kill(pid, SIGKILL);
  for (pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    result.exitCode = -1;
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A tool ended by SIGSEGV (11) reports 139.
    result.exitCode = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace kavrel::test
