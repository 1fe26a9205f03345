// The Kavrel methods that steer playback and report its progress, on a planted session with a
// real assembly job, frame buffer manager and network input, against a fake player.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "jobs/BufferPool.h"
#include "kavrel/Kavrel.h"
#include "session/AssemblyJob.h"
#include "support/FakePlayer.h"
#include "support/PlantedSession.h"
#include "transport/NetworkInput.h"
#include "wire/ByteOrder.h"

namespace kavrel {
namespace {

using test::FakePlayer;
using test::PlantedSession;

// Nonzero, because a planted instance of 0 stands for a session without a player. The tests
// compare it with the instance that the fake player recorded.
constexpr std::int32_t kInstance = 17;

// Builds a header followed by both payloads, sized so that the buffer agrees with the lengths
// written into it. Bytes not stored here stay zero from the vector's construction.
std::vector<std::uint8_t> Frame(std::uint32_t seconds, std::uint32_t videoLength,
                                std::uint16_t audioLength) {
  std::vector<std::uint8_t> frame(kFrameHeaderSize + videoLength + audioLength);
  StoreU32(frame.data() + 8, seconds);
  StoreU32(frame.data() + 12, videoLength);
  StoreU16(frame.data() + 20, audioLength);
  return frame;
}

// Passes (0) or drops (-1) a frame at the gate without handing it on.
std::int32_t GateOf(FrameHandOff& frames, std::uint32_t seconds, bool video) {
  // The eight payload bytes go to one kind or the other, so the gate sees a frame that is purely
  // video or purely audio. The tests probe a pending step with audio and a pending seek with
  // video.
  std::vector<std::uint8_t> bytes = Frame(seconds, video ? 8 : 0, video ? 0 : 8);
  FrameHeader header;
  FrameHeader::Read(bytes.data(), bytes.size(), &header);
  FrameInfo info = FrameInfo::FromHeader(header, static_cast<std::uint32_t>(bytes.size()));
  return frames.Gate(info, 0);
}

// Serves as the process callback: user carries the log back in, and the seconds of the frame are
// read at offset 4 of the data.
struct SecondsLog {
  static void Callback(unsigned char* data, std::int32_t, void* user) {
    static_cast<SecondsLog*>(user)->seconds.push_back(LoadU32(data + 4));
  }
  std::vector<std::uint32_t> seconds;
};

class KavrelPlaybackMethodsTest : public ::testing::Test {
 protected:
  // A session as InitModel leaves it: its pipeline with the frame delivery, with or without a
  // player instance; Prepare stands for InitNetwork.
  void Build(bool withPlayer) {
    session_.core().playerInstance = withPlayer ? kInstance : 0;
    manager_ = &session_.AddFrameDelivery();
    pipeline_ = session_.core().pipeline.get();
  }
  // Until a test calls this, the pipeline has no assembly for the methods to steer, which is how
  // the tests reach the state before InitNetwork.
  FrameAssembly& Prepare(Transport transport) {
    FrameAssembly* assembly = pipeline_->MakeAssemblyForTesting(transport);
    EXPECT_NE(assembly, nullptr);
    assembly->handOff.writer = nullptr;
    return *assembly;
  }
  FrameHandOff& Prepare() { return Prepare(Transport::kTcpStream).handOff; }
  // Feeds a video frame straight into the hand-off, past the reassembler and the stream parser, so
  // Prepare must have run first.
  void HandOff(std::uint32_t seconds) {
    std::vector<std::uint8_t> frame = Frame(seconds, 8, 0);
    pipeline_->handOff()->HandOff(frame.data(), static_cast<std::uint32_t>(frame.size()));
  }
  Kavrel& kavrel() { return session_.kavrel(); }

