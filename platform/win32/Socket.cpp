// platform/win32/Socket.cpp - the socket layer on Winsock 2 and select().
//
// Winsock is started once, by the first call that needs it (never from DllMain, where
// starting it is not allowed). Every socket is kept in non-blocking mode for its whole life:
// receives and sends never block, and the calls that do wait (Connect, Accept, the waits)
// wait in select(). select() and not WSAPoll: WSAPoll does not report a refused connect on
// older Windows. The except set is always asked too, since that is where a failed connect
// shows.
//
// A shutdown does not wake a select() that is already waiting under Wine, and a UDP socket
// that never connected cannot be shut down at all. So the waits run in slices of at most
// kWaitSliceMs, and between slices look whether ShutdownSocket marked the socket: a wait on a
// socket that was shut down ends within one slice, as ready, and the following receive or
// send reports what happened. WaitReadableOrWoken is the exception: it waits in one select()
// on the socket and its waker, and what ends it is the waker, which a Close raises after the
// shutdown. The handle itself is released only by CloseSocket, which the connections call once
// no other thread is inside a wait on it any more.
#include "platform/Socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
// clang-format on

#include <algorithm>
#include <mutex>
#include <vector>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace kavrel::platform {
namespace {

constexpr std::int32_t kWaitSliceMs = 10;

bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET Sock(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// The sockets that were shut down and not yet closed.
class ShutdownMarks {
 public:
  void Add(SocketHandle socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(marked_.begin(), marked_.end(), socket) == marked_.end()) {
      marked_.push_back(socket);
    }
  }
  void Remove(SocketHandle socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    marked_.erase(std::remove(marked_.begin(), marked_.end(), socket), marked_.end());
  }
  bool Has(SocketHandle socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(marked_.begin(), marked_.end(), socket) != marked_.end();
  }

 private:
  std::mutex mutex_;
  std::vector<SocketHandle> marked_;  // guarded by mutex_
};

ShutdownMarks& Marks() {
  static ShutdownMarks marks;
  return marks;
}

sockaddr_in ToSockaddr(const Ipv4Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = endpoint.address;
  address.sin_port = htons(endpoint.port);
  return address;
}

Ipv4Endpoint FromSockaddr(const sockaddr_in& address) {
  Ipv4Endpoint endpoint;
  endpoint.address = address.sin_addr.s_addr;
  endpoint.port = ntohs(address.sin_port);
  return endpoint;
}

enum class Direction { kRead, kWrite };

// One select() of at most timeoutMs (negative: without limit) on the socket; the except set is
// asked as well. A wait to read may watch a waker beside the socket: kWoken when only the waker
// is ready.
WaitResult SelectOnce(SocketHandle socket, Direction direction, std::int32_t timeoutMs,
                      SocketHandle waker = kNoSocket) {
  fd_set wanted;
  fd_set failed;
  FD_ZERO(&wanted);
  FD_ZERO(&failed);
  FD_SET(Sock(socket), &wanted);
  FD_SET(Sock(socket), &failed);
  if (waker != kNoSocket && direction == Direction::kRead) FD_SET(Sock(waker), &wanted);
  timeval limit{};
  limit.tv_sec = timeoutMs / 1000;
  limit.tv_usec = (timeoutMs % 1000) * 1000;
  const int ready = ::select(0, direction == Direction::kRead ? &wanted : nullptr,
                             direction == Direction::kWrite ? &wanted : nullptr, &failed,
                             timeoutMs < 0 ? nullptr : &limit);
  if (ready == SOCKET_ERROR) {
    return ::WSAGetLastError() == WSAEINTR ? WaitResult::kTimeout : WaitResult::kFailed;
  }
  if (ready == 0) return WaitResult::kTimeout;
  if (FD_ISSET(Sock(socket), &wanted) || FD_ISSET(Sock(socket), &failed)) {
    return WaitResult::kReady;
  }
  return WaitResult::kWoken;
}

// Waits in slices; timeoutMs < 0 waits without limit. Ready also on error, hang-up and
// shutdown: the following receive or send tells which it was.
WaitResult WaitFor(SocketHandle socket, Direction direction, std::int32_t timeoutMs) {
  if (socket == kNoSocket) return WaitResult::kFailed;
  const DWORD start = ::GetTickCount();
  for (;;) {
    if (Marks().Has(socket)) return WaitResult::kReady;
    std::int32_t slice = kWaitSliceMs;
    if (timeoutMs >= 0) {
      const DWORD spent = ::GetTickCount() - start;
      const std::int32_t left =
          spent >= static_cast<DWORD>(timeoutMs) ? 0 : timeoutMs - static_cast<std::int32_t>(spent);
      if (left < slice) slice = left;
    }
    const WaitResult result = SelectOnce(socket, direction, slice);
    if (result != WaitResult::kTimeout) return result;
    if (timeoutMs >= 0 && ::GetTickCount() - start >= static_cast<DWORD>(timeoutMs)) {
      return WaitResult::kTimeout;
    }
  }
}

// length: the buffer's size, for the receives.
std::int32_t IoResult(int result, std::int32_t length = 0) {
  if (result != SOCKET_ERROR) return static_cast<std::int32_t>(result);
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAEINTR) return kSocketWouldBlock;
  // A datagram larger than the buffer filled it and the rest is gone: what POSIX recv() reports
  // as a full buffer.
  if (error == WSAEMSGSIZE && length > 0) return length;
  return kSocketFailed;
}

