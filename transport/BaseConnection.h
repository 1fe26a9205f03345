// transport/BaseConnection.h - one socket to the media server behind Recv, Send and Close.
//
// Recv runs on the receive thread, Send on the caller's and the keep-alive thread, Close on the
// caller's thread while the receive thread may be inside Recv: every pass of the Recv and Send
// loops looks at the socket afresh, so a Close on another thread fails the other call at its
// next pass (within one poll of at most 10 ms).
#pragma once

#include <cstdint>

namespace kavrel {

class BaseConnection {
 public:
  // address: dotted IPv4 text, at most 15 characters are kept.
  BaseConnection(const char* address, std::int32_t remotePort, std::int32_t localPort);
  virtual ~BaseConnection();
  BaseConnection(const BaseConnection&) = delete;
  BaseConnection& operator=(const BaseConnection&) = delete;

  // Result codes differ by class; see the derived headers.
  virtual std::int32_t Recv(std::uint8_t* buffer, std::int32_t length) = 0;
  virtual std::int32_t Send(const std::uint8_t* data, std::int32_t length) = 0;
  // Shuts the socket down both ways and releases it; safe to call from any thread, any number
  // of times. 0 when no socket was open.
  virtual std::int32_t Close();

  const char* address() const { return address_; }
  std::int32_t remotePort() const { return remotePort_; }
  std::int32_t localPort() const { return localPort_; }

 protected:
  char address_[16] = {};  // written once by the constructor
  std::int32_t remotePort_ = 0;
  std::int32_t localPort_ = 0;
};

}  // namespace kavrel
