// transport/Connection.h - one socket to the media server behind Recv, Send and Close.
//
// Recv runs on the receive thread, Send on the caller's and the keep-alive thread, Close on the
// caller's thread while the receive thread may be inside Recv: every pass of the Recv and Send
// loops looks at the socket afresh, so a Close on another thread fails the other call at its
// next pass.
//
// A receive waits for data without a time limit, in one poll on the socket and the
// connection's waker. Close shuts the socket down and raises the waker, either of which ends
// the poll at once; Interrupt raises the waker alone, so that the receive returns to its caller
// (with nothing) while the socket stays open. Where the platform offers no waker, the waits run
// in slices of kPollSliceMs and those ends come at the next slice.
//
// How a Close on one thread stays safe for a Recv on another: each pass of a Recv or Send loop
// (one wait and one receive or send) runs inside a SocketPass, which counts itself in under
// socketMutex_ and copies the descriptor. Close marks the connection closed and shuts the
// socket down both ways, which wakes every waiting poll at once; the descriptor itself is
// released only when no pass is inside it any more (by Close, or by the last pass to leave).
// Linux hands a released descriptor number to the next open at once, so releasing it under a
// running poll could make that thread read another stream's or file's data.
#pragma once

#include <cstdint>

#include "jobs/StreamCounters.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"
#include "platform/ThreadSafety.h"

namespace kavrel {

// Told by a connection, on the receiving thread, just before a receive is going to wait for
// the socket: what was put aside while data kept coming can be handed on now.
class WaitListener {
 public:
  virtual void BeforeWait() = 0;

 protected:
  ~WaitListener() = default;
};

class Connection {
 public:
  // address: dotted IPv4 text, at most 15 characters are kept. Opens nothing.
  Connection(const char* address, std::int32_t remotePort, std::int32_t localPort);
  // Closes the socket. No other thread may be inside Recv or Send any more.
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Result codes differ by class; see the derived headers.
  virtual std::int32_t Recv(std::uint8_t* buffer, std::int32_t length) = 0;
  virtual std::int32_t Send(const std::uint8_t* data, std::int32_t length) = 0;
  // Shuts the socket down both ways and releases it; safe to call from any thread, any number
  // of times. 0 when no socket was open or when the release waits for a pass on another thread
  // to end; otherwise the result of releasing the descriptor (0 or -1). There is no reopening.
  virtual std::int32_t Close();

  const char* address() const { return address_; }
  std::int32_t remotePort() const { return remotePort_; }
  std::int32_t localPort() const { return localPort_; }

  // True while a socket is open and Close has not been called.
  bool IsOpen() const;

  // Ends a receive's wait on another thread at once: that receive returns as if nothing had
  // come (the byte-stream receives wait on). Any thread; no effect without a socket.
  void Interrupt();

  // The receiving thread's listener (not owned), installed before receives begin and alive as
  // long as they go on; null for none. A receive job is one: with it attached, a UDP Recv
  // waits for a datagram without a time limit rather than answering 0 after one slice.
  void SetWaitListener(WaitListener* listener) { waitListener_ = listener; }

  // True for a transport of datagrams that receives them in batches (RecvDatagrams) and reports
  // a datagram longer than the room it was given by its full size, the rest discarded: such a
  // datagram can be received straight into a buffer of the largest size accepted and still be
  // told from one that fitted.
  virtual bool ReceivesDatagramBatches() const { return false; }

  // Up to count datagrams at once, each straight into its slot's buffer, waiting like Recv when
  // none is queued. On return slots[0 .. result) hold the datagrams taken, in the order they
  // came, with their lengths; the slots may have been reordered, each keeping its buffer, so
  // slots[result .. count) hold the buffers not used. 0 when nothing came within the wait;
  // negative for a failed receive, and for a transport that does not receive datagram batches.
  virtual std::int32_t RecvDatagrams(platform::DatagramSlot* slots, std::int32_t count);

  // Why the latest failed Recv failed: the server ended the stream in order, the stream is out
  // of step (a parse error), or anything else (a failed read). Receive thread.
  virtual ReceiveState FailureReason() const { return ReceiveState::kReadFailed; }

