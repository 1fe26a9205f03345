// Records made by the writer, read back through the reader: header layout, sizes, times and
// frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "record/AvoRecordWriter.h"
#include "record/RecordFormat.h"
#include "record/RecordReader.h"
#include "support/RecordFrames.h"
#include "support/TempDir.h"
#include "wire/ByteOrder.h"

namespace kavrel {
namespace {

using test::MakeFrame;
using test::ReadFileBytes;

// Writes short records with AvoRecordWriter and compares the file with the format twice, as raw
// bytes at fixed offsets and through RecordReader. The raw view catches a mistake that writer and
// reader might share. Two further tests call RecordFormat directly, for the header as it stands at
// the start and for the values filled in at the stop. The time texts depend on the local time
// zone, so UTC must be set before a record with expected texts is written.
bool Plenty(const char*, std::uint64_t* freeBytes) {
  *freeBytes = 1ull << 40;
  return true;
}

// The bytes all differ and none is zero, so a shifted or partly copied block shows up in the
// comparison.
const std::uint8_t kInfo[kRecordFileInfoSize] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// There is no bounds check here, so the text must reach at least four bytes past the offset.
std::uint32_t U32At(const std::string& bytes, std::size_t offset) {
  return LoadU32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset);
}

// Local time is UTC from here on, for the time texts.
void UseUtcLocalTime() {
#if defined(_WIN32)
  _putenv_s("TZ", "UTC0");
  // The C library reads TZ again at this call. The setting holds for the whole process, so tests
  // that run later see UTC too.
  _tzset();
#else
  // The last argument replaces a TZ already set in the environment; with 0 the machine's own zone
  // would stay.
  setenv("TZ", "UTC", 1);
  tzset();
#endif
}

// The directory is declared before the writer, so the writer is destroyed first and has let go of
// its file when the directory goes.
class RecordFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local time is UTC for the time texts.
    UseUtcLocalTime();
    writer.SetFreeSpaceQueryForTesting(&Plenty);
    path = dir.File("a.avo");
  }
  void Write(const std::vector<std::uint8_t>& frame) {
    // A failed ASSERT leaves this helper but not the test that called it, so the test runs on with
    // the failure recorded.
    ASSERT_EQ(writer.WriteFrame(frame.data(), static_cast<std::uint32_t>(frame.size())), 0);
  }

  test::TempDir dir;
  AvoRecordWriter writer;
  std::string path;
};

TEST_F(RecordFormatTest, TwoFramesGiveTheSizesOfTheFormat) {
  auto first = MakeFrame(1000, 1767225600, 0x20);
  auto second = MakeFrame(500, 1767225605, 0x40);
  ASSERT_EQ(writer.StartRecord(path.c_str(), 7, 6, kInfo), 0);
  Write(first);
  Write(second);
  ASSERT_EQ(writer.StopRecord(), 0);

  std::string bytes = ReadFileBytes(path);
  ASSERT_EQ(bytes.size(), 1692u);
  // The size field is the file length less 12: 1692 - 12 = 1680.
  EXPECT_EQ(U32At(bytes, 4), 1680u);
  // The data size is the size field less the 192-byte header, 1680 - 192 = 1488. It is therefore
  // 12 less than the 1500 bytes of frames.
  EXPECT_EQ(U32At(bytes, 184), 1488u);

  RecordReader reader;
  ASSERT_TRUE(reader.Open(path));
  EXPECT_TRUE(reader.Check()) << reader.problems().size() << " problems";
  EXPECT_FALSE(reader.unfinished());
  EXPECT_EQ(reader.size(), 1680u);
  EXPECT_EQ(reader.dataSize(), 1488u);

  // The frames come back byte for byte, in order, where they were appended.
  reader.Rewind();
  RecordFrame frame;
  ASSERT_TRUE(reader.NextFrame(&frame));
  EXPECT_EQ(frame.offset, 192u);
  EXPECT_EQ(frame.header.seconds, 1767225600u);
  ASSERT_EQ(frame.length, first.size());
  EXPECT_EQ(std::memcmp(frame.bytes, first.data(), first.size()), 0);
  ASSERT_TRUE(reader.NextFrame(&frame));
  // The second frame starts right after the first, 192 + 1000, with no padding between them.
  EXPECT_EQ(frame.offset, 1192u);
  ASSERT_EQ(frame.length, second.size());
  EXPECT_EQ(std::memcmp(frame.bytes, second.data(), second.size()), 0);
  // Running off the end of a sound record is an ordinary false and adds no problem to the list.
  EXPECT_FALSE(reader.NextFrame(&frame));
  EXPECT_TRUE(reader.problems().empty());
}

