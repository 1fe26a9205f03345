// transport/UdpConnection.h - a UDP socket bound to a local port, talking to one server.
//
// The socket is not connected: every Send names the server, and Recv drops datagrams from any
// other host. Recv with nothing queued waits one poll slice, or, for a receive job (a wait
// listener is attached), until a datagram comes, the connection is closed or Interrupt is
// called; it answers 0 unless a datagram came. Send on a socket that is not writable within one
// poll slice answers 0. The callers loop.
#pragma once

#include <cstdint>

#include "platform/Socket.h"
#include "transport/Connection.h"

namespace kavrel {

class UdpConnection : public Connection {
 public:
  enum Result : std::int32_t {
    kDatagramBadCall = -1,  // Recv: null buffer or length <= 0
  };
  static constexpr std::int32_t kReceiveBufferBytes = 524288;
  // The longest one waiting batch receive blocks (where the system has one).
  static constexpr std::int32_t kWaitingReceiveSliceMs = 100;

  // The server's address is parsed here, once; text that is no address matches no sender.
  UdpConnection(const char* address, std::int32_t remotePort, std::int32_t localPort);

  // Creates the socket, binds it to any local address and localPort (0: the system picks) and
  // asks for a 512 KiB receive buffer. Never contacts the server. Called once.
  bool Connect();

  // One datagram's size, which is more than length for a datagram that did not fit (only
  // length bytes of it are stored); 0 when nothing came within the wait, when the
  // datagram came from another host than the server (it is consumed), or when the connection
  // is closed (after a pause of one poll slice, so a caller that loops does not spin); -1 for
  // a bad call or a failed receive. Only the sender's IPv4 address is compared, not its port.
  // Receive thread.
  std::int32_t Recv(std::uint8_t* buffer, std::int32_t length) override;
  bool ReceivesDatagramBatches() const override { return true; }
  // Up to count datagrams in one receive where the system allows (see Connection), waiting as
  // Recv waits when none is queued. Datagrams from other hosts are consumed, counted and left
  // out; lengths are counted as Recv counts them. 0 when none from the server came or the
  // connection is closed (after the same pause as Recv); -1 for a bad call or a failed receive.
  std::int32_t RecvDatagrams(platform::DatagramSlot* slots, std::int32_t count) override;
  // The result of sending one datagram to the server (its length, or -1); 0 for null data, a
  // negative length, a closed connection, or a socket that is not writable within the slice.
  std::int32_t Send(const std::uint8_t* data, std::int32_t length) override;

  // The local port the socket is bound to; 0 when none.
  std::uint16_t BoundPort();

 private:
  // True for a datagram of the server; one of another host is counted as dropped.
  bool FromServer(const platform::Ipv4Endpoint& from, std::int32_t length);

  platform::Ipv4Endpoint server_;  // written once by the constructor
  // The last batch receive came back short (the queue was empty); receive thread only.
  bool queueEmptied_ = false;
};

}  // namespace kavrel
