// The record writer: starting, refusing, notices, callbacks, the disk guard, the final name and
// a stop that races the frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "record/AvoRecordWriter.h"
#include "record/RecordReader.h"
#include "support/CodecFrames.h"
#include "support/LogCapture.h"
#include "support/RecordFrames.h"
#include "support/TempDir.h"
#include "wire/ByteOrder.h"

namespace kavrel {
namespace {

using test::FileExists;
using test::MakeFrame;
using test::NoticeLog;
using test::ReadFileBytes;
using test::SeenNotice;

// The first five bytes differ from each other and the rest are zero, so a header that kept another
// record's info, or lost bytes of this one, would not compare equal.
const std::uint8_t kInfo[kRecordFileInfoSize] = {9, 8, 7, 6, 5};

// Free space the seam reports, and the folder it was last asked about.
std::atomic<std::uint64_t> fakeFree{1ull << 40};
// Makes the query itself fail, which differs from a query that works and reports 0 bytes free; the
// writer has to treat both as a full disk.
std::atomic<bool> fakeFails{false};
std::string askedFolder;  // written and read on the test's thread only

// Stands in for the volume's free-space query. It is a plain function with no user data, so its
// answers come from the globals above. The folder is noted before the failure check, so
// askedFolder is set even when the query fails, and *freeBytes is then left untouched.
bool FakeQuery(const char* folder, std::uint64_t* freeBytes) {
  askedFolder = folder;
  if (fakeFails.load()) return false;
  *freeBytes = fakeFree.load();
  return true;
}

// Reads a header field straight from the file's bytes, so that these checks do not depend on
// RecordReader. The caller must have checked that the file reaches offset + 4.
std::uint32_t U32At(const std::string& bytes, std::size_t offset) {
  return LoadU32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset);
}

// Gives each test a writer with the faked disk and a path in a fresh folder. Frames from Write()
// come with no codec named beforehand, so a record takes them from its first one and needs no key
// frame.
class RecordWriterTest : public ::testing::Test {
 protected:
  // The fake's state and progressCalls are globals that outlive a test, so they go back to a
  // roomy, working disk and a zero count here; otherwise a test that fills the disk would make the
  // next one fail at its start.
  void SetUp() override {
    fakeFree = 1ull << 40;
    fakeFails = false;
    test::progressCalls = 0;
    writer.SetFreeSpaceQueryForTesting(&FakeQuery);
    path = dir.File("rec.avo");
  }
  // The frame buffer lives only for this call. Tests pass `seconds` when they check the times in
  // the header.
  std::int32_t Write(std::uint32_t length, std::uint32_t seconds = 1767225600) {
    auto frame = MakeFrame(length, seconds);
    return writer.WriteFrame(frame.data(), length);
  }

