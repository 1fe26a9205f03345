// assembly/Reassembler.cpp - packet reassembly into frame slots.
#include "assembly/Reassembler.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "log/Log.h"

namespace kavrel {

namespace {

// Each slot's data is followed by room for one parked packet: the last packet of a frame that
// arrived before the stride was known.
constexpr std::uint32_t kParkingSize = kMaxPacketPayload;

void SetLowBits(std::uint32_t* words, std::uint32_t count) {
  const std::uint32_t whole = count / 32;
  for (std::uint32_t i = 0; i < whole; ++i) words[i] = 0xFFFFFFFFu;
  const std::uint32_t rest = count % 32;
  if (rest != 0) words[whole] = (1u << rest) - 1u;
}

}  // namespace

void FrameSlot::Reset() {
  frameLength = 0;
  frameId = 0;
  stride = kDefaultStride;
  std::memset(missing, 0, sizeof missing);
  packetCount = 0;
  missingCount = 0;
  strideKnown = true;
  parked = false;
  gap = false;
  parkedLength = 0;
}

Reassembler::Reassembler(FrameSink* sink) : sink_(sink) {}

Reassembler::~Reassembler() { FreeSlots(); }

void Reassembler::FreeSlots() {
  freeSlots_.FreeNodes();
  busySlots_.FreeNodes();
  if (slots_) {
    for (std::int32_t i = 0; i < slotTotal_; ++i) delete[] slots_[i].data;
  }
  slots_.reset();
  slotTotal_ = 0;
}

void Reassembler::Reset() {
  while (busySlots_.count() > 0) ReleaseSlot(static_cast<FrameSlot*>(busySlots_.head()->buffer));
  CountPending();
}

bool Reassembler::Setup(std::int32_t n, std::int32_t s) {
  // A second Setup starts from scratch rather than leaking the rings of the first.
  FreeSlots();
  if (n <= 0 || s <= 0) return false;
  if (freeSlots_.Build(n) != 0) return false;
  if (busySlots_.Build(n) != 0) return false;

  slots_.reset(new (std::nothrow) FrameSlot[static_cast<std::size_t>(n)]);
  if (!slots_) return false;
  const std::uint32_t size = static_cast<std::uint32_t>(s);
  for (std::int32_t i = 0; i < n; ++i) {
    FrameSlot& slot = slots_[i];
    slot.data = new (std::nothrow) std::uint8_t[std::size_t{size} + kParkingSize];
    if (slot.data == nullptr) return false;
    ++slotTotal_;
    slot.Reset();
    slotSize_ = size;
    freeSlots_.PushBack(&slot);
  }
  return true;
}

const FrameSlot* Reassembler::BusySlotForTesting(std::int32_t i) const {
  if (i < 0 || i >= busySlots_.count()) return nullptr;
  RingNode* node = busySlots_.head();
  while (i-- > 0) node = node->next;
  return static_cast<const FrameSlot*>(node->buffer);
}

// ---------------------------------------------------------------------------------------------
// Packet mode

bool Reassembler::PutPacket(const std::uint8_t* packet, std::uint32_t length) {
  StreamCounters::Assembled* counted = counters_ != nullptr ? &counters_->assembled : nullptr;
  // The receive step's own check, so a packet fed here directly meets the same rules.
  PacketHeader header;
  switch (CheckPacket(packet, length, length, &header)) {
    case PacketVerdict::kWhole:
      break;
    case PacketVerdict::kTooShort:
      if (counted != nullptr) counted->droppedTooShort.Add();
      return false;
    case PacketVerdict::kTooLarge:
      if (counted != nullptr) counted->droppedTooLarge.Add();
      return false;
    case PacketVerdict::kShorter:
      if (counted != nullptr) counted->droppedShorter.Add();
      return false;
    case PacketVerdict::kLonger:
      if (counted != nullptr) counted->droppedLonger.Add();
      return false;
  }
  // A packet outside its own frame's count has no place; a count of 0 would finish a frame
  // that no byte has filled.
  if (header.packetIndex >= header.packetCount) {
    if (counted != nullptr) counted->droppedIndexOutside.Add();
    return false;
  }

  // A frame larger than a slot can never be finished: refused before it claims a slot, so that
  // a forged packet cannot evict a frame under reassembly.
  if (header.frameLength > slotSize_) {
    if (counted != nullptr) counted->droppedFrameTooLarge.Add();
    ReportFrameTooLarge(header.frameLength);
    return false;
  }

  FrameSlot* slot = ClaimSlot(header);
  if (slot == nullptr) {
    if (counted != nullptr) counted->droppedNoSlot.Add();
    return false;
  }
  CountPlaced(StorePacket(slot, header, packet + kPacketHeaderSize));

  if (slot->Complete()) {
    // Only a frame whose every byte arrived leaves; one with a hole can never be mended by
    // the packets it already has, so its slot goes back at once.
    if (!slot->gap && slot->frameLength <= slotSize_) {
      const std::uint8_t* bytes = slot->data;
      std::uint32_t count = slot->frameLength;
      if (count > kShortFrameLimit) {
        bytes += kPacketFrameLead;
        count -= kPacketFrameLead;
      }
      if (sink_ != nullptr) sink_->OnFrame(bytes, count);
    } else if (counted != nullptr) {
      counted->framesWithHole.Add();
    }
    ReleaseSlot(slot);
  }
  CountPending();
  return true;
}

void Reassembler::ReportFrameTooLarge(std::uint32_t frameLength) {
  // The 1st, 2nd, 4th, 8th ... time: a stream of such packets cannot flood the log.
  ++framesTooLarge_;
  if ((framesTooLarge_ & (framesTooLarge_ - 1)) != 0) return;
  log::WriteLog(
      "Frame length %u is larger than the frame slots (%u bytes; SetFrameBuffer sizes "
      "them), seen %llu times",
      static_cast<unsigned>(frameLength), static_cast<unsigned>(slotSize_),
      static_cast<unsigned long long>(framesTooLarge_));
}

void Reassembler::CountPlaced(Placed placed) {
  if (counters_ == nullptr) return;
  StreamCounters::Assembled& counted = counters_->assembled;
  switch (placed) {
    case Placed::kTaken:
      counted.packets.Add();
      break;
    case Placed::kDuplicate:
      counted.droppedDuplicate.Add();
      break;
    case Placed::kOutsideFrame:
      counted.droppedIndexOutside.Add();
      break;
  }
}

void Reassembler::CountPending() {
  if (counters_ != nullptr) {
    counters_->assembled.framesPending.Set(static_cast<std::uint64_t>(busySlots_.count()));
  }
}

FrameSlot* Reassembler::ClaimSlot(const PacketHeader& header) {
  RingNode* node = busySlots_.head();
  for (std::int32_t i = 0; i < busySlots_.count() && node != nullptr; ++i, node = node->next) {
    auto* slot = static_cast<FrameSlot*>(node->buffer);
    if (slot->frameId == header.frameId && slot->frameLength == header.frameLength) return slot;
  }
  auto* slot = static_cast<FrameSlot*>(freeSlots_.PopFront());
  // No free slot: the frame opened longest ago is evicted, its bytes dropped.
  if (slot == nullptr) {
    slot = static_cast<FrameSlot*>(busySlots_.PopFront());
    if (slot != nullptr && counters_ != nullptr) counters_->assembled.framesEvicted.Add();
  }
  if (slot == nullptr) return nullptr;
  if (counters_ != nullptr) counters_->assembled.framesStarted.Add();
  slot->Reset();
  busySlots_.PushBack(slot);
  return slot;
}

Reassembler::Placed Reassembler::StorePacket(FrameSlot* slot, const PacketHeader& header,
                                             const std::uint8_t* payload) {
  const std::uint32_t count = header.packetCount;
  const std::uint32_t index = header.packetIndex;
  const std::uint32_t length = header.payloadLength;
  if (slot->Fresh()) {
    slot->frameLength = header.frameLength;
    slot->frameId = header.frameId;
    slot->packetCount = count;
    std::memset(slot->missing, 0, sizeof slot->missing);
    SetLowBits(slot->missing, count);
    slot->missingCount = count;
    slot->parked = false;
    slot->gap = false;
    if (count > 1 && index == count - 1) {
      // The last packet is usually shorter than the others, so its length is not the stride.
      // The frame's length tells it when the numbers agree; otherwise the next packet will.
      const std::uint32_t rest = header.frameLength - length;
      if (header.frameLength >= length && rest % (count - 1) == 0) {
        slot->stride = rest / (count - 1);
        slot->strideKnown = true;
      } else {
        slot->strideKnown = false;
      }
    } else {
      slot->stride = length;
      slot->strideKnown = true;
    }
  }

  if (!slot->strideKnown) {
    if (slot->packetCount > 1 && index == slot->packetCount - 1) {
      // Park the last packet until a packet of full length shows where it belongs. A second
      // copy replaces the first.
      const bool again = slot->parked;
      std::memcpy(slot->data + slotSize_, payload, length);
      slot->parked = true;
      slot->parkedLength = length;
      return again ? Placed::kDuplicate : Placed::kTaken;
    }
    slot->stride = length;
    slot->strideKnown = true;
    if (slot->parked) {
      slot->parked = false;
      PlacePacket(slot, slot->packetCount - 1, slot->data + slotSize_, slot->parkedLength);
    }
  }
  return PlacePacket(slot, index, payload, length);
}

Reassembler::Placed Reassembler::PlacePacket(FrameSlot* slot, std::uint32_t index,
                                             const std::uint8_t* payload, std::uint32_t length) {
  const std::uint64_t offset = std::uint64_t{index} * slot->stride;
  const std::uint64_t end = offset + length;
  if (end > slotSize_) return Placed::kOutsideFrame;  // its bit stays set
  // A parked packet is copied from the parking area, which never overlaps a packet position.
  std::memcpy(slot->data + offset, payload, length);
  if (index < kMissingWords * 32 && slot->Missing(index)) {
    slot->missing[index / 32] &= ~(1u << (index % 32));
    --slot->missingCount;
    // The first copy of each packet must reach the next packet's position (the last one the
    // frame's end); otherwise bytes of the frame never arrived.
    if (index + 1 < slot->packetCount) {
      if (length < slot->stride) slot->gap = true;
    } else if (end < slot->frameLength) {
      slot->gap = true;
    }
    return Placed::kTaken;
  }
  // Past the count of the packet that opened the frame: a packet of another frame under the
  // same key. Below it: a copy of a packet that arrived before.
  return index < slot->packetCount ? Placed::kDuplicate : Placed::kOutsideFrame;
}

void Reassembler::ReleaseSlot(FrameSlot* slot) {
  if (!busySlots_.Remove(slot)) return;
  slot->Reset();
  freeSlots_.PushBack(slot);
}

}  // namespace kavrel
