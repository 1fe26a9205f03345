// The reader on damaged and unfinished records: it names the fault and where it lies, and never
// reads outside the file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "record/AvoRecordWriter.h"
#include "record/RecordReader.h"
#include "support/RecordFrames.h"
#include "support/TempDir.h"
#include "wire/ByteOrder.h"

namespace kavrel {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

// Makes one sound record, then cuts or overwrites copies of its bytes and checks which faults
// RecordReader reports and at which offsets. SetUp keeps the sound file in memory as good;
// CheckBytes writes a changed copy, opens it and runs the check, and Has searches the resulting
// list. One reader serves the whole test, so each Open has to clear away what the file before it
// left behind.
bool Plenty(const char*, std::uint64_t* freeBytes) {
  *freeBytes = 1ull << 40;
  return true;
}

const std::uint8_t kInfo[kRecordFileInfoSize] = {};

class RecordReaderTest : public ::testing::Test {
 protected:
  // A finished record of three frames: 1000 bytes at 192, 500 at 1192, 300 at 1692.
  void SetUp() override {
    AvoRecordWriter writer;
    writer.SetFreeSpaceQueryForTesting(&Plenty);
    path = dir.File("good.avo");
    ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), 0);
    for (std::uint32_t length : {1000u, 500u, 300u}) {
      auto frame = test::MakeFrame(length, 1767225600);
      ASSERT_EQ(writer.WriteFrame(frame.data(), length), 0);
    }
    ASSERT_EQ(writer.StopRecord(), 0);
    good = ReadFileBytes(path);
    // 192 bytes of header and 1800 of frames; the offsets used in the tests rest on this layout.
    ASSERT_EQ(good.size(), 1992u);
  }
  // Writes bytes as damaged.avo and checks it.
  bool CheckBytes(const std::string& bytes, const char* name = "damaged.avo") {
    std::string damaged = dir.File(name);
    WriteFileBytes(damaged, bytes);
    // Open must succeed for the check to mean anything, so damaged bytes passed here still need a
    // full 192-byte header.
    EXPECT_TRUE(reader.Open(damaged));
    return reader.Check();
  }
  bool Has(RecordFault fault, std::uint64_t offset) const {
    for (const RecordProblem& p : reader.problems()) {
      // Fault and offset must both match, so the right fault reported in the wrong place does not
      // pass.
      if (p.fault == fault && p.offset == offset) return true;
    }
    return false;
  }
  static void PutU32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    StoreU32(reinterpret_cast<std::uint8_t*>(bytes.data()) + offset, value);
  }

  test::TempDir dir;
  std::string path;
  std::string good;
  RecordReader reader;
};

TEST_F(RecordReaderTest, SoundRecordHasNoProblems) {
  ASSERT_TRUE(reader.Open(path));
  EXPECT_TRUE(reader.Check());
  EXPECT_EQ(reader.framesRead(), 3u);
  EXPECT_EQ(reader.nextOffset(), 1992u);
  EXPECT_FALSE(reader.unfinished());
}

TEST_F(RecordReaderTest, TruncatedFileNamesTheFrameThatIsCut) {
  // The cut leaves 108 bytes of the third frame: its 24-byte header is whole but its data is not.
  // The size field still says 1980, while a file of 1800 bytes calls for 1788.
  EXPECT_FALSE(CheckBytes(good.substr(0, 1800)));
  EXPECT_TRUE(Has(RecordFault::kTruncatedFrame, 1692)) << reader.problems().size();
  EXPECT_TRUE(Has(RecordFault::kSizeMismatch, 4));
  EXPECT_EQ(reader.framesRead(), 2u);
}

TEST_F(RecordReaderTest, FileCutInsideAFrameHeader) {
  // Only 10 bytes of the third frame are left, too few for its header, so its length can't be read
  // and a separate fault is given.
  EXPECT_FALSE(CheckBytes(good.substr(0, 1692 + 10)));
  EXPECT_TRUE(Has(RecordFault::kTruncatedFrameHead, 1692));
}

