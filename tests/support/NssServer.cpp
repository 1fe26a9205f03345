// tests/support/NssServer.cpp - spawning nss-server and collecting its JSON lines.
#include "support/NssServer.h"

#if defined(_WIN32)
#include <windows.h>

#include "support/WinProcess.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cerrno>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>

namespace kavrel::test {

std::string NssEvent::Get(const std::string& key) const {
  // A missing field gives an empty string, so callers cannot tell it apart from a field that holds
  // one.
  const auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

// Only a text that is a whole decimal number counts: "42" gives 42, while "true", "1.5" and a
// missing field give otherwise.
std::int64_t NssEvent::Number(const std::string& key, std::int64_t otherwise) const {
  const std::string text = Get(key);
  if (text.empty()) return otherwise;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  return end != nullptr && *end == '\0' ? v : otherwise;
}

std::vector<std::uint8_t> NssEvent::bytes() const {
  const std::string hex = Get("hex");
  std::vector<std::uint8_t> out;
  // Setting bit 0x20 folds upper case onto lower case, so "4F" and "4f" both give 4 * 16 + 15 =
  // 79. Characters are not checked for being hex digits.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // The bound i + 1 drops an unpaired last digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

NssServer::NssServer(std::string binary, std::vector<std::string> args)
    : binary_(std::move(binary)), args_(std::move(args)) {}

#if defined(_WIN32)

NssServer::~NssServer() {
  // The kill has to come before the join: the reader returns only once both pipes have ended, and
  // a running server holds them open.
  if (process_ != nullptr && !status_) {
    win::Kill(process_, 128 + 9);
    Reap(true);
  }
  if (reader_.joinable()) reader_.join();
  win::CloseHandleIfAny(process_);
}

bool NssServer::Spawn() {
  win::Started started;
  if (!win::Start(binary_, args_, {}, true, &started, &error_)) return false;
  process_ = started.process;
  pid_ = static_cast<pid_t>(started.processId);
  // Started last, when process_ and pid_ are already written. The handles travel as integers so
  // that ReadOutput has one signature on both platforms.
  reader_ = std::thread([this, o = started.out, e = started.err] {
    ReadOutput(reinterpret_cast<std::intptr_t>(o), reinterpret_cast<std::intptr_t>(e));
  });
  return true;
}

void NssServer::ReadOutput(std::intptr_t out, std::intptr_t err) {
  // Each pipe gets its own thread because the reads block: with one thread, a server filling the
  // pipe that nobody reads would stall.
  std::thread errors([this, err] {
    win::ReadPieces(reinterpret_cast<void*>(err), [this](const char* bytes, unsigned long n) {
      std::lock_guard<std::mutex> lock(mutex_);
      stderr_.append(bytes, n);
    });
  });
  std::string partial;
  win::ReadPieces(reinterpret_cast<void*>(out),
                  [&](const char* bytes, unsigned long n) { TakeStdout(partial, bytes, n); });
  // Joined before outputEnded_ is set, so whoever sees the flag also sees the complete stderr_.
  errors.join();
  std::lock_guard<std::mutex> lock(mutex_);
  outputEnded_ = true;
  changed_.notify_all();
}

bool NssServer::Reap(bool block) {
  if (process_ == nullptr || status_) return true;
  // A wait of 0 only polls, -1 waits without limit. A negative result leaves status_ unset, so a
  // later call can try again.
  const int code = win::WaitExit(process_, block ? -1 : 0);
  if (code < 0) return false;
  status_ = code;
  return true;
}

// Windows has no signals to send: the process ends at once with 128 + the number, which is
// what the POSIX side reports for a process a signal ended.
void NssServer::Kill(int signal) {
  if (process_ == nullptr || status_) return;
  // Suspending leaves the process alive and its pipes open, so waits on it run to their timeout
  // unless it is killed afterwards.
  if (signal == kStopSignal) {
    win::SuspendAllThreads(static_cast<unsigned long>(pid_));
    return;
  }
  win::Kill(process_, 128 + static_cast<unsigned>(signal));
}

#else

NssServer::~NssServer() {
  // An unreaped process is killed first, which also works on a stopped one; its pipes then end and
  // the join below can return.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
  if (reader_.joinable()) reader_.join();
}

bool NssServer::Spawn() {
  int out[2];
  int err[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts. A second server
  // that inherited a write end would hold this pipe open after its own server had gone.
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // The pointers lead into binary_ and args_, which stay unchanged until posix_spawn returns; the
  // list must end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(binary_.data());
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);

  // posix_spawn rather than a bare fork: the test process has threads, and the child does
  // nothing but exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates do not carry the close-on-exec flag, so the child keeps just these two ends
  // after the exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const int rc = posix_spawn(&pid_, binary_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, otherwise read never reports the end of the output and
  // the reader never finishes.
  close(out[1]);
  close(err[1]);
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc). Resetting
  // pid_ makes Kill, Reap and the destructor treat the server as never started.
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    pid_ = -1;
    error_ = "cannot start " + binary_ + ": " + std::strerror(rc);
    return false;
  }
  reader_ = std::thread([this, o = out[0], e = err[0]] { ReadOutput(o, e); });
  return true;
}

void NssServer::ReadOutput(std::intptr_t out, std::intptr_t err) {
  const int outFd = static_cast<int>(out);
  const int errFd = static_cast<int>(err);
  std::string partial;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char chunk[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // poll skips negative descriptors, so a closed pipe keeps its slot. Testing for any revents,
      // not just POLLIN, lets a hang-up through to read, which then returns 0.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = read(fds[k].fd, chunk, sizeof chunk);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        close(fds[k].fd);
        fds[k].fd = -1;
        --open;
        continue;
      }
      if (k == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        stderr_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      TakeStdout(partial, chunk, static_cast<std::size_t>(n));
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  outputEnded_ = true;
  changed_.notify_all();
}

bool NssServer::Reap(bool block) {
  if (pid_ <= 0 || status_) return true;
  int status = 0;
  pid_t r;
  do {
    // With WNOHANG a running child gives 0, which differs from pid_ and so returns false below.
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  // Exit code 3 gives 3, an end by SIGKILL gives 128 + 9 = 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

void NssServer::Kill(int signal) {
  // Once status_ is set the process is reaped and the system may reuse its pid, so nothing more is
  // sent.
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

#endif  // _WIN32

bool NssServer::Start(std::chrono::milliseconds timeout) {
  if (!Spawn()) return false;
  // Returns early if the server exits first; its stderr has been read to the end by then, so the
  // message below holds all of it.
  const auto listening = WaitForEvent("listening", timeout);
  if (!listening) {
    error_ = "nss-server gave no listening line; stderr: " + Stderr();
    return false;
  }
  port_ = static_cast<std::uint16_t>(listening->Number("port", 0));
  return port_ != 0;
}

// Parses the whole lines of the server's standard output as they complete.
void NssServer::TakeStdout(std::string& partial, const char* bytes, std::size_t count) {
  partial.append(bytes, count);
  std::size_t nl;
  while ((nl = partial.find('\n')) != std::string::npos) {
    NssEvent ev;
    ev.line = partial.substr(0, nl);
    if (!ev.line.empty() && ev.line.back() == '\r') ev.line.pop_back();
    partial.erase(0, nl + 1);
    // Parsing without exceptions: a line that is not a JSON object still becomes an event, with
    // its text in line and no fields.
    const auto parsed = nlohmann::json::parse(ev.line, nullptr, false);
    if (parsed.is_object()) {
      for (const auto& [key, value] : parsed.items()) {
        ev.fields[key] = value.is_string() ? value.get<std::string>() : value.dump();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(ev));
    changed_.notify_all();
  }
}

std::optional<NssEvent> NssServer::WaitForEvent(const std::string& event,
                                                std::chrono::milliseconds timeout,
                                                std::size_t nth) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<NssEvent> found;
  // Each wake-up counts again from the first event, so lines that arrived before the call are
  // found too. The match is copied under the lock, as the vector may move its elements when it
  // grows. Ended output stops the wait early with nothing found.
  changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& ev : events_) {
      if (ev.event() == event && seen++ == nth) {
        found = ev;
        return true;
      }
    }
    return outputEnded_;
  });
  return found;
}

std::optional<NssEvent> NssServer::WaitForMessage(const std::string& kind,
                                                  std::chrono::milliseconds timeout,
                                                  std::size_t nth) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<NssEvent> found;
  changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& ev : events_) {
      // seen advances only when both event and kind match, so nth counts messages of this kind
      // alone.
      if (ev.event() == "message" && ev.kind() == kind && seen++ == nth) {
        found = ev;
        return true;
      }
    }
    return outputEnded_;
  });
  return found;
}

std::vector<NssEvent> NssServer::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::string NssServer::Stderr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stderr_;
}

int NssServer::WaitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  // The output ends when the process does (it has no children): wait for that event first.
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return outputEnded_; });
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The pipes can close slightly before the process can be reaped, so this polls, with a timeout
  // counted afresh from here.
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return *status_;
}

#if defined(_WIN32)
// nss-server takes this event as its SIGTERM.
void NssServer::Terminate() {
  if (process_ == nullptr || status_) return;
  // The name carries the process id, so only this server is addressed. If the event cannot be
  // opened, nothing is sent.
  const std::string name = "Local\\kavrel-nss-server-stop-" + std::to_string(pid_);
  HANDLE stop = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (stop == nullptr) return;
  ::SetEvent(stop);
  ::CloseHandle(stop);
}
#else
void NssServer::Terminate() { Kill(SIGTERM); }
#endif

}  // namespace kavrel::test
