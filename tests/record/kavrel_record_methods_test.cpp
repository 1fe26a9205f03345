// The exported recording methods: the order of their checks, the stream-info wait and the words
// they hand the writer, with frames handed off as the assembly thread would.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "jobs/BufferPool.h"
#include "record/AvoRecordWriter.h"
#include "record/RecordReader.h"
#include "session/AssemblyJob.h"
#include "support/CodecFrames.h"
#include "support/PlantedSession.h"
#include "support/RecordFrames.h"
#include "support/TempDir.h"

namespace kavrel {
namespace {

// Drives the exported recording methods of a planted session and reads the finished file back to
// see what reached it. A test hands the writer to the session with PlantWriter, gets a frame
// hand-off from AddAssembler and pushes frames through it by direct calls. A video frame has to
// announce the picture properties before StartLocalRecord can succeed, and the frames meant for
// the file follow that call. The free-space query answers 2^40 bytes, so the real disk has no say
// in the results.
bool Plenty(const char*, std::uint64_t* freeBytes) {
  *freeBytes = 1ull << 40;
  return true;
}

// The text is shorter than the array, so the rest is zero bytes; the header test compares the full
// kRecordFileInfoSize bytes, padding included.
const char kInfo[kRecordFileInfoSize] = "file information";

// With no session, even null texts give -100, so the session check comes before the check that
// answers -106 in ChecksComeInTheirOrder.
TEST(KavrelRecordMethodsTest, WithoutASessionEveryMethodAnswersNoSession) {
  Kavrel object;
  EXPECT_EQ(object.StartLocalRecord(nullptr, nullptr, 0, 0, nullptr), -100);
  EXPECT_EQ(object.StartLocalRecord("a.avo", kInfo, 0, 0, nullptr), -100);
  EXPECT_EQ(object.StopLocalRecord(), -100);
  EXPECT_FALSE(object.IsLocalRecord());
  EXPECT_EQ(object.SetLocalRecordProcessCallBack(1, &test::CountingProgress, nullptr), -100);
  object.SetLocalRecordProceeCB(&test::NoticeLog::Callback, nullptr);  // nothing happens
}

// Members are destroyed in reverse order: the session and the writer go before dir, so the writer
// is gone when the temporary directory is cleaned up.
class KavrelRecordSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer.SetFreeSpaceQueryForTesting(&Plenty);
    path = dir.File("rec.avo");
  }
  // Hands the writer over to the session, which owns it from then on.
  void PlantWriter() { session.AddPipeline().SetRecordWriterForTesting(std::move(ownWriter)); }
  // Gives the session a frame assembly whose hand-off feeds the writer.
  FrameHandOff* AddAssembler() {
    session.AddFrameDelivery();
    FrameAssembly* assembly = session.core().pipeline->MakeAssemblyForTesting(Transport::kUdp);
    // An ASSERT macro can't be used in a function that returns a value, so the failure is noted
    // here and null is returned; each caller asserts on the pointer before using it.
    EXPECT_NE(assembly, nullptr);
    if (assembly == nullptr) return nullptr;
    // Moving the unique_ptr in PlantWriter does not move the writer object, so this address stays
    // valid whether the test or the session owns it.
    assembly->handOff.writer = &writer;
    return &assembly->handOff;
  }
  // The two stream-info words overwrite bytes 0 to 3 of the finished frame, in the machine's own
  // byte order. They come back from a record as video words 0 and 1.
  static std::vector<std::uint8_t> VideoFrame(std::uint32_t length, std::uint16_t info1,
                                              std::uint16_t info2, std::uint32_t seconds) {
    auto frame = test::MakeFrame(length, seconds);
    std::memcpy(frame.data() + 0, &info1, 2);
    std::memcpy(frame.data() + 2, &info2, 2);
    return frame;
  }

  test::TempDir dir;
  // Holds the final name; while a record is running its file is at this name plus ".tmp".
  std::string path;
  test::PlantedSession session;
  std::unique_ptr<AvoRecordWriter> ownWriter = std::make_unique<AvoRecordWriter>();
  AvoRecordWriter& writer = *ownWriter;  // the test's until PlantWriter, the session's after
};

TEST_F(KavrelRecordSessionTest, ChecksComeInTheirOrder) {
  Kavrel& k = session.kavrel();
  // No writer yet: the texts are tested first.
  EXPECT_EQ(k.StartLocalRecord(nullptr, nullptr, 0, 0, nullptr), -106);
  // A null file information does not outrank the missing writer: once the path is given, the
  // answer is -100 with or without it.
  EXPECT_EQ(k.StartLocalRecord(path.c_str(), nullptr, 0, 0, nullptr), -100);
  EXPECT_EQ(k.StartLocalRecord(path.c_str(), kInfo, 0, 0, nullptr), -100);
  EXPECT_EQ(k.StopLocalRecord(), -100);
  EXPECT_FALSE(k.IsLocalRecord());
  EXPECT_EQ(k.SetLocalRecordProcessCallBack(1, nullptr, nullptr), -100);
}