  // Members are destroyed in reverse order, so the writer goes before the folder that its file
  // lies in.
  test::TempDir dir;
  AvoRecordWriter writer;
  std::string path;
};

// ".tmp" adds four characters: 251 + 4 = 255 is still accepted, while 252 + 4 = 256 is refused.
// The limit therefore applies to the temporary name, not to the name the caller passed.
TEST_F(RecordWriterTest, PathLengthLimitLeavesRoomForTheTemporaryName) {
  std::string longest = test::PathOfLength(dir.path(), 251);
  ASSERT_EQ(longest.size(), 251u);
  EXPECT_EQ(writer.StartRecord(longest.c_str(), 0, 0, kInfo), 0);
  EXPECT_TRUE(FileExists(longest + ".tmp"));
  EXPECT_EQ(writer.StopRecord(), 0);
  EXPECT_TRUE(FileExists(longest));

  // One character more is refused with the code for a bad argument, -101, and not with -107 as for
  // a file that cannot be created.
  std::string tooLong = test::PathOfLength(dir.path(), 252);
  EXPECT_EQ(writer.StartRecord(tooLong.c_str(), 0, 0, kInfo), -101);
  EXPECT_FALSE(writer.recording.load());
  EXPECT_FALSE(FileExists(tooLong + ".tmp"));
}

TEST_F(RecordWriterTest, MissingArgumentsAreRefused) {
  EXPECT_EQ(writer.StartRecord(nullptr, 0, 0, kInfo), -101);
  EXPECT_EQ(writer.StartRecord(path.c_str(), 0, 0, nullptr), -101);
  EXPECT_FALSE(writer.recording.load());
}

// The faked disk has room, so -107 can only come from the missing folder and not from the disk
// guard.
TEST_F(RecordWriterTest, FileThatCannotBeCreatedGives107) {
  std::string inMissingFolder = dir.File("no/such/folder/rec.avo");
  EXPECT_EQ(writer.StartRecord(inMissingFolder.c_str(), 0, 0, kInfo), -107);
  EXPECT_FALSE(writer.recording.load());
}

// The refused start passes a different path, different numbers and different info. The first
// record must then finish with its own values, which shows that the refusal comes before any state
// is changed.
TEST_F(RecordWriterTest, SecondStartIsRefusedAndLeavesTheFirstRecordAlone) {
  ASSERT_EQ(writer.StartRecord(path.c_str(), 1, 2, kInfo), 0);
  ASSERT_EQ(Write(1000), 0);
  const std::uint8_t otherInfo[kRecordFileInfoSize] = {0xAA};
  std::string other = dir.File("other.avo");
  EXPECT_EQ(writer.StartRecord(other.c_str(), 3, 4, otherInfo), -300);
  EXPECT_FALSE(FileExists(other + ".tmp"));
  // The first record still takes frames after the refusal, so the file ends at 192 bytes of header
  // + 1000 + 500 = 1692.
  ASSERT_EQ(Write(500), 0);
  ASSERT_EQ(writer.StopRecord(), 0);

  RecordReader reader;
  ASSERT_TRUE(reader.Open(path));
  EXPECT_TRUE(reader.Check());
  EXPECT_EQ(reader.fileLength(), 1692u);
  // The two numbers given to StartRecord are read back in reverse order: the second argument, 2,
  // is word 0 and the first, 1, is word 1.
  EXPECT_EQ(reader.videoWord(0), 2u);
  EXPECT_EQ(reader.videoWord(1), 1u);
  EXPECT_EQ(std::memcmp(reader.fileInfo(), kInfo, sizeof kInfo), 0);
}

// One writer makes both records, so any length or first time carried over from the first would
// show in the second's header.
TEST_F(RecordWriterTest, TwoRecordsInARowCarryTheirOwnSizesAndFirstTime) {
  ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), 0);
  ASSERT_EQ(Write(1000, 1000000), 0);
  ASSERT_EQ(Write(500, 1000001), 0);
  ASSERT_EQ(writer.StopRecord(), 0);
  std::string second = dir.File("second.avo");
  ASSERT_EQ(writer.StartRecord(second.c_str(), 0, 0, kInfo), 0);
  ASSERT_EQ(Write(300, 2000000), 0);
  ASSERT_EQ(writer.StopRecord(), 0);

  std::string a = ReadFileBytes(path);
  std::string b = ReadFileBytes(second);
  ASSERT_EQ(a.size(), 1692u);
  ASSERT_EQ(b.size(), 492u);
  // The field at offset 4 holds the file length less 12: 1692 - 12 = 1680 here, and 492 - 12 = 480
  // for the second file.
  EXPECT_EQ(U32At(a, 4), 1680u);
  EXPECT_EQ(U32At(b, 4), 480u);
  // The field at offset 184 is 12 less than the frame bytes: 300 - 12 = 288. Had the first
  // record's 1500 bytes been carried over, it would be larger.
  EXPECT_EQ(U32At(b, 184), 288u);
  // The first record's frames have times 1000000 and 1000001; offset 168 must keep the earlier one
  // and not follow the latest frame.
  EXPECT_EQ(U32At(a, 168), 1000000u);
  EXPECT_EQ(U32At(b, 168), 2000000u);
  EXPECT_EQ(U32At(b, 172), 2000000u);
}

