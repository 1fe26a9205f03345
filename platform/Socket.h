// platform/Socket.h - a thin IPv4 socket layer, so that the connections need no system headers.
//
// Every receive and send call here is non-blocking: it does what the socket allows at once and
// answers kSocketWouldBlock otherwise. Callers wait with WaitReadable / WaitWritable first, so a
// thread never sleeps inside a receive that a Close on another thread could not end.
//
// Addresses are IPv4 only. The address word is kept in network byte order (as inet_addr gives
// it); ports are given in host byte order and converted here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrel::platform {

// Wide enough for a POSIX descriptor and for a Windows SOCKET; kNoSocket is the invalid value of
// both.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Results of the receive and send calls besides a byte count.
inline constexpr std::int32_t kSocketFailed = -1;
inline constexpr std::int32_t kSocketWouldBlock = -2;

// Address word (network byte order) that no text parses to: inet_addr's INADDR_NONE.
inline constexpr std::uint32_t kNoAddress = 0xFFFFFFFFu;

// Room for dotted IPv4 text with its terminating zero.
inline constexpr std::size_t kIpv4TextSize = 16;

struct Ipv4Endpoint {
  std::uint32_t address = 0;  // network byte order; 0 is any address
  std::uint16_t port = 0;     // host byte order; 0 lets the system pick when binding
};

enum class SocketType { kTcp, kUdp };

// kWoken: only from WaitReadableOrWoken, when its waker was raised.
enum class WaitResult { kReady, kTimeout, kFailed, kWoken };

// Parses dotted IPv4 text ("a.b.c.d") into *address (network byte order). False, and
// kNoAddress in *address, when text is null or not an address.
bool ParseIpv4(const char* text, std::uint32_t* address);

// Writes the dotted text of address (network byte order) into out, always zero-terminated
// when size > 0. Returns the length written.
std::size_t FormatIpv4(std::uint32_t address, char* out, std::size_t size);

// A new socket of the type, or kNoSocket: blocking on POSIX; on Windows kept non-blocking for
// its whole life (every call here behaves the same either way).
SocketHandle OpenSocket(SocketType type);

// Shuts both directions down. Wakes every thread waiting on the socket at once (also on an
// unconnected UDP socket); on Windows a WaitReadable or WaitWritable within one 10 ms wait
// slice, and a WaitReadableOrWoken only once its waker is raised (it waits without slices).
// The result is not reported: on a socket that never connected the system refuses it, and
// nothing is left to do.
void ShutdownSocket(SocketHandle socket);

// Releases the socket; 0 on success, -1 otherwise.
std::int32_t CloseSocket(SocketHandle socket);

bool SetBlocking(SocketHandle socket, bool blocking);

// Sets SO_RCVBUF; the system may cap the size. True when the system accepted the call.
bool SetReceiveBufferSize(SocketHandle socket, std::int32_t bytes);

// Makes a later close reset the connection instead of ending it in order (SO_LINGER 0).
bool SetResetOnClose(SocketHandle socket);

bool Bind(SocketHandle socket, const Ipv4Endpoint& local);
bool Listen(SocketHandle socket, std::int32_t backlog);
// Waits up to timeoutMs for a connection and accepts it; kNoSocket when none came or on error.
SocketHandle Accept(SocketHandle socket, std::int32_t timeoutMs, Ipv4Endpoint* peer);

// The address and port the socket is bound to.
bool LocalEndpoint(SocketHandle socket, Ipv4Endpoint* out);

// Blocking connect, with the system's own time limit.
bool Connect(SocketHandle socket, const Ipv4Endpoint& remote);

// Connects in non-blocking mode and waits up to timeoutMs for the outcome; true only when the
// connection is established (the pending error, SO_ERROR, is checked, so a refused connection
// fails as soon as the refusal arrives). The socket is left in blocking mode on success.
bool ConnectWithTimeout(SocketHandle socket, const Ipv4Endpoint& remote, std::int32_t timeoutMs);

// Waits up to timeoutMs (0: only looks) for the socket to become readable or writable. A socket
// that has been shut down, reset or closed by its peer counts as ready: the next receive or send
// reports what happened.
WaitResult WaitReadable(SocketHandle socket, std::int32_t timeoutMs);
WaitResult WaitWritable(SocketHandle socket, std::int32_t timeoutMs);