TEST_F(KavrelRecordSessionTest, TheCallersWordsAndAudioGoToTheHeader) {
  PlantWriter();
  FrameHandOff* frames = AddAssembler();
  ASSERT_NE(frames, nullptr);
  // The stream's picture properties come first, from a video frame that is not recorded.
  const auto announce = VideoFrame(300, 640, 360, 1767225600);
  frames->HandOff(announce.data(), 300);
  Kavrel& k = session.kavrel();
  // Each value equals its own index, so the audio words read back later show which entry they were
  // taken from.
  std::int32_t audioValues[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  AduioParam audio;
  std::memcpy(audio.value, audioValues, sizeof audioValues);
  ASSERT_EQ(k.StartLocalRecord(path.c_str(), kInfo, 33, 44, &audio), 0);
  EXPECT_TRUE(k.IsLocalRecord());
  frames->HandOff(announce.data(), 300);
  // A start during a running record is refused with -300 and leaves that record alone: the stop
  // that follows still answers 0 and the first file opens.
  EXPECT_EQ(k.StartLocalRecord(dir.File("b.avo").c_str(), kInfo, 0, 0, nullptr), -300);
  EXPECT_EQ(k.StopLocalRecord(), 0);
  EXPECT_FALSE(k.IsLocalRecord());
  // Stopping when nothing is being recorded counts as success, so a caller may stop twice.
  EXPECT_EQ(k.StopLocalRecord(), 0);

  RecordReader reader;
  ASSERT_TRUE(reader.Open(path));
  // Words 0 and 1 are the announced 640 and 360, and words 3 and 4 are the two numbers given to
  // StartLocalRecord.
  const std::uint32_t video[] = {640, 360, 0, 33, 44};
  // The first four words are entries 3, 4, 7 and 5 of the caller's values, in that order rather
  // than in the order of the array.
  const std::uint32_t audioWords[] = {3, 4, 7, 5, 0};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(reader.videoWord(i), video[i]) << i;
    EXPECT_EQ(reader.audioWord(i), audioWords[i]) << i;
  }
  EXPECT_EQ(std::memcmp(reader.fileInfo(), kInfo, kRecordFileInfoSize), 0);
}

// The session has a writer but no frame assembly, so no stream info can arrive. The start answers
// -129 and leaves no temporary file.
TEST_F(KavrelRecordSessionTest, UnconnectedPipelineGivesUpAtOnce) {
  PlantWriter();
  EXPECT_EQ(session.kavrel().StartLocalRecord(path.c_str(), kInfo, 0, 0, nullptr), -129);
  EXPECT_FALSE(test::FileExists(path + ".tmp"));
}

TEST_F(KavrelRecordSessionTest, NoStreamInfoWithinTheWaitGives129AndNoFile) {
  PlantWriter();
  FrameHandOff* frames = AddAssembler();
  ASSERT_NE(frames, nullptr);
  // A video frame with one stream-info word 0 announces nothing.
  auto frame = VideoFrame(200, 0, 7, 1767225600);
  frames->HandOff(frame.data(), 200);
  // Info words 0 and 7 are not enough, as both must be nonzero. The answer is the same -129 as
  // without an assembly, so the code alone does not tell the two cases apart.
  EXPECT_EQ(session.kavrel().StartLocalRecord(path.c_str(), kInfo, 0, 0, nullptr), -129);
  EXPECT_FALSE(test::FileExists(path + ".tmp"));
  EXPECT_FALSE(session.kavrel().IsLocalRecord());
}