TEST_F(RecordReaderTest, CorruptedFrameLengthIsFoundWhereItLies) {
  std::string bytes = good;
  PutU32(bytes, 1192 + 12, 0xFFFFFFF0u);  // videoLength of the second frame
  EXPECT_FALSE(CheckBytes(bytes));
  ASSERT_TRUE(Has(RecordFault::kTruncatedFrame, 1192));
  // The sum is 4294967304; in 32 bits it would wrap to 8 and the frame would seem to fit.
  EXPECT_EQ(reader.problems()[0].expected, 24ull + 0xFFFFFFF0u);  // no 32-bit wrap
  // What is left of the file from the second frame on: 1992 - 1192.
  EXPECT_EQ(reader.problems()[0].found, 800u);
  EXPECT_EQ(reader.framesRead(), 1u);
  // The size fields agree with the file: only the frame walk is at fault.
  EXPECT_FALSE(Has(RecordFault::kSizeMismatch, 4));
}

TEST_F(RecordReaderTest, HeaderFaultsAreNamedByOffset) {
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint32_t value;
    RecordFault fault;
  };
  // The sizes of the F_IF, INFO and SUBS parts are fixed numbers of the format. The INFO list size
  // has to be 90: 60 is refused, although 60 bytes lie between offset 86 and the next LIST tag at
  // 146.
  const Case cases[] = {
      {"file tag", 0, 0x4F564154 + 1, RecordFault::kBadTag},
      {"V_IF tag", 90, 0, RecordFault::kBadTag},
      {"MOVE type", 188, 0, RecordFault::kBadTag},
      {"F_IF size", 16, 59, RecordFault::kBadConstant},
      {"INFO list size", 82, 60, RecordFault::kBadConstant},
      {"SUBS size", 162, 0, RecordFault::kBadConstant},
      {"frames offset", 176, 200, RecordFault::kBadFramesOffset},
      {"size", 4, 1000, RecordFault::kSizeMismatch},
      {"data size", 184, 1000, RecordFault::kDataSizeMismatch},
  };
  for (const Case& c : cases) {
    // Each case starts from the sound bytes again, so one fault can't hide or cause another.
    std::string bytes = good;
    PutU32(bytes, c.offset, c.value);
    EXPECT_FALSE(CheckBytes(bytes)) << c.name;
    EXPECT_TRUE(Has(c.fault, c.offset)) << c.name << ": " << RecordReader::Describe(c.fault);
  }
}

TEST_F(RecordReaderTest, ShortOrMissingFileDoesNotOpen) {
  std::string shortFile = dir.File("short.avo");
  // One byte short of the header.
  WriteFileBytes(shortFile, good.substr(0, 191));
  EXPECT_FALSE(reader.Open(shortFile));
  ASSERT_EQ(reader.problems().size(), 1u);
  EXPECT_EQ(reader.problems()[0].fault, RecordFault::kShortHeader);
  EXPECT_FALSE(reader.Open(dir.File("missing.avo")));
  // The new fault stands first in the list, so a failed Open also drops the problems of the file
  // before.
  EXPECT_EQ(reader.problems()[0].fault, RecordFault::kCannotOpen);
  RecordFrame frame;
  EXPECT_FALSE(reader.NextFrame(&frame));
}

TEST_F(RecordReaderTest, UnfinishedRecordIsToldApartFromADamagedOne) {
  std::string bytes = good;
  // A finished record of this length holds 1980 here and 1788 at 184. With both at 0 it counts as
  // unfinished and still passes the check.
  PutU32(bytes, 4, 0);
  PutU32(bytes, 184, 0);
  EXPECT_TRUE(CheckBytes(bytes));
  EXPECT_TRUE(reader.unfinished());
  // The bytes are those of a finished record, so the .tmp ending alone is enough to mark it
  // unfinished.
  EXPECT_TRUE(CheckBytes(good, "named.avo.tmp"));
  EXPECT_TRUE(reader.unfinished());
}

}  // namespace
}  // namespace kavrel
