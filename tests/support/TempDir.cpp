/*
 * Gives each test its own temporary folders and lets a child process running the same test find
 * the same ones. The constructor first takes the next folder named in the environment list and
 * creates a fresh one only when there is none; either way it records the path under the running
 * test's name. That record, shared behind a mutex, is what TempDirsOfRunningTest filters. Folders
 * are matched by position alone, so parent and child must construct their TempDir objects in the
 * same order. Only the process that created a folder removes it.
 */
#include "support/TempDir.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace kavrel::test {

namespace {

// Entries stay in the list after their TempDir is gone, so the positions of later folders do not
// shift.
struct MadeFolder {
  std::string test;
  std::string path;
};

std::mutex madeMutex;
std::vector<MadeFolder> made;  // guarded by madeMutex

// Outside a running test the name is empty, so folders made there are grouped under the empty
// name.
std::string RunningTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "";
}

// A child's next folder from its parent, or empty when this is no child or the list is used
// up.
std::string BorrowParentFolder() {
  // Counts across the whole process: with the list "a|b" the first TempDir gets a, the second b,
  // and a third gets an empty string and so a fresh folder.
  static std::size_t taken = 0;
  const char* list = std::getenv(internal::kChildTempDirs);
  if (list == nullptr) return "";
  std::vector<std::string> folders;
  std::stringstream in(list);
  for (std::string folder; std::getline(in, folder, '|');) folders.push_back(folder);
  return taken < folders.size() ? folders[taken++] : "";
}

std::string MakeFreshFolder() {
#if defined(_WIN32)
  char base[MAX_PATH + 1];
  const DWORD length = ::GetTempPathA(sizeof base, base);
  // GetTempPathA returns 0 on failure and the needed size when the buffer is too small, so both
  // ends are checked.
  if (length == 0 || length >= sizeof base) throw std::runtime_error("GetTempPathA failed");
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string path = std::string(base) + "kavrel-test-" +
                             std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(serial++) + "-" + std::to_string(::GetTickCount());
    // CreateDirectoryA fails on a name that already exists, so success means the folder is new;
    // otherwise the next serial number is tried.
    if (::CreateDirectoryA(path.c_str(), nullptr) != 0) return path;
  }
  throw std::runtime_error("CreateDirectoryA failed");
#else
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kavrel-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
#endif
}

}  // namespace

TempDir::TempDir() {
  path_ = BorrowParentFolder();
  borrowed_ = !path_.empty();
  if (!borrowed_) path_ = MakeFreshFolder();
  std::lock_guard<std::mutex> lock(madeMutex);
  made.push_back(MadeFolder{RunningTestName(), path_});
}

TempDir::~TempDir() {
  if (borrowed_) return;
  // The error_code overload reports failure without a filesystem exception, which must not leave a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> internal::TempDirsOfRunningTest() {
  const std::string test = RunningTestName();
  std::vector<std::string> folders;
  std::lock_guard<std::mutex> lock(madeMutex);
  for (const MadeFolder& folder : made) {
    if (folder.test == test) folders.push_back(folder.path);
  }
  return folders;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that did not open yields no characters, so it reads the same as an empty one.
  out << in.rdbuf();
  return out.str();
}

bool FileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kavrel::test