TEST_F(KavrelRecordSessionTest, RecordTakesTheStreamWordsAndTheHandedOffFrames) {
  PlantWriter();
  FrameHandOff* frames = AddAssembler();
  ASSERT_NE(frames, nullptr);
  test::NoticeLog log;
  // Both callbacks are registered before the start, so the log can take in notices from the whole
  // life of the record.
  session.kavrel().SetLocalRecordProceeCB(&test::NoticeLog::Callback, &log);
  ASSERT_EQ(session.kavrel().SetLocalRecordProcessCallBack(9, &test::CountingProgress, &log), 0);

  auto announcing = VideoFrame(300, 0x0102, 0x0304, 1767225600);
  frames->HandOff(announcing.data(), 300);  // before the record: not recorded
  ASSERT_EQ(session.kavrel().StartLocalRecord(path.c_str(), kInfo, 5, 6, nullptr), 0);
  auto first = VideoFrame(1000, 0x0102, 0x0304, 1767225601);
  auto second = VideoFrame(500, 0x0102, 0x0304, 1767225602);
  frames->HandOff(first.data(), 1000);
  frames->HandOff(second.data(), 500);
  ASSERT_EQ(session.kavrel().StopLocalRecord(), 0);

  RecordReader reader;
  ASSERT_TRUE(reader.Open(path));
  EXPECT_TRUE(reader.Check());
  // The 192-byte header plus frames of 1000 and 500 bytes; the 300-byte announcing frame would
  // have made it 1992.
  EXPECT_EQ(reader.fileLength(), 1692u);
  EXPECT_EQ(reader.videoWord(0), 0x0102u);  // videoInfo1
  EXPECT_EQ(reader.videoWord(1), 0x0304u);  // videoInfo2
  EXPECT_EQ(reader.videoWord(3), 5u);
  EXPECT_EQ(reader.videoWord(4), 6u);
  // The announcing frame is one second older, so this time also shows that it was left out.
  EXPECT_EQ(reader.firstFrameTime(), 1767225601u);
  EXPECT_EQ(reader.lastFrameTime(), 1767225602u);
  std::vector<test::SeenNotice> notices = log.notices();
  ASSERT_EQ(notices.size(), 3u);
  // The last notice comes with the finished record: its value is the file length, and its recordId
  // is the 9 given to SetLocalRecordProcessCallBack.
  EXPECT_EQ(notices[2].kind, 2);
  EXPECT_EQ(notices[2].value, 1692u);
  EXPECT_EQ(notices[2].recordId, 9);
  EXPECT_EQ(notices[2].length, test::kRecordNoticeBytes);
}

// A record started in the middle of a group of pictures begins at the next key frame; the
// frames before it are counted in the stream statistics, not recorded.
TEST_F(KavrelRecordSessionTest, RecordStartedMidGroupBeginsAtTheNextKeyFrame) {
  PlantWriter();
  FrameHandOff* frames = AddAssembler();
  ASSERT_NE(frames, nullptr);
  const std::uint32_t t = 1767225600;
  auto handOff = [&](const std::vector<std::uint8_t>& f) {
    frames->HandOff(f.data(), static_cast<std::uint32_t>(f.size()));
  };
  // Kept under its own name because its size and bytes are compared with the record further down.
  const auto key = test::CodecFrame(t + 1, 0, test::H264Key());
  // This key frame comes before the start, so it does not open the record; the start falls after a
  // delta frame, in the middle of the group.
  handOff(test::CodecFrame(t, 0, test::H264Key()));  // gives the picture size
  handOff(test::CodecFrame(t, 40, test::kH264Delta));
  ASSERT_EQ(session.kavrel().StartLocalRecord(path.c_str(), kInfo, 0, 0, nullptr), 0);
  // Three frames precede the key frame and one delta follows it, which gives the counts of 3 left
  // out and 2 recorded. The two frames handed off before the start belong to neither count.
  const std::vector<std::vector<std::uint8_t>> stream = {
      test::CodecFrame(t, 80, test::kH264Delta), test::CodecFrame(t, 120, test::kH264Delta),
      test::CodecFrame(t, 160, {}, 32), key, test::CodecFrame(t + 1, 40, test::kH264Delta)};
  for (const auto& f : stream) handOff(f);
  ASSERT_EQ(session.kavrel().StopLocalRecord(), 0);

  KavrelStreamStats stats{};
  // The caller states the size of its structure before the call, and the same size comes back as
  // the answer.
  stats.size = sizeof stats;
  ASSERT_EQ(session.kavrel().GetStreamStats(&stats), static_cast<std::int32_t>(sizeof stats));
  EXPECT_EQ(stats.framesBeforeKeyFrame, 3u);
  EXPECT_EQ(stats.recordedFrames, 2u);
  // Whole frames are counted, frame header included, and the 192-byte file header is not.
  EXPECT_EQ(stats.recordedBytes, key.size() + stream.back().size());
  EXPECT_EQ(stats.framesDelivered + stats.framesDroppedStopped, stats.framesHandedOff)
      << "frames left out of the record are delivered all the same";

  RecordReader reader;
  ASSERT_TRUE(reader.Open(path));
  EXPECT_TRUE(reader.Check());
  // Check has already walked the frames, so reading must go back to the first one before
  // NextFrame.
  reader.Rewind();
  RecordFrame first;
  ASSERT_TRUE(reader.NextFrame(&first));
  EXPECT_EQ(std::vector<std::uint8_t>(first.bytes, first.bytes + first.length), key);
  EXPECT_EQ(reader.firstFrameTime(), t + 1);
}

}  // namespace
}  // namespace kavrel
