// tools/nss-server/StreamServer.h - serves the stream to every client that asks, over UDP,
// length-prefixed TCP or the TCP byte stream, and reports every message it receives.
//
// One session (Session.h) per client. TCP: the caller's thread accepts connections, one
// session for each. UDP: one receiving thread reads the socket and sorts each datagram out:
//   - from the address and port of a session: that session's (a repeated request is a
//     heartbeat);
//   - a request from elsewhere whose address, text and value are a session's: a heartbeat of
//     that session, which the client sends from a socket of its own (another port);
//   - any other 40-byte request: a new client, a new session;
//   - anything else: reported, and counted for the latest session of that address.
// So two clients on one host that ask with the same text and value are one client here.
//
// The server runs until every session it had has ended (each lingers after its stream while
// its client still talks), a signal comes, or no request came within --request-timeout-ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/nss-server/EventLog.h"
#include "tools/nss-server/FrameSource.h"
#include "tools/nss-server/Net.h"
#include "tools/nss-server/ServerOptions.h"
#include "tools/nss-server/Session.h"

namespace kavrel::nss {

class StreamServer {
 public:
  StreamServer(const ServerOptions& options, const FrameSource& frames, EventLog& log,
               const std::atomic<bool>& stopRequested);
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Binds, prints the listening line, serves, prints the done line. Returns the exit code.
  int Run();

 private:
  bool Bind(std::string* error);
  void AcceptConnections();
  void ReceiveDatagrams();
  void TakeDatagram(const std::uint8_t* bytes, std::size_t count, const sockaddr_in& from);
  Session* AddSession();  // with sessionsMutex_ held
  bool AllEnded() const;  // at least one session, and every one has ended
  bool AnyRequested() const;
  static std::int64_t NowMs();

  const ServerOptions& options_;
  const FrameSource& frames_;
  EventLog& log_;
  const std::atomic<bool>& stopRequested_;  // set by the signal thread
  std::atomic<bool> shutDown_{false};       // set by the caller's thread: sessions end
  std::atomic<std::uint64_t> messagesReceived_{0};
  std::atomic<std::uint64_t> finishes_{0};
  SessionContext context_;

  // Opened and closed by the caller's thread; the UDP receiving thread and the UDP sessions
  // use it while they run, and all are joined before it is closed.
  int listenFd_ = -1;
  std::thread receiver_;  // UDP only
  std::atomic<bool> receiverStop_{false};

  mutable std::mutex sessionsMutex_;
  std::vector<std::unique_ptr<Session>> sessions_;  // guarded by sessionsMutex_; never shrinks
  // UDP heartbeat endpoints seen, each with its session; guarded by sessionsMutex_.
  std::vector<std::pair<sockaddr_in, Session*>> heartbeatPeers_;
};

}  // namespace kavrel::nss
