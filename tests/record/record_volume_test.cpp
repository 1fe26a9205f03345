// A record on a small real volume runs until the disk guard finishes it. Needs root and tmpfs;
// skipped elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/FileSystem.h"
#include "record/AvoRecordWriter.h"
#include "record/RecordReader.h"
#include "support/RecordFrames.h"
#include "support/TempDir.h"

namespace kavrel {
namespace {

// 110 MiB: the guard trips below 101 MiB free, after about 9 MiB of frames.
constexpr const char* kVolumeSize = "110m";

class SmallVolume {
 public:
  explicit SmallVolume(const char* size = kVolumeSize) : mountPoint_(dir_.File("volume")) {
    std::filesystem::create_directory(mountPoint_);
    std::string command = std::string("mount -t tmpfs -o size=") + size + " kavrel-record-test '" +
                          mountPoint_ + "' 2>/dev/null";
    mounted_ = std::system(command.c_str()) == 0;
  }
  ~SmallVolume() {
    if (mounted_) std::system(("umount '" + mountPoint_ + "'").c_str());
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return mountPoint_; }

 private:
  test::TempDir dir_;
  std::string mountPoint_;
  bool mounted_ = false;
};

TEST(RecordVolumeTest, RecordOnASmallVolumeStopsAtTheGuard) {
  SmallVolume volume;
  if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  std::uint64_t freeBytes = 0;
  ASSERT_TRUE(platform::FreeBytesTotal(volume.path().c_str(), &freeBytes));
  ASSERT_GT(freeBytes, 105906176u);

  AvoRecordWriter writer;  // the real free-space query
  test::NoticeLog log;
  writer.SetNoticeCallback(&test::NoticeLog::Callback, &log);
  std::string path = volume.path() + "/rec.avo";
  const std::uint8_t info[kRecordFileInfoSize] = {};
  ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, info), 0);

  auto frame = test::MakeFrame(65536, 1767225600);
  int written = 0;
  std::int32_t result = 0;
  for (int i = 0; i < 1000 && result == 0; ++i) {  // 1000 frames would be 64 MiB: far past it
    result = writer.WriteFrame(frame.data(), 65536);
    if (result == 0) ++written;
  }
  EXPECT_EQ(result, -301);
  EXPECT_FALSE(writer.recording.load());
  EXPECT_EQ(writer.WriteFrame(frame.data(), 65536), -101);
  // Free space fell to 101 MiB or less only with the last frame written.
  EXPECT_GT(written, 100);
  EXPECT_LT(written, 200);

  RecordReader reader;
  ASSERT_TRUE(reader.Open(path));
  EXPECT_TRUE(reader.Check());
  EXPECT_EQ(reader.framesRead(), static_cast<std::uint64_t>(written));
  ASSERT_FALSE(log.notices().empty());
  EXPECT_EQ(log.notices().back().kind, 2);
  reader.Close();

  // A new record on the full volume does not start.
  EXPECT_EQ(writer.StartRecord((volume.path() + "/next.avo").c_str(), 0, 0, info), -301);
  EXPECT_FALSE(test::FileExists(volume.path() + "/next.avo.tmp"));
}

bool Plenty(const char*, std::uint64_t* freeBytes) {
  *freeBytes = 1ull << 40;
  return true;
}

// Writes that fail (the volume is really full, the guard is told otherwise) are not reported:
// frames are still accepted and counted, and the record is finished with its notices.
TEST(RecordVolumeTest, FailedWritesAreCountedAndTheRecordStillFinishes) {
  SmallVolume volume("64k");
  if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  AvoRecordWriter writer;
  writer.SetFreeSpaceQueryForTesting(&Plenty);
  test::NoticeLog log;
  writer.SetNoticeCallback(&test::NoticeLog::Callback, &log);
  std::string path = volume.path() + "/rec.avo";
  const std::uint8_t info[kRecordFileInfoSize] = {};
  ASSERT_EQ(writer.StartRecord(path.c_str(), 0, 0, info), 0);
  auto frame = test::MakeFrame(40960, 1767225600);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(writer.WriteFrame(frame.data(), 40960), 0) << i;
  EXPECT_EQ(writer.StopRecord(), 0);

  const std::uint64_t counted = 192 + 3 * 40960;
  std::vector<test::SeenNotice> notices = log.notices();
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices[3].kind, 2);
  EXPECT_EQ(notices[3].value, counted);
  RecordReader reader;
  ASSERT_TRUE(reader.Open(path));
  EXPECT_LT(reader.fileLength(), counted);
  EXPECT_EQ(reader.size(), counted - 12);  // counts the bytes that are missing
  EXPECT_EQ(reader.firstFrameTime(), 1767225600u);
  EXPECT_FALSE(reader.Check());  // the reader sees the damage
}

}  // namespace
}  // namespace kavrel