// A frame notice has kind 1 and the file length including that frame; the finished notice has kind
// 2 and the final length. Starting a record sends no notice, so two frames and a stop give three.
TEST_F(RecordWriterTest, NoticesReportTheLengthsOfTheGrowingAndFinishedFile) {
  NoticeLog log;
  int progressUser = 0;
  writer.SetNoticeCallback(&NoticeLog::Callback, &log);
  writer.SetRecordId(77);
  writer.SetProgressCallback(&test::CountingProgress, &progressUser);
  ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), 0);
  ASSERT_EQ(Write(1000), 0);
  ASSERT_EQ(Write(500), 0);
  ASSERT_EQ(writer.StopRecord(), 0);

  std::vector<SeenNotice> notices = log.notices();
  ASSERT_EQ(notices.size(), 3u);
  const std::int32_t kinds[] = {1, 1, 2};
  // 192 + 1000 = 1192, then + 500 = 1692. Stopping fills in the header without making the file
  // longer, so the last value repeats.
  const std::uint64_t values[] = {1192, 1692, 1692};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(notices[i].length, test::kRecordNoticeBytes) << i;
    EXPECT_EQ(notices[i].kind, kinds[i]) << i;
    EXPECT_EQ(notices[i].value, values[i]) << i;
    EXPECT_EQ(notices[i].recordId, 77) << i;
    EXPECT_EQ(notices[i].progressCallback, &test::CountingProgress) << i;
    EXPECT_EQ(notices[i].progressUserData, &progressUser) << i;
  }
  EXPECT_EQ(test::progressCalls, 0);  // carried, never called by the writer
  EXPECT_EQ(sizeof(RecordNotice), static_cast<std::size_t>(test::kRecordNoticeBytes));
}

// Receivers read the notice as raw bytes by offset, so the layout is a contract: adding or
// reordering a field breaks them.
TEST(RecordNoticeLayout, PackedWithPointersOfTheTarget) {
  EXPECT_EQ(offsetof(RecordNotice, kind), 0u);
  // The value directly follows the 4-byte kind. Without packing, a target that aligns 64-bit
  // integers to 8 bytes would put it at offset 8.
  EXPECT_EQ(offsetof(RecordNotice, value), 4u);
  EXPECT_EQ(offsetof(RecordNotice, recordId), 12u);
  EXPECT_EQ(offsetof(RecordNotice, progressCallback), 16u);
  EXPECT_EQ(offsetof(RecordNotice, progressUserData), 16u + sizeof(void*));
  // 4 + 8 + 4 = 16 bytes ahead of two pointers: 16 + 2 * 4 = 24 on a 32-bit target and 16 + 2 * 8
  // = 32 on a 64-bit one.
  EXPECT_EQ(sizeof(RecordNotice), sizeof(void*) == 4 ? 24u : 32u);
}

// The progress callback only travels inside notices, so with no notice callback set it goes
// nowhere, and frames and stop must still work.
TEST_F(RecordWriterTest, WithoutNoticeCallbackNothingIsCalled) {
  writer.SetRecordId(5);
  writer.SetProgressCallback(&test::CountingProgress, nullptr);
  ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), 0);
  ASSERT_EQ(Write(100), 0);
  ASSERT_EQ(writer.StopRecord(), 0);
  EXPECT_EQ(test::progressCalls, 0);
}

// Four records in a row, of which only the second has a frame, give 1 + 2 + 1 + 1 = 5 notices. The
// finished notice still carries the progress callback, so StopRecord may forget it only after
// sending that notice. A caller has to set it again for each record.
TEST_F(RecordWriterTest, StopForgetsTheProgressCallbackButNotTheNoticeCallback) {
  NoticeLog log;
  int progressUser = 0;
  writer.SetNoticeCallback(&NoticeLog::Callback, &log);
  writer.SetProgressCallback(&test::CountingProgress, &progressUser);
  ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), 0);
  ASSERT_EQ(writer.StopRecord(), 0);
  ASSERT_EQ(writer.StartRecord(dir.File("b.avo").c_str(), 0, 0, kInfo), 0);
  ASSERT_EQ(Write(100), 0);
  ASSERT_EQ(writer.StopRecord(), 0);
  // A null callback keeps the one set; only the user data changes.
  writer.SetProgressCallback(nullptr, &log);
  ASSERT_EQ(writer.StartRecord(dir.File("c.avo").c_str(), 0, 0, kInfo), 0);
  ASSERT_EQ(writer.StopRecord(), 0);
  // Setting it again works as it did at first: forgetting the callback at a stop does not shut out
  // later ones.
  writer.SetProgressCallback(&test::CountingProgress, &progressUser);
  ASSERT_EQ(writer.StartRecord(dir.File("d.avo").c_str(), 0, 0, kInfo), 0);
  ASSERT_EQ(writer.StopRecord(), 0);

  std::vector<SeenNotice> notices = log.notices();
  ASSERT_EQ(notices.size(), 5u);
  EXPECT_EQ(notices[0].progressCallback, &test::CountingProgress);  // finished, first record
  EXPECT_EQ(notices[1].progressCallback, nullptr);                  // second record's frame
  EXPECT_EQ(notices[2].progressCallback, nullptr);
  EXPECT_EQ(notices[2].progressUserData, &progressUser);  // user data and id stay
  EXPECT_EQ(notices[3].progressCallback, nullptr);        // a null callback set nothing
  EXPECT_EQ(notices[3].progressUserData, &log);
  EXPECT_EQ(notices[4].progressCallback, &test::CountingProgress);
}