TEST_F(RecordFormatTest, RecordWithoutFramesHoldsANegativeDataSize) {
  ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), 0);
  ASSERT_EQ(writer.StopRecord(), 0);
  std::string bytes = ReadFileBytes(path);
  ASSERT_EQ(bytes.size(), 192u);
  EXPECT_EQ(U32At(bytes, 4), 180u);
  // The subtraction wraps in 32 bits: 180 - 192 = -12 is stored as 2^32 - 12. The reader must
  // accept this value, or an empty record would count as damaged.
  EXPECT_EQ(U32At(bytes, 184), 4294967284u);  // -12

  RecordReader reader;
  ASSERT_TRUE(reader.Open(path));
  EXPECT_TRUE(reader.Check());
  EXPECT_EQ(reader.framesRead(), 0u);
}

TEST_F(RecordFormatTest, FrameTimesBecomeLocalTimeTextsAndRawValues) {
  ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), 0);
  Write(MakeFrame(100, 1767225600));
  Write(MakeFrame(100, 1767225601));
  Write(MakeFrame(100, 1767229261));  // 01:01:01
  ASSERT_EQ(writer.StopRecord(), 0);

  std::string bytes = ReadFileBytes(path);
  // The 192-byte header and three frames of 100 bytes.
  ASSERT_EQ(bytes.size(), 492u);
  EXPECT_EQ(std::memcmp(bytes.data() + 44, "20260101000000\0", 15), 0);
  // The last frame is 3661 seconds after the first, hence 01:01:01. Each text takes 15 bytes, 14
  // digits and a terminating zero, so the end text starts at 44 + 15 = 59.
  EXPECT_EQ(std::memcmp(bytes.data() + 59, "20260101010101\0", 15), 0);
  EXPECT_EQ(U32At(bytes, 168), 1767225600u);
  EXPECT_EQ(U32At(bytes, 172), 1767229261u);

  RecordReader reader;
  ASSERT_TRUE(reader.Open(path));
  EXPECT_EQ(reader.startText(), "20260101000000");
  EXPECT_EQ(reader.endText(), "20260101010101");
  EXPECT_EQ(reader.firstFrameTime(), 1767225600u);
  EXPECT_EQ(reader.lastFrameTime(), 1767229261u);
}

TEST_F(RecordFormatTest, InformationWordsLandInTheirChunks) {
  writer.SetVideoInfo(44, 33);  // word 4, then word 3
  writer.SetAudioInfo(100, 101, 102, 103, 0);
  ASSERT_EQ(writer.StartRecord(path.c_str(), 11, 10, kInfo), 0);  // word 1, then word 0
  ASSERT_EQ(writer.StopRecord(), 0);

  RecordReader reader;
  ASSERT_TRUE(reader.Open(path));
  // StartRecord and SetVideoInfo both take the higher word first. Word 2 is given by neither call
  // and reads 0.
  const std::uint32_t video[] = {10, 11, 0, 33, 44};
  const std::uint32_t audio[] = {100, 101, 102, 103, 0};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(reader.videoWord(i), video[i]) << "V_IF word " << i;
    EXPECT_EQ(reader.audioWord(i), audio[i]) << "A_IF word " << i;
  }
  EXPECT_EQ(std::memcmp(reader.fileInfo(), kInfo, sizeof kInfo), 0);
}

// Every byte of a fresh header, field by field.
TEST(RecordFormatHeaderTest, BuildsTheFixedHeaderAtItsOffsets) {
  RecordHeaderValues values;
  values.fileInfo = kInfo;
  for (std::uint32_t i = 0; i < 5; ++i) {
    values.videoInfo[i] = 0x100 + i;
    values.audioInfo[i] = 0x200 + i;
  }
  values.firstFrameTime = 1234;
  std::uint8_t h[kRecordHeaderSize];
  // Filling the buffer with a nonzero pattern exposes bytes that BuildHeader fails to write, as
  // they would otherwise pass for zero by chance.
  std::memset(h, 0xEE, sizeof h);
  RecordFormat::BuildHeader(values, h);

  struct Tag {
    std::size_t offset;
    const char* text;
  };
  // Each tag is four characters without a terminator in the file, so exactly four bytes are
  // compared.
  const Tag tags[] = {{0, "TAVO"},   {8, ".AVO"},   {12, "F_IF"},  {78, "LIST"},
                      {86, "INFO"},  {90, "V_IF"},  {118, "A_IF"}, {146, "LIST"},
                      {154, "S_IF"}, {158, "SUBS"}, {180, "LIST"}, {188, "MOVE"}};
  for (const Tag& tag : tags) {
    EXPECT_EQ(std::memcmp(h + tag.offset, tag.text, 4), 0) << "tag at " << tag.offset;
  }
  struct Word {
    std::size_t offset;
    std::uint32_t value;
  };
  // Sizes at 4 and 184 and the last frame time at 172 are still 0, because they are known only
  // when the record stops. The first frame time at 168 is already taken from the values.
  const Word words[] = {{4, 0},       {16, 58},    {20, 1},      {74, 1},      {82, 90},
                        {94, 20},     {98, 0x100}, {102, 0x101}, {106, 0x102}, {110, 0x103},
                        {114, 0x104}, {122, 20},   {126, 0x200}, {142, 0x204}, {150, 22},
                        {162, 14},    {168, 1234}, {172, 0},     {176, 192},   {184, 0}};
  for (const Word& word : words) {
    EXPECT_EQ(LoadU32(h + word.offset), word.value) << "word at " << word.offset;
  }
  EXPECT_EQ(LoadU16(h + 166), 0u);
  EXPECT_EQ(std::memcmp(h + 24, kInfo, sizeof kInfo), 0);
  for (std::size_t i = 44; i < 74; ++i) EXPECT_EQ(h[i], 0) << "time text byte " << i;

  // The pieces of the writing order cover the header once, in order.
  std::size_t next = 0;
  // Each piece must begin where the one before ended, so a gap, an overlap or a swapped pair fails
  // at the piece concerned.
  for (const RecordHeaderPiece& piece : kRecordHeaderPieces) {
    EXPECT_EQ(piece.offset, next);
    next += piece.length;
  }
  EXPECT_EQ(next, kRecordHeaderSize);
}

