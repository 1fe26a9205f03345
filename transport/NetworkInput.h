// transport/NetworkInput.h - the session's link to its server: the connection of the chosen
// transport, the media request and the sender that keeps the stream alive. What the connection
// receives is read by a receive job its owner runs.
//
// Every operation runs on the caller's thread, except Send, which the keep-alive thread calls
// too. Open is called once, before anything else but SetProtocolVersion. Stop is final: a
// stopped input opens, requests and sends nothing more (each answers -1); the session makes a
// new input to receive again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "jobs/StreamCounters.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "transport/Heartbeat.h"
#include "wire/Transport.h"

namespace kavrel {

class Connection;
class PrefixedTcpConnection;
class TcpStreamConnection;
class UdpConnection;

inline constexpr std::int32_t kKeepAliveProtocol = 259;
inline constexpr std::int32_t kRequestAttempts = 3;
inline constexpr std::int32_t kRequestPauseMs = 10;

class NetworkInput {
 public:
  NetworkInput();
  // Stops both senders; the receive job that reads the connection has ended before.
  virtual ~NetworkInput();
  NetworkInput(const NetworkInput&) = delete;
  NetworkInput& operator=(const NetworkInput&) = delete;

  // Ends both senders and closes the connection, so that a receive blocked on it returns. 0;
  // -1 when there is no connection. From here on the input is stopped, whatever the result.
  virtual std::int32_t Stop();
  // streamFlag is the caller's stream byte as the media request carries it; transport was
  // chosen from it. -1, with nothing opened, for an address that is not a dotted IPv4 quad, a
  // remote port outside 1-65535, a local port outside 0-65535, a second Open or an Open after
  // Stop; -1 also when the connection cannot be made.
  virtual std::int32_t Open(const char* address, std::int32_t remotePort, std::int32_t localPort,
                            Transport transport, std::uint8_t streamFlag);
  // 0 when the active connection took the bytes (a UDP socket that was not writable counts as
  // done), -1 otherwise, always -1 after Stop. Whole messages never interleave with another
  // thread's.
  virtual std::int32_t Send(const std::uint8_t* data, std::int32_t length);
  // Sends the request (the first min(length, 20) bytes of text) and starts the sender that
  // repeats it, whose messages carry the same text up to its first zero. 0 once that is done,
  // whether or not an attempt went out; -1, with nothing sent or started, when the input has
  // no open connection (Open failed or was never called) or was stopped.
  virtual std::int32_t RequestMedia(const char* text, std::uint32_t length, std::uint32_t value);
  // Starts the keep-alive thread, which repeats text up to its zero, at most length and at
  // most 20 bytes; false for a null text or when no thread can be made. While one runs, a
  // second start leaves it alone and reports true.
  virtual bool StartKeepAlive(std::uint32_t value, const char* text, std::uint32_t length);
  void StopKeepAlive();

  // The stream's counters (not owned; null counts nothing), given to the connection that Open
  // makes. Before Open. Stop marks them stopped.
  void SetStreamCounters(StreamCounters* counters) { counters_ = counters; }

  void SetProtocolVersion(std::int32_t version) {
    protocolVersion_.store(version, std::memory_order_relaxed);
  }

  // For tests and the session: what Open chose.
  Connection* activeConnection() const { return activeConnection_; }
  Transport transport() const { return transport_; }
  bool requestSent() const { return requestSent_.load(std::memory_order_relaxed); }
  bool keepAliveRunning() const { return keepAliveStarted_.load(std::memory_order_acquire); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  const Heartbeat& heartbeat() const { return heartbeat_; }

 private:
  std::int32_t KeepAliveLoop();

  // Written by Open on the caller's thread before any thread of this input uses them.
  char address_[17] = {};
  std::int32_t remotePort_ = 0;
  Heartbeat heartbeat_;
  std::unique_ptr<UdpConnection> udpConnection_;
  StreamCounters* counters_ = nullptr;  // not owned; written by SetStreamCounters before Open
  std::atomic<bool> requestSent_{false};
  Transport transport_ = Transport::kUdp;
  std::uint8_t streamFlag_ = 0;
  std::unique_ptr<PrefixedTcpConnection> rpConnection_;
  std::unique_ptr<TcpStreamConnection> tcpConnection_;
  Connection* activeConnection_ = nullptr;  // one of the three above; set once by Open

  std::atomic<bool> keepAliveRunning_{false};  // written by the owner, polled by the thread
  platform::Event keepAliveStop_;              // set by the owner once keepAliveRunning_ is false
  // Starts and stops of the keep-alive take turns under keepAliveMutex_, from any of the
  // owner's threads.
  platform::Mutex keepAliveMutex_;
  std::thread keepAliveThread_ KAVREL_GUARDED_BY(keepAliveMutex_);
  std::atomic<bool> keepAliveStarted_{false};  // mirrors keepAliveThread_.joinable()
  // Written by StartKeepAlive before the thread starts; read by the thread.
  std::uint32_t keepAliveValue_ = 0;
  char keepAliveText_[kRequestTextField + 1] = {};

  std::atomic<std::int32_t> protocolVersion_{0};
  // Set by Stop on the caller's thread, never cleared; read by Send on the keep-alive thread.
  std::atomic<bool> stopped_{false};
  platform::Mutex sendLock_;  // one whole message at a time on the active connection
};

}  // namespace kavrel
