// fuzz/receive_fuzz.cpp - fuzzed datagrams and stream bytes through the whole receive path in
// one process: a fake connection feeds the receive job's checks, the buffers go through a real
// BufferPool, and the assembly job rebuilds frames in its Reassembler and delivers them
// to a decode callback that reads every byte. Both jobs' steps are driven synchronously.
//
// Input: byte 0 chooses the transport (0 UDP, 1 length-prefixed TCP, 2 TCP byte stream) and,
// through its high bit, the slot size; the rest is, for the packet transports, a run of
// records [u16 length][bytes] (one datagram or packet each) and, for the byte stream, the
// stream itself.
//
// One session per kind of input (transport and slot size) is built on first use and kept: its
// pool, frame slots and 4 MiB assembly buffer are made once. Between inputs only its state is
// set back (buffers back to free, reassembler and playback gate to their start, both jobs
// running), so each input runs as on a fresh session.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "assembly/Reassembler.h"
#include "delivery/FrameDelivery.h"
#include "fuzz/TouchingDelivery.h"
#include "jobs/BufferPool.h"
#include "session/AssemblyJob.h"
#include "transport/Connection.h"
#include "transport/ReceiveJob.h"
#include "wire/Transport.h"

namespace {

using namespace kavrel;

class FuzzConnection : public Connection {
 public:
  explicit FuzzConnection(bool stream) : Connection("127.0.0.1", 1, 0), stream_(stream) {}

  void Feed(const std::uint8_t* data, std::size_t size) {
    data_ = data;
    size_ = size;
    at_ = 0;
  }

  std::int32_t Recv(std::uint8_t* buffer, std::int32_t length) override {
    if (buffer == nullptr || length <= 0) return -2;
    if (stream_) {
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), size_ - at_);
      // A read of 12 bytes or fewer pauses the receive job; the fuzzer ends the run instead.
      if (n <= 12) return -103;
      std::memcpy(buffer, data_ + at_, n);
      at_ += n;
      return static_cast<std::int32_t>(n);
    }
    if (size_ - at_ < 2) return -1;
    std::size_t n = static_cast<std::size_t>(data_[at_]) | static_cast<std::size_t>(data_[at_ + 1])
                                                               << 8;
    at_ += 2;
    n = std::min({n, size_ - at_, static_cast<std::size_t>(length)});
    std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    return static_cast<std::int32_t>(n);
  }
  std::int32_t Send(const std::uint8_t*, std::int32_t length) override { return length; }
  bool Exhausted() const { return at_ >= size_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t at_ = 0;
  bool stream_;
};

// The jobs' steps, run on the fuzzer's own thread; Restart makes a job that a step stopped run
// again for the next input.
class SteppedReceive : public ReceiveJob {
 public:
  using ReceiveJob::ReceiveJob;
  bool StepOnce() { return Step(); }
  void Restart() { runState.store(JobState::kRunning); }
};

class SteppedAssembly : public AssemblyJob {
 public:
  using AssemblyJob::AssemblyJob;
  bool StepOnce() { return Step(); }
  void Restart() { runState.store(JobState::kRunning); }
};

Transport TransportOf(std::uint8_t selector) {
  switch (selector) {
    case 0:
      return Transport::kUdp;
    case 1:
      return Transport::kPrefixedTcp;
    default:
      return Transport::kTcpStream;
  }
}

// Pool, jobs, connection and delivery of one session, as InitNetwork would make them.
struct FuzzSession {
  FuzzSession(Transport transport, std::int32_t slotSize)
      : transport(transport),
        connection(IsByteStream(transport)),
        receive(&connection, &pool, transport) {
    pool.bufferCount = 8;
    // Small stream buffers cut often.
    pool.bufferSize = IsByteStream(transport) ? 4096 + 4 : 1648;
    frames.handOff.delivery = &delivery;
    frames.handOff.transport = transport;
    ready = pool.Allocate() && frames.reassembler.Setup(3, slotSize) &&
            receive.HasScratch() == !IsByteStream(transport);
    feed.Attach(&frames, transport, nullptr, "fuzz", 0);
    pool.running = true;
  }
  ~FuzzSession() {
    pool.running = false;
    pool.Destroy();
  }

  // Everything one input changed goes back to where a new session starts.
  void Reset() {
    while (pool.FreeCount() < pool.bufferCount) {
      std::uint8_t* buffer = pool.TakeFilled();
      if (buffer == nullptr) break;
      pool.PutFree(buffer);
    }
    frames.reassembler.Reset();
    frames.parser.Reset();
    frames.handOff.ResetGate();
    feed.Attach(&frames, transport, nullptr, "fuzz", 0);  // forgets an earlier parse error
    assembly.Restart();
    receive.Restart();
  }

  const Transport transport;
  BufferPool pool;
  fuzz::TouchingDelivery delivery;
  FrameAssembly frames{true};
  AssemblyFeed feed;
  SteppedAssembly assembly{&pool, &feed};
  FuzzConnection connection;
  SteppedReceive receive;
  bool ready = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t selector = data[0] % 3;
  const Transport transport = TransportOf(selector);
  // Small slots reach the slot-size checks quickly.
  const bool smallSlots = (data[0] & 0x80) != 0;

  // Built once per kind and kept for the whole run.
  static std::unique_ptr<FuzzSession> sessions[3][2];
  std::unique_ptr<FuzzSession>& kept = sessions[selector][smallSlots ? 1 : 0];
  if (!kept) kept = std::make_unique<FuzzSession>(transport, smallSlots ? 8192 : 1048576);
  FuzzSession& session = *kept;
  if (!session.ready) return 0;
  session.Reset();
  session.connection.Feed(data + 1, size - 1);

  bool receiving = true, assembling = true;
  while (receiving) {
    receiving = session.receive.StepOnce() &&
                session.receive.runState.load() == JobState::kRunning &&
                !(transport == Transport::kUdp && session.connection.Exhausted());
    while (assembling && session.pool.FreeCount() < session.pool.bufferCount) {
      assembling = session.assembly.StepOnce();
    }
    if (!assembling) break;
  }
  return 0;
}
