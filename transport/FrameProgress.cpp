// transport/FrameProgress.cpp - following a frame's packets in order.
#include "transport/FrameProgress.h"

#include "wire/PacketFormats.h"

namespace kavrel {

bool FrameProgress::Put(const std::uint8_t* packet) {
  PacketHeader header;
  PacketHeader::Read(packet, kPacketHeaderSize, &header);
  const bool sameFrame = havePacket_ && header.frameId == frameId_;
  // A frame's first packet starts a run only when it opens a frame; after packets of its own
  // frame it came late, and those packets may be waiting for it.
  const bool inOrder = header.packetIndex == 0
                           ? !sameFrame
                           : moreDue_ && sameFrame && header.packetIndex == nextIndex_;
  havePacket_ = true;
  frameId_ = header.frameId;
  nextIndex_ = static_cast<std::uint32_t>(header.packetIndex) + 1;
  moreDue_ = inOrder && nextIndex_ < header.packetCount;
  return moreDue_;
}

}  // namespace kavrel