  // Declared ahead of session_, so it is constructed before the planted session and destroyed
  // after it.
  FakePlayer player_;
  StreamPipeline* pipeline_ = nullptr;  // owned by the planted session
  FrameDelivery* manager_ = nullptr;
  PlantedSession session_;
  std::uint8_t record_[96] = {};
  SecondsLog log_;
};

TEST(KavrelPlaybackMethods, WithoutASessionEveryMethodAnswersMinus100) {
  FakePlayer player;
  Kavrel kavrel;
  // The outputs start at recognisable values, so that a write on a refused call would show.
  std::uint64_t count = 5;
  std::uint32_t seconds = 6;
  EXPECT_EQ(kavrel.SetCurSection(1, 2, 3), -100);
  EXPECT_EQ(kavrel.SetRepOperation(kOperationPause), -100);
  EXPECT_EQ(kavrel.GetFrameCount(count), -100);
  EXPECT_EQ(kavrel.GetCurTime(seconds), -100);
  std::uint8_t record[96] = {};
  kavrel.SetProcessCallBack(&SecondsLog::Callback, &record, record);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(seconds, 6u);
  EXPECT_EQ(player.CountOf("NotifySeek"), 0u);
}

TEST_F(KavrelPlaybackMethodsTest, WithoutAPipelineTheMethodsRefuse) {
  Build(true);
  // The pipeline is moved aside, not destroyed, and put back before teardown, so pipeline_ keeps
  // pointing at a live object. While it is away the seek answers -100 and the other three -1.
  std::unique_ptr<StreamPipeline> held = std::move(session_.core().pipeline);
  std::uint64_t count = 5;
  std::uint32_t seconds = 6;
  EXPECT_EQ(kavrel().SetCurSection(1, 2, 3), -100);
  EXPECT_EQ(kavrel().SetRepOperation(kOperationPause), -1);
  EXPECT_EQ(kavrel().GetFrameCount(count), -1);
  EXPECT_EQ(kavrel().GetCurTime(seconds), -1);
  session_.core().pipeline = std::move(held);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(seconds, 6u);
  EXPECT_EQ(player_.CountOf("NotifySeek"), 0u);
}

TEST_F(KavrelPlaybackMethodsTest, WithoutAPlayerInstanceSeekAndOperationsLeaveTheGateAlone) {
  Build(false);
  FrameHandOff& frames = Prepare();
  // Had this seek been taken, the video frame of second 10 below would be dropped as lying before
  // 500. The refused step and stop are checked the same way, through the audio frame and
  // stopped().
  EXPECT_EQ(kavrel().SetCurSection(3, 500, 0), -100);
  EXPECT_EQ(kavrel().SetRepOperation(kOperationStep), -1);
  EXPECT_EQ(kavrel().SetRepOperation(kOperationStop), -1);
  EXPECT_FALSE(frames.stopped());
  EXPECT_EQ(GateOf(frames, 10, false), 0);  // no step pending: audio passes
  EXPECT_EQ(GateOf(frames, 10, true), 0);   // no seek to 500 pending
  EXPECT_EQ(player_.CountOf("NotifySeek"), 0u);
}

TEST_F(KavrelPlaybackMethodsTest, SetCurSectionSeeksAndTellsThePlayer) {
  Build(true);
  EXPECT_EQ(kavrel().SetCurSection(7, 100, 50), 0);  // before InitNetwork: the player only
  FrameHandOff& frames = Prepare();
  EXPECT_EQ(kavrel().SetCurSection(7, 100, 50), 0);
  EXPECT_EQ(GateOf(frames, 120, true), -1);  // forward seek to 150
  EXPECT_EQ(GateOf(frames, 150, true), 0);
  auto calls = player_.CallsTo("NotifySeek");
  // One call came from before Prepare and one from after it: the player is told whether or not
  // there is a gate to set.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.instance, kInstance);
    // The player gets 100 and 50 as separate values, while the gate compares frames with their
    // sum, 150.
    EXPECT_EQ(call.values, (std::vector<std::int32_t>{100, 50}));
  }
}

TEST_F(KavrelPlaybackMethodsTest, SetRepOperationAppliesKnownTypesAndAlwaysNotifiesZero) {
  Build(true);
  FrameHandOff& frames = Prepare();
  // 9 is not an operation the gate knows, yet the call answers 0 and still notifies the player.
  EXPECT_EQ(kavrel().SetRepOperation(9), 0);
  EXPECT_EQ(GateOf(frames, 10, false), 0);  // unchanged: no step pending
  EXPECT_FALSE(frames.stopped());
  EXPECT_EQ(kavrel().SetRepOperation(kOperationStep), 0);
  // A pending step refuses audio, so this drop shows that the step reached the gate.
  EXPECT_EQ(GateOf(frames, 11, false), -1);
  EXPECT_EQ(kavrel().SetRepOperation(kOperationStop), 0);
  EXPECT_TRUE(frames.stopped());
  auto calls = player_.CallsTo("NotifySeek");
  // One notification each for the unknown type, the step and the stop.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.instance, kInstance);
    EXPECT_EQ(call.values, (std::vector<std::int32_t>{0, 0}));
  }
}

