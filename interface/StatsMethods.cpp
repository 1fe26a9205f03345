// interface/StatsMethods.cpp - GetStreamStats: the session's stream counters copied into the
// caller's KavrelStreamStats.
//
// The only place that knows the public record. Every counter is read on its own with a relaxed
// load while the receive and assembly threads go on counting, so two fields of one answer may be
// a few packets apart; each field is whole.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "interface/Session.h"
#include "jobs/StreamCounters.h"
#include "kavrel/Kavrel.h"
#include "wire/ResultCodes.h"

using kavrel::kNoSession;
using kavrel::kNullArgument;
using kavrel::kOutOfRange;

namespace {

// The size field and the state come first, then whole 8-byte fields.
constexpr std::uint32_t kStatsHead = offsetof(KavrelStreamStats, packetsReceived);
static_assert(kStatsHead == 8, "the record's head is its size and its state");
static_assert(sizeof(KavrelStreamStats) % 8 == 0, "the record is made of 8-byte fields");
// tests/c/stream_stats_layout.c checks the record's offsets in C, in C++ and on 32-bit targets.
static_assert(sizeof(KavrelStreamStats) == 288 &&
                  offsetof(KavrelStreamStats, framesBeforeKeyFrame) == 280,
              "a field was added or moved: new fields go at the end");

std::uint64_t UnixMilliseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void Fill(const kavrel::StreamCounters& c, KavrelStreamStats* out) {
  const auto& r = c.received;
  const auto& a = c.assembled;
  const auto& h = c.handedOff;
  out->receiveState = static_cast<std::uint32_t>(c.State());
  out->packetsReceived = r.packets.Get();
  out->bytesReceived = r.bytes.Get();
  out->tcpReads = r.tcpReads.Get();
  out->packetsAssembled = a.packets.Get();
  // The receive side drops most bad packets; the reassembler checks them again and counts what
  // reaches it under the same reasons.
  out->droppedTooShort = r.droppedTooShort.Get() + a.droppedTooShort.Get();
  out->droppedShorter = r.droppedShorter.Get() + a.droppedShorter.Get();
  out->droppedLonger = r.droppedLonger.Get() + a.droppedLonger.Get();
  out->droppedOtherHost = r.droppedOtherHost.Get();
  out->droppedNoBuffer = r.droppedNoBuffer.Get() + a.droppedNoSlot.Get();
  out->droppedTooLarge = r.droppedTooLarge.Get() + a.droppedTooLarge.Get();
  out->droppedFrameTooLarge = a.droppedFrameTooLarge.Get();
  out->droppedIndexOutside = a.droppedIndexOutside.Get();
  out->droppedDuplicate = a.droppedDuplicate.Get();
  out->framesStarted = a.framesStarted.Get();
  out->framesHandedOff = h.frames.Get();
  out->framesDelivered = h.delivered.Get();
  out->framesGateHeld = h.gateHeld.Get();
  out->framesGateDropped = h.gateDropped.Get();
  out->framesEvicted = a.framesEvicted.Get();
  out->framesWithHole = a.framesWithHole.Get();
  out->framesBadLengths = h.badLengths.Get();
  out->framesDroppedStopped = h.droppedStopped.Get();
  out->framesPending = a.framesPending.Get();
  out->streamPackets = a.streamPackets.Get();
  out->streamSequenceErrors = a.streamSequenceErrors.Get();
  out->streamParseErrors = a.streamParseErrors.Get();
  out->streamMarkers = a.streamMarkers.Get();
  out->flowEvents1 = r.flowHigh.Get();
  out->flowEvents2 = a.flowLow.Get();
  out->flowEvents3 = a.flowParseError.Get();
  out->recordedFrames = h.recordedFrames.Get();
  out->recordedBytes = h.recordedBytes.Get();
  out->framesBeforeKeyFrame = h.beforeKeyFrame.Get();
  const std::uint64_t last = h.lastFrameTick.Get();
  if (last != 0) {
    const std::uint64_t now = kavrel::SteadyMilliseconds();
    out->msSinceLastFrame = now > last ? now - last : 0;
    out->lastFrameUnixMs = UnixMilliseconds() - out->msSinceLastFrame;
  } else {
    out->msSinceLastFrame = 0;
    out->lastFrameUnixMs = 0;
  }
}

}  // namespace

std::int32_t Kavrel::GetStreamStats(KavrelStreamStats* stats) {
  if (stats == nullptr) return kNullArgument;
  if (core == nullptr) return kNoSession;
  if (stats->size < kStatsHead) return kOutOfRange;
  KavrelStreamStats full{};
  full.size = stats->size;
  Fill(core->counters, &full);
  // Whole fields only, as far as both records reach; the caller's size stays as it set it.
  const std::size_t fits = std::min<std::size_t>(stats->size, sizeof(KavrelStreamStats)) / 8 * 8;
  std::memcpy(reinterpret_cast<unsigned char*>(stats) + sizeof stats->size,
              reinterpret_cast<const unsigned char*>(&full) + sizeof full.size,
              fits - sizeof full.size);
  return static_cast<std::int32_t>(sizeof(KavrelStreamStats));
}
