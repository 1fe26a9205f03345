// tests/support/ProcessCounts.cpp - thread and descriptor counts from /proc/self.
#include "support/ProcessCounts.h"

#include <dirent.h>

namespace kavrel::test {

namespace {

// Names starting with a dot are skipped, which leaves out "." and "..". A folder that cannot be
// opened counts as 0, the same as an empty one.
int CountEntries(const char* folder) {
  int count = 0;
  if (DIR* dir = opendir(folder)) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

}  // namespace

int ThreadCount() { return CountEntries("/proc/self/task"); }

int HandleCount() { return CountEntries("/proc/self/fd"); }

bool HandleCountIsReal() { return true; }

}  // namespace kavrel::test
