// Packet-mode reassembly: placement by index, eviction, completion order, oversize frames,
// hostile headers and arrival orders.
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <numeric>
#include <string>

#include "assembly/Reassembler.h"
#include "log/Log.h"
#include "platform/FileSystem.h"
#include "support/FrameRecorder.h"
#include "support/NssBuilders.h"

namespace kavrel {
namespace {

using test::Bytes;
using test::MakePacket;
using test::MakePacketFrame;
using test::Packetise;

class Reassembly : public ::testing::Test {
 protected:
  void Make(std::int32_t slots, std::int32_t size) {
    collector_ = std::make_unique<test::FrameCollector>();
    manager_ = std::make_unique<Reassembler>(collector_.get());
    ASSERT_TRUE(manager_->Setup(slots, size));
  }
  void SetUp() override { Make(5, 1048576); }
  bool Put(const Bytes& packet) {
    return manager_->PutPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  }
  std::vector<std::uint32_t> BusyIds() const {
    std::vector<std::uint32_t> ids;
    for (std::int32_t i = 0; const FrameSlot* slot = manager_->BusySlotForTesting(i); ++i) {
      ids.push_back(slot->frameId);
    }
    return ids;
  }
  std::size_t Count() const { return collector_->count(); }
  std::vector<Bytes> Frames() const { return collector_->frames(); }
  static Bytes Tail(const Bytes& frame) {
    return Bytes(frame.begin() + kPacketFrameLead, frame.end());
  }

  std::unique_ptr<test::FrameCollector> collector_;
  std::unique_ptr<Reassembler> manager_;
};

TEST_F(Reassembly, PacketsOutOfOrderMakeOneFrameWithoutItsLeadingBytes) {
  const Bytes frame = MakePacketFrame(1400 * 2 + 500, 1);
  const auto packets = Packetise(7, frame, 1400);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_TRUE(Put(packets[1]));
  EXPECT_TRUE(Put(packets[0]));
  EXPECT_EQ(Count(), 0u);
  EXPECT_TRUE(Put(packets[2]));
  ASSERT_EQ(Count(), 1u);
  EXPECT_EQ(Frames()[0], Tail(frame));
  EXPECT_EQ(Count(), 1u);
  EXPECT_EQ(Count(), 1u);
  EXPECT_EQ(manager_->BusySlotsForTesting(), 0);
  EXPECT_EQ(manager_->FreeSlotsForTesting(), 5);
}

TEST_F(Reassembly, SixthFrameEvictsTheOldestAndALatePacketEvictsTheNext) {
  std::vector<std::vector<Bytes>> frames;
  for (std::uint32_t id = 1; id <= 6; ++id) {
    frames.push_back(Packetise(id, MakePacketFrame(3000, id), 1400));
    EXPECT_TRUE(Put(frames.back()[0]));
  }
  EXPECT_EQ(BusyIds(), (std::vector<std::uint32_t>{2, 3, 4, 5, 6}));
  EXPECT_TRUE(Put(frames[0][1]));  // frame 1 again: a new slot, frame 2 goes
  EXPECT_EQ(BusyIds(), (std::vector<std::uint32_t>{3, 4, 5, 6, 1}));
  EXPECT_TRUE(Put(frames[0][2]));  // frame 1's first packet was lost with its slot
  EXPECT_EQ(Count(), 0u);
  // Frame 3 still has its first packet and finishes.
  EXPECT_TRUE(Put(frames[2][1]));
  EXPECT_TRUE(Put(frames[2][2]));
  ASSERT_EQ(Count(), 1u);
  EXPECT_EQ(Frames()[0], Tail(MakePacketFrame(3000, 3)));
  EXPECT_EQ(BusyIds(), (std::vector<std::uint32_t>{4, 5, 6, 1}));
}

TEST_F(Reassembly, MiddleFrameFinishingFirstKeepsTheOthersInOrder) {
  std::vector<std::vector<Bytes>> frames;
  for (std::uint32_t id = 10; id <= 12; ++id) {
    frames.push_back(Packetise(id, MakePacketFrame(2000, id), 1400));
    EXPECT_TRUE(Put(frames.back()[0]));
  }
  EXPECT_TRUE(Put(frames[1][1]));
  ASSERT_EQ(Count(), 1u);
  EXPECT_EQ(BusyIds(), (std::vector<std::uint32_t>{10, 12}));
  EXPECT_EQ(manager_->FreeSlotsForTesting(), 3);
  EXPECT_TRUE(Put(frames[0][1]));
  EXPECT_TRUE(Put(frames[2][1]));
  const auto out = Frames();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], Tail(MakePacketFrame(2000, 11)));
  EXPECT_EQ(out[1], Tail(MakePacketFrame(2000, 10)));
  EXPECT_EQ(out[2], Tail(MakePacketFrame(2000, 12)));
}

