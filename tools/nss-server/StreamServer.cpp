// tools/nss-server/StreamServer.cpp - binding, accepting, sorting datagrams out to sessions,
// and the done line.
#include "tools/nss-server/StreamServer.h"

#include <chrono>
#include <cstring>

#include "wire/ByteOrder.h"

namespace kavrel::nss {

namespace {

// Longest single wait of the accept loop, the UDP receiving loop and Run's sleep, so each looks at
// its stop flag again about every 20 ms even when no client talks.
constexpr int kPollSliceMs = 20;
constexpr int kListenBacklog = 64;

// Both fields stay in network byte order, which is enough for equality. The port counts, so two
// sockets on one host are different endpoints.
bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

// context_ keeps references to this object's own shutDown_, messagesReceived_ and finishes_, so
// the server must stay where it is while sessions exist.
StreamServer::StreamServer(const ServerOptions& options, const FrameSource& frames, EventLog& log,
                           const std::atomic<bool>& stopRequested)
    : options_(options),
      frames_(frames),
      log_(log),
      stopRequested_(stopRequested),
      context_{options, frames, log, stopRequested, shutDown_, messagesReceived_, finishes_} {}

// The order matters: the flags go up first so that the threads end, the receiving thread is joined
// before the sessions it uses are destroyed, and the socket is closed last because UDP sessions
// send through it. After Run the joins find nothing left to wait for.
StreamServer::~StreamServer() {
  shutDown_.store(true);
  receiverStop_.store(true);
  if (receiver_.joinable()) receiver_.join();
  sessions_.clear();  // joins every session
  if (listenFd_ >= 0) net::CloseSocket(listenFd_);
}

std::int64_t StreamServer::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// On failure *error holds the text for Run to report, and a socket already opened stays in
// listenFd_ for the destructor to close.
bool StreamServer::Bind(std::string* error) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.address.c_str(), &local.sin_addr) != 1) {
    *error = "--address: not an IPv4 address: " + options_.address;
    return false;
  }
  const bool udp = options_.transport == Transport::kUdp;
  listenFd_ = net::OpenSocket(udp);
  if (listenFd_ < 0) {
    *error = std::string("socket: ") + net::ErrorText(net::LastError());
    return false;
  }
  const int one = 1;
  // Has to come before bind to have an effect on it.
  net::SetOption(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // All UDP sessions send through this one socket, so they share its send buffer; 4 << 20 asks for
  // 4194304 bytes.
  if (udp) {
    const int big = 4 << 20;
    net::SetOption(listenFd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    *error = "bind " + options_.address + ":" + std::to_string(options_.port) + ": " +
             net::ErrorText(net::LastError());
    return false;
  }
  if (!udp && listen(listenFd_, kListenBacklog) != 0) {
    *error = std::string("listen: ") + net::ErrorText(net::LastError());
    return false;
  }
  // With port 0 the system picks a free port; reading the address back puts the real one in the
  // listening line.
  socklen_t len = sizeof local;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&local), &len);
  log_.Emit({{"event", "listening"},
             {"port", ntohs(local.sin_port)},
             {"address", options_.address},
             {"transport", TransportName(options_.transport)}});
  return true;
}

// Ids start at 1 and stay unique because sessions_ never shrinks; 0 is left to mean no session.
// The returned pointer survives growth of the vector, which moves only the unique_ptrs.
Session* StreamServer::AddSession() {
  sessions_.push_back(
      std::make_unique<Session>(context_, static_cast<std::uint32_t>(sessions_.size() + 1)));
  return sessions_.back().get();
}

bool StreamServer::AllEnded() const {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  // Without this Run would stop on its first pass, before a client could connect.
  if (sessions_.empty()) return false;
  for (const auto& s : sessions_) {
    if (!s->finished()) return false;
  }
  return true;
}

bool StreamServer::AnyRequested() const {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  for (const auto& s : sessions_) {
    if (s->requested()) return true;
  }
  return false;
}

