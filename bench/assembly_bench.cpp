// Throughput of packet reassembly and stream parsing, each beside a plain memcpy of the same
// bytes. Delivery is a user-decoder frame manager whose callback does nothing, so the figures
// are the assembly path's own.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "assembly/Reassembler.h"
#include "assembly/StreamParser.h"
#include "delivery/FrameDelivery.h"
#include "jobs/BufferPool.h"
#include "session/FrameHandOff.h"
#include "tests/support/NssBuilders.h"

namespace {

using kavrel::test::Bytes;

// Measures how fast packets are reassembled and a TCP stream is parsed, and sets a bare memcpy of
// the same input beside each. Input is built before the timed loops by MakePackets and
// MakeStreamBuffers, and both members of a pair use the same builder and byte count, so their
// rates compare directly. The two assembly benchmarks also check the number of frames handed off,
// so a run that drops data reports an error instead of a flattering figure.
constexpr std::uint32_t kFrameBytes = 100 * 1024;
constexpr std::uint32_t kPacketPayload = 1400;
constexpr int kFramesPerRun = 64;

void Ignore(_DECODEINFO*, std::int32_t, unsigned char*, std::int32_t, void*) {}

// Callback delivery with Ignore as the target. It must outlive the hand-offs, which keep a plain
// pointer to its manager.
struct Consumer {
  Consumer() {
    manager.mode = kavrel::DeliveryMode::kCallback;
    manager.SetCallBack(&Ignore, nullptr);
  }
  kavrel::FrameDelivery manager;
};

// 64 frames of 100 KB, each cut into 1400-byte packets.
std::vector<Bytes> MakePackets() {
  std::vector<Bytes> packets;
  for (int f = 0; f < kFramesPerRun; ++f) {
    const Bytes frame = kavrel::test::MakePacketFrame(kFrameBytes, static_cast<std::uint32_t>(f));
    for (Bytes& p :
         kavrel::test::Packetise(static_cast<std::uint32_t>(f + 1), frame, kPacketPayload)) {
      // The padding makes p.size() useless as a packet length; the code below reads the payload
      // length from the 16-bit field at offset 12 instead.
      p.resize(kavrel::kPacketPoolBufferSize);  // as it sits in a pool buffer
      packets.push_back(std::move(p));
    }
  }
  return packets;
}

// Payload only, without headers or padding, so both packet benchmarks report the same amount of
// work per iteration.
std::int64_t PayloadBytes(const std::vector<Bytes>& packets) {
  std::int64_t total = 0;
  for (const Bytes& p : packets) total += kavrel::LoadU16(p.data() + 12);
  return total;
}

void BM_PutPacket(benchmark::State& state) {
  Consumer consumer;
  kavrel::FrameHandOff handOff;
  handOff.delivery = &consumer.manager;
  kavrel::Reassembler frames(&handOff);
  frames.Setup(5, 1048576);
  const std::vector<Bytes> packets = MakePackets();
  for (auto _ : state) {
    // One reassembler takes the same 64 frames again in every iteration, so its state carries over
    // from one pass to the next.
    for (const Bytes& p : packets) {
      frames.PutPacket(p.data(), kavrel::kPacketHeaderSize + kavrel::LoadU16(p.data() + 12));
    }
  }
  // Each pass must hand off 64 frames: 10 iterations have to give exactly 640.
  if (handOff.frameCounter() != static_cast<std::uint64_t>(state.iterations()) * kFramesPerRun) {
    state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(state.iterations() * PayloadBytes(packets));
}
BENCHMARK(BM_PutPacket);

void BM_PacketMemcpy(benchmark::State& state) {
  const std::vector<Bytes> packets = MakePackets();
  std::vector<std::uint8_t> slot(1048576);
  for (auto _ : state) {
    std::uint32_t at = 0;
    for (const Bytes& p : packets) {
      const std::uint16_t n = kavrel::LoadU16(p.data() + 12);
      // Starts over once a frame's worth is filled: at 102200 a further 1400 bytes would reach
      // 103600, above 102400. The copies thus stay in the first 100 KB of the slot.
      if (at + n > kFrameBytes) at = 0;
      std::memcpy(slot.data() + at, p.data() + kavrel::kPacketHeaderSize, n);
      at += n;
    }
    // Together with ClobberMemory this keeps the compiler from dropping copies whose result is
    // never read.
    benchmark::DoNotOptimize(slot.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * PayloadBytes(packets));
}
BENCHMARK(BM_PacketMemcpy);

// A realistic stream: video frames of 20 to 120 KB with audio between, sent as 1400-byte data
// packets with a marker every 50 frames, cut into 262140-byte pool buffers.
std::vector<Bytes> MakeStreamBuffers(std::uint64_t* frameCount) {
  kavrel::test::StreamWriter w;
  *frameCount = 0;
  for (std::uint32_t n = 0; n < 400; ++n) {
    // The multiplier spreads the sizes without randomness, so every run sees the same stream: n =
    // 0 gives 20000 bytes, n = 13 gives 22947, and none exceeds 119999.
    w.Frame(kavrel::test::MakeFrame(20000 + (n * 7919) % 100000, 640, 1000 + n, 0, n), 1400);
    ++*frameCount;
    if (n % 50 == 49) {
      w.Marker(1);
      // The parser turns a marker into an empty frame, which reaches the sink like the others.
      // With 400 frames and 8 markers the expected count is 408.
      ++*frameCount;
    }
  }
  std::vector<Bytes> buffers;
  const Bytes& s = w.bytes();
  // Cuts by size alone, so headers and payloads may be split between buffers and the parser's
  // resume paths get exercised. The last buffer may be shorter.
  for (std::size_t at = 0; at < s.size(); at += kavrel::kMaxStreamChunk) {
    const std::size_t n = std::min<std::size_t>(kavrel::kMaxStreamChunk, s.size() - at);
    buffers.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(at),
                         s.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return buffers;
}

std::int64_t TotalBytes(const std::vector<Bytes>& buffers) {
  std::int64_t total = 0;
  for (const Bytes& b : buffers) total += static_cast<std::int64_t>(b.size());
  return total;
}

void BM_PutStreamData(benchmark::State& state) {
  std::uint64_t perRun = 0;
  const std::vector<Bytes> buffers = MakeStreamBuffers(&perRun);
  Consumer consumer;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    // A stream is parsed once from its start: a fresh manager per run, made outside the timing.
    state.PauseTiming();
    auto* handOff = new kavrel::FrameHandOff();
    // The hand-off is the parser's sink and is not owned by it, so it is created first and deleted
    // last.
    handOff->delivery = &consumer.manager;
    handOff->transport = kavrel::Transport::kTcpStream;
    auto* manager = new kavrel::StreamParser(handOff);
    state.ResumeTiming();
    for (const Bytes& b : buffers) {
      if (manager->PutStreamData(b.data(), static_cast<std::uint32_t>(b.size())) != 0) {
        state.SkipWithError("parse error");
        break;
      }
    }
    // Read before the hand-off is deleted; the sum over all iterations is checked after the loop.
    frames += handOff->frameCounter();
    state.PauseTiming();
    delete manager;
    delete handOff;
    state.ResumeTiming();
  }
  if (frames != perRun * static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("frames lost");
  }
  // Counts the whole stream, packet headers and markers included, as the memcpy counterpart does.
  state.SetBytesProcessed(state.iterations() * TotalBytes(buffers));
}
BENCHMARK(BM_PutStreamData)->Unit(benchmark::kMillisecond);

void BM_StreamMemcpy(benchmark::State& state) {
  std::uint64_t perRun = 0;
  const std::vector<Bytes> buffers = MakeStreamBuffers(&perRun);
  std::vector<std::uint8_t> assembly(kavrel::kAssemblyBufferSize);
  for (auto _ : state) {
    std::size_t at = 0;
    for (const Bytes& b : buffers) {
      // Sixteen full buffers take 4194240 of the 4194304 bytes, so a seventeenth full one starts
      // again at 0.
      if (at + b.size() > assembly.size()) at = 0;
      std::memcpy(assembly.data() + at, b.data(), b.size());
      at += b.size();
    }
    benchmark::DoNotOptimize(assembly.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(buffers));
}
BENCHMARK(BM_StreamMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