std::string LogPath() {
  char exe[4096];
  if (platform::ExecutablePath(exe, sizeof exe) == 0) return {};
  const char* separator = platform::LastSeparator(exe);
  if (separator == nullptr) return {};
  return std::string(exe, static_cast<std::size_t>(separator - exe)) + "/log/Kavrel.log";
}

int CountLines(const std::string& needle) {
  std::ifstream in(LogPath());
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

// A packet whose frame could never fit a slot is refused before it claims one: forged ones
// interleaved with a good stream evict none of its frames, and the log names them without
// taking a line per packet.
TEST_F(Reassembly, OversizeFrameTakesNoSlotAndEvictsNothing) {
  log::InitLog();
  Make(5, 4096);
  // An unusual length, so that the lines of this run can be told from any other's.
  const std::uint32_t length = 40000 + static_cast<std::uint32_t>(getpid() % 20000);
  const std::string line = "Frame length " + std::to_string(length) + " is larger than";
  const int before = CountLines(line);
  Bytes forged = Packetise(900, MakePacketFrame(length, 3), 1400)[0];
  forged[10] = 1;  // one packet of one: it would finish its frame at once if it had a slot
  const std::uint32_t kGood = 40;
  for (std::uint32_t id = 1; id <= kGood; ++id) {
    const auto packets = Packetise(id, MakePacketFrame(3000, static_cast<std::uint8_t>(id)), 1400);
    for (const Bytes& packet : packets) {
      EXPECT_FALSE(Put(forged));
      Put(packet);
    }
  }
  EXPECT_EQ(Count(), kGood) << "every good frame left";
  EXPECT_EQ(manager_->BusySlotsForTesting(), 0);
  const int logged = CountLines(line) - before;
  EXPECT_GE(logged, 1);
  EXPECT_LE(logged, 8) << "120 refusals, logged at 1, 2, 4, ... 64";
  log::EnableLog(0);
}

TEST_F(Reassembly, ShortFrameLeavesWhole) {
  const Bytes frame = MakePacketFrame(30, 4);
  EXPECT_TRUE(Put(Packetise(9, frame, 1400)[0]));
  ASSERT_EQ(Count(), 1u);
  EXPECT_EQ(Frames()[0], frame);
}

TEST_F(Reassembly, DuplicatesChangeNothing) {
  const Bytes frame = MakePacketFrame(1400 * 3 + 100, 5);
  const auto p = Packetise(3, frame, 1400);
  for (int i : {0, 0, 2, 2, 1, 1}) Put(p[i]);
  ASSERT_EQ(Count(), 0u);
  Put(p[3]);
  ASSERT_EQ(Count(), 1u);
  EXPECT_EQ(Frames()[0], Tail(frame));
  Put(p[3]);  // after the hand-off: opens a slot that nothing finishes
  EXPECT_EQ(Count(), 1u);
  EXPECT_EQ(manager_->BusySlotsForTesting(), 1);
}

TEST_F(Reassembly, EveryArrivalOrderGivesTheSameFrame) {
  for (const std::uint32_t lastLength : {1400u, 77u}) {
    const Bytes frame = MakePacketFrame(1400 * 4 + lastLength, 6);
    const auto packets = Packetise(8, frame, 1400);
    ASSERT_EQ(packets.size(), 5u);
    std::vector<int> order(packets.size());
    std::iota(order.begin(), order.end(), 0);
    int runs = 0;
    do {
      Make(5, 1048576);
      for (int i : order) Put(packets[i]);
      const auto out = Frames();
      ASSERT_EQ(out.size(), 1u) << "last " << lastLength << ", order starting " << order[0];
      ASSERT_EQ(out[0], Tail(frame)) << "last " << lastLength << ", order starting " << order[0];
      ++runs;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(runs, 120);
  }
}

TEST_F(Reassembly, LastPacketFirstWithAnOddLengthWaitsForTheStride) {
  // frameLength does not divide: the stride cannot be derived from it and comes from the next
  // packet; the parked last packet then lands at 2 x 1400.
  const Bytes frame = MakePacketFrame(1400 * 2 + 301, 7);
  const std::uint32_t length = 1400 * 2 + 300;  // one byte short of what the packets carry
  std::vector<Bytes> packets;
  for (std::uint32_t i = 0; i < 3; ++i) {
    packets.push_back(MakePacket(4, length, i, 3, frame.data() + i * 1400, i == 2 ? 301 : 1400));
  }
  Put(packets[2]);
  Put(packets[0]);
  Put(packets[1]);
  ASSERT_EQ(Count(), 1u);
  const Bytes out = Frames()[0];
  ASSERT_EQ(out.size(), length - kPacketFrameLead);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), frame.begin() + kPacketFrameLead));
}

