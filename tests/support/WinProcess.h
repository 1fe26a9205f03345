// tests/support/WinProcess.h - starting, watching and ending programs on Windows, for the
// tests' process helpers (ChildProcess, NssServer, RunTool). Windows builds only.
#pragma once

#if defined(_WIN32)

#include <string>
#include <vector>

namespace kavrel::test::win {

// A started program. Handles are Windows HANDLEs; null when not in use.
struct Started {
  void* process = nullptr;
  unsigned long processId = 0;
  void* out = nullptr;  // read end of its standard output, when captured
  void* err = nullptr;  // read end of its standard error, when captured
};

// Starts binary with args (quoted for the C runtime's parser). Standard input is NUL. With
// capture, standard output and error go to pipes read through Started::out and ::err;
// otherwise output goes to NUL and error stays the caller's. extraEnvironment holds
// "NAME=value" entries added to the caller's environment. False, with *error set, when the
// program cannot be started.
bool Start(const std::string& binary, const std::vector<std::string>& args,
           const std::vector<std::string>& extraEnvironment, bool capture, Started* started,
           std::string* error);

// Reads a pipe to its end into sink (call on a thread of its own); closes the pipe.
void ReadToEnd(void* pipe, std::string* sink);

// Reads what is there and what comes; calls take(bytes, n) per piece; closes the pipe at the
// end. For readers that want lines as they arrive.
template <typename Take>
void ReadPieces(void* pipe, Take take);

// The exit code once the program ended, -1 when it still runs after timeoutMs.
int WaitExit(void* process, int timeoutMs);

// Ends the program at once with the exit code.
void Kill(void* process, unsigned exitCode);

void CloseHandleIfAny(void*& handle);

// Suspends every thread of the process (what SIGSTOP does on POSIX).
void SuspendAllThreads(unsigned long processId);

// The full path of this program.
std::string OwnPath();

// Reads one piece from the pipe: its length, 0 at the end (or on error).
unsigned long ReadPiece(void* pipe, char* buffer, unsigned long size);

template <typename Take>
void ReadPieces(void* pipe, Take take) {
  char buffer[65536];
  for (;;) {
    const unsigned long n = ReadPiece(pipe, buffer, sizeof buffer);
    if (n == 0) break;
    take(buffer, n);
  }
  CloseHandleIfAny(pipe);
}

}  // namespace kavrel::test::win

#endif  // _WIN32
