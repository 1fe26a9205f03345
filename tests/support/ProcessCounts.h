// tests/support/ProcessCounts.h - how many threads and open handles (descriptors) this process
// has, for the tests that check a session leaves nothing behind.
//
// POSIX: the entries of /proc/self/task and /proc/self/fd (the listing's own descriptor is
// counted too, the same way every time). Windows: the process's threads in a Toolhelp snapshot
// and GetProcessHandleCount. Wine answers 0 handles for every process, so under Wine only the
// threads are compared; HandleCountIsReal() says so and the tests print it.
#pragma once

namespace kavrel::test {

int ThreadCount();
int HandleCount();
bool HandleCountIsReal();

}  // namespace kavrel::test
