// assembly/Reassembler.h - rebuilds frames from packets (UDP datagrams, length-prefixed TCP).
//
// One per session, driven by one thread at a time (the delivering thread). Each finished frame goes
// to the sink given at construction, in place: its bytes are valid until the sink returns. Plain
// code over byte spans: no thread, no lock, no clock.
//
// A few frame slots; every packet is
// copied to packetIndex x stride in the slot of its frame (the frame key is frameId and
// frameLength), a bitmap tracks the packets still missing, and a frame leaves as soon as its
// last missing packet arrives. There is no timer: an unfinished frame is discarded only when its
// slot is needed for a newer frame (the one opened longest ago is evicted).
//
// Every packet and frame is counted in the stream's counters (when it has them): each packet
// either is taken into a slot or is dropped for one reason; each frame begun either is handed to
// the sink, has a hole, is evicted, or is still under reassembly.
//
// Everything a packet says is checked before it is used: no length, index or count from the
// network makes the code read or write outside a buffer, and a frame is handed off only when
// every one of its bytes arrived.
#pragma once

#include <cstdint>
#include <memory>

#include "assembly/FrameSink.h"
#include "jobs/NodeRing.h"
#include "jobs/StreamCounters.h"
#include "wire/PacketFormats.h"

namespace kavrel {

inline constexpr std::uint32_t kDefaultStride = 1400;
inline constexpr std::uint32_t kMissingWords = 128;  // 4096 bits: one per possible packet

// One frame under reassembly. Made once by Setup and reused until the manager is destroyed.
struct FrameSlot {
  std::uint32_t frameLength = 0;  // 0 in a reset slot
  std::uint32_t frameId = 0;      // 0 in a reset slot
  std::uint32_t stride = kDefaultStride;
  std::uint32_t missing[kMissingWords] = {};  // bit i set while packet i has not arrived
  std::uint8_t* data = nullptr;               // slotSize bytes, then a parking area

  // Book-keeping beside the bitmap.
  std::uint32_t packetCount = 0;   // the count of the packet that opened the frame
  std::uint32_t missingCount = 0;  // bits still set in missing
  bool strideKnown = true;         // false while only the frame's last packet has arrived
  bool parked = false;             // the last packet waits in the parking area
  bool gap = false;                // a packet left bytes of the frame uncovered
  std::uint32_t parkedLength = 0;

  bool Fresh() const { return frameLength == 0 && frameId == 0; }
  bool Complete() const { return missingCount == 0; }
  // Back to fresh; data keeps its old bytes.
  void Reset();
  bool Missing(std::uint32_t index) const { return (missing[index / 32] >> (index % 32)) & 1u; }
};

class Reassembler {
 public:
  // sink (not owned) takes every finished frame; a null sink discards them. No slot until
  // Setup.
  explicit Reassembler(FrameSink* sink);
  ~Reassembler();
  Reassembler(const Reassembler&) = delete;
  Reassembler& operator=(const Reassembler&) = delete;

  // Makes n slots of s bytes each. Caller's thread, before the job runs. False when n or s is not
  // positive or memory cannot be had (the slots made so far stay usable).
  bool Setup(std::int32_t n, std::int32_t s);
  // Back to where Setup left it, keeping the slots: every frame under reassembly is
  // discarded. The delivering thread, or no job running.
  void Reset();

  // The delivering thread. packet points at the received bytes, length is how many
  // arrived. True when the packet found a slot; false when it was dropped (too short for its
  // header or its payload, payload over 1486 bytes, index not below its count, a frame larger
  // than a slot, no slot). A dropped packet never takes a slot from a frame under reassembly.
  bool PutPacket(const std::uint8_t* packet, std::uint32_t length);

  // The stream's counters (not owned; null counts nothing). Before the job runs.
  void SetCounters(StreamCounters* counters) { counters_ = counters; }

  std::uint32_t slotSize() const { return slotSize_; }
  std::int32_t slotCount() const { return slotTotal_; }

  // Inspection for tests; delivering thread (or a test with no job running).
  std::int32_t BusySlotsForTesting() const { return busySlots_.count(); }
  std::int32_t FreeSlotsForTesting() const { return freeSlots_.count(); }
  // The slot at position i of the busy ring, oldest first; null past the end.
  const FrameSlot* BusySlotForTesting(std::int32_t i) const;

 private:
  // What became of a packet offered to a slot.
  enum class Placed { kTaken, kDuplicate, kOutsideFrame };

  FrameSlot* ClaimSlot(const PacketHeader& header);
  Placed StorePacket(FrameSlot* slot, const PacketHeader& header, const std::uint8_t* payload);
  // Copies one packet's payload to its place; kOutsideFrame (nothing copied) when it would end
  // past the slot; kDuplicate when its bit was clear already or it has no bit.
  Placed PlacePacket(FrameSlot* slot, std::uint32_t index, const std::uint8_t* payload,
                     std::uint32_t length);
  void ReportFrameTooLarge(std::uint32_t frameLength);
  void CountPlaced(Placed placed);
  void CountPending();
  void ReleaseSlot(FrameSlot* slot);
  void FreeSlots();

  // Every field below is the delivering thread's alone once the job runs (Setup and construction
  // happen on the caller's thread before it starts, destruction after it has ended): no lock.
  NodeRing freeSlots_;     // slots not in use, the one released longest ago at the head
  NodeRing busySlots_;     // frames under reassembly, the one opened longest ago at the head
  FrameSink* const sink_;  // not owned; null discards the frames
  StreamCounters* counters_ = nullptr;  // not owned; set before the job runs
  std::uint32_t slotSize_ = 0;          // bytes of every slot's data; written by Setup
  std::unique_ptr<FrameSlot[]> slots_;  // every slot Setup made
  std::int32_t slotTotal_ = 0;
  std::uint64_t framesTooLarge_ = 0;  // packets refused for their frame's length
};

}  // namespace kavrel
