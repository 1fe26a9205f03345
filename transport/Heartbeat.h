// transport/Heartbeat.h - the UDP heartbeat: the media request repeated every 10 seconds over
// a socket of its own.
//
// StartSending and StopSending run on any of the owner's threads, several at once too: they take
// turns under controlMutex_, so a second StopSending waits for the first and then finds nothing
// to join. The sender thread reads the fields that StartSending wrote before it created the
// thread, and StopSending joins it before it releases anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/Event.h"
#include "platform/Mutex.h"

namespace kavrel {

class UdpConnection;

inline constexpr std::uint32_t kRequestTextField = 20;

class Heartbeat {
 public:
  Heartbeat();
  virtual ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // serverIp in network byte order. A running sender is left alone. text (up to its zero, at
  // most textLength and at most 20 characters) replaces the stored text when not null.
  void StartSending(std::uint32_t serverIp, std::int32_t serverPort, const char* text,
                    std::uint32_t textLength, std::uint32_t value);
  // Stops and joins the thread, then closes the socket.
  void StopSending();

  bool running() const { return running_.load(std::memory_order_acquire); }

 private:
  std::int32_t SenderLoop();
  bool SendOne();

  platform::Mutex controlMutex_;  // one StartSending or StopSending at a time
  // Made and destroyed under controlMutex_; the sender thread uses the connection while it
  // runs, and StopSending joins the thread before destroying it.
  std::unique_ptr<UdpConnection> udpConnection_;
  // Written by StartSending under controlMutex_ before the thread starts; read by the thread.
  std::uint32_t serverIp_ = 0;
  std::int32_t serverPort_ = 0;
  std::uint32_t requestValue_ = 0;
  char requestText_[kRequestTextField + 1] = {};
  std::thread senderThread_ KAVREL_GUARDED_BY(controlMutex_);
  std::atomic<bool> running_{false};  // mirrors senderThread_.joinable() for other threads
  std::atomic<bool> sending_{false};  // written by the owner, polled by the thread
  platform::Event stopSending_;       // set by the owner once sending_ is false
};

}  // namespace kavrel
