// fuzz/receive_fuzz.cpp - fuzzed datagrams and stream bytes through the whole receive path in
// one process: a fake connection feeds the receive job's checks, the buffers go through a real
// BufferPool, and the assembly job rebuilds frames in its Reassembler and delivers them
// to a decode callback that reads every byte. Both jobs' steps are driven synchronously.
//
// Input: byte 0 chooses the transport (0 UDP, 1 length-prefixed TCP, 2 TCP byte stream) and,
// through its high bits, the slot size; the rest is, for the packet transports, a run of
// records [u16 length][bytes] (one datagram or packet each) and, for the byte stream, the
// stream itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "assembly/AssemblyJob.h"
#include "assembly/Reassembler.h"
#include "delivery/FrameDelivery.h"
#include "fuzz/TouchingDecoder.h"
#include "jobs/BufferPool.h"
#include "transport/Connection.h"
#include "transport/ReceiveJob.h"

namespace {

using namespace kavrel;

class FuzzConnection : public Connection {
 public:
  FuzzConnection(const std::uint8_t* data, std::size_t size, bool stream)
      : Connection("127.0.0.1", 1, 0), data_(data), size_(size), stream_(stream) {}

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
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  bool stream_;
};

class SteppedReceive : public ReceiveJob {
 public:
  using ReceiveJob::ReceiveJob;
  bool StepOnce() KAVREL_NO_THREAD_SAFETY_ANALYSIS {
    ControlLock lock(*this);
    return Step();
  }
};

class SteppedAssembly : public AssemblyJob {
 public:
  bool StepOnce() KAVREL_NO_THREAD_SAFETY_ANALYSIS {
    ControlLock lock(*this);
    return Step();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t transport = data[0] % 3;
  const bool stream = transport == 2;
  // Small slots reach the slot-size checks quickly; small stream buffers cut often.
  const std::int32_t slotSize = (data[0] & 0x80) != 0 ? 8192 : 1048576;

  BufferPool pool;
  pool.bufferCount = 8;
  pool.bufferSize = stream ? 4096 + 4 : 1648;
  if (!pool.Allocate()) return 0;
  pool.running = true;

  kavrel::fuzz::TouchingDecoder frameDelivery;
  SteppedAssembly assembly;
  assembly.SetFrameBuffer(3, slotSize);
  const Transport kind = stream           ? Transport::kTcpStream
                         : transport == 1 ? Transport::kPrefixedTcp
                                          : Transport::kUdp;
  if (!assembly.Prepare(&pool, &frameDelivery, nullptr, kind)) return 0;
  assembly.Begin();

  FuzzConnection connection(data + 1, size - 1, stream);
  SteppedReceive receive(&connection, &pool, kind);
  receive.Begin();

  bool receiving = true, assembling = true;
  while (receiving) {
    receiving = receive.StepOnce() && receive.runState.load() == JobState::kRunning &&
                !(transport == 0 && connection.Exhausted());
    while (assembling && pool.FreeCount() < pool.bufferCount) assembling = assembly.StepOnce();
    if (!assembling) break;
  }
  pool.running = false;
  pool.Destroy();
  return 0;
}