// Takes at most one connection per call, so Run checks its stop conditions between two clients.
// The poll keeps accept from blocking while nobody connects.
void StreamServer::AcceptConnections() {
  net::PollEntry p{listenFd_, POLLIN, 0};
  if (net::Poll(&p, 1, kPollSliceMs) <= 0) return;
  sockaddr_in peer{};
  const int fd = net::Accept(listenFd_, &peer);
  if (fd < 0) return;
  const int one = 1;
  net::SetOption(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  net::WidenSendBuffer(fd);
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  Session* session = AddSession();
  // Logged before the session's threads start, so this line precedes whatever they log.
  log_.Emit({{"event", "connected"},
             {"peer", PeerText(peer)},
             {"port", ntohs(peer.sin_port)},
             {"session", session->id()}});
  session->StartConnection(fd, peer);
}

void StreamServer::TakeDatagram(const std::uint8_t* bytes, std::size_t count,
                                const sockaddr_in& from) {
  // The type is at bytes 2 and 3. A datagram under 4 bytes gets type 0 and is reported as unknown.
  const std::uint16_t type = count >= 4 ? LoadU16(bytes + 2) : 0;
  const bool request = type == kRequestType;
  const bool wholeRequest = request && count == kRequestSize;
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  Session* session = nullptr;
  for (const auto& s : sessions_) {
    // Ended sessions are passed over, so a client asking again from the same port after its
    // session ended gets a new one.
    if (!s->finished() && SameEndpoint(s->peer(), from)) session = s.get();
  }
  for (const auto& [endpoint, s] : heartbeatPeers_) {
    if (session == nullptr && !s->finished() && SameEndpoint(endpoint, from)) session = s;
  }
  // Only a full 40-byte request is compared, since MatchesHeartbeat gets no length. The endpoint
  // is remembered so that later messages of other kinds from that port, such as audio, find the
  // same session.
  if (session == nullptr && wholeRequest) {
    for (const auto& s : sessions_) {
      if (!s->finished() && s->MatchesHeartbeat(from, bytes)) {
        session = s.get();
        heartbeatPeers_.emplace_back(from, session);
        break;
      }
    }
  }
  const char* kind = request ? "heartbeat" : type == kAudioType ? "audio" : "unknown";
  Session* fresh = nullptr;
  if (session == nullptr && request) {
    kind = "request";  // a request of the wrong size is reported and starts nothing
    if (wholeRequest) fresh = session = AddSession();
  }
  // No break, so the latest session wins: if sessions 1 and 3 run for this address, the message
  // counts for 3. A request of the wrong size can land here too.
  if (session == nullptr) {
    for (const auto& s : sessions_) {
      if (!s->finished() && s->peer().sin_addr.s_addr == from.sin_addr.s_addr) session = s.get();
    }
  }
  // Reported before StartDatagrams, so the request's line comes ahead of the new session's output.
  // fetch_add returns the old count, so the first message has index 0.
  ReportMessage(log_, kind, bytes, count, from, session != nullptr ? session->id() : 0,
                messagesReceived_.fetch_add(1));
  if (fresh != nullptr) {
    fresh->StartDatagrams(listenFd_, from, bytes);
  } else if (session != nullptr) {
    session->NoteReceived();
  }
}

void StreamServer::ReceiveDatagrams() {
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
  std::vector<std::uint8_t> buffer(65536);
  while (!receiverStop_.load()) {
    net::PollEntry p{listenFd_, POLLIN, 0};
    if (net::Poll(&p, 1, kPollSliceMs) <= 0) continue;
    sockaddr_in from{};
    const long n = net::ReceiveFrom(listenFd_, buffer.data(), buffer.size(), &from);
    // Only errors are skipped; an empty datagram (n = 0) is still reported.
    if (n < 0) continue;
    TakeDatagram(buffer.data(), static_cast<std::size_t>(n), from);
  }
}

int StreamServer::Run() {
  std::string error;
  if (!Bind(&error)) {
    log_.Emit({{"event", "error"}, {"message", error}});
    std::fprintf(stderr, "nss-server: error: %s\n", error.c_str());
    return 1;
  }
  const bool udp = options_.transport == Transport::kUdp;
  if (udp) receiver_ = std::thread([this] { ReceiveDatagrams(); });
  const std::int64_t start = NowMs();
  bool timedOut = false;
  for (;;) {
    if (stopRequested_.load()) break;
    if (AllEnded()) break;
    // A timeout of 0 turns this check off.
    if (options_.requestTimeoutMs > 0 && NowMs() - start >= options_.requestTimeoutMs &&
        !AnyRequested()) {
      timedOut = true;
      break;
    }
    if (udp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
    } else {
      AcceptConnections();
    }
  }
  // Ends what still runs (a signal, a timeout) and joins it all; sessions that ended keep
  // their outcome.
  shutDown_.store(true);
  receiverStop_.store(true);
  // Joined before the lock below is taken: TakeDatagram locks the same mutex, so joining with it
  // held could deadlock. From here on no session can be added.
  if (receiver_.joinable()) receiver_.join();

  std::lock_guard<std::mutex> lock(sessionsMutex_);
  // The totals, reasons and finish orders read below are settled only once each session's thread
  // has ended.
  for (auto& s : sessions_) s->Join();
  SessionTotals sum;
  bool failed = false;
  bool peerClosed = false;
  const char* reason = stopRequested_.load() ? "signal" : "request-timeout";
  std::uint64_t latest = 0;
  for (const auto& s : sessions_) {
    const SessionTotals& t = s->totals();
    sum.framesSent += t.framesSent;
    sum.packetsSent += t.packetsSent;
    sum.bytesSent += t.bytesSent;
    sum.markersSent += t.markersSent;
    sum.emptyPacketsSent += t.emptyPacketsSent;
    sum.dropped += t.dropped;
    sum.duplicated += t.duplicated;
    sum.reordered += t.reordered;
    failed = failed || s->failed();
    peerClosed = peerClosed || s->peerClosed();
    // The session that ended last gives the reason: with finish orders 2, 3, 1 it is the second
    // one's. The initial value stands only if no session has a finish order.
    if (s->finishOrder() > latest) {
      latest = s->finishOrder();
      reason = s->reason();
    }
  }
  log_.Emit({{"event", "done"},
             {"reason", reason},
             {"frames_sent", sum.framesSent},
             {"packets_sent", sum.packetsSent},
             {"bytes_sent", sum.bytesSent},
             {"markers_sent", sum.markersSent},
             {"empty_packets_sent", sum.emptyPacketsSent},
             {"dropped", sum.dropped},
             {"duplicated", sum.duplicated},
             {"reordered", sum.reordered},
             {"messages_received", messagesReceived_.load()},
             {"peer_closed", peerClosed},
             {"sessions", sessions_.size()}});
  // A signal alone still gives 0; a failed session or the request timeout gives 1.
  return failed || timedOut ? 1 : 0;
}

}  // namespace kavrel::nss
