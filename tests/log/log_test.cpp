// The process-wide log: line format, set-up beside the executable, switching, the free-space
// guard, rotation at the size limit and pruning of the oldest file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
namespace log = kavrel::log;
using kavrel::test::FileExists;
using kavrel::test::ReadFileBytes;
using kavrel::test::TempDir;
using kavrel::test::WriteFileBytes;

// The free-space seam: answers what the test sets and records what it was asked.
std::atomic<bool> gQuerySucceeds{true};
std::atomic<std::uint64_t> gFreeBytes{1ull << 40};
std::atomic<int> gQueries{0};
std::string gQueriedFolder;  // written by the writing thread, read after it is done

bool FakeFreeSpace(const char* folder, std::uint64_t* bytes) {
  ++gQueries;
  gQueriedFolder = folder;
  if (!gQuerySucceeds) return false;
  *bytes = gFreeBytes;
  return true;
}

// What ends every line the log writes.
const std::string kEol = kavrel::platform::LineEnding();

// The clock seam.
std::atomic<kavrel::platform::Seconds64> gNow{0};
kavrel::platform::Seconds64 FixedNow() { return gNow; }

// 2026-12-21 10:44:00 local time.
std::time_t SomeLocalTime(int second = 0) {
  std::tm parts{};
  parts.tm_year = 2026 - 1900;
  parts.tm_mon = 11;
  parts.tm_mday = 21;
  parts.tm_hour = 10;
  parts.tm_min = 44;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

std::string Format(std::time_t t, const char* format) {
  char text[64];
  kavrel::platform::FormatLocalTime(text, sizeof text, format, t);
  return text;
}

std::string RotatedName(std::time_t t) {
  return "Kavrel-" + Format(t, "%Y-%m-%d-%H-%M-%S") + ".log";
}

// The exact line this thread writes at time t.
std::string ExpectedLine(std::time_t t, const std::string& message) {
  return "[" + Format(t, "%Y-%m-%d %X") + "] : ThreadID[" +
         std::to_string(kavrel::platform::CurrentThreadId()) + "] : " + message +
         kavrel::platform::LineEnding();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.File("bin"));
    executable_ = dir_.File("bin/host");
    log::SetExecutablePathForTesting(executable_.c_str());
    log::SetFreeSpaceQueryForTesting(&FakeFreeSpace);
    log::SetTimeSourceForTesting(nullptr);
    gQuerySucceeds = true;
    gFreeBytes = 1ull << 40;
    gQueries = 0;
  }

  void TearDown() override {
    log::ReleaseLog();
    log::EnableLog(0);
    log::SetExecutablePathForTesting(nullptr);
    log::SetFreeSpaceQueryForTesting(nullptr);
    log::SetTimeSourceForTesting(nullptr);
  }

  std::string Folder() const { return dir_.File("bin/log/"); }
  std::string Active() const { return Folder() + "Kavrel.log"; }

  // Pre-sizes the active file so that the next line of this size brings it to total bytes.
  void SizeActiveFor(std::uintmax_t total, std::size_t lineLength) {
    WriteFileBytes(Active(), "");
    fs::resize_file(Active(), total - lineLength);
  }

  TempDir dir_;
  std::string executable_;
};

TEST_F(LogTest, LineCarriesTimeThreadAndMessage) {
  log::InitLog();
  log::WriteLog("frame %d too large %d", 7, 8);
  const std::string text = ReadFileBytes(Active());
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] : ThreadID\[)" +
                        std::to_string(kavrel::platform::CurrentThreadId()) +
                        R"(\] : frame 7 too large 8)" + kEol);
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LogTest, TheTimeTextIsTheLocalTimeOfTheLine) {
  gNow = SomeLocalTime();
  log::SetTimeSourceForTesting(&FixedNow);
  log::InitLog();
  log::WriteLog("x");
  EXPECT_EQ(ReadFileBytes(Active()), ExpectedLine(gNow, "x"));
  EXPECT_EQ(ExpectedLine(gNow, "x").substr(0, 22), "[2026-12-21 10:44:00] ");
}

TEST_F(LogTest, ALongMessageIsWrittenWhole) {
  log::InitLog();
  const std::string message(300000, 'm');
  log::WriteLog("%s", message.c_str());
  const std::string text = ReadFileBytes(Active());
  ASSERT_GT(text.size(), message.size());
  EXPECT_EQ(text.substr(text.size() - message.size() - kEol.size()), message + kEol);
}