  // The stream's counters (not owned; null counts nothing), for what a connection drops itself.
  // Set once before the receive thread runs.
  void SetCounters(StreamCounters* counters) { counters_ = counters; }

 protected:
  // Each wait of this many milliseconds ends at once when the socket is ready or shut down; it
  // only bounds how soon the loops look at the connection again.
  static constexpr std::int32_t kPollSliceMs = 10;
  // SendAll gives up after this long without the socket taking a single byte.
  static constexpr std::int32_t kSendStallMs = 3000;

  // One pass of a Recv or Send loop over the socket: while it lives, the descriptor stays
  // allocated. It fails (handle() == kNoSocket) when no socket is open or Close was called.
  class SocketPass {
   public:
    explicit SocketPass(Connection& connection);
    ~SocketPass();
    SocketPass(const SocketPass&) = delete;
    SocketPass& operator=(const SocketPass&) = delete;

    explicit operator bool() const { return handle_ != platform::kNoSocket; }
    platform::SocketHandle handle() const { return handle_; }
    platform::SocketHandle waker() const { return waker_; }

   private:
    Connection& connection_;
    // Declared before handle_: BeginPass, which initialises handle_, fills it in.
    platform::SocketHandle waker_ = platform::kNoSocket;
    platform::SocketHandle handle_;
  };

  // The receives' wait, inside a pass: up to timeoutMs (negative: until the socket is readable,
  // shut down or the waker is raised). Tells the wait listener first, unless timeoutMs is 0.
  // kWoken after an Interrupt (the waker is cleared again); without a waker, a wait longer than
  // kPollSliceMs ends after one slice with kTimeout.
  platform::WaitResult WaitToReceive(const SocketPass& pass, std::int32_t timeoutMs);
  bool HasWaitListener() const { return waitListener_ != nullptr; }
  // Tells the listener the receive is about to wait, as WaitToReceive does before its wait.
  void TellListenerBeforeWait() {
    if (waitListener_ != nullptr) waitListener_->BeforeWait();
  }

  // Sends every byte of data, waiting in poll slices while the socket is not writable. False
  // when a wait or a send fails, the connection is closed during the call, or kSendStallMs pass
  // without the socket taking a single byte. The TCP connections' Send.
  bool SendAll(const std::uint8_t* data, std::int32_t length);

  // Takes a new socket from Connect. False (and the socket released) when Close came first.
  bool AdoptSocket(platform::SocketHandle socket);

  // The server's endpoint, parsed from address_ and remotePort_ (kNoAddress when the text is
  // not an address).
  platform::Ipv4Endpoint ServerEndpoint() const;

  StreamCounters* counters_ = nullptr;  // written once by SetCounters
  char address_[16] = {};               // written once by the constructor
  std::int32_t remotePort_ = 0;         // written once by the constructor
  std::int32_t localPort_ = 0;          // written once by the constructor

 private:
  platform::SocketHandle BeginPass(platform::SocketHandle* waker);
  void EndPass();
  // Releases the socket and its waker; under socketMutex_, with no pass inside.
  std::int32_t ReleaseSocket() KAVREL_REQUIRES(socketMutex_);

  mutable platform::Mutex socketMutex_;
  platform::SocketHandle socketHandle_ KAVREL_GUARDED_BY(socketMutex_) = platform::kNoSocket;
  // Opened with the socket and released with it; kNoSocket where the platform has none.
  platform::SocketHandle waker_ KAVREL_GUARDED_BY(socketMutex_) = platform::kNoSocket;
  // Passes currently inside the socket; the descriptor is released only at 0.
  std::int32_t passes_ KAVREL_GUARDED_BY(socketMutex_) = 0;
  // Set once by Close; no pass starts after it.
  bool closed_ KAVREL_GUARDED_BY(socketMutex_) = false;
  // Written before the receiving thread's first receive, read only by that thread.
  WaitListener* waitListener_ = nullptr;
};

}  // namespace kavrel