TEST(RecordFormatHeaderTest, FixUpsCountFromTheFileLength) {
  // This test has no fixture to set the zone for it.
  UseUtcLocalTime();
  // The first argument is the value of the size field, not the full length: 180 stands for a
  // 192-byte file that is all header.
  RecordFixUps fix = RecordFormat::MakeFixUps(180, 0, 0);
  EXPECT_EQ(fix.size, 180u);
  EXPECT_EQ(fix.dataSize, 4294967284u);
  EXPECT_EQ(std::memcmp(fix.startText, "19700101000000\0", 15), 0);
  // The end time is the largest unsigned 32-bit value; taken as signed it would be -1 and give a
  // text in 1969.
  fix = RecordFormat::MakeFixUps(1680, 1767225600, 4294967295u);
  EXPECT_EQ(fix.dataSize, 1488u);
  EXPECT_EQ(std::memcmp(fix.endText, "21060207062815\0", 15), 0);  // the last 32-bit second
}

TEST_F(RecordFormatTest, RecordLeftRunningKeepsItsStartHeaderUnderTheTemporaryName) {
  ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, kInfo), 0);
  Write(MakeFrame(100, 1767225600));
  ASSERT_EQ(writer.StopRecord(), 0);
  {
    // Allocated by hand so that the writer can be destroyed in the middle of the test, with a
    // record still open.
    AvoRecordWriter* other = new AvoRecordWriter;
    other->SetFreeSpaceQueryForTesting(&Plenty);
    std::string second = dir.File("b.avo");
    ASSERT_EQ(other->StartRecord(second.c_str(), 0, 0, kInfo), 0);
    auto frame = MakeFrame(100, 1767225700);
    ASSERT_EQ(other->WriteFrame(frame.data(), 100), 0);
    delete other;  // torn down without a stop
    EXPECT_FALSE(test::FileExists(second));
    RecordReader reader;
    ASSERT_TRUE(reader.Open(second + ".tmp"));
    EXPECT_TRUE(reader.unfinished());
    EXPECT_TRUE(reader.Check());  // unfinished, not damaged
    // The frame is found although both size fields are 0, so the frame walk does not depend on
    // them.
    EXPECT_EQ(reader.framesRead(), 1u);
    EXPECT_EQ(reader.size(), 0u);
    EXPECT_EQ(reader.dataSize(), 0u);
    EXPECT_EQ(reader.lastFrameTime(), 0u);
    // The time texts are filled in at the stop, which this record never had.
    EXPECT_EQ(reader.startText(), "");
  }
  // The same writer's second record carries the first time of its predecessor until finished.
  std::string next = dir.File("c.avo");
  ASSERT_EQ(writer.StartRecord(next.c_str(), 0, 0, kInfo), 0);
  // The header is in the file as soon as StartRecord returns, and its first time is that of a.avo.
  // The stop replaces it with 1767225900, so in an unfinished record this field may belong to an
  // earlier one.
  EXPECT_EQ(U32At(ReadFileBytes(next + ".tmp"), 168), 1767225600u);
  Write(MakeFrame(100, 1767225900));
  ASSERT_EQ(writer.StopRecord(), 0);
  EXPECT_EQ(U32At(ReadFileBytes(next), 168), 1767225900u);
}

}  // namespace
}  // namespace kavrel