TEST_F(LogTest, LinesAreAppendedToAnExistingFile) {
  WriteFileBytes(dir_.File("bin/log"), "");  // not a folder yet: remove and make it one
  fs::remove(dir_.File("bin/log"));
  fs::create_directory(dir_.File("bin/log"));
  WriteFileBytes(Active(), "earlier\n");
  log::InitLog();
  log::WriteLog("later");
  const std::string text = ReadFileBytes(Active());
  EXPECT_EQ(text.rfind("earlier\n[", 0), 0u) << text;
}

struct PathCase {
  const char* name;
  // Both relative to the test folder, or taken as they stand after a leading '='.
  std::string executable;
  std::string folder;  // the expected log folder; empty: the log is not set up
};

TEST_F(LogTest, FolderAndActiveFileFollowTheExecutablePath) {
  const std::string tooLongFolder = "/" + std::string(1019, 'f') + "/";  // + "log/" > 1023
  const PathCase cases[] = {
      {"beside the executable", "bin/host", "bin/log/"},
      {"path ending in a separator", "bin/", "bin/log/"},
      {"no separator: log/ of the current folder", "=host", "=log/"},
      {"unreadable (too long) path: same as no separator", "=/" + std::string(2000, 'p') + "/host",
       "=log/"},
      {"folder too long for the log paths", "=" + tooLongFolder + "h", ""},
  };
  const std::string before = fs::current_path().string();
  fs::current_path(dir_.path());
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string executable =
        c.executable[0] == '=' ? c.executable.substr(1) : dir_.File(c.executable);
    log::SetExecutablePathForTesting(executable.c_str());
    log::InitLog();
    std::string expected = c.folder;
    if (expected.rfind("=", 0) == 0) {
      expected = expected.substr(1);  // relative, as it stands
    } else if (!expected.empty()) {
      expected = dir_.File(expected);
    }
    char folder[2048];
    char active[2048];
    log::CopyLogFolder(folder, sizeof folder);
    log::CopyActiveLogPath(active, sizeof active);
    EXPECT_EQ(std::string(folder), expected);
    EXPECT_EQ(std::string(active), expected.empty() ? "" : expected + "Kavrel.log");
    if (!expected.empty()) {
      EXPECT_TRUE(fs::is_directory(expected));
    }
  }
  fs::current_path(before);
}

TEST_F(LogTest, InitLogMakesTheFolderAndASecondInitLogSetsItUpAgain) {
  log::InitLog();
  EXPECT_TRUE(fs::is_directory(Folder()));
  EXPECT_FALSE(FileExists(Active()));  // set-up writes no line
  fs::create_directory(dir_.File("other"));
  const std::string other = dir_.File("other/host");
  log::SetExecutablePathForTesting(other.c_str());
  log::InitLog();
  log::WriteLog("moved");
  EXPECT_TRUE(FileExists(dir_.File("other/log/Kavrel.log")));
  EXPECT_FALSE(FileExists(Active()));
}

TEST_F(LogTest, EnableLogZeroTouchesNoFileOrFolder) {
  log::InitLog();
  log::EnableLog(0);
  fs::remove_all(Folder());  // the lock file with it
  log::WriteLog("dropped");
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_EQ(gQueries, 0);  // not even the volume is asked
}

TEST_F(LogTest, AnyNonZeroValueSwitchesLinesOn) {
  log::InitLog();
  log::EnableLog(0);
  log::WriteLog("off");
  log::EnableLog(5);
  log::WriteLog("on");
  const std::string text = ReadFileBytes(Active());
  EXPECT_EQ(text.find("off"), std::string::npos);
  EXPECT_NE(text.find("] : on" + kEol), std::string::npos);
}

TEST_F(LogTest, LinesNeedInitLogAndStopAfterReleaseLog) {
  log::EnableLog(1);
  log::WriteLog("before set-up");
  EXPECT_FALSE(fs::exists(Folder()));
  log::InitLog();
  log::ReleaseLog();
  log::WriteLog("after release");
  EXPECT_FALSE(FileExists(Active()));
  log::InitLog();
  log::WriteLog("set up again");
  const std::string text = ReadFileBytes(Active());
  EXPECT_EQ(text.find("after release"), std::string::npos);
  EXPECT_NE(text.find("set up again"), std::string::npos);
}

