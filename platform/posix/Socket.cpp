// platform/posix/Socket.cpp - the socket layer on POSIX sockets and poll().
//
// poll() rather than select(): select's descriptor set overflows above descriptor 1023, which a
// client with many streams reaches.
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <cerrno>
#include <cstring>

namespace kavrel::platform {
namespace {

int Fd(SocketHandle socket) { return static_cast<int>(socket); }

// Only the port changes byte order. Ipv4Endpoint keeps its address in network order, as
// inet_pton() gives it in ParseIpv4, so it is copied as it stands, while the port is a host
// number: 8080 (0x1F90) becomes the bytes 1F 90.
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

// Ready also on hang-up and error: the following receive or send tells which it was.
WaitResult WaitFor(SocketHandle socket, short events, std::int32_t timeoutMs) {
  if (socket == kNoSocket) return WaitResult::kFailed;
  pollfd entry{};
  entry.fd = Fd(socket);
  entry.events = events;
  // A negative timeout means a single look here, not an endless wait as in WaitReadableOrWoken.
  int ready = ::poll(&entry, 1, timeoutMs < 0 ? 0 : timeoutMs);
  // A signal can end the wait early and is told as a timeout, so kTimeout does not prove that
  // timeoutMs has passed.
  if (ready < 0) return errno == EINTR ? WaitResult::kTimeout : WaitResult::kFailed;
  if (ready == 0) return WaitResult::kTimeout;
  if (entry.revents & POLLNVAL) return WaitResult::kFailed;
  return WaitResult::kReady;
}

// Has to run straight after the system call, since it reads errno. A result of 0 passes through:
// on TCP it is the peer's orderly end, on UDP an empty datagram. An interrupted call counts as
// "would block", because the caller's answer is the same: try again.
std::int32_t IoResult(ssize_t result) {
  if (result >= 0) return static_cast<std::int32_t>(result);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kSocketWouldBlock;
  return kSocketFailed;
}

std::int32_t ReceiveWith(SocketHandle socket, void* buffer, std::int32_t length, int flags) {
  // A length of 0 is refused because recv() would answer 0 for it, which on a stream reads as the
  // peer's end.
  if (socket == kNoSocket || buffer == nullptr || length <= 0) return kSocketFailed;
  return IoResult(::recv(Fd(socket), buffer, static_cast<std::size_t>(length), flags));
}

}  // namespace

bool ParseIpv4(const char* text, std::uint32_t* address) {
  *address = kNoAddress;
  if (text == nullptr) return false;
  in_addr parsed{};
  // Takes only the full dotted form with four decimal parts; host names and short forms such as
  // "127.1" fail, and the caller then finds kNoAddress in the output.
  if (::inet_pton(AF_INET, text, &parsed) != 1) return false;
  *address = parsed.s_addr;
  return true;
}

SocketHandle OpenSocket(SocketType type) {
  // SOCK_CLOEXEC sets the flag as the descriptor is made. With a later fcntl() another thread
  // could fork and exec in between and pass the socket on.
  int fd = type == SocketType::kTcp ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)
                                    : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  return fd < 0 ? kNoSocket : static_cast<SocketHandle>(fd);
}

// Ends both directions but keeps the descriptor, so its number cannot be given to another file
// while other threads still use it. CloseSocket is still needed afterwards.
void ShutdownSocket(SocketHandle socket) {
  if (socket != kNoSocket) ::shutdown(Fd(socket), SHUT_RDWR);
}

std::int32_t CloseSocket(SocketHandle socket) {
  if (socket == kNoSocket) return -1;
  return ::close(Fd(socket)) == 0 ? 0 : -1;
}

