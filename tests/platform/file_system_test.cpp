// File and folder services: executable path, free space, folders, listing, no-replace rename.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using kavrel::test::FileExists;
using kavrel::test::ReadFileBytes;
using kavrel::test::TempDir;
using kavrel::test::WriteFileBytes;
namespace platform = kavrel::platform;

// The expected path is obtained without the function under test. The buffer holds 4096 bytes, and
// a returned length of 0 means no path was given, so the test stops before reading it.
TEST(ExecutablePath, NamesThisTestProgram) {
  char path[4096];
  const std::size_t length = platform::ExecutablePath(path, sizeof path);
  ASSERT_GT(length, 0u);
#if defined(_WIN32)
  const std::string text(path);
  // Skips the drive letter, which differs between machines: "C:\dir" gives ":\" from index 1.
  EXPECT_EQ(text.substr(1, 2), ":\\") << text;  // a full path from a drive's root
  EXPECT_TRUE(text.ends_with("\\file_system_test.exe")) << text;
  EXPECT_TRUE(fs::exists(text));
#else
  // On Linux /proc/self/exe is a link to the running binary; canonical() resolves it to the
  // absolute path the call must return.
  EXPECT_EQ(std::string(path), fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(path[0], '/');
#endif
}

// The returned length leaves out the terminating zero while the size passed in must cover it, so a
// path of 20 characters needs 21 bytes. The first call measures the path, and the next two try the
// exact size and one byte less.
TEST(ExecutablePath, ABufferTooSmallGivesNothingRatherThanACutPath) {
  char path[4096];
  const std::size_t length = platform::ExecutablePath(path, sizeof path);
  ASSERT_GT(length, 1u);
  char exact[4096];
  EXPECT_EQ(platform::ExecutablePath(exact, length + 1), length);  // just fits
  char small[4096];
  // Puts a non-zero byte in front, so the check for '\0' below shows that the failing call itself
  // emptied the buffer.
  small[0] = 'x';
  EXPECT_EQ(platform::ExecutablePath(small, length), 0u);
  EXPECT_EQ(small[0], '\0');
}

TEST(FreeSpace, FolderAndNotYetExistingFileAskTheSameVolume) {
  TempDir dir;
  std::uint64_t user = 0;
  std::uint64_t total = 0;
  ASSERT_TRUE(platform::FreeBytesForUser(dir.path().c_str(), &user));
  ASSERT_TRUE(platform::FreeBytesTotal(dir.path().c_str(), &total));
  EXPECT_GT(total, 0u);
  // Reserved blocks count as free but not as the user's. The two answers are two looks at a
  // volume other programs write to meanwhile: a few MiB of slack between them.
  EXPECT_LE(user, total + (std::uint64_t{64} << 20));
  std::uint64_t forFile = 0;
  // The file is never created, so this succeeds only if the query falls back on the folder that
  // would hold it.
  EXPECT_TRUE(platform::FreeBytesTotal(dir.File("record-not-written-yet.bin").c_str(), &forFile));
  EXPECT_GT(forFile, 0u);
}

// Fallback to a parent goes no further than an existing folder: here "no/such/folder" is absent as
// well. All three calls share one variable, so the single check for 12345 at the end shows that
// none of them wrote to it.
TEST(FreeSpace, AMissingFolderReportsFailureAndLeavesTheValue) {
  TempDir dir;
  const std::string missing = dir.File("no/such/folder/file.bin");
  std::uint64_t bytes = 12345;
  EXPECT_FALSE(platform::FreeBytesForUser(missing.c_str(), &bytes));
  EXPECT_FALSE(platform::FreeBytesTotal(missing.c_str(), &bytes));
  EXPECT_FALSE(platform::FreeBytesTotal("", &bytes));
  EXPECT_EQ(bytes, 12345u);
}

TEST(MakeFolder, CreatesOneLevelAndAcceptsAnExistingFolder) {
  TempDir dir;
  const std::string folder = dir.File("log");
  EXPECT_TRUE(platform::MakeFolder(folder.c_str()));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(platform::MakeFolder(folder.c_str()));
  EXPECT_FALSE(platform::MakeFolder(dir.File("a/b").c_str()));  // one level only
  WriteFileBytes(dir.File("plain"), "x");
  EXPECT_FALSE(platform::MakeFolder(dir.File("plain").c_str()));  // a file is no folder
}

// Listing callback: context must point to the vector of strings given to ListFiles. Each name is
// copied into a string, so the results don't depend on how long the passed pointer stays valid.
void Collect(const char* name, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(name);
}

TEST(ListFiles, MatchesPrefixAndSuffixAndSkipsFolders) {
  TempDir dir;
  // "Kavrel.log" is prefix and suffix with nothing between them, and still counts. The near misses
  // fail on one end each: "kavrel.log" by case, "Kavrelog" for want of the dot, "Kavrel.log.bak"
  // because ".log" is not last. Where a volume ignores case, "kavrel.log" reopens "Kavrel.log",
  // which keeps its name because it was created first.
  for (const char* name : {"Kavrel.log", "Kavrel-2026-01-01-00-00-00.log", "Kavrel2.log",
                           "Kavrel.txt", "kavrel.log", "Kavrelog", "Other.log", "Kavrel.log.bak"}) {
    WriteFileBytes(dir.File(name), "x");
  }
  // Both ends of this name match, so only its being a folder can keep it out of the result.
  fs::create_directory(dir.File("Kavrel-folder.log"));
#if defined(_WIN32)
  // Symbolic links need a privilege on Windows (and Wine has none): no links here.
  const std::vector<std::string> expected = {"Kavrel-2026-01-01-00-00-00.log", "Kavrel.log",
                                             "Kavrel2.log"};
#else
  fs::create_directory(dir.File("Kavrel-target"));
  // Links are judged by their target: this one leads to a folder and is left out, while the next
  // leads to a file and is listed under its own name, although the target's name ends in ".txt".
  fs::create_directory_symlink(dir.File("Kavrel-target"), dir.File("Kavrel-link-to-folder.log"));
  fs::create_symlink(dir.File("Kavrel.txt"), dir.File("Kavrel-link-to-file.log"));
  const std::vector<std::string> expected = {
      "Kavrel-2026-01-01-00-00-00.log", "Kavrel-link-to-file.log", "Kavrel.log", "Kavrel2.log"};
#endif
  std::vector<std::string> names;
  ASSERT_TRUE(platform::ListFiles(dir.path().c_str(), "Kavrel", ".log", &Collect, &names));
  // Directory order is up to the file system, so the names are sorted before comparing. In byte
  // order '-' comes before '.', and '.' before '2', which is the order of the expected list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
}

TEST(ListFiles, AMissingFolderFailsWithoutCalls) {
  TempDir dir;
  std::vector<std::string> names;
  EXPECT_FALSE(platform::ListFiles(dir.File("missing").c_str(), "K", ".log", &Collect, &names));
  EXPECT_TRUE(names.empty());
}

TEST(RemoveFile, RemovesFilesButNotFolders) {
  TempDir dir;
  WriteFileBytes(dir.File("a.log"), "x");
  EXPECT_TRUE(platform::RemoveFile(dir.File("a.log").c_str()));
  EXPECT_FALSE(FileExists(dir.File("a.log")));
  // A second removal of the same name fails: a file already gone is not reported as success.
  EXPECT_FALSE(platform::RemoveFile(dir.File("a.log").c_str()));
  fs::create_directory(dir.File("folder"));
  EXPECT_FALSE(platform::RemoveFile(dir.File("folder").c_str()));
  EXPECT_TRUE(fs::is_directory(dir.File("folder")));
}

TEST(PathKinds, FoldersFilesLinksAndMissingNamesAreToldApart) {
  TempDir dir;
  fs::create_directory(dir.File("folder"));
  WriteFileBytes(dir.File("file"), "x");
#if !defined(_WIN32)  // symbolic links need a privilege on Windows (and Wine has none)
  fs::create_directory_symlink(dir.File("folder"), dir.File("to-folder"));
  // The target "gone" is never made. PathExists still answers true, since it asks about the name
  // itself, while IsFolder follows the link and finds nothing.
  fs::create_symlink(dir.File("gone"), dir.File("dangling"));
#endif
  // One path with the answers wanted from IsFolder and PathExists. "file/below" covers a path that
  // runs through a plain file, which must read as missing.
  struct Case {
    std::string path;
    bool folder;
    bool exists;
  };
  const Case cases[] = {
    {dir.File("folder"), true, true},
#if !defined(_WIN32)
    {dir.File("to-folder"), true, true},
    {dir.File("dangling"), false, true},
#endif
    {dir.File("file"), false, true},
    {dir.File("missing"), false, false},
    {dir.File("file/below"), false, false},
    {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::IsFolder(c.path.c_str()), c.folder) << c.path;
    EXPECT_EQ(platform::PathExists(c.path.c_str()), c.exists) << c.path;
  }
  EXPECT_FALSE(platform::IsFolder(nullptr));
  EXPECT_FALSE(platform::PathExists(nullptr));
}

using RenameFunction = bool (*)(const char*, const char*);

// One way of renaming under test; name becomes the last part of the test's name, so it must keep
// to letters, digits and underscores.
struct RenameCase {
  const char* name;
  RenameFunction rename;
};

// Each TEST_P below runs once per RenameCase, which holds both renames to the same behaviour.
class NoReplaceRename : public ::testing::TestWithParam<RenameCase> {};

TEST_P(NoReplaceRename, MovesOntoAFreeName) {
  TempDir dir;
  WriteFileBytes(dir.File("active.log"), "active");
  ASSERT_TRUE(GetParam().rename(dir.File("active.log").c_str(), dir.File("rotated.log").c_str()));
  EXPECT_FALSE(FileExists(dir.File("active.log")));
  EXPECT_EQ(ReadFileBytes(dir.File("rotated.log")), "active");
}

// The two files have different contents, so a replacement or a swap would show, not only a missing
// file.
TEST_P(NoReplaceRename, NeverReplacesAnExistingFileAndKeepsBoth) {
  TempDir dir;
  WriteFileBytes(dir.File("active.log"), "active");
  WriteFileBytes(dir.File("rotated.log"), "older");
  EXPECT_FALSE(GetParam().rename(dir.File("active.log").c_str(), dir.File("rotated.log").c_str()));
  EXPECT_EQ(ReadFileBytes(dir.File("active.log")), "active");
  EXPECT_EQ(ReadFileBytes(dir.File("rotated.log")), "older");
}

TEST_P(NoReplaceRename, AMissingSourceFails) {
  TempDir dir;
  EXPECT_FALSE(GetParam().rename(dir.File("none").c_str(), dir.File("other").c_str()));
  EXPECT_FALSE(FileExists(dir.File("other")));
}

INSTANTIATE_TEST_SUITE_P(BothWays, NoReplaceRename,
                         ::testing::Values(RenameCase{"Kernel", &platform::RenameNoReplace},
                                           RenameCase{"LinkFallback",
                                                      &platform::RenameNoReplaceByLink}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MakeOwnerReadWrite, AddsOwnerReadAndWriteAndKeepsTheRest) {
  TempDir dir;
  const std::string file = dir.File("locked.log");
  WriteFileBytes(file, "x");
#if defined(_WIN32)
  // Windows knows only the read-only attribute; the call clears it.
  fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // Confirms the file really is read-only first; otherwise the call could pass without doing
  // anything.
  ASSERT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_TRUE(platform::MakeOwnerReadWrite(file.c_str()));
  EXPECT_NE(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_TRUE(platform::MakeOwnerReadWrite(file.c_str()));  // already writable
#else
  // Starts with no owner bits at all: 0044 with owner read and write (0600) added gives 0644, so
  // the group and other bits must survive.
  ASSERT_EQ(chmod(file.c_str(), 0044), 0);
  EXPECT_TRUE(platform::MakeOwnerReadWrite(file.c_str()));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
#endif
  EXPECT_FALSE(platform::MakeOwnerReadWrite(dir.File("missing").c_str()));
}

TEST(OpenFile, OpensLikeFopenButNotForChildProcesses) {
  TempDir dir;
  std::FILE* file = platform::OpenFile(dir.File("a.bin").c_str(), "wb");
  ASSERT_NE(file, nullptr);
#if defined(_WIN32)
  DWORD flags = 0;
  // Goes from the stream to its descriptor and on to the system handle, where the inherit flag is
  // kept.
  ASSERT_TRUE(
      ::GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
#else
  // With FD_CLOEXEC set the descriptor closes at exec, so a program started by a child process
  // does not receive it.
  EXPECT_NE(fcntl(fileno(file), F_GETFD) & FD_CLOEXEC, 0);
#endif
  EXPECT_GE(std::fputs("x", file), 0);
  // Closing flushes the buffered byte, so this must come before the file is read back.
  std::fclose(file);
  EXPECT_EQ(ReadFileBytes(dir.File("a.bin")), "x");
  EXPECT_EQ(platform::OpenFile(dir.File("missing/a.bin").c_str(), "rb"), nullptr);
  EXPECT_EQ(platform::OpenFile(nullptr, "rb"), nullptr);
}

// In "C:\dir\file" the second backslash is at index 6, and mixing in forward slashes doesn't
// change that on Windows. A trailing separator counts too: "/a/b/" gives 4.
TEST(LastSeparator, FindsTheLastFolderSeparatorOfThisSystem) {
  struct Case {
    const char* path;
    int expected;  // index of the separator found, -1 for none
  };
  const Case cases[] = {
    {"", -1},
    {"name", -1},
    {"a/b", 1},
    {"/a/b/", 4},
#if defined(_WIN32)
    {"C:\\dir\\file", 6},
    {"C:\\dir/file", 6},
    {"C:/dir\\file", 6},
    {"\\\\server\\share", 8},
#else
    {"a\\b", -1},  // a backslash is part of a POSIX name
#endif
  };
  for (const Case& c : cases) {
    const char* found = platform::LastSeparator(c.path);
    // Turns the returned pointer into an index; this works because the result points into the
    // string passed in.
    EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found - c.path), c.expected) << c.path;
  }
  EXPECT_EQ(platform::LastSeparator(nullptr), nullptr);
}

TEST(FileOffsets, SeekAndTellGoBeyondFourGibibytes) {
  TempDir dir;
  const std::string path = dir.File("sparse.bin");
  std::FILE* file = std::fopen(path.c_str(), "wb+");
  ASSERT_NE(file, nullptr);
  // The sum is 4294979641; cut to 32 bits it would become 12345, so a narrowed offset shows up in
  // TellFile.
  const std::int64_t beyond = (std::int64_t{1} << 32) + 12345;  // beyond 32-bit long and size_t
  // Seeking past the end writes nothing, so the test needs no 4 GiB of disk space.
  ASSERT_TRUE(platform::SeekFile(file, beyond, SEEK_SET));
  EXPECT_EQ(platform::TellFile(file), beyond);
  // A negative step from the current position must keep its sign and the high bits: 4294979641 -
  // 45 = 4294979596.
  ASSERT_TRUE(platform::SeekFile(file, -45, SEEK_CUR));
  EXPECT_EQ(platform::TellFile(file), beyond - 45);
  std::fclose(file);
  EXPECT_EQ(platform::TellFile(nullptr), -1);
  EXPECT_FALSE(platform::SeekFile(nullptr, 0, SEEK_SET));
}

}  // namespace
