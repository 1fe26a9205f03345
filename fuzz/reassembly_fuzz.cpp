// Feeds packet-mode reassembly a run of packets cut from the input.
//
// Input: repeated records of a u16 length followed by that many bytes of packet (the header's
// fields are whatever the bytes say). Slot count and size come from the first two bytes, small
// enough that evictions and oversize frames happen.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "assembly/Reassembler.h"
#include "delivery/FrameDelivery.h"
#include "fuzz/TouchingDelivery.h"
#include "session/FrameHandOff.h"
#include "wire/ByteOrder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Made once: the reassembler's 4 MiB stream buffer is not used here, and Setup below makes
  // this input's slots afresh.
  static kavrel::fuzz::TouchingDelivery delivery;
  static kavrel::FrameHandOff handOff;
  handOff.delivery = &delivery;
  handOff.transport = kavrel::Transport::kUdp;
  static kavrel::Reassembler manager(&handOff);
  const std::int32_t slots = 1 + data[0] % 6;
  const std::int32_t slotSize = 64 + data[1] * 97;
  if (!manager.Setup(slots, slotSize)) return 0;
  std::size_t at = 2;
  std::vector<std::uint8_t> packet;
  while (at + 2 <= size) {
    std::size_t length = kavrel::LoadU16(data + at) % 1700;
    at += 2;
    if (length > size - at) length = size - at;
    // A copy of exactly the bytes that arrived, so that the sanitizer sees any over-read.
    packet.assign(data + at, data + at + length);
    manager.PutPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
    at += length;
  }
  return 0;
}
