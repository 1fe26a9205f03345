// Whether the rest of a frame is on its way: the receive job wakes the assembly thread only
// when it is not, so a wrong "yes" leaves a frame that could be finished waiting in the queue.
#include "transport/FrameProgress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/NssBuilders.h"

namespace kavrel {
namespace {

struct Arrival {
  std::uint32_t frameId;
  std::uint32_t index;
  std::uint32_t count;
  bool moreDue;  // the answer expected after this packet
};

struct ProgressCase {
  const char* name;
  std::vector<Arrival> arrivals;
};

TEST(FrameProgress, SaysMoreIsDueOnlyWhileAFrameComesInOrderFromItsFirstPacket) {
  const ProgressCase kCases[] = {
      {"in order", {{7, 0, 3, true}, {7, 1, 3, true}, {7, 2, 3, false}}},
      {"frame after frame", {{7, 0, 2, true}, {7, 1, 2, false}, {8, 0, 2, true}, {8, 1, 2, false}}},
      {"a frame of one packet", {{7, 0, 1, false}, {8, 0, 1, false}}},
      // The packet that finishes the frame is not the frame's last: it must go on at once.
      {"middle packet last", {{7, 0, 3, true}, {7, 2, 3, false}, {7, 1, 3, false}}},
      {"first packet last", {{7, 1, 3, false}, {7, 2, 3, false}, {7, 0, 3, false}}},
      {"backwards", {{7, 2, 3, false}, {7, 1, 3, false}, {7, 0, 3, false}}},
      {"a repeat", {{7, 0, 3, true}, {7, 1, 3, true}, {7, 1, 3, false}, {7, 2, 3, false}}},
      {"a gap", {{7, 0, 4, true}, {7, 2, 4, false}, {7, 3, 4, false}}},
      // A lost last packet: the next frame's run starts afresh.
      {"the last packet lost",
       {{7, 0, 3, true}, {7, 1, 3, true}, {8, 0, 3, true}, {8, 1, 3, true}}},
      {"another frame's middle", {{7, 0, 3, true}, {8, 1, 3, false}}},
      {"an index not below the count", {{7, 0, 3, true}, {7, 1, 3, true}, {7, 3, 3, false}}},
      {"a count of zero", {{7, 0, 0, false}}},
      {"frame id 0 first", {{0, 0, 2, true}, {0, 1, 2, false}}},
  };
  for (const ProgressCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FrameProgress progress;
    EXPECT_FALSE(progress.moreOfFrameDue());
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      const Arrival& a = c.arrivals[i];
      const test::Bytes packet = test::MakePacket(a.frameId, 4000, a.index, a.count, nullptr, 0);
      EXPECT_EQ(progress.Put(packet.data()), a.moreDue) << "packet " << i;
      EXPECT_EQ(progress.moreOfFrameDue(), a.moreDue) << "packet " << i;
    }
  }
}

}  // namespace
}  // namespace kavrel