bool SetBlocking(SocketHandle socket, bool blocking) {
  // The flags are read first so that changing O_NONBLOCK leaves the other status flags as they
  // were.
  int flags = ::fcntl(Fd(socket), F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(Fd(socket), F_SETFL, flags) == 0;
}

bool SetReceiveBufferSize(SocketHandle socket, std::int32_t bytes) {
  int value = bytes;
  // The kernel may adjust the size (Linux doubles it and caps it at a system limit), so success
  // does not mean exactly this many bytes.
  return ::setsockopt(Fd(socket), SOL_SOCKET, SO_RCVBUF, &value, sizeof value) == 0;
}

// Lingering switched on with a time of zero makes close() drop unsent data and reset the TCP
// connection instead of ending it in order.
bool SetResetOnClose(SocketHandle socket) {
  linger value{};
  value.l_onoff = 1;
  value.l_linger = 0;
  return ::setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0;
}

bool Bind(SocketHandle socket, const Ipv4Endpoint& local) {
  sockaddr_in address = ToSockaddr(local);
  return ::bind(Fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool Listen(SocketHandle socket, std::int32_t backlog) {
  return ::listen(Fd(socket), backlog) == 0;
}

// A timeout and a failure both give kNoSocket. The peer may be null when the caller does not need
// it.
SocketHandle Accept(SocketHandle socket, std::int32_t timeoutMs, Ipv4Endpoint* peer) {
  if (WaitFor(socket, POLLIN, timeoutMs) != WaitResult::kReady) return kNoSocket;
  sockaddr_in address{};
  socklen_t size = sizeof address;
  // The new descriptor does not take close-on-exec from the listening one, so it is asked for
  // again here.
  int fd = ::accept4(Fd(socket), reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC);
  if (fd < 0) return kNoSocket;
  if (peer != nullptr) *peer = FromSockaddr(address);
  return static_cast<SocketHandle>(fd);
}

// Tells the port the system chose after a Bind to port 0. The output is left untouched on failure.
bool LocalEndpoint(SocketHandle socket, Ipv4Endpoint* out) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) return false;
  *out = FromSockaddr(address);
  return true;
}

bool Connect(SocketHandle socket, const Ipv4Endpoint& remote) {
  sockaddr_in address = ToSockaddr(remote);
  int result;
  do {
    result = ::connect(Fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// The socket is made non-blocking so that connect() only starts the attempt and poll() can bound
// the wait for its end. Blocking mode is set again only on the successful path.
bool ConnectWithTimeout(SocketHandle socket, const Ipv4Endpoint& remote, std::int32_t timeoutMs) {
  if (!SetBlocking(socket, false)) return false;
  sockaddr_in address = ToSockaddr(remote);
  int result = ::connect(Fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (result != 0 && errno != EINPROGRESS && errno != EINTR) return false;
  // A result of 0 means the connection was made at once, and there is nothing to wait for.
  if (result != 0 && WaitFor(socket, POLLOUT, timeoutMs) != WaitResult::kReady) return false;
  // Writable only says the attempt is over; the pending error says how it ended.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    return false;
  }
  return SetBlocking(socket, true);
}

WaitResult WaitReadable(SocketHandle socket, std::int32_t timeoutMs) {
  return WaitFor(socket, POLLIN, timeoutMs);
}

WaitResult WaitWritable(SocketHandle socket, std::int32_t timeoutMs) {
  return WaitFor(socket, POLLOUT, timeoutMs);
}

// MSG_DONTWAIT makes this one call non-blocking whatever mode the socket is in, so an empty queue
// gives kSocketWouldBlock even on a blocking socket.
std::int32_t Receive(SocketHandle socket, void* buffer, std::int32_t length) {
  return ReceiveWith(socket, buffer, length, MSG_DONTWAIT);
}

// The bytes stay queued, so the next Receive returns them again.
std::int32_t Peek(SocketHandle socket, void* buffer, std::int32_t length) {
  return ReceiveWith(socket, buffer, length, MSG_DONTWAIT | MSG_PEEK);
}

namespace {

std::int32_t ReceiveFromWith(SocketHandle socket, void* buffer, std::int32_t length,
                             Ipv4Endpoint* from, int flags) {
  if (socket == kNoSocket || buffer == nullptr || length <= 0) return kSocketFailed;
  sockaddr_in address{};
  // Goes in as the room for the address and comes back as the length of the sender's address,
  // which is checked below.
  socklen_t size = sizeof address;
  ssize_t got = ::recvfrom(Fd(socket), buffer, static_cast<std::size_t>(length),
                           MSG_DONTWAIT | flags, reinterpret_cast<sockaddr*>(&address), &size);
  // With MSG_TRUNC the count is the datagram's own size, which a 32-bit count always holds
  // (a datagram is at most 65535 bytes).
  std::int32_t result = IoResult(got);
  if (from != nullptr) {
    // No sender is known when nothing was received or the address is not IPv4.
    *from = (result >= 0 && size >= sizeof address && address.sin_family == AF_INET)
                ? FromSockaddr(address)
                : Ipv4Endpoint{kNoAddress, 0};
  }
  return result;
}

}  // namespace

// A datagram longer than the buffer is cut and its rest is lost, and the count looks the same as
// for an exact fit. ReceiveDatagram tells the two apart.
std::int32_t ReceiveFrom(SocketHandle socket, void* buffer, std::int32_t length,
                         Ipv4Endpoint* from) {
  return ReceiveFromWith(socket, buffer, length, from, 0);
}

// The result may be larger than length, and then only length bytes were written. With room for
// 1500, a datagram of 2000 gives 2000 under MSG_TRUNC, so compare the count with the room before
// reading that far.
std::int32_t ReceiveDatagram(SocketHandle socket, void* buffer, std::int32_t length,
                             Ipv4Endpoint* from) {
#if defined(MSG_TRUNC)
  return ReceiveFromWith(socket, buffer, length, from, MSG_TRUNC);
#else
  // Without MSG_TRUNC a datagram that filled the buffer is taken as one that may have been
  // longer: one byte less is accepted than the room given.
  const std::int32_t result = ReceiveFromWith(socket, buffer, length, from, 0);
  return result == length ? length + 1 : result;
#endif
}

namespace {

// Returns how many slots were filled, counted from the first, or kSocketWouldBlock or
// kSocketFailed. Slots past that count keep their old length and sender.
std::int32_t ReceiveBatch(SocketHandle socket, DatagramSlot* slots, std::int32_t count, int flags) {
#if defined(__linux__) && defined(MSG_TRUNC)
  if (socket == kNoSocket || slots == nullptr || count <= 0) return kSocketFailed;
  // One batch on the stack: a receive allocates nothing.
  mmsghdr messages[kMaxDatagramBatch];
  iovec pieces[kMaxDatagramBatch];
  sockaddr_in senders[kMaxDatagramBatch];
  // The arrays above hold kMaxDatagramBatch entries, so a larger count is cut to that and the
  // caller calls again for the rest.
  const std::int32_t asked = count < kMaxDatagramBatch ? count : kMaxDatagramBatch;
  for (std::int32_t i = 0; i < asked; ++i) {
    // Checked before anything is received, so one bad slot fails the call without losing a
    // datagram.
    if (slots[i].buffer == nullptr || slots[i].capacity <= 0) return kSocketFailed;
    pieces[i] = iovec{slots[i].buffer, static_cast<std::size_t>(slots[i].capacity)};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  // The null timeout sets no limit of its own; when the flags allow blocking, only the socket's
  // receive timeout bounds the wait.
  const int got =
      ::recvmmsg(Fd(socket), messages, static_cast<unsigned>(asked), flags | MSG_TRUNC, nullptr);
  if (got <= 0) return got == 0 ? kSocketWouldBlock : IoResult(got);
  for (int i = 0; i < got; ++i) {
    // With MSG_TRUNC each count is the datagram's own size (at most 65535), so a datagram that
    // did not fit is told by a count above its capacity.
    slots[i].length = static_cast<std::int32_t>(messages[i].msg_len);
    // Covers a count that shows just the copied part: capacity 1500 with the truncated flag and a
    // length of 1500 becomes 1501, which is again above the capacity.
    if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 && slots[i].length <= slots[i].capacity) {
      slots[i].length = slots[i].capacity + 1;
    }
    slots[i].from =
        (messages[i].msg_hdr.msg_namelen >= sizeof senders[i] && senders[i].sin_family == AF_INET)
            ? FromSockaddr(senders[i])
            : Ipv4Endpoint{kNoAddress, 0};
  }
  return got;
#else
  (void)flags;
  return ReceiveDatagramsOneByOne(socket, slots, count);
#endif
}

}  // namespace

std::int32_t ReceiveDatagrams(SocketHandle socket, DatagramSlot* slots, std::int32_t count) {
#if defined(__linux__)
  return ReceiveBatch(socket, slots, count, MSG_DONTWAIT);
#else
  return ReceiveBatch(socket, slots, count, 0);
#endif
}

// On Linux the wait needs a blocking socket, and SetReceiveTimeout can bound it; when that time
// runs out the result is kSocketWouldBlock. Elsewhere this does not wait at all.
std::int32_t ReceiveDatagramsWaiting(SocketHandle socket, DatagramSlot* slots, std::int32_t count) {
#if defined(__linux__)
  // Blocks for the first datagram only; the rest of the batch is what is queued by then.
  return ReceiveBatch(socket, slots, count, MSG_WAITFORONE);
#else
  return ReceiveDatagrams(socket, slots, count);
#endif
}

// Zero means no limit to the kernel, not an immediate return. The limit does not touch poll() or
// the calls that pass MSG_DONTWAIT.
bool SetReceiveTimeout(SocketHandle socket, std::int32_t ms) {
  if (socket == kNoSocket || ms < 0) return false;
  timeval limit{};
  limit.tv_sec = ms / 1000;
  // The rest below a second goes in as microseconds: 1500 ms is 1 s and 500000 us.
  limit.tv_usec = (ms % 1000) * 1000;
  return ::setsockopt(Fd(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

// The waker: an eventfd on Linux, a pipe elsewhere (its read end is the handle, the write end
// is kept beside it in the upper half of the handle word).
SocketHandle OpenWaker() {
#if defined(__linux__)
  // The counter starts at 0, which is "not raised". Non-blocking mode is what ends the read loop
  // in ClearWaker.
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd < 0 ? kNoSocket : fd;
#else
  int ends[2];
  if (::pipe(ends) != 0) return kNoSocket;
  // Both ends are non-blocking: a raise on a full pipe returns at once, and the draining read
  // stops when the pipe is empty.
  for (int end : ends) {
    ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    ::fcntl(end, F_SETFD, FD_CLOEXEC);
  }
  // Read end 5 and write end 6 give 0x0000000600000005. WakerReadFd and WakerWriteFd take the
  // halves apart again.
  return static_cast<SocketHandle>((static_cast<std::uint64_t>(ends[1]) << 32) |
                                   static_cast<std::uint32_t>(ends[0]));
#endif
}

namespace {

int WakerReadFd(SocketHandle waker) { return static_cast<int>(waker & 0xFFFFFFFF); }

#if !defined(__linux__)
int WakerWriteFd(SocketHandle waker) { return static_cast<int>(waker >> 32); }
#endif

}  // namespace

// Raises add up without being told apart: several before a ClearWaker make one wake.
void RaiseWaker(SocketHandle waker) {
  if (waker == kNoSocket) return;
#if defined(__linux__)
  // An eventfd takes its value only as a full 8-byte integer.
  const std::uint64_t one = 1;
  // A full counter (never reached) or an interrupted write still leaves the waker raised.
  [[maybe_unused]] ssize_t written = ::write(WakerReadFd(waker), &one, sizeof one);
#else
  const char one = 1;
  [[maybe_unused]] ssize_t written = ::write(WakerWriteFd(waker), &one, 1);
#endif
}

// Reads until nothing is left: an eventfd gives its whole count in one read, a pipe up to 64 bytes
// each time. A raise after the last read stays for the next wait, so clear first and then look at
// what the raise announced; the other order can lose one.
void ClearWaker(SocketHandle waker) {
  if (waker == kNoSocket) return;
  std::uint64_t drained[8];
  while (::read(WakerReadFd(waker), drained, sizeof drained) > 0) {
  }
}

// No thread may still raise or wait on the waker, as its descriptor numbers can be given out again
// at once.
void CloseWaker(SocketHandle waker) {
  if (waker == kNoSocket) return;
  ::close(WakerReadFd(waker));
#if !defined(__linux__)
  ::close(WakerWriteFd(waker));
#endif
}

// The waker is not cleared here. After kWoken the caller has to call ClearWaker, or the next wait
// returns at once.
WaitResult WaitReadableOrWoken(SocketHandle socket, SocketHandle waker, std::int32_t timeoutMs) {
  if (socket == kNoSocket) return WaitResult::kFailed;
  pollfd entries[2]{};
  entries[0].fd = Fd(socket);
  entries[0].events = POLLIN;
  entries[1].fd = waker == kNoSocket ? -1 : WakerReadFd(waker);  // -1: poll skips the entry
  entries[1].events = POLLIN;
  const int ready = ::poll(entries, 2, timeoutMs < 0 ? -1 : timeoutMs);
  if (ready < 0) return errno == EINTR ? WaitResult::kTimeout : WaitResult::kFailed;
  if (ready == 0) return WaitResult::kTimeout;
  if (entries[0].revents & POLLNVAL) return WaitResult::kFailed;
  // The socket goes first when both are ready; the waker stays raised and is reported by a later
  // wait.
  if (entries[0].revents != 0) return WaitResult::kReady;
  return WaitResult::kWoken;
}

// May send only part of the data; the caller sends the rest from the returned count on.
// MSG_NOSIGNAL turns a connection closed by the peer into kSocketFailed instead of a SIGPIPE,
// which by default ends the process.
std::int32_t SendBytes(SocketHandle socket, const void* data, std::int32_t length) {
  if (socket == kNoSocket || data == nullptr || length < 0) return kSocketFailed;
  return IoResult(
      ::send(Fd(socket), data, static_cast<std::size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL));
}

std::int32_t SendTo(SocketHandle socket, const void* data, std::int32_t length,
                    const Ipv4Endpoint& to) {
  // Null data is allowed with a length of 0, since an empty datagram is valid; SendBytes refuses
  // null in every case.
  if (socket == kNoSocket || (data == nullptr && length != 0) || length < 0) return kSocketFailed;
  sockaddr_in address = ToSockaddr(to);
  return IoResult(::sendto(Fd(socket), data, static_cast<std::size_t>(length),
                           MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                           sizeof address));
}

}  // namespace kavrel::platform