// A null callback does not switch notices off. The function set before stays and is now called
// with the new user data, so the first log gets nothing.
TEST_F(RecordWriterTest, NullNoticeCallbackKeepsTheCallbackAndTakesTheUserData) {
  NoticeLog first;
  NoticeLog second;
  writer.SetNoticeCallback(&NoticeLog::Callback, &first);
  writer.SetNoticeCallback(nullptr, &second);
  ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), 0);
  ASSERT_EQ(writer.StopRecord(), 0);
  EXPECT_TRUE(first.notices().empty());
  ASSERT_EQ(second.notices().size(), 1u);
  EXPECT_EQ(second.notices()[0].user, &second);
}

// StopRecord may be called at any time: with nothing open it returns 0 and stays silent. Of the
// three stops, only the middle one ends a record, hence the single notice.
TEST_F(RecordWriterTest, StopWithoutARecordSendsNothing) {
  NoticeLog log;
  writer.SetNoticeCallback(&NoticeLog::Callback, &log);
  EXPECT_EQ(writer.StopRecord(), 0);
  ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), 0);
  ASSERT_EQ(writer.StopRecord(), 0);
  EXPECT_EQ(writer.StopRecord(), 0);
  EXPECT_EQ(log.notices().size(), 1u);
}

// Three refusals share -101: no record open, a length of zero and a null pointer. The last two
// happen inside a record and must leave it open, with nothing written and no notice sent.
TEST_F(RecordWriterTest, RefusedFramesChangeNothing) {
  NoticeLog log;
  writer.SetNoticeCallback(&NoticeLog::Callback, &log);
  auto frame = MakeFrame(100, 1767225600);
  EXPECT_EQ(writer.WriteFrame(frame.data(), 100), -101);  // no record open
  ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), 0);
  EXPECT_EQ(writer.WriteFrame(frame.data(), 0), -101);
  EXPECT_EQ(writer.WriteFrame(nullptr, 100), -101);
  ASSERT_EQ(writer.StopRecord(), 0);
  // A record without frames is still finished under its own name. It is the 192-byte header alone,
  // and its first time stays 0.
  EXPECT_EQ(ReadFileBytes(path).size(), 192u);
  EXPECT_EQ(U32At(ReadFileBytes(path), 168), 0u);
  EXPECT_EQ(log.notices().size(), 1u);  // only the finished notice
}

// The time is four bytes at offset 8, so a frame needs 12 bytes to hold it. With 11, the writer
// must record the frame as it is and use 0 for its time.
TEST_F(RecordWriterTest, FrameShorterThanItsTimeFieldGivesTimeZero) {
  ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), 0);
  // Exactly 11 bytes on the heap: AddressSanitizer catches any read past them.
  std::unique_ptr<std::uint8_t[]> tiny(new std::uint8_t[11]);
  // The filler is not zero, so a time taken from these bytes would not pass for the expected 0.
  std::memset(tiny.get(), 0x7F, 11);
  ASSERT_EQ(writer.WriteFrame(tiny.get(), 11), 0);
  ASSERT_EQ(writer.StopRecord(), 0);
  std::string bytes = ReadFileBytes(path);
  // 192 bytes of header + 11 of frame = 203: the short frame is neither padded nor dropped.
  ASSERT_EQ(bytes.size(), 203u);
  EXPECT_EQ(U32At(bytes, 168), 0u);
  EXPECT_EQ(U32At(bytes, 172), 0u);
  EXPECT_EQ(bytes.substr(192), std::string(11, '\x7F'));
}

