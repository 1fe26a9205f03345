// platform/win32/SharedLibrary.cpp - shared libraries through LoadLibraryA and GetProcAddress.
#include "platform/SharedLibrary.h"

#include <windows.h>

#include <cstring>
#include <utility>

#include "platform/FileSystem.h"

namespace kavrel::platform {

namespace {

// "<subject>: <the system's text for the last error> (error <n>)".
std::string SystemError(const std::string& subject) {
  // Read before anything else, since FormatMessageA below can replace the thread's last error.
  const DWORD code = ::GetLastError();
  char text[512] = {};
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, sizeof text, nullptr);
  // System texts end in a full stop and a line break; "Access is denied.\r\n" is cut to "Access is
  // denied" so that " (error 5)" can follow on the same line.
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    text[--length] = '\0';
  }
  std::string message = subject + ": ";
  message += length > 0 ? text : "the system gave no reason";
  message += " (error " + std::to_string(code) + ")";
  return message;
}

}  // namespace

SharedLibrary::~SharedLibrary() { Close(); }

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {
  // A moved-from string has no specified content, so it is emptied to match the null handle.
  other.path_.clear();
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  // Without this test a self-move would unload the library it is meant to keep.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void SharedLibrary::Close() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
  path_.clear();
}

bool SharedLibrary::Open(const char* fileName, std::string* error) {
  // The previous library goes first, so a failed Open leaves the object closed.
  Close();
  if (fileName == nullptr || fileName[0] == '\0') {
    if (error != nullptr) *error = "no library name";
    return false;
  }
  std::string path = fileName;
  if (LastSeparator(fileName) == nullptr) {
    const std::string beside = ThisBinaryFolder() + fileName;
    // With no folder known, beside is just fileName; the size test then fails and the bare name
    // goes to the system's own search.
    if (beside.size() > std::strlen(fileName) && PathExists(beside.c_str())) path = beside;
  }
  // No message box for a library that cannot be loaded: the caller reports it.
  const UINT previousMode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = ::LoadLibraryA(path.c_str());
  // Built before the error mode is restored, so that no later call can change the last error.
  if (module == nullptr && error != nullptr) *error = SystemError(path);
  ::SetErrorMode(previousMode);
  if (module == nullptr) return false;
  handle_ = module;
  path_ = std::move(path);
  return true;
}

SharedLibrary::Function SharedLibrary::Find(const char* name, std::string* error) const {
  if (handle_ == nullptr || name == nullptr) {
    if (error != nullptr) *error = "no library is open";
    return nullptr;
  }
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (address == nullptr) {
    if (error != nullptr) *error = SystemError(path_ + ": " + name);
    return nullptr;
  }
  return reinterpret_cast<Function>(address);
}

std::string ThisBinaryFolder() {
  HMODULE module = nullptr;
  // The function's own address selects the module this code is linked into, which may be a DLL and
  // not the executable. The reference count stays as it was, so nothing has to be freed.
  if (::GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&ThisBinaryFolder), &module) == 0) {
    return std::string();
  }
  char file[MAX_PATH + 1];
  const DWORD length = ::GetModuleFileNameA(module, file, sizeof file);
  // A path that does not fit is cut and reported as the full buffer size, so that length counts as
  // failure.
  if (length == 0 || length >= sizeof file) return std::string();
  const char* separator = LastSeparator(file);
  if (separator == nullptr) return std::string();
  // The + 1 keeps the separator, ready for a file name: "C:\app\x.dll" has it at index 6 and gives
  // the 7 characters "C:\app\".
  return std::string(file, static_cast<std::size_t>(separator - file) + 1);
}

}  // namespace kavrel::platform
