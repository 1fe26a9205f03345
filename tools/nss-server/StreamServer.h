// tools/nss-server/StreamServer.h - serves one stream over UDP, length-prefixed TCP or the TCP
// byte stream, and reports every message it receives.
//
// Two threads: the caller's thread (Run) waits for the request and sends the stream; a
// receiving thread reads what the peer sends (request, heartbeats, keep-alives, talk-back
// audio) and writes each message as a JSON line. The request starts the stream.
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
  enum class Outcome { kComplete, kStopped, kReset, kSilent, kPeerClosed, kInterrupted, kFailed };

  bool Bind(std::string* error);
  bool AcceptConnection();
  bool WaitForRequest();
  void ReceiveDatagrams();
  void ReceiveStream();
  void ReportMessage(const std::uint8_t* bytes, std::size_t count, const sockaddr_in& from);
  void StopReceiver();

  Outcome SendPackets();
  Outcome SendByteStream();
  bool PaceFrame(std::uint32_t index);
  bool SendDatagramOrPacket(const std::uint8_t* bytes, std::size_t count);
  bool WriteAll(const std::uint8_t* bytes, std::size_t count);
  bool WriteStreamBytes(const std::uint8_t* bytes, std::size_t count);
  bool FlushCutWrites();
  bool AppendDataPacket(const std::uint8_t* payload, std::uint16_t length);
  bool AppendMarker(std::uint32_t endWord);
  bool SendLoneEmptyPacket();
  void ResetConnection();
  // --log-sent: what went on the wire, in the order it went.
  void ReportSentFrame(std::uint32_t index, std::uint32_t frameId, const std::uint8_t* frame,
                       std::size_t count);
  void ReportSentPacket(const std::uint8_t* bytes, std::size_t count);
  void ReportSentStreamPacket(std::uint32_t sequence, std::uint16_t length,
                              const std::uint8_t* markerPayload);
  double NextRandom();
  std::uint64_t NextRandomBits();
  bool Stopping() const;
  static std::int64_t NowMs();

  const ServerOptions& options_;
  const FrameSource& frames_;
  EventLog& log_;
  const std::atomic<bool>& stopRequested_;  // set by the signal handler

  // Sockets: opened and closed by the caller's thread; the receiving thread uses dataFd_ only
  // while it runs, and it is joined before dataFd_ is closed.
  int listenFd_ = -1;
  int dataFd_ = -1;
  std::thread receiver_;
  std::atomic<bool> receiverStop_{false};

  std::mutex mutex_;
  std::condition_variable requestArrived_;  // with mutex_
  bool requested_ = false;                  // guarded by mutex_
  sockaddr_in mediaPeer_{};                 // guarded by mutex_; where UDP media goes

  std::atomic<std::int64_t> lastReceiveMs_{0};
  std::atomic<std::uint64_t> messagesReceived_{0};
  std::atomic<bool> peerClosed_{false};
  std::uint64_t requestIndex_ = 0;  // receiving thread only: 0x1304 messages seen

  // Sending side, caller's thread only.
  std::int64_t streamStartMs_ = 0;
  std::uint64_t rng_ = 0;
  std::uint64_t framesSent_ = 0;
  std::uint64_t packetsSent_ = 0;
  std::uint64_t bytesSent_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t duplicated_ = 0;
  std::uint64_t reordered_ = 0;
  std::uint64_t markersSent_ = 0;
  std::uint64_t emptyPacketsSent_ = 0;
  std::uint32_t sequence_ = 1;
  std::uint64_t dataPackets_ = 0;
  std::vector<std::uint8_t> pendingWrites_;  // --cut-writes: bytes waiting to be cut
  bool sendFailed_ = false;
};

}  // namespace kavrel::nss