// The name is checked at the start, before the temporary file is created, so a caller learns at
// once that it is taken and not after a long recording.
TEST_F(RecordWriterTest, ExistingFinalFileIsNeverOverwrittenNorRecordedBeside) {
  test::WriteFileBytes(path, "keep me");
  NoticeLog log;
  writer.SetNoticeCallback(&NoticeLog::Callback, &log);
  EXPECT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), -107);
  EXPECT_FALSE(writer.recording.load());
  EXPECT_EQ(ReadFileBytes(path), "keep me");
  EXPECT_FALSE(FileExists(path + ".tmp"));
  EXPECT_EQ(writer.StopRecord(), 0) << "nothing was open";
  EXPECT_TRUE(log.notices().empty());
}

// Each name that cannot give a finished record is refused at the start, with the volume's own
// free-space query (a missing folder once read as a full disk), and nothing is created.
TEST(RecordWriterStart, NamesThatCannotBeFinishedGive107AndCreateNothing) {
  test::TempDir dir;
  test::WriteFileBytes(dir.File("taken.avo"), "x");
  test::WriteFileBytes(dir.File("plain-file"), "x");
  // An empty path with ".tmp" added would be a file called ".tmp" in the working folder. The state
  // is compared with the one from before, so that such a file left by something else does not fail
  // the test.
  const bool hiddenBefore = FileExists(".tmp");
  struct Case {
    const char* name;
    std::string path;
    const char* logged;  // part of the log line
  };
  const Case cases[] = {
      {"empty path", "", "record path is empty"},
      {"missing folder", dir.File("no/such/folder/rec.avo"), "does not exist"},
      {"missing folder, bare", dir.File("missing/rec.avo"), "does not exist"},
      {"folder is a file", dir.File("plain-file/rec.avo"), "does not exist"},
      {"final path exists", dir.File("taken.avo"), "exists already"},
      {"final path is a folder", dir.path(), "exists already"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the text searched below holds only this start's log
    // lines.
    test::LogCapture captured;
    AvoRecordWriter writer;  // the real free-space query
    EXPECT_EQ(writer.StartRecord(c.path.c_str(), 0, 0, kInfo), -107);
    EXPECT_FALSE(writer.recording.load());
    // The empty path is left out because its temporary name is the ".tmp" checked after the loop.
    if (!c.path.empty()) {
      EXPECT_FALSE(FileExists(c.path + ".tmp"));
    }
    const std::string text = captured.Text();
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
  }
  EXPECT_EQ(FileExists(".tmp"), hiddenBefore) << "no hidden .tmp in the working folder";
  EXPECT_EQ(ReadFileBytes(dir.File("taken.avo")), "x");
}

// The final name was free at the start and is taken by the time of the stop. The record is closed
// and its header completed first, and only the renaming fails. The -1 therefore means "sound, but
// under the temporary name", and the writer no longer has a record open.
TEST_F(RecordWriterTest, FinalNameTakenDuringTheRecordGivesMinusOneAndKeepsTheTmp) {
  NoticeLog log;
  writer.SetNoticeCallback(&NoticeLog::Callback, &log);
  ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), 0);
  ASSERT_EQ(Write(1000), 0);
  test::WriteFileBytes(path, "arrived meanwhile");
  // Capturing starts only now, so the text holds what the stop logs.
  test::LogCapture captured;
  EXPECT_EQ(writer.StopRecord(), -1);
  const std::string text = captured.Text();
  EXPECT_FALSE(writer.recording.load());
  EXPECT_EQ(ReadFileBytes(path), "arrived meanwhile");
  RecordReader reader;
  ASSERT_TRUE(reader.Open(path + ".tmp"));
  EXPECT_TRUE(reader.Check());
  EXPECT_EQ(reader.fileLength(), 1192u);
  // A finished header holds the file length less 12: 1192 - 12 = 1180.
  EXPECT_EQ(reader.size(), 1180u) << "finished; only the name is the temporary one";
  EXPECT_NE(text.find("kept as " + path + ".tmp"), std::string::npos) << text;
  ASSERT_EQ(log.notices().size(), 2u);
  EXPECT_EQ(log.notices()[1].kind, 2);
  // The finished notice is sent although the renaming failed, so a receiver cannot tell from it
  // that the final name exists; only StopRecord's result says so.
  EXPECT_EQ(log.notices()[1].value, 1192u);
  EXPECT_EQ(writer.StopRecord(), 0) << "a second stop finds nothing open";
}

