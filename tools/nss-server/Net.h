// tools/nss-server/Net.h - the few socket calls of the server, on POSIX sockets or Winsock 2.
//
// Descriptors are ints on both: a Winsock handle of 32-bit Windows fits one, and -1 is its
// INVALID_SOCKET. On Windows every socket is made non-blocking, which stands in for the
// MSG_DONTWAIT of the POSIX calls; sends never raise SIGPIPE there.
#pragma once

#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstddef>
#include <cstring>
#include <string>

namespace kavrel::nss::net {

#if defined(_WIN32)

inline bool Start() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

inline int LastError() { return WSAGetLastError(); }
inline bool WouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }
inline bool NoBuffers(int error) { return error == WSAENOBUFS; }
inline bool Refused(int error) { return error == WSAECONNREFUSED || error == WSAECONNRESET; }
inline std::string ErrorText(int error) { return "Winsock error " + std::to_string(error); }

inline int MakeNonBlocking(SOCKET s) {
  if (s == INVALID_SOCKET) return -1;
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

inline int OpenSocket(bool udp) {
  Start();
  return MakeNonBlocking(socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0));
}

inline int Accept(int fd, sockaddr_in* peer) {
  int len = sizeof *peer;
  return MakeNonBlocking(accept(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(peer), &len));
}

inline int CloseSocket(int fd) { return closesocket(static_cast<SOCKET>(fd)); }

// One entry of Poll: pollfd with an int descriptor.
struct PollEntry {
  int fd;
  short events;
  short revents;
};

// select() rather than WSAPoll: under Wine a WSAPoll for POLLOUT wakes only at its timeout, which
// cut the server's send rate to one buffer per poll slice.
inline int Poll(PollEntry* fds, unsigned count, int timeoutMs) {
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (unsigned i = 0; i < count; ++i) {
    const SOCKET s = static_cast<SOCKET>(fds[i].fd);
    if (fds[i].events & POLLIN) FD_SET(s, &readable);
    if (fds[i].events & POLLOUT) FD_SET(s, &writable);
    FD_SET(s, &failed);
  }
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int ready = select(0, &readable, &writable, &failed, timeoutMs < 0 ? nullptr : &limit);
  if (ready <= 0) return ready;
  int readyCount = 0;
  for (unsigned i = 0; i < count; ++i) {
    const SOCKET s = static_cast<SOCKET>(fds[i].fd);
    fds[i].revents = 0;
    if (FD_ISSET(s, &readable)) fds[i].revents |= POLLIN;
    if (FD_ISSET(s, &writable)) fds[i].revents |= POLLOUT;
    if (FD_ISSET(s, &failed)) fds[i].revents |= POLLERR;
    if (fds[i].revents != 0) ++readyCount;
  }
  return readyCount;
}

inline int SetOption(int fd, int level, int name, const void* value, int size) {
  return setsockopt(static_cast<SOCKET>(fd), level, name, static_cast<const char*>(value), size);
}

inline long Receive(int fd, void* buffer, std::size_t size) {
  return recv(static_cast<SOCKET>(fd), static_cast<char*>(buffer), static_cast<int>(size), 0);
}

inline long ReceiveFrom(int fd, void* buffer, std::size_t size, sockaddr_in* from) {
  int len = sizeof *from;
  return recvfrom(static_cast<SOCKET>(fd), static_cast<char*>(buffer), static_cast<int>(size), 0,
                  reinterpret_cast<sockaddr*>(from), &len);
}

inline long Send(int fd, const void* bytes, std::size_t count) {
  return send(static_cast<SOCKET>(fd), static_cast<const char*>(bytes), static_cast<int>(count), 0);
}

inline long SendTo(int fd, const void* bytes, std::size_t count, const sockaddr_in& to) {
  return sendto(static_cast<SOCKET>(fd), static_cast<const char*>(bytes), static_cast<int>(count),
                0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Bytes written but not yet sent; false where the system cannot say (Windows).
inline bool UnsentBytes(int, int*) { return false; }

// A connection's send buffer as large as the UDP one: a full buffer costs a wait of up to one
// poll slice, and Winsock's default buffer is small.
inline void WidenSendBuffer(int fd) {
  const int big = 4 << 20;
  SetOption(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
}

#else

inline bool Start() { return true; }
inline int LastError() { return errno; }
inline bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}
inline bool NoBuffers(int error) { return error == ENOBUFS; }
inline bool Refused(int error) { return error == ECONNREFUSED; }
inline std::string ErrorText(int error) { return std::strerror(error); }

inline int OpenSocket(bool udp) {
  return socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
}

inline int Accept(int fd, sockaddr_in* peer) {
  socklen_t len = sizeof *peer;
  return accept4(fd, reinterpret_cast<sockaddr*>(peer), &len, SOCK_CLOEXEC);
}

inline int CloseSocket(int fd) { return close(fd); }

using PollEntry = pollfd;

inline int Poll(PollEntry* fds, unsigned count, int timeoutMs) {
  return poll(fds, count, timeoutMs);
}

inline int SetOption(int fd, int level, int name, const void* value, int size) {
  return setsockopt(fd, level, name, value, static_cast<socklen_t>(size));
}

inline long Receive(int fd, void* buffer, std::size_t size) {
  return recv(fd, buffer, size, MSG_DONTWAIT);
}

inline long ReceiveFrom(int fd, void* buffer, std::size_t size, sockaddr_in* from) {
  socklen_t len = sizeof *from;
  return recvfrom(fd, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &len);
}

inline long Send(int fd, const void* bytes, std::size_t count) {
  return send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
}

inline long SendTo(int fd, const void* bytes, std::size_t count, const sockaddr_in& to) {
  return sendto(fd, bytes, count, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

inline bool UnsentBytes(int fd, int* unsent) { return ioctl(fd, TIOCOUTQ, unsent) == 0; }

// Linux sizes a connection's send buffer itself.
inline void WidenSendBuffer(int) {}

#endif

}  // namespace kavrel::nss::net
