// tests/support/NssServer.h - starts tools/nss-server for a test and follows what it reports.
//
// The binary's path comes from the test: tests/CMakeLists.txt gives every test the compile
// definition KAVREL_NSS_SERVER when the nss-server target exists, e.g.
//
//   #ifndef KAVREL_NSS_SERVER
//     GTEST_SKIP() << "nss-server not built";
//   #endif
//   NssServer server(KAVREL_NSS_SERVER, {"--transport", "udp", "--frames", "10"});
//   ASSERT_TRUE(server.Start()) << server.error();
//   ... talk to 127.0.0.1:server.port() ...
//   auto request = server.WaitForMessage("request", std::chrono::seconds(10));
//
// A reader thread collects the server's JSON lines (stdout) and its stderr; waits use a
// condition variable. The destructor kills the server if it still runs, reaps it and joins
// the reader.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavrel::test {

// The signals the tests send to a server (numbered as on Linux where Windows has none).
#if defined(_WIN32)
inline constexpr int kKillSignal = 9;
inline constexpr int kStopSignal = 19;
#else
inline constexpr int kKillSignal = SIGKILL;
inline constexpr int kStopSignal = SIGSTOP;
#endif

// One JSON line of the server, its top-level fields flattened: strings without quotes,
// numbers and booleans as their JSON text.
struct NssEvent {
  std::string line;
  std::map<std::string, std::string> fields;

  std::string Get(const std::string& key) const;
  std::int64_t Number(const std::string& key, std::int64_t otherwise = -1) const;
  std::string event() const { return Get("event"); }
  std::string kind() const { return Get("kind"); }
  // The bytes of a "message" line (its "hex" field).
  std::vector<std::uint8_t> bytes() const;
};

class NssServer {
 public:
  NssServer(std::string binary, std::vector<std::string> args);
  ~NssServer();
  NssServer(const NssServer&) = delete;
  NssServer& operator=(const NssServer&) = delete;

  // Spawns the server and waits for its listening line. False (see error()) when it could not
  // be started or exited first.
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Spawns without waiting for anything (for servers expected to refuse their arguments).
  bool Spawn();

  std::uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }

  // The nth (0-based) "message" line of this kind ("request", "heartbeat", "keepalive",
  // "audio", "unknown"), waiting up to timeout for it.
  std::optional<NssEvent> WaitForMessage(const std::string& kind, std::chrono::milliseconds timeout,
                                         std::size_t nth = 0);
  // The nth line whose "event" field is the given one ("done", "stream-end", "reset", ...).
  std::optional<NssEvent> WaitForEvent(const std::string& event, std::chrono::milliseconds timeout,
                                       std::size_t nth = 0);
  std::vector<NssEvent> Events() const;
  std::string Stderr() const;

  // Waits for the process to end: its exit code, 128 + signal when killed, or -1 on timeout.
  int WaitForExit(std::chrono::milliseconds timeout);
  // POSIX: sends the signal. Windows acts kKillSignal out as an end with exit code 128 + 9 and
  // kStopSignal as suspending every thread of the server; any other number ends it with
  // 128 + the number.
  void Kill(int signal);
  void Terminate();  // SIGTERM

 private:
  void ReadOutput(std::intptr_t out, std::intptr_t err);
  void TakeStdout(std::string& partial, const char* bytes, std::size_t count);
  bool Reap(bool block);

  std::string binary_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;  // written before the reader starts; reaped by the test thread
#if defined(_WIN32)
  void* process_ = nullptr;  // the process handle; written and closed by the test thread
#endif
  std::uint16_t port_ = 0;     // written by Start() on the test thread
  std::string error_;          // test thread only
  std::optional<int> status_;  // test thread only: set once the process is reaped
  std::thread reader_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // with mutex_: a line arrived or the output ended
  std::vector<NssEvent> events_;     // guarded by mutex_
  std::string stderr_;               // guarded by mutex_
  bool outputEnded_ = false;         // guarded by mutex_
};

}  // namespace kavrel::test
