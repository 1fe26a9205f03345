// tests/gateway/segment_files_test.cpp - segment names, the retention rule, and the sweep over
// a real folder.
#include "recorder/SegmentFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/TempDir.h"

namespace kavrel::gateway {
namespace {

namespace fs = std::filesystem;

// 2026-12-26 05:00:00 UTC
constexpr std::time_t kNoon = 1798261200;

void WriteFile(const std::string& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(bytes, 'x');
}

struct NameCase {
  const char* name;
  const char* fileName;
  bool parses;
  std::time_t start;
  unsigned sequence;
};

const NameCase kNameCases[] = {
    {"mp4", "cam-20261226-050000.mp4", true, kNoon, 0},
    {"avo", "cam-20261226-050000.avo", true, kNoon, 0},
    {"mov (MJPEG)", "cam-20261226-050000.mov", true, kNoon, 0},
    {"second file in a second", "cam-20261226-050000-1.mp4", true, kNoon, 1},
    {"many files in a second", "cam-20261226-050000-12.avo", true, kNoon, 12},
    {"last second of a leap day", "cam-20240229-235959.mp4", true, 1709251199, 0},
    {"another camera", "cam2-20261226-050000.mp4", false, 0, 0},
    {"a camera whose name extends ours", "cam-x-20261226-050000.mp4", false, 0, 0},
    {"other extension", "cam-20261226-050000.mkv", false, 0, 0},
    {"two extensions", "cam-20261226-050000.avo.mp4", false, 0, 0},
    {"temporary file", "cam-20261226-050000.mp4.tmp", false, 0, 0},
    {"no such day", "cam-20260231-050000.mp4", false, 0, 0},
    {"no such hour", "cam-20261226-250000.mp4", false, 0, 0},
    {"short stamp", "cam-2026122-050000.mp4", false, 0, 0},
    {"letters in the stamp", "cam-2026122a-050000.mp4", false, 0, 0},
    {"suffix zero", "cam-20261226-050000-0.mp4", false, 0, 0},
    {"suffix with a leading zero", "cam-20261226-050000-01.mp4", false, 0, 0},
    {"empty suffix", "cam-20261226-050000-.mp4", false, 0, 0},
    {"just the extension", "cam.mp4", false, 0, 0},
};

TEST(SegmentName, ParsesOnlyNamesOfThisCamerasSegments) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = ParseSegmentName("cam", c.fileName);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (parsed) {
      EXPECT_EQ(*parsed, (SegmentName{c.start, c.sequence}));
    }
  }
}

TEST(SegmentName, NextPathIsUtcAndNumbersFilesOfTheSameSecond) {
  kavrel::test::TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const RecordingSettings settings{temp.path() + "/deeper/rec"};
  std::string error;
  const std::string first = NextSegmentPath("cam", settings, kNoon, kMp4Extension, &error);
  EXPECT_EQ(first, temp.path() + "/deeper/rec/cam/cam-20261226-050000.mp4") << error;
  EXPECT_TRUE(fs::is_directory(temp.path() + "/deeper/rec/cam"));
  // Not written yet: the same name again.
  EXPECT_EQ(NextSegmentPath("cam", settings, kNoon, kMp4Extension), first);
  WriteFile(first, 1);
  const std::string second = NextSegmentPath("cam", settings, kNoon, kMp4Extension);
  EXPECT_EQ(second, temp.path() + "/deeper/rec/cam/cam-20261226-050000-1.mp4");
  WriteFile(second, 1);
  EXPECT_EQ(NextSegmentPath("cam", settings, kNoon, kMp4Extension),
            temp.path() + "/deeper/rec/cam/cam-20261226-050000-2.mp4");
  // Numbered after every segment of that second, whatever its extension.
  EXPECT_EQ(NextSegmentPath("cam", settings, kNoon, kAvoExtension),
            temp.path() + "/deeper/rec/cam/cam-20261226-050000-2.avo");
  // A name that retention freed is not given again: it would sort before the newer files.
  fs::remove(first);
  EXPECT_EQ(NextSegmentPath("cam", settings, kNoon, kMp4Extension),
            temp.path() + "/deeper/rec/cam/cam-20261226-050000-2.mp4");
  // Another second starts without a number.
  EXPECT_EQ(NextSegmentPath("cam", settings, kNoon + 1, kMp4Extension),
            temp.path() + "/deeper/rec/cam/cam-20261226-050001.mp4");
  // What it names, the parser reads back.
  const auto parsed = ParseSegmentName("cam", fs::path(second).filename().string());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (SegmentName{kNoon, 1}));
}

TEST(SegmentName, RefusesNamesThatLeaveTheFolderAndFoldersItCannotMake) {
  kavrel::test::TempDir temp;
  const RecordingSettings settings{temp.path()};
  for (const char* camera : {"", ".", "..", "a/b", "../up"}) {
    SCOPED_TRACE(camera);
    std::string error;
    EXPECT_EQ(NextSegmentPath(camera, settings, kNoon, kMp4Extension, &error), "");
    EXPECT_NE(error, "");
  }
  // The folder's place is taken by a file.
  WriteFile(temp.path() + "/file", 1);
  std::string error;
  EXPECT_EQ(NextSegmentPath("cam", RecordingSettings{temp.path() + "/file"}, kNoon, kMp4Extension,
                            &error),
            "");
  EXPECT_NE(error.find("cannot create the folder"), std::string::npos) << error;
}

