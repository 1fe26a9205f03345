// tools/nss-server/Session.h - one client of nss-server: its stream, its faults, its counters.
//
// A session is made by the server for each TCP connection it accepts and for each UDP request
// from a new client. It runs on a thread of its own: it waits for the request (TCP: its own
// receiving thread reads the connection and reports each message; UDP: the server's receiving
// thread hands it the request and notes the later messages), sends the stream, and lingers
// while the client still talks. Every session sends the same stream from frame 0 with the
// same fault pattern, as a server with that one client would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/nss-server/EventLog.h"
#include "tools/nss-server/FrameSource.h"
#include "tools/nss-server/Net.h"
#include "tools/nss-server/ServerOptions.h"

namespace kavrel::nss {

inline constexpr std::uint16_t kRequestType = 0x1304;
inline constexpr std::uint16_t kAudioType = 0x1506;
inline constexpr std::size_t kRequestSize = 40;

std::string PeerText(const sockaddr_in& a);

// One "message" line: a message received from a client, with the session it belongs to (0:
// none). index counts the messages of the whole server.
void ReportMessage(EventLog& log, const char* kind, const std::uint8_t* bytes, std::size_t count,
                   const sockaddr_in& from, std::uint32_t session, std::uint64_t index);

// What a session did, summed by the server for its done line.
struct SessionTotals {
  std::uint64_t framesSent = 0;
  std::uint64_t packetsSent = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t markersSent = 0;
  std::uint64_t emptyPacketsSent = 0;
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
};

// What the server shares with every session; all of it outlives the sessions.
struct SessionContext {
  const ServerOptions& options;
  const FrameSource& frames;
  EventLog& log;
  const std::atomic<bool>& stopRequested;  // the signal: set by the signal thread
  const std::atomic<bool>& shutDown;       // set by the server when it gives up
  std::atomic<std::uint64_t>& messagesReceived;
  std::atomic<std::uint64_t>& finishes;  // sessions ended so far: gives each its place
};

class Session {
 public:
  Session(const SessionContext& context, std::uint32_t id);
  ~Session();  // joins the threads

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // TCP: takes the accepted connection and starts the session's threads.
  void StartConnection(int fd, const sockaddr_in& peer);
  // UDP: media goes to peer over the server's socket fd (owned by the server, open until the
  // session is joined); the request has been reported. Starts the session's thread.
  void StartDatagrams(int fd, const sockaddr_in& peer, const std::uint8_t* request);

  // Waits for the session's threads to end: they end by themselves, or soon after a signal or
  // the server's shutDown. Caller's thread.
  void Join();

  // UDP: the server's receiving thread got a message that belongs here (a heartbeat, talk-back
  // audio): it keeps the session lingering.
  void NoteReceived();
  // UDP: whether a heartbeat from this address with this request text and value is this
  // session's (the text compared up to its first zero byte, as the client repeats it).
  bool MatchesHeartbeat(const sockaddr_in& from, const std::uint8_t* message) const;

  std::uint32_t id() const { return id_; }
  const sockaddr_in& peer() const { return peer_; }  // fixed at the start
  // True once the session's thread is done; then totals(), reason() and failed() hold.
  bool finished() const { return finished_.load(); }
  bool requested() const { return requested_.load(); }
  bool peerClosed() const { return peerClosed_.load(); }
  const SessionTotals& totals() const { return totals_; }
  const char* reason() const { return reason_; }
  bool failed() const { return failed_; }
  std::uint64_t finishOrder() const { return finishOrder_; }  // 1 for the first to end

 private:
  enum class Outcome { kComplete, kStopped, kReset, kSilent, kPeerClosed, kInterrupted, kFailed };

  void Serve();
  bool WaitForRequest();
  void ReceiveStream();
  void TakeMessage(const std::uint8_t* bytes, std::size_t count);
  void StopReceiver();
  void Finish(const char* reason);

  Outcome SendPackets();
  Outcome SendByteStream();
  bool ReadFrame(std::uint32_t index, std::vector<std::uint8_t>* frame);
  bool PaceFrame(std::uint32_t index);
  bool SendDatagramOrPacket(const std::uint8_t* bytes, std::size_t count);
  bool WriteAll(const std::uint8_t* bytes, std::size_t count);
  bool WriteStreamBytes(const std::uint8_t* bytes, std::size_t count);
  bool FlushCutWrites();
  bool AppendDataPacket(const std::uint8_t* payload, std::uint16_t length);
  bool AppendMarker(std::uint32_t endWord);
  bool SendLoneEmptyPacket();
  void ResetConnection();
  void Emit(nlohmann::ordered_json line);  // adds the session's number
  // --log-sent: what went on the wire, in the order it went.
  void ReportSentFrame(std::uint32_t index, std::uint32_t frameId, const std::uint8_t* frame,
                       std::size_t count);
  void ReportSentPacket(const std::uint8_t* bytes, std::size_t count);
  void ReportSentStreamPacket(std::uint32_t sequence, std::uint16_t length,
                              const std::uint8_t* markerPayload);
  double NextRandom();
  std::uint64_t NextRandomBits();
  bool Aborted() const;   // a signal, or the server gives up
  bool Stopping() const;  // that, or a send failed
  static std::int64_t NowMs();

  const ServerOptions& options_;
  const FrameSource& frames_;
  EventLog& log_;
  const std::atomic<bool>& stopRequested_;
  const std::atomic<bool>& shutDown_;
  std::atomic<std::uint64_t>& messagesReceived_;
  std::atomic<std::uint64_t>& finishes_;
  const std::uint32_t id_;
  const bool udp_;

  // Set by the Start call before the threads start, then fixed. fd_: the connection (owned:
  // closed by the session's thread after the receiving thread is joined) or the server's UDP
  // socket (not owned).
  int fd_ = -1;
  sockaddr_in peer_{};
  std::uint8_t requestText_[20] = {};  // UDP: the request's text up to its first zero
  std::uint32_t requestValue_ = 0;     // UDP: the request's value
  std::thread thread_;
  std::thread receiver_;  // TCP only
  std::atomic<bool> receiverStop_{false};

  std::mutex mutex_;
  std::condition_variable requestArrived_;  // with mutex_: the request came or the peer closed
  std::atomic<bool> requested_{false};
  std::atomic<std::int64_t> lastReceiveMs_{0};
  std::atomic<bool> peerClosed_{false};
  std::atomic<bool> finished_{false};
  std::uint64_t requestIndex_ = 0;  // TCP receiving thread only: 0x1304 messages seen

  // The session's thread only (read by the server once finished_ is set).
  SessionTotals totals_;
  const char* reason_ = "";
  bool failed_ = false;
  std::uint64_t finishOrder_ = 0;
  FrameReader reader_;
  std::int64_t streamStartMs_ = 0;
  std::uint64_t rng_ = 0;
  std::uint32_t sequence_ = 1;
  std::uint64_t dataPackets_ = 0;
  std::vector<std::uint8_t> pendingWrites_;  // --cut-writes: bytes waiting to be cut
  bool sendFailed_ = false;
};

}  // namespace kavrel::nss