TEST_F(LogTest, AMissingFolderLosesTheLineQuietly) {
  log::InitLog();
  fs::remove_all(Folder());  // the lock file with it
  log::WriteLog("lost");
  EXPECT_FALSE(fs::exists(Folder()));
}

struct SpaceCase {
  const char* name;
  bool querySucceeds;
  std::uint64_t freeBytes;
  bool written;
};

TEST_F(LogTest, FreeSpaceBelowTheLimitDropsTheLine) {
  const SpaceCase cases[] = {
      {"one byte short", true, 104857599, false},
      {"exactly the limit", true, 104857600, true},
      {"nothing free", true, 0, false},
      {"failed query goes on", false, 0, true},
  };
  for (const SpaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Active());
    gQuerySucceeds = c.querySucceeds;
    gFreeBytes = c.freeBytes;
    log::InitLog();
    log::WriteLog("space");
    EXPECT_EQ(FileExists(Active()), c.written);
    EXPECT_EQ(gQueriedFolder, Folder());
  }
}

struct RotationCase {
  const char* name;
  std::uintmax_t sizeAfterLine;
  bool rotates;
};

TEST_F(LogTest, TheLineThatReachesTheLimitRotatesTheFile) {
  gNow = SomeLocalTime();
  log::SetTimeSourceForTesting(&FixedNow);
  const std::string line = ExpectedLine(gNow, "rotate?");
  const RotationCase cases[] = {
      {"one byte below", 5242879, false},
      {"exactly the limit", 5242880, true},
      {"beyond the limit", 5242880 + 100, true},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    log::InitLog();
    SizeActiveFor(c.sizeAfterLine, line.size());
    log::WriteLog("rotate?");
    const std::string rotated = Folder() + RotatedName(gNow);
    if (c.rotates) {
      EXPECT_FALSE(FileExists(Active()));
      ASSERT_TRUE(FileExists(rotated));
      EXPECT_EQ(fs::file_size(rotated), c.sizeAfterLine);
      log::WriteLog("fresh");
      EXPECT_EQ(ReadFileBytes(Active()), ExpectedLine(gNow, "fresh"));
    } else {
      EXPECT_EQ(fs::file_size(Active()), c.sizeAfterLine);
      EXPECT_FALSE(FileExists(rotated));
    }
  }
}

TEST_F(LogTest, ARotatedFileOfTheSameSecondIsKeptAndTheActiveOneGrows) {
  gNow = SomeLocalTime();
  log::SetTimeSourceForTesting(&FixedNow);
  const std::string line = ExpectedLine(gNow, "same second");
  log::InitLog();
  const std::string rotated = Folder() + RotatedName(gNow);
  WriteFileBytes(rotated, "rotated a moment ago\n");
  SizeActiveFor(log::kMaxLogSize, line.size());
  log::WriteLog("same second");
  EXPECT_EQ(ReadFileBytes(rotated), "rotated a moment ago\n");
  ASSERT_TRUE(FileExists(Active()));
  EXPECT_EQ(fs::file_size(Active()), static_cast<std::uintmax_t>(log::kMaxLogSize));
  log::WriteLog("same second");  // tries again, fails again
  EXPECT_EQ(ReadFileBytes(rotated), "rotated a moment ago\n");
  EXPECT_EQ(fs::file_size(Active()), log::kMaxLogSize + line.size());
  gNow = SomeLocalTime(1);  // a new second: the rotation goes through
  log::WriteLog("same second");
  EXPECT_FALSE(FileExists(Active()));
  EXPECT_EQ(fs::file_size(Folder() + RotatedName(gNow)), log::kMaxLogSize + 2 * line.size());
  EXPECT_EQ(ReadFileBytes(rotated), "rotated a moment ago\n");
}

std::string OldRotated(int year) {
  return "Kavrel-" + std::to_string(year) + "-01-01-00-00-00.log";
}

std::vector<std::string> OldRotatedFiles(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(OldRotated(2001 + i));
  return names;
}

std::vector<std::string> Plus(std::vector<std::string> names,
                              std::initializer_list<std::string> more) {
  names.insert(names.end(), more);
  return names;
}

struct PruneCase {
  const char* name;
  std::vector<std::string> files;    // besides the active file
  std::vector<std::string> folders;  // matching the pattern, to be left alone
  std::string deleted;               // empty: nothing is deleted
};