struct HostileCase {
  const char* name;
  Bytes packet;
  std::uint32_t arrived;  // bytes that came with the packet
};

TEST_F(Reassembly, HostilePacketsAreDroppedWithoutTouchingMemory) {
  std::uint8_t payload[1500] = {};
  const HostileCase cases[] = {
      {"shorter than a header", MakePacket(1, 100, 0, 1, payload, 0), 13},
      {"shorter than its payload", MakePacket(1, 100, 0, 1, payload, 100), 14 + 99},
      {"payload over 1486", MakePacket(1, 2000, 0, 1, payload, 1487), 14 + 1487},
      {"index not below count", MakePacket(1, 100, 3, 3, payload, 100), 114},
      {"count 0", MakePacket(1, 100, 0, 0, payload, 100), 114},
  };
  for (const HostileCase& c : cases) {
    EXPECT_FALSE(manager_->PutPacket(c.packet.data(), c.arrived)) << c.name;
  }
  EXPECT_FALSE(manager_->PutPacket(nullptr, 100));
  EXPECT_EQ(manager_->BusySlotsForTesting(), 0);
  EXPECT_EQ(Count(), 0u);
}

TEST_F(Reassembly, PacketsPastTheSlotAreNotCopied) {
  Make(2, 4096);
  std::uint8_t payload[1400] = {};
  // Packet 4094 at stride 1400 would land far past the 4096-byte slot.
  EXPECT_TRUE(Put(MakePacket(1, 4096, 0, 4095, payload, 1400)));
  EXPECT_TRUE(Put(MakePacket(1, 4096, 4094, 4095, payload, 1400)));
  const FrameSlot* slot = manager_->BusySlotForTesting(0);
  ASSERT_NE(slot, nullptr);
  EXPECT_TRUE(slot->Missing(4094));
  EXPECT_FALSE(slot->Missing(0));
}

TEST_F(Reassembly, FrameWithAHoleIsNeverHandedOff) {
  // The middle packet is short: bytes 1900..2800 of the frame never arrive.
  const Bytes frame = MakePacketFrame(3000, 8);
  Put(MakePacket(2, 3000, 0, 3, frame.data(), 1400));
  Put(MakePacket(2, 3000, 1, 3, frame.data() + 1400, 500));
  Put(MakePacket(2, 3000, 2, 3, frame.data() + 2800, 200));
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(manager_->BusySlotsForTesting(), 0);
}

TEST_F(Reassembly, ZeroKeyFrameReopensItsSlot) {
  std::uint8_t payload[10] = {};
  Put(MakePacket(0, 0, 0, 2, payload, 10));
  Put(MakePacket(0, 0, 1, 2, payload, 10));
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(manager_->BusySlotsForTesting(), 1);
  Put(MakePacket(0, 0, 0, 1, payload, 0));
  EXPECT_EQ(Count(), 1u);
}

TEST(ReassemblerSetup, RefusesBadSizes) {
  Reassembler manager(nullptr);
  EXPECT_FALSE(manager.Setup(0, 1024));
  EXPECT_FALSE(manager.Setup(3, 0));
  EXPECT_TRUE(manager.Setup(3, 1024));
  EXPECT_EQ(manager.FreeSlotsForTesting(), 3);
  EXPECT_EQ(manager.slotSize(), 1024u);
  EXPECT_TRUE(manager.Setup(2, 2048));  // again: the earlier slots are released
  EXPECT_EQ(manager.FreeSlotsForTesting(), 2);
}

}  // namespace
}  // namespace kavrel