// The limit acts on whole mebibytes: 101 MiB is 105906176 bytes and passes, while one byte less
// counts as 100 MiB and is full. A query that fails counts as full whatever number it holds, as
// the last case shows with 1 TiB.
TEST_F(RecordWriterTest, DiskIsFullAtOneHundredMebibytesOrLess) {
  struct Case {
    std::uint64_t freeBytes;
    bool fails;
    bool full;
  };
  const Case cases[] = {
      {105906175, false, true}, {105906176, false, false},  {0, false, true},
      {104857600, false, true}, {1ull << 40, false, false}, {1ull << 40, true, true},
  };
  for (const Case& c : cases) {
    fakeFree = c.freeBytes;
    fakeFails = c.fails;
    EXPECT_EQ(writer.IsDiskFull(dir.path().c_str()), c.full)
        << c.freeBytes << " free, query " << (c.fails ? "fails" : "works");
  }
}

// The guard has to run before the file is created, so that a refused start leaves neither name
// behind and sends no notice.
TEST_F(RecordWriterTest, FullDiskAtTheStartCreatesNoFile) {
  fakeFree = 105906175;
  NoticeLog log;
  writer.SetNoticeCallback(&NoticeLog::Callback, &log);
  EXPECT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), -301);
  EXPECT_EQ(askedFolder, dir.path());  // the volume of the record's folder
  EXPECT_FALSE(writer.recording.load());
  EXPECT_FALSE(FileExists(path));
  EXPECT_FALSE(FileExists(path + ".tmp"));
  EXPECT_TRUE(log.notices().empty());
}

// The guard is asked before a frame is written. The frame that meets the full disk gets -301 and
// is not recorded, and the record is finished in that same call, as by StopRecord.
TEST_F(RecordWriterTest, FullDiskDuringARecordFinishesIt) {
  NoticeLog log;
  writer.SetNoticeCallback(&NoticeLog::Callback, &log);
  ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), 0);
  ASSERT_EQ(Write(1000), 0);
  fakeFree = 105906175;
  EXPECT_EQ(Write(500), -301);
  EXPECT_FALSE(writer.recording.load());
  // With room again, the -101 below can only mean that the record is closed; on a disk still full
  // it could be mixed up with the guard's answer.
  fakeFree = 1ull << 40;
  EXPECT_EQ(Write(500), -101);

  EXPECT_FALSE(FileExists(path + ".tmp"));
  RecordReader reader;
  ASSERT_TRUE(reader.Open(path));
  EXPECT_TRUE(reader.Check());
  // 192 + 1000: the refused 500 bytes are not in the file.
  EXPECT_EQ(reader.fileLength(), 1192u);
  std::vector<SeenNotice> notices = log.notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].kind, 2);
  EXPECT_EQ(notices[1].value, 1192u);
}

// A name without a slash has no folder part, so the query must get "." and not an empty string.
// Zero free space makes the start fail, which keeps the test from leaving a file in the working
// folder.
TEST_F(RecordWriterTest, RelativePathAsksForTheCurrentFolder) {
  fakeFree = 0;
  EXPECT_EQ(writer.StartRecord("bare-name.avo", 0, 0, kInfo), -301);
  EXPECT_EQ(askedFolder, ".");
}

// A notice callback that stops the record on its own thread re-enters the writer's lock.
TEST_F(RecordWriterTest, NoticeCallbackMayStopTheRecord) {
  NoticeLog log;
  log.context = &writer;
  log.also = [](NoticeLog* self, const SeenNotice& notice) {
    // Only frame notices (kind 1) stop the record. The stop sends its own notice of kind 2 through
    // this same callback, nested in the first, and that one must not stop again.
    if (notice.kind == 1) static_cast<AvoRecordWriter*>(self->context)->StopRecord();
  };
  writer.SetNoticeCallback(&NoticeLog::Callback, &log);
  ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), 0);
  // The frame was written before its notice went out, so WriteFrame answers 0 even though the
  // record is closed by the time it returns.
  EXPECT_EQ(Write(1000), 0);
  EXPECT_FALSE(writer.recording.load());
  EXPECT_EQ(Write(1000), -101);
  ASSERT_EQ(log.notices().size(), 2u);
  RecordReader reader;
  ASSERT_TRUE(reader.Open(path));
  EXPECT_TRUE(reader.Check());
}