TEST_F(LogTest, RotationAtTheFileLimitDeletesTheSmallestNamedOtherFile) {
  gNow = SomeLocalTime();
  log::SetTimeSourceForTesting(&FixedNow);
  const std::string line = ExpectedLine(gNow, "prune");
  std::vector<std::string> kavrel2To9;
  for (char c = '2'; c <= '9'; ++c) kavrel2To9.push_back(std::string("Kavrel") + c + ".log");
  const PruneCase cases[] = {
      {"ten files: the oldest rotated goes", OldRotatedFiles(9), {}, OldRotated(2001)},
      {"nine files: nothing goes", OldRotatedFiles(8), {}, ""},
      {"a folder is not counted", OldRotatedFiles(8), {"Kavrel-0000.log"}, ""},
      {"a folder is not chosen", OldRotatedFiles(9), {"Kavrel-0000.log"}, OldRotated(2001)},
      {"Kavrel2.log counts", Plus(OldRotatedFiles(8), {"Kavrel2.log"}), {}, OldRotated(2001)},
      {"Kavrel2.log is a candidate", Plus(kavrel2To9, {"KavrelA.log"}), {}, "Kavrel2.log"},
      {"other names do not count", Plus(OldRotatedFiles(8), {"Kavrel.txt", "Other.log"}), {}, ""},
  };
  for (const PruneCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    log::InitLog();
    for (const std::string& name : c.files) WriteFileBytes(Folder() + name, name);
    for (const std::string& name : c.folders) fs::create_directory(Folder() + name);
    SizeActiveFor(log::kMaxLogSize, line.size());
    log::WriteLog("prune");
    EXPECT_FALSE(FileExists(Active()));
    EXPECT_TRUE(FileExists(Folder() + RotatedName(gNow)));
    for (const std::string& name : c.files) {
      EXPECT_EQ(FileExists(Folder() + name), name != c.deleted) << name;
    }
    for (const std::string& name : c.folders) EXPECT_TRUE(fs::is_directory(Folder() + name));
  }
}

TEST_F(LogTest, TheFolderSettlesAtTheActiveFilePlusNineRotatedOnes) {
  log::SetTimeSourceForTesting(&FixedNow);
  log::InitLog();
  const std::time_t start = SomeLocalTime();
  for (int rotation = 0; rotation < 14; ++rotation) {
    gNow = start + rotation;
    SizeActiveFor(log::kMaxLogSize, ExpectedLine(gNow, "settle").size());
    log::WriteLog("settle");
  }
  log::WriteLog("settle");  // the fresh active file
  int files = 0;
  for (const auto& entry : fs::directory_iterator(Folder())) {
    if (entry.path().extension() == ".log") ++files;  // the lock file beside them is no log
  }
  EXPECT_EQ(files, 10);
  EXPECT_TRUE(FileExists(Folder() + RotatedName(start + 13)));
  EXPECT_TRUE(FileExists(Folder() + RotatedName(start + 5)));
  EXPECT_FALSE(FileExists(Folder() + RotatedName(start + 4)));
}

TEST_F(LogTest, ThreadsWriteWholeLinesWhileTheApplicationReconfigures) {
  log::InitLog();
  // The writers go on until the log is set up for good, then write a few lines more: a line
  // written while the log is off returns at once, so on a loaded machine all of a fixed count
  // could pass while the log is off, and the file would show nothing of the writers.
  std::atomic<bool> settled{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      int i = 0;
      for (; i < 300 || !settled; ++i) log::WriteLog("writer %d line %d", w, i);
      for (const int last = i + 10; i < last; ++i) log::WriteLog("writer %d line %d", w, i);
    });
  }
  for (int round = 0; round < 50; ++round) {
    log::EnableLog(round % 3);
    log::InitLog();
    if (round % 7 == 0) log::ReleaseLog();
  }
  log::EnableLog(1);
  log::InitLog();
  settled = true;
  for (std::thread& writer : writers) writer.join();
  std::istringstream text(ReadFileBytes(Active()));
  // getline splits at '\n': what comes before it in a line ending stays on the line.
  const std::regex whole(R"(\[[^\]]+\] : ThreadID\[\d+\] : writer \d line \d+)" +
                         kEol.substr(0, kEol.size() - 1));
  std::string line;
  int lines = 0;
  while (std::getline(text, line)) {
    ++lines;
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_GT(lines, 0);
}

}  // namespace