TEST_F(KavrelPlaybackMethodsTest, GetFrameCountWithoutInitNetworkLeavesTheCount) {
  Build(false);
  // Needs 33 bits: a round trip through a 32-bit variable would turn it into 0xFFFFFFFF and fail
  // the check.
  std::uint64_t count = 0x1FFFFFFFFull;
  EXPECT_EQ(kavrel().GetFrameCount(count), 0);
  EXPECT_EQ(count, 0x1FFFFFFFFull);
}

TEST_F(KavrelPlaybackMethodsTest, GetFrameCountReportsTheFramesHandedOff) {
  Build(false);
  FrameAssembly& assembly = Prepare(Transport::kUdp);
  // One whole frame in one packet: 10 leading bytes, the frame header, 8 bytes of video.
  std::vector<std::uint8_t> frame = Frame(40, 8, 0);
  std::vector<std::uint8_t> packet(kPacketHeaderSize + kPacketFrameLead + frame.size());
  const auto frameLength = static_cast<std::uint32_t>(kPacketFrameLead + frame.size());
  StoreU32(packet.data(), 1);
  // The frame length counts the leading bytes too. As one packet carries the whole frame, the same
  // number serves as its payload length below.
  StoreU32(packet.data() + 4, frameLength);
  packet[10] = 1;  // packet count 1, this is packet 0
  StoreU16(packet.data() + 12, static_cast<std::uint16_t>(frameLength));
  std::memcpy(packet.data() + kPacketHeaderSize + kPacketFrameLead, frame.data(), frame.size());
  ASSERT_TRUE(
      assembly.reassembler.PutPacket(packet.data(), static_cast<std::uint32_t>(packet.size())));

  // Starts away from the expected 1, so a method that left the count alone would fail.
  std::uint64_t count = 12;
  EXPECT_EQ(kavrel().GetFrameCount(count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(kavrel().GetFrameCount(count), 0);
  EXPECT_EQ(count, 1u);  // passed back unchanged: no receive progress on a packet transport
}

TEST_F(KavrelPlaybackMethodsTest, GetCurTimeFollowsTheProcessCallback) {
  Build(true);
  std::uint32_t seconds = 77;
  EXPECT_EQ(kavrel().GetCurTime(seconds), 0);
  EXPECT_EQ(seconds, 77u);  // no frame buffer manager: unchanged
  Prepare();
  // This frame passes before any callback is set, so its 300 appears neither in the reported time
  // nor in the log.
  HandOff(300);
  EXPECT_EQ(kavrel().GetCurTime(seconds), 0);
  EXPECT_EQ(seconds, 0u);  // the time moves only with a process callback
  kavrel().SetProcessCallBack(&SecondsLog::Callback, &log_, record_);
  HandOff(301);
  EXPECT_EQ(kavrel().GetCurTime(seconds), 0);
  EXPECT_EQ(seconds, 301u);
  EXPECT_EQ(log_.seconds, (std::vector<std::uint32_t>{301}));
}

TEST_F(KavrelPlaybackMethodsTest, SetProcessCallBackRefusesANullRecordOrCallback) {
  Build(true);
  // This registration must not survive until the hand-off exists, and the two with a null argument
  // must not register either: the frame of second 5 would otherwise be logged.
  kavrel().SetProcessCallBack(&SecondsLog::Callback, &log_, record_);  // before InitNetwork
  Prepare();
  kavrel().SetProcessCallBack(&SecondsLog::Callback, &log_, nullptr);
  kavrel().SetProcessCallBack(nullptr, &log_, record_);
  HandOff(5);
  EXPECT_TRUE(log_.seconds.empty());

  kavrel().SetProcessCallBack(&SecondsLog::Callback, &log_, record_);
  HandOff(6);
  SecondsLog other;
  // The refusal leaves the earlier registration whole, user pointer included: second 7 still goes
  // to log_ and not to other.
  kavrel().SetProcessCallBack(&SecondsLog::Callback, &other, nullptr);  // changes nothing
  HandOff(7);
  EXPECT_EQ(log_.seconds, (std::vector<std::uint32_t>{6, 7}));
  EXPECT_TRUE(other.seconds.empty());
}

}  // namespace
}  // namespace kavrel