// The stop may fall between any two frames but not inside one: each frame answered with 0 is in
// the file, and each later one is refused.
TEST_F(RecordWriterTest, StopFromAnotherThreadWhileFramesArriveLeavesASoundFile) {
  NoticeLog log;
  writer.SetNoticeCallback(&NoticeLog::Callback, &log);
  ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), 0);
  std::atomic<int> accepted{0};
  // Holds the stop back until at least one frame is in, so the record is not empty and the two
  // threads really overlap.
  std::atomic<bool> started{false};
  std::thread assembly([&] {
    // Bounded, so that a stop that is slow to get the lock still ends the test quickly.
    auto frame = MakeFrame(1024, 1767225600);
    for (int i = 0; i < 20000; ++i) {
      std::int32_t result = writer.WriteFrame(frame.data(), 1024);
      if (result != 0) {
        // The stop is the only reason for a refusal here, so any other code is a failure.
        EXPECT_EQ(result, -101);
        break;
      }
      ++accepted;
      started = true;
    }
  });
  while (!started.load()) std::this_thread::yield();
  EXPECT_EQ(writer.StopRecord(), 0);
  // `accepted` is final only after the join: the thread may still be counting a frame that was
  // written just before the stop.
  assembly.join();

  RecordReader reader;
  ASSERT_TRUE(reader.Open(path));
  EXPECT_TRUE(reader.Check());
  EXPECT_EQ(reader.framesRead(), static_cast<std::uint64_t>(accepted.load()));
  std::vector<SeenNotice> notices = log.notices();
  ASSERT_FALSE(notices.empty());
  // The finished notice has to be the last one, so no frame notice may slip in behind it, and its
  // value must match the length on disk.
  EXPECT_EQ(notices.back().kind, 2);
  EXPECT_EQ(notices.back().value, reader.fileLength());
}

// ---- A record begins with a key frame. ----

using test::CodecBytes;
using test::CodecFrame;

// Frames of a stream; the record starts between `before` and `during`. The frames of `during`
// from firstRecorded on are the record; those ahead of it are left out (answered 1).
struct KeyFrameCase {
  const char* name;
  std::vector<CodecBytes> before;
  std::vector<CodecBytes> during;
  // An index into `during`. For example, {delta, delta, audio, key, ...} gives 3: frames 0 to 2
  // are left out and the key frame is the first one recorded.
  std::size_t firstRecorded;
};

// Audio alone: no video bytes, 16 bytes of audio.
const CodecBytes kAudioOnly = {};
// Not empty, so unlike kAudioOnly it goes in as video. After two such frames the writer still
// knows no codec, so it has no key frame to wait for.
const CodecBytes kNoVideo = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x0F, 0x1E};

