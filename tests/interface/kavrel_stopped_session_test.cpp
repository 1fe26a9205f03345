// A stopped session, against the local media server on every transport: the calls that need a
// stream that can still flow refuse, the others answer as before, and only a session built anew
// with InitModel receives again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "interface/Session.h"
#include "kavrel/Kavrel.h"
#include "support/NssServer.h"
#include "support/SessionProbe.h"
#include "support/TempDir.h"
#include "support/TestAccess.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::NssServer;
using test::StreamConfig;
using test::TransportCase;

#ifdef KAVREL_NSS_SERVER
const char* const kServer = KAVREL_NSS_SERVER;
#else
const char* const kServer = nullptr;
#endif

StreamConfig LongStream() {
  StreamConfig c;
  c.frames = 20000;  // far more than the test waits for
  c.fps = 200;
  c.videoMin = 2000;
  c.videoMax = 9000;
  c.audioMin = 0;
  c.audioMax = 300;
  return c;
}

std::vector<std::string> ServerArgs(const TransportCase& t, const StreamConfig& c) {
  std::vector<std::string> args = {"--transport", t.server};
  for (auto& a : test::StreamArgs(c)) args.push_back(a);
  return args;
}

// The messages the server has received so far: requests, repeats and audio.
std::size_t MessagesSeen(const NssServer& server) {
  std::size_t count = 0;
  for (const test::NssEvent& e : server.Events()) {
    if (e.event() == "message") ++count;
  }
  return count;
}

std::int32_t NoFlow(std::int32_t, std::int32_t, void*) { return 0; }

class StoppedSession : public ::testing::TestWithParam<TransportCase> {
 protected:
  void SetUp() override {
    if (kServer == nullptr) GTEST_SKIP() << "nss-server not built";
  }
};

TEST_P(StoppedSession, RefusesWhatNeedsAFlowingStreamAndAnswersTheRest) {
  const TransportCase& t = GetParam();
  const StreamConfig c = LongStream();
  NssServer server(kServer, ServerArgs(t, c));
  ASSERT_TRUE(server.Start()) << server.error();
  test::TempDir dir;
  test::DeliveredFrames got(c);
  Kavrel session;
  ASSERT_TRUE(session.InitModel(false, 0, 0));
  session.SetCallBack(&test::DeliveredFrames::Callback, &got);
  ASSERT_TRUE(test::ConnectSession(session, t, server.port()));
  ASSERT_TRUE(got.WaitFor(20, 30s)) << got.count();

  ASSERT_TRUE(session.Stop());
  std::this_thread::sleep_for(100ms);  // frames already inside the library may still land
  const std::size_t settled = got.count();
  const std::size_t messages = MessagesSeen(server);

  // Each of these would need the connection, the receive job or the assembly thread.
  EXPECT_FALSE(session.Start());
  EXPECT_FALSE(session.RemoteMediaRequery("ch1", 3, 9));
  const std::vector<std::uint8_t> samples(64, 0x11);
  EXPECT_EQ(session.SendAudioData(samples.data(), 64, 1, 8000, 0, 0), -1);
  EXPECT_FALSE(session.InitNetwork("127.0.0.1", server.port(), 0, t.tcpStream, t.mode, 0));
  EXPECT_FALSE(session.SetFrameBuffer(5, 1 << 20));
  EXPECT_EQ(session.SetTCPRecordCB(7, reinterpret_cast<void*>(&NoFlow), nullptr), -1);
  const std::string path = dir.File("after-stop.avo");
  char info[20] = "stopped";
  EXPECT_EQ(session.StartLocalRecord(path.c_str(), info, 0, 0, nullptr), -1);
  EXPECT_FALSE(test::FileExists(path + ".tmp"));

  // These still do their work: stopping, reporting what was handed off, closing a record.
  EXPECT_TRUE(session.Stop());
  EXPECT_FALSE(session.IsLocalRecord());
  EXPECT_EQ(session.StopLocalRecord(), 0);
  std::uint64_t frames = 0;
  EXPECT_EQ(session.GetFrameCount(frames), 0);
  EXPECT_GE(frames, settled);
  std::uint32_t seconds = 1;
  EXPECT_EQ(session.GetCurTime(seconds), 0);

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(got.count(), settled) << "no frame after the stop";
  EXPECT_EQ(MessagesSeen(server), messages) << "nothing reached the server after the stop";
  EXPECT_EQ(got.corrupt(), 0u);
}

TEST_P(StoppedSession, StopRightAfterInitModelConnectsNothingUntilTheSessionIsBuiltAnew) {
  const TransportCase& t = GetParam();
  const StreamConfig c = LongStream();
  NssServer server(kServer, ServerArgs(t, c));
  ASSERT_TRUE(server.Start()) << server.error();
  test::DeliveredFrames got(c);
  Kavrel session;
  ASSERT_TRUE(session.InitModel(false, 0, 0));
  session.SetCallBack(&test::DeliveredFrames::Callback, &got);
  ASSERT_TRUE(session.Stop());  // ends the assembly thread: this set of components is done

  session.SetNssProtocolVersion(t.protocol);
  EXPECT_FALSE(session.InitNetwork("127.0.0.1", server.port(), 0, t.tcpStream, t.mode, 0));
  EXPECT_EQ(TestAccess::SessionOf(session)->pipeline->link().activeConnection(), nullptr)
      << "nothing was opened";
  EXPECT_FALSE(session.RemoteMediaRequery("ch1", 3, 9));
  EXPECT_FALSE(session.Start());
  EXPECT_FALSE(server.WaitForMessage("request", 300ms).has_value());
  EXPECT_EQ(got.count(), 0u);

  // Built anew, the same object receives.
  ASSERT_TRUE(session.InitModel(false, 0, 0));
  session.SetCallBack(&test::DeliveredFrames::Callback, &got);
  ASSERT_TRUE(test::ConnectSession(session, t, server.port()));
  EXPECT_TRUE(got.WaitFor(20, 30s)) << got.count();
  EXPECT_TRUE(session.Stop());
  EXPECT_EQ(got.corrupt(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, StoppedSession, ::testing::ValuesIn(test::kAllTransports),
                         [](const auto& info) { return std::string(info.param.name); });

// Steering the playback of a stopped session could never be served: refused, and the player
// is not told of a seek. The player's own calls still reach it.
TEST(StoppedPlayerSession, PlaybackSteeringIsRefusedAndThePlayerStillAnswers) {
  Kavrel session;
  ASSERT_TRUE(session.InitModel(true, 1, 2));
  EXPECT_EQ(session.SetCurSection(1, 100, 0), 0);
  EXPECT_EQ(session.SetRepOperation(2), 0);
  const std::int32_t volumeBefore = session.SetAudioVolume(40);
  ASSERT_TRUE(session.Stop());
  EXPECT_EQ(session.SetCurSection(1, 200, 0), -1);
  for (const std::int32_t operation : {1, 2, 3, 4, 9}) {
    EXPECT_EQ(session.SetRepOperation(operation), -1) << operation;
  }
  EXPECT_EQ(session.SetAudioVolume(40), volumeBefore);
  std::int32_t volume = -1;
  EXPECT_EQ(session.GetAudioVolume(volume), 0);
  EXPECT_EQ(volume, 40);
}

}  // namespace
}  // namespace kavrel