// Segments a minute apart, 100 bytes each: "a" starts at kNoon - 300, "e" at kNoon - 60.
std::vector<SegmentFile> FiveSegments() {
  std::vector<SegmentFile> files;
  const char* names[] = {"c", "a", "e", "b", "d"};  // listed out of order
  const std::time_t starts[] = {kNoon - 180, kNoon - 300, kNoon - 60, kNoon - 240, kNoon - 120};
  for (int i = 0; i < 5; ++i) files.push_back({names[i], {starts[i], 0}, 100});
  return files;
}

struct RetentionCase {
  const char* name;
  std::vector<SegmentFile> files;
  RetentionLimits limits;
  std::string inProgress;
  std::vector<std::string> doomed;
};

TEST(Retention, DeletesOldestFirstAndNeverTheSegmentInProgressOrTheNewest) {
  std::vector<SegmentFile> sameSecond = {
      {"s2", {kNoon - 100, 2}, 100}, {"s0", {kNoon - 100, 0}, 100}, {"s1", {kNoon - 100, 1}, 100}};
  std::vector<SegmentFile> uneven = {{"big", {kNoon - 300, 0}, 1000},
                                     {"small", {kNoon - 200, 0}, 10},
                                     {"cur", {kNoon - 5, 0}, 50}};
  const RetentionCase cases[] = {
      {"no limits keep everything", FiveSegments(), {0, 0}, "", {}},
      {"within both limits", FiveSegments(), {1000, 500}, "", {}},
      {"age: older than the limit go, oldest first", FiveSegments(), {200, 0}, "", {"a", "b"}},
      {"age: exactly the limit stays", FiveSegments(), {240, 0}, "", {"a"}},
      {"total: oldest go until it fits", FiveSegments(), {0, 300}, "", {"a", "b"}},
      {"total: one byte over deletes one", FiveSegments(), {0, 499}, "", {"a"}},
      {"both: age first, then total", FiveSegments(), {250, 200}, "", {"a", "b", "c"}},
      {"the segment in progress counts but stays",
       FiveSegments(),
       {0, 150},
       "e",
       {"a", "b", "c", "d"}},
      {"an old segment in progress stays", FiveSegments(), {10, 0}, "a", {"b", "c", "d"}},
      {"the newest stays, in progress or not", FiveSegments(), {10, 50}, "", {"a", "b", "c", "d"}},
      {"in progress not yet listed: the newest stays",
       FiveSegments(),
       {0, 50},
       "later",
       {"a", "b", "c", "d"}},
      {"in progress alone over the total", uneven, {0, 40}, "cur", {"big", "small"}},
      {"a big old file frees room for the small ones", uneven, {0, 100}, "cur", {"big"}},
      {"one second: by sequence", sameSecond, {0, 150}, "", {"s0", "s1"}},
      {"nothing to look at", {}, {1, 1}, "", {}},
      {"a start in the future is not old", {{"later", {kNoon + 100, 0}, 10}}, {1, 0}, "", {}},
  };
  for (const RetentionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SegmentsToDelete(c.files, kNoon, c.limits, c.inProgress), c.doomed);
  }
}

TEST(Retention, SweepDeletesOnlyThisCamerasOldSegmentsOfBothFormats) {
  kavrel::test::TempDir temp;
  const std::string folder = temp.path() + "/cam";
  fs::create_directories(folder);
  const std::time_t now = std::time(nullptr);
  RecordingSettings settings{temp.path()};
  settings.maxTotalBytes = 250;
  std::vector<std::string> made;
  for (int i = 0; i < 4; ++i) {
    made.push_back(NextSegmentPath("cam", settings, now - 100 + i,
                                   i % 2 == 0 ? kMp4Extension : kAvoExtension));
    WriteFile(made.back(), 100);
  }
  // Not segments of this camera: never touched, not counted.
  const std::string foreign[] = {folder + "/notes.txt", folder + "/other-20000101-000000.mp4",
                                 folder + "/cam-20000101-000000.mp4.part"};
  for (const std::string& path : foreign) WriteFile(path, 1000);
  fs::create_directories(folder + "/cam-20000101-000000.mp4");  // a folder with a segment's name

  // The newest is in progress: 400 bytes, 250 allowed: the two oldest go.
  const SweepResult result = SweepSegments("cam", settings, made[3], now);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.deleted, 2u);
  EXPECT_EQ(result.bytesDeleted, 200u);
  EXPECT_EQ(result.bytesKept, 200u);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().string());
  std::set<std::string> expected = {made[2], made[3], folder + "/cam-20000101-000000.mp4"};
  for (const std::string& path : foreign) expected.insert(path);
  EXPECT_EQ(left, expected);

  // Age: everything of ours is older than a second, but the one in progress stays.
  settings.maxTotalBytes = 0;
  settings.maxAgeSeconds = 1;
  EXPECT_EQ(SweepSegments("cam", settings, made[3], now).deleted, 1u);
  EXPECT_FALSE(fs::exists(made[2]));
  EXPECT_TRUE(fs::exists(made[3]));

  // A camera that never recorded: nothing to do, no fault.
  const SweepResult none = SweepSegments("never", settings, "", now);
  EXPECT_EQ(none.error, "");
  EXPECT_EQ(none.deleted, 0u);
}

}  // namespace
}  // namespace kavrel::gateway