// A waker lets one thread end another's wait on a socket without touching the socket: a
// WaitReadableOrWoken watching it returns kWoken as soon as it is raised, and stays ready to
// return kWoken until the waiting thread clears it. OpenWaker answers kNoSocket where the
// system offers nothing to build one on; callers then wait in bounded slices instead.
SocketHandle OpenWaker();
// Any thread; raising a raised waker changes nothing.
void RaiseWaker(SocketHandle waker);
// The waiting thread, after a kWoken.
void ClearWaker(SocketHandle waker);
void CloseWaker(SocketHandle waker);
// Waits up to timeoutMs (negative: without limit) for the socket to become readable (as
// WaitReadable counts it) or for waker to be raised; a waker of kNoSocket is not watched.
WaitResult WaitReadableOrWoken(SocketHandle socket, SocketHandle waker, std::int32_t timeoutMs);

// Byte count (0: the peer closed the stream, or an empty datagram), kSocketWouldBlock or
// kSocketFailed. A length of 0 or less is refused with kSocketFailed.
std::int32_t Receive(SocketHandle socket, void* buffer, std::int32_t length);
// Like Receive, but leaves the bytes queued.
std::int32_t Peek(SocketHandle socket, void* buffer, std::int32_t length);
// One datagram and its sender (from may be null).
std::int32_t ReceiveFrom(SocketHandle socket, void* buffer, std::int32_t length,
                         Ipv4Endpoint* from);
// Like ReceiveFrom, but a datagram longer than length is told by a count above length (only
// length bytes of it are stored, the rest is discarded), so a caller can receive into a buffer
// of exactly the size it accepts.
std::int32_t ReceiveDatagram(SocketHandle socket, void* buffer, std::int32_t length,
                             Ipv4Endpoint* from);

// One datagram of a batch receive. The caller sets buffer and capacity; the receive sets length
// (counted as ReceiveDatagram counts it: above capacity for a datagram that did not fit, whose
// tail is gone) and from.
struct DatagramSlot {
  void* buffer = nullptr;
  std::int32_t capacity = 0;
  std::int32_t length = 0;
  Ipv4Endpoint from;
};
// Most datagrams one ReceiveDatagrams call takes.
inline constexpr std::int32_t kMaxDatagramBatch = 64;
// Up to count (at most kMaxDatagramBatch) queued datagrams into slots[0], slots[1], ...,
// without waiting: the number received, kSocketWouldBlock when none was queued, or
// kSocketFailed when the first receive failed (a failure after the first is reported by the
// next call). Fewer than asked means the queue was empty at the end. One system call for the
// lot where the system has a batch receive (recvmmsg), one receive per datagram elsewhere.
std::int32_t ReceiveDatagrams(SocketHandle socket, DatagramSlot* slots, std::int32_t count);
// Like ReceiveDatagrams, but waits (at most the socket's receive timeout, SetReceiveTimeout) for
// the first datagram, then takes what else is queued: one system call per wake and no poll
// before it. kSocketWouldBlock when the timeout passed with nothing; a shutdown of the socket
// on another thread ends the wait. Only where kWaitingBatchReceive is true.
std::int32_t ReceiveDatagramsWaiting(SocketHandle socket, DatagramSlot* slots, std::int32_t count);
#if defined(__linux__)
inline constexpr bool kWaitingBatchReceive = true;
#else
inline constexpr bool kWaitingBatchReceive = false;
#endif
// The longest a blocking receive on socket waits (0: without limit). False when refused.
bool SetReceiveTimeout(SocketHandle socket, std::int32_t ms);
// The one-receive-per-datagram form of ReceiveDatagrams, on every system.
std::int32_t ReceiveDatagramsOneByOne(SocketHandle socket, DatagramSlot* slots, std::int32_t count);

// Bytes accepted by the socket, kSocketWouldBlock or kSocketFailed. Never raises SIGPIPE: a
// peer that has gone away is reported as kSocketFailed.
std::int32_t SendBytes(SocketHandle socket, const void* data, std::int32_t length);
// One datagram; a length of 0 sends an empty datagram.
std::int32_t SendTo(SocketHandle socket, const void* data, std::int32_t length,
                    const Ipv4Endpoint& to);

}  // namespace kavrel::platform
