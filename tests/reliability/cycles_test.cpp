// Many sessions in a row against one local peer: create, connect, stream a few frames, destroy.
// Under the debug preset LeakSanitizer checks at exit that nothing was left allocated; here the
// threads and descriptors must end where they started. KAVREL_CYCLES sets the count (50 by
// default, so that the test stays quick in CI; 1000 for the long run).
#include <gtest/gtest.h>

#include <cstdlib>

#include "kavrel/Kavrel.h"
#include "support/HostilePeer.h"
#include "support/SessionProbe.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;

int Cycles() {
  const char* text = std::getenv("KAVREL_CYCLES");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 50;
}

TEST(Cycles, CreateConnectStreamDestroyLeavesNothingBehind) {
  test::StreamConfig c;
  c.frames = 2;
  c.fps = 25;
  c.videoMin = c.videoMax = 3000;
  const test::ProcessResources before = test::BaselineResources();
  const int cycles = Cycles();
  for (int k = 0; k < cycles; ++k) {
    test::HostilePeer peer(test::HostileTransport::kUdp);
    test::DeliveredFrames got(c);
    Kavrel session;
    ASSERT_TRUE(session.InitModel(false, 0, 0));
    session.SetCallBack(&test::DeliveredFrames::Callback, &got);
    ASSERT_TRUE(test::ConnectSession(session, test::kAllTransports[0], peer.port()));
    ASSERT_TRUE(peer.AwaitRequest()) << "cycle " << k;
    for (std::uint32_t i = 0; i < c.frames; ++i) {
      for (const auto& p : test::Packetise(i + 1, test::ExpectedPacketFrame(c, i), 1400))
        peer.Send(p);
    }
    ASSERT_TRUE(got.WaitFor(c.frames, 10s)) << "cycle " << k;
    ASSERT_EQ(got.corrupt(), 0u);
    session.Stop();
  }
  EXPECT_EQ(test::WaitForResources(before, 5s), before) << "after " << cycles << " cycles";
}

}  // namespace
}  // namespace kavrel
