// tests/support/Wine.h - whether the test runs under Wine, for the few cases where Wine behaves
// unlike Windows and the case is skipped there with its reason:
//
//   if (UnderWine()) GTEST_SKIP() << "Wine sends no reset for a close with linger 0";
#pragma once

#if defined(_WIN32)
#include <windows.h>
#endif

namespace kavrel::test {

inline bool UnderWine() {
#if defined(_WIN32)
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace kavrel::test
