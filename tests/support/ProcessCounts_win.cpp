// tests/support/ProcessCounts_win.cpp - thread and handle counts from Toolhelp and
// GetProcessHandleCount.
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include "support/ProcessCounts.h"

namespace kavrel::test {

int ThreadCount() {
  // A thread snapshot covers the whole system whatever process id is passed, so the loop below
  // picks out this process's threads by owner.
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = ::GetCurrentProcessId();
  int count = 0;
  THREADENTRY32 entry{};
  // Thread32First fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  ::CloseHandle(snapshot);
  return count;
}

int HandleCount() {
  DWORD count = 0;
  return ::GetProcessHandleCount(::GetCurrentProcess(), &count) != 0 ? static_cast<int>(count) : -1;
}

// Both a failed query (-1) and a count of 0 mean there is no usable number.
bool HandleCountIsReal() { return HandleCount() > 0; }

}  // namespace kavrel::test