std::int32_t ReceiveWith(SocketHandle socket, void* buffer, std::int32_t length, int flags) {
  if (socket == kNoSocket || buffer == nullptr || length <= 0) return kSocketFailed;
  return IoResult(::recv(Sock(socket), static_cast<char*>(buffer), length, flags), length);
}

bool MakeNonBlocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// Waits for a non-blocking connect to finish (timeoutMs < 0: as long as the system tries) and
// reports whether it succeeded.
bool FinishConnect(SocketHandle socket, std::int32_t timeoutMs) {
  if (WaitFor(socket, Direction::kWrite, timeoutMs) != WaitResult::kReady) return false;
  // Writable or in the except set only says the attempt is over; the pending error says how.
  int error = 0;
  int size = sizeof error;
  if (::getsockopt(Sock(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) !=
          0 ||
      error != 0) {
    return false;
  }
  // Still pending when the wait ended only because the socket was shut down.
  fd_set written;
  FD_ZERO(&written);
  FD_SET(Sock(socket), &written);
  timeval now{};
  return ::select(0, nullptr, &written, nullptr, &now) == 1;
}

bool StartConnect(SocketHandle socket, const Ipv4Endpoint& remote, bool* pending) {
  sockaddr_in address = ToSockaddr(remote);
  *pending = false;
  if (::connect(Sock(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  const int error = ::WSAGetLastError();
  *pending = error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
  return *pending;
}

}  // namespace

bool ParseIpv4(const char* text, std::uint32_t* address) {
  *address = kNoAddress;
  if (text == nullptr) return false;
  StartWinsock();
  in_addr parsed{};
  if (::inet_pton(AF_INET, text, &parsed) != 1) return false;
  *address = parsed.s_addr;
  return true;
}

SocketHandle OpenSocket(SocketType type) {
  if (!StartWinsock()) return kNoSocket;
  const bool tcp = type == SocketType::kTcp;
  // Not inherited by child processes, like SOCK_CLOEXEC on POSIX.
  SOCKET s = ::WSASocketW(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, tcp ? IPPROTO_TCP : IPPROTO_UDP,
                          nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  if (!MakeNonBlocking(s)) {
    ::closesocket(s);
    return kNoSocket;
  }
  if (!tcp) {
    // A datagram sent to a closed port must not make the next receive fail with a reset.
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
               nullptr);
  }
  return static_cast<SocketHandle>(s);
}

void ShutdownSocket(SocketHandle socket) {
  if (socket == kNoSocket) return;
  Marks().Add(socket);
  ::shutdown(Sock(socket), SD_BOTH);
}

std::int32_t CloseSocket(SocketHandle socket) {
  if (socket == kNoSocket) return -1;
  Marks().Remove(socket);
  return ::closesocket(Sock(socket)) == 0 ? 0 : -1;
}

bool SetBlocking(SocketHandle socket, bool blocking) {
  // The layer's own calls never block in a receive or send, whatever the mode; the mode only
  // matters to code that uses the handle directly.
  u_long value = blocking ? 0 : 1;
  return ::ioctlsocket(Sock(socket), FIONBIO, &value) == 0;
}

bool SetReceiveBufferSize(SocketHandle socket, std::int32_t bytes) {
  int value = bytes;
  return ::setsockopt(Sock(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&value),
                      sizeof value) == 0;
}

bool SetResetOnClose(SocketHandle socket) {
  linger value{};
  value.l_onoff = 1;
  value.l_linger = 0;
  return ::setsockopt(Sock(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value),
                      sizeof value) == 0;
}

bool Bind(SocketHandle socket, const Ipv4Endpoint& local) {
  // No other socket may take over this port while it is bound here.
  BOOL exclusive = TRUE;
  ::setsockopt(Sock(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in address = ToSockaddr(local);
  return ::bind(Sock(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool Listen(SocketHandle socket, std::int32_t backlog) {
  return ::listen(Sock(socket), backlog) == 0;
}

SocketHandle Accept(SocketHandle socket, std::int32_t timeoutMs, Ipv4Endpoint* peer) {
  if (WaitFor(socket, Direction::kRead, timeoutMs < 0 ? 0 : timeoutMs) != WaitResult::kReady) {
    return kNoSocket;
  }
  sockaddr_in address{};
  int size = sizeof address;
  SOCKET s = ::accept(Sock(socket), reinterpret_cast<sockaddr*>(&address), &size);
  if (s == INVALID_SOCKET) return kNoSocket;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (!MakeNonBlocking(s)) {
    ::closesocket(s);
    return kNoSocket;
  }
  if (peer != nullptr) *peer = FromSockaddr(address);
  return static_cast<SocketHandle>(s);
}

bool LocalEndpoint(SocketHandle socket, Ipv4Endpoint* out) {
  sockaddr_in address{};
  int size = sizeof address;
  if (::getsockname(Sock(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) return false;
  *out = FromSockaddr(address);
  return true;
}

bool Connect(SocketHandle socket, const Ipv4Endpoint& remote) {
  bool pending = false;
  if (!StartConnect(socket, remote, &pending)) return false;
  return !pending || FinishConnect(socket, -1);
}

bool ConnectWithTimeout(SocketHandle socket, const Ipv4Endpoint& remote, std::int32_t timeoutMs) {
  bool pending = false;
  if (!StartConnect(socket, remote, &pending)) return false;
  return !pending || FinishConnect(socket, timeoutMs < 0 ? 0 : timeoutMs);
}

WaitResult WaitReadable(SocketHandle socket, std::int32_t timeoutMs) {
  return WaitFor(socket, Direction::kRead, timeoutMs < 0 ? 0 : timeoutMs);
}

WaitResult WaitWritable(SocketHandle socket, std::int32_t timeoutMs) {
  return WaitFor(socket, Direction::kWrite, timeoutMs < 0 ? 0 : timeoutMs);
}

std::int32_t Receive(SocketHandle socket, void* buffer, std::int32_t length) {
  return ReceiveWith(socket, buffer, length, 0);
}

std::int32_t Peek(SocketHandle socket, void* buffer, std::int32_t length) {
  return ReceiveWith(socket, buffer, length, MSG_PEEK);
}

std::int32_t ReceiveFrom(SocketHandle socket, void* buffer, std::int32_t length,
                         Ipv4Endpoint* from) {
  if (socket == kNoSocket || buffer == nullptr || length <= 0) return kSocketFailed;
  sockaddr_in address{};
  int size = sizeof address;
  std::int32_t result = IoResult(::recvfrom(Sock(socket), static_cast<char*>(buffer), length, 0,
                                            reinterpret_cast<sockaddr*>(&address), &size),
                                 length);
  if (from != nullptr) {
    *from =
        (result >= 0 && size >= static_cast<int>(sizeof address) && address.sin_family == AF_INET)
            ? FromSockaddr(address)
            : Ipv4Endpoint{kNoAddress, 0};
  }
  return result;
}

std::int32_t ReceiveDatagram(SocketHandle socket, void* buffer, std::int32_t length,
                             Ipv4Endpoint* from) {
  if (socket == kNoSocket || buffer == nullptr || length <= 0) return kSocketFailed;
  sockaddr_in address{};
  int size = sizeof address;
  const int received = ::recvfrom(Sock(socket), static_cast<char*>(buffer), length, 0,
                                  reinterpret_cast<sockaddr*>(&address), &size);
  std::int32_t result = 0;
  if (received != SOCKET_ERROR) {
    result = static_cast<std::int32_t>(received);
  } else if (::WSAGetLastError() == WSAEMSGSIZE) {
    // The buffer was filled and the rest of the datagram is gone: told by a count above length
    // (Winsock does not say how long the datagram was).
    result = length + 1;
  } else {
    result = IoResult(received);
  }
  if (from != nullptr) {
    *from =
        (result >= 0 && size >= static_cast<int>(sizeof address) && address.sin_family == AF_INET)
            ? FromSockaddr(address)
            : Ipv4Endpoint{kNoAddress, 0};
  }
  return result;
}

// Winsock has no batch receive: one recvfrom per datagram.
std::int32_t ReceiveDatagrams(SocketHandle socket, DatagramSlot* slots, std::int32_t count) {
  return ReceiveDatagramsOneByOne(socket, slots, count);
}

// No batch receive that waits here (kWaitingBatchReceive is false): the receives wait in select.
std::int32_t ReceiveDatagramsWaiting(SocketHandle socket, DatagramSlot* slots, std::int32_t count) {
  return ReceiveDatagrams(socket, slots, count);
}

bool SetReceiveTimeout(SocketHandle socket, std::int32_t ms) {
  if (ms < 0) return false;
  const DWORD value = static_cast<DWORD>(ms);
  return ::setsockopt(Sock(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
                      sizeof value) == 0;
}

// The waker: a UDP socket on 127.0.0.1 connected to itself. Raising it sends it one empty
// datagram, which makes it readable; clearing it reads every datagram queued. Winsock has no
// eventfd, and a socket is what select() can watch beside the connection's own.
SocketHandle OpenWaker() {
  const SocketHandle waker = OpenSocket(SocketType::kUdp);
  if (waker == kNoSocket) return kNoSocket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  if (::bind(Sock(waker), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(Sock(waker), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::connect(Sock(waker), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::closesocket(Sock(waker));
    return kNoSocket;
  }
  return waker;
}

void RaiseWaker(SocketHandle waker) {
  // A full queue means it is raised already.
  if (waker != kNoSocket) ::send(Sock(waker), "", 0, 0);
}

void ClearWaker(SocketHandle waker) {
  if (waker == kNoSocket) return;
  char sink[16];
  while (::recv(Sock(waker), sink, sizeof sink, 0) != SOCKET_ERROR) {
  }
}

void CloseWaker(SocketHandle waker) {
  if (waker != kNoSocket) ::closesocket(Sock(waker));
}

WaitResult WaitReadableOrWoken(SocketHandle socket, SocketHandle waker, std::int32_t timeoutMs) {
  if (waker == kNoSocket) return WaitReadable(socket, timeoutMs < 0 ? kWaitSliceMs : timeoutMs);
  if (socket == kNoSocket) return WaitResult::kFailed;
  // One select() on both, without slices: a Close shuts the socket down and raises the waker,
  // and the waker ends the wait where the shutdown would not (Wine).
  if (Marks().Has(socket)) return WaitResult::kReady;
  const WaitResult result = SelectOnce(socket, Direction::kRead, timeoutMs, waker);
  return result == WaitResult::kTimeout && Marks().Has(socket) ? WaitResult::kReady : result;
}

std::int32_t SendBytes(SocketHandle socket, const void* data, std::int32_t length) {
  if (socket == kNoSocket || data == nullptr || length < 0) return kSocketFailed;
  return IoResult(::send(Sock(socket), static_cast<const char*>(data), length, 0));
}

std::int32_t SendTo(SocketHandle socket, const void* data, std::int32_t length,
                    const Ipv4Endpoint& to) {
  if (socket == kNoSocket || (data == nullptr && length != 0) || length < 0) return kSocketFailed;
  sockaddr_in address = ToSockaddr(to);
  return IoResult(::sendto(Sock(socket), static_cast<const char*>(data), length, 0,
                           reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

}  // namespace kavrel::platform