// Frames written while no record is open are refused with -101, yet the writer still learns the
// codec from them. The `before` lists rely on this: once the codec is known, a record waits for a
// key frame; if it is not known, waiting might never end, so the record takes all frames from the
// first.
TEST_F(RecordWriterTest, ARecordBeginsWithAKeyFrame) {
  const CodecBytes key = test::H264Key();
  const CodecBytes& delta = test::kH264Delta;
  const KeyFrameCase cases[] = {
      {"H.264 started in the middle of a group of pictures",
       {key, delta},
       {delta, delta, kAudioOnly, key, delta, kAudioOnly},
       3},
      {"H.264 started at a key frame", {key, delta}, {key, delta}, 0},
      {"an H.264 IDR picture without parameter sets, the codec known from before",
       {key},
       {delta, test::kH264Idr, delta},
       1},
      {"H.265 started in the middle of a group of pictures",
       {test::kH265Key, test::kH265Delta},
       {test::kH265Delta, test::kH265Delta, test::kH265Key, test::kH265Delta},
       2},
      {"the codec changes at the key frame the record waits for",
       {key, delta},
       {delta, test::kH265Key, test::kH265Delta},
       1},
      {"every JPEG picture is a key frame", {test::kJpeg}, {test::kJpeg, test::kJpeg}, 0},
      {"audio ahead of the first key frame is left out too",
       {key, delta},
       {kAudioOnly, kAudioOnly, key},
       2},
      {"a bitstream the writer cannot read is recorded from its first frame",
       {kNoVideo, kNoVideo},
       {kNoVideo, kNoVideo, kNoVideo},
       0},
      {"no frame named the codec before the record: recorded as it comes",
       {},
       {delta, key, delta},
       0},
  };
  int n = 0;
  for (const KeyFrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    AvoRecordWriter stream;  // a writer of its own: the codec is the stream's
    stream.SetFreeSpaceQueryForTesting(&FakeQuery);
    const std::uint32_t t = 1767225600;
    std::uint16_t sub = 0;
    // Each frame gets its own time, so that frames with the same video still differ and a lost or
    // swapped one shows. In the first case the frames offered to the record start at sub 120,
    // second t + 1, while the key frame has sub 240, second t + 2, so the header's first time
    // tells them apart.
    auto frameOf = [&](const CodecBytes& video) {
      sub = static_cast<std::uint16_t>(sub + 40);
      return CodecFrame(t + sub / 100, sub, video, video.empty() ? 16 : 0);
    };
    for (const CodecBytes& video : c.before) {
      const CodecBytes f = frameOf(video);
      EXPECT_EQ(stream.WriteFrame(f.data(), static_cast<std::uint32_t>(f.size())), -101)
          << "no record is open";
    }
    const std::string recordPath = dir.File("key" + std::to_string(++n) + ".avo");
    ASSERT_EQ(stream.StartRecord(recordPath.c_str(), 48, 64, kInfo), 0);
    std::vector<CodecBytes> recorded;
    for (std::size_t i = 0; i < c.during.size(); ++i) {
      const CodecBytes f = frameOf(c.during[i]);
      const std::int32_t result = stream.WriteFrame(f.data(), static_cast<std::uint32_t>(f.size()));
      // A frame left out gets a positive answer and not an error code: the record stays open and
      // the caller should go on sending.
      EXPECT_EQ(result, i < c.firstRecorded ? kRecordBeforeKeyFrame : 0) << "frame " << i;
      if (i >= c.firstRecorded) recorded.push_back(f);
    }
    ASSERT_EQ(stream.StopRecord(), 0);

    RecordReader reader;
    ASSERT_TRUE(reader.Open(recordPath));
    EXPECT_TRUE(reader.Check());
    // Check() has already read through the frames, so reading starts again from the first.
    reader.Rewind();
    RecordFrame frame;
    std::size_t i = 0;
    while (reader.NextFrame(&frame)) {
      ASSERT_LT(i, recorded.size());
      EXPECT_EQ(CodecBytes(frame.bytes, frame.bytes + frame.length), recorded[i]) << "frame " << i;
      ++i;
    }
    // The loop catches frames that are wrong or too many; this catches frames missing at the end.
    EXPECT_EQ(i, recorded.size());
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(reader.firstFrameTime(), LoadU32(recorded.front().data() + 8))
        << "the header's first time is the first recorded frame's";
  }
}

// Each record waits for a key frame of its own; a running record takes every frame.
TEST_F(RecordWriterTest, EveryRecordWaitsForItsOwnFirstKeyFrame) {
  const CodecBytes key = test::CodecFrame(1767225600, 0, test::H264Key());
  const CodecBytes delta = test::CodecFrame(1767225600, 40, test::kH264Delta);
  auto write = [&](const CodecBytes& f) {
    return writer.WriteFrame(f.data(), static_cast<std::uint32_t>(f.size()));
  };
  // No record is open, so this frame is not recorded; it only tells the writer the codec. Without
  // it, the delta that opens "a.avo" would be accepted.
  write(key);
  for (const char* name : {"a.avo", "b.avo"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(writer.StartRecord(dir.File(name).c_str(), 48, 64, kInfo), 0);
    // For "b.avo" the writer has just recorded a key frame into "a.avo", and still the delta is
    // left out: a new file cannot lean on a picture stored in the last one.
    EXPECT_EQ(write(delta), kRecordBeforeKeyFrame);
    EXPECT_EQ(write(key), 0);
    EXPECT_EQ(write(delta), 0);
    EXPECT_EQ(write(delta), 0);
    ASSERT_EQ(writer.StopRecord(), 0);
    RecordReader reader;
    ASSERT_TRUE(reader.Open(dir.File(name)));
    EXPECT_TRUE(reader.Check());
    // The header, the key frame and the two deltas after it; the delta ahead of the key frame adds
    // nothing to the length.
    EXPECT_EQ(reader.fileLength(), 192 + key.size() + 2 * delta.size());
  }
}

}  // namespace
}  // namespace kavrel
