// tests/support/WinProcess_win.cpp - CreateProcess with pipes, waits and TerminateProcess.
#include "support/WinProcess.h"

#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <cstring>

namespace kavrel::test::win {

namespace {

// Quotes one argument so that the C runtime's command-line parser gives it back unchanged.
std::string Quote(const std::string& arg) {
  // An empty argument needs quotes or it would vanish from the command line. Backslashes alone
  // need none, because they are special only before a quote.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Before a quote, each backslash is doubled and one more escapes the quote itself: one
      // backslash and a quote become three backslashes and a quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes now stand before the closing quote, so they are doubled to keep it from
  // being escaped.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

// The caller's environment block with the extra entries added at the end.
std::vector<char> Environment(const std::vector<std::string>& extra) {
  std::vector<char> block;
  char* current = ::GetEnvironmentStringsA();
  // The block is a run of NUL-terminated strings closed by an empty one, so the step is the
  // string's length plus 1.
  for (const char* p = current; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) {
    block.insert(block.end(), p, p + std::strlen(p) + 1);
  }
  if (current != nullptr) ::FreeEnvironmentStringsA(current);
  for (const std::string& entry : extra) {
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back('\0');
  }
  block.push_back('\0');
  // A block without entries still needs two NULs: one for the empty string and one for the end.
  if (block.size() == 1) block.push_back('\0');
  return block;
}

HANDLE OpenNul(DWORD access) {
  // TRUE makes the handle inheritable, which the child needs to use it as a standard handle.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileA("NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                       0, nullptr);
}

bool MakePipe(HANDLE* readEnd, HANDLE* writeEnd) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // CreatePipe applies the same attributes to both ends, so the read end starts out inheritable
  // too.
  if (::CreatePipe(readEnd, writeEnd, &inherit, 0) == 0) return false;
  ::SetHandleInformation(*readEnd, HANDLE_FLAG_INHERIT, 0);  // only the write end goes over
  return true;
}

}  // namespace

bool Start(const std::string& binary, const std::vector<std::string>& args,
           const std::vector<std::string>& extraEnvironment, bool capture, Started* started,
           std::string* error) {
  *started = Started{};
  std::string command = Quote(binary);
  for (const std::string& a : args) command += " " + Quote(a);
  // CreateProcessA takes a writable command line, hence the copy into a vector. The quoted binary
  // comes first so that it becomes the program's argv[0].
  std::vector<char> commandLine(command.begin(), command.end());
  commandLine.push_back('\0');
  std::vector<char> environment = Environment(extraEnvironment);

  HANDLE input = OpenNul(GENERIC_READ);
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (capture) {
    if (!MakePipe(&outRead, &outWrite) || !MakePipe(&errRead, &errWrite)) {
      *error = "CreatePipe failed: " + std::to_string(::GetLastError());
      return false;
    }
  } else {
    // The duplicate of the error handle is inheritable and can be closed below without closing the
    // caller's own standard error.
    outWrite = OpenNul(GENERIC_WRITE);
    ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_ERROR_HANDLE),
                      ::GetCurrentProcess(), &errWrite, 0, TRUE, DUPLICATE_SAME_ACCESS);
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  // Without this flag the three handles set below are ignored.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION info{};
  // The TRUE turns on handle inheritance, without which the standard handles would not reach the
  // child.
  const BOOL ok = ::CreateProcessA(binary.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                   environment.data(), nullptr, &startup, &info);
  // Saved at once, because the CloseHandle calls below may overwrite the last error.
  const DWORD startError = ::GetLastError();
  // The child has its copies; ours of the write ends must go, or the reads never end.
  for (HANDLE h : {input, outWrite, errWrite}) {
    // Unset handles are null, but a failed OpenNul gives INVALID_HANDLE_VALUE, so both are
    // skipped.
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  if (ok == 0) {
    for (HANDLE h : {outRead, errRead}) {
      if (h != nullptr) ::CloseHandle(h);
    }
    *error = "cannot start " + binary + ": error " + std::to_string(startError);
    return false;
  }
  ::CloseHandle(info.hThread);
  // The process handle now belongs to the caller, which closes it with CloseHandleIfAny.
  started->process = info.hProcess;
  started->processId = info.dwProcessId;
  started->out = outRead;
  started->err = errRead;
  return true;
}

unsigned long ReadPiece(void* pipe, char* buffer, unsigned long size) {
  DWORD n = 0;
  // ReadFile also fails when the last write end has closed, so 0 is the normal end of a pipe as
  // well as the answer to an error.
  if (pipe == nullptr || ::ReadFile(pipe, buffer, size, &n, nullptr) == 0) return 0;
  return n;
}

void ReadToEnd(void* pipe, std::string* sink) {
  // ReadPieces closes the pipe through its own copy of the handle, so the caller's value is stale
  // afterwards and must not be closed again.
  ReadPieces(pipe, [sink](const char* bytes, unsigned long n) { sink->append(bytes, n); });
}

int WaitExit(void* process, int timeoutMs) {
  if (process == nullptr) return -1;
  // A negative timeout waits without limit, as RunTool does after Kill.
  if (::WaitForSingleObject(process, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) !=
      WAIT_OBJECT_0) {
    return -1;
  }
  DWORD code = 0;
  if (::GetExitCodeProcess(process, &code) == 0) return -1;
  return static_cast<int>(code);
}

void Kill(void* process, unsigned exitCode) {
  // TerminateProcess returns before the process is fully gone, so a caller that needs it ended
  // follows with WaitExit.
  if (process != nullptr) ::TerminateProcess(process, exitCode);
}

void CloseHandleIfAny(void*& handle) {
  if (handle != nullptr) ::CloseHandle(handle);
  // The handle comes by reference, so the caller's variable turns null and a second call does
  // nothing.
  handle = nullptr;
}

void SuspendAllThreads(unsigned long processId) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 entry{};
  // Thread32First fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    // A thread snapshot covers the whole system whatever process id it is given, so the owner is
    // checked here.
    if (entry.th32OwnerProcessID != processId) continue;
    HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
    // A thread may have ended since the snapshot; it is passed over.
    if (thread == nullptr) continue;
    ::SuspendThread(thread);
    ::CloseHandle(thread);
  }
  ::CloseHandle(snapshot);
}

std::string OwnPath() {
  char path[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameA(nullptr, path, sizeof path);
  // A result equal to the buffer size means the path was cut off, so an empty string is returned
  // instead of a partial path.
  return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

}  // namespace kavrel::test::win
