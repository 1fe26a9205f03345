// tests/support/TempDir.h - a fresh folder under the system's temporary folder, removed with
// everything in it when the object goes.
//
// Inside a ChildProcess child on Windows (a second run of the same test) each TempDir is the
// parent's folder of the same place instead, and is left to the parent.
#pragma once

#include <string>
#include <vector>

namespace kavrel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool borrowed_ = false;  // the parent process's folder: not removed here
};

namespace internal {
// The environment variable that hands a child its parent's folders ('|' between them).
inline constexpr const char* kChildTempDirs = "KAVREL_TEST_CHILD_TEMPDIRS";
// The folders made so far by the running test, in the order they were made.
std::vector<std::string> TempDirsOfRunningTest();
}  // namespace internal

// Whole contents of a file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);
bool FileExists(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

}  // namespace kavrel::test
