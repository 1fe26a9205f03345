// platform/posix/SharedLibrary.cpp - shared libraries through dlopen, dlsym and dladdr.
#include "platform/SharedLibrary.h"

#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/FileSystem.h"

namespace kavrel::platform {

namespace {

// The loader's text for the last failure of this thread, or fallback when it has none.
std::string LoaderError(const char* fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

SharedLibrary::~SharedLibrary() { Close(); }

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {
  other.path_.clear();
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void SharedLibrary::Close() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
  path_.clear();
}

bool SharedLibrary::Open(const char* fileName, std::string* error) {
  Close();
  if (fileName == nullptr || fileName[0] == '\0') {
    if (error != nullptr) *error = "no library name";
    return false;
  }
  std::string path = fileName;
  if (std::strchr(fileName, '/') == nullptr) {
    const std::string beside = ThisBinaryFolder() + fileName;
    if (beside.size() > std::strlen(fileName) && PathExists(beside.c_str())) path = beside;
  }
  dlerror();  // a stale text of this thread is not taken for this call's
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    if (error != nullptr) *error = LoaderError("the loader gave no reason");
    return false;
  }
  handle_ = handle;
  path_ = std::move(path);
  return true;
}

SharedLibrary::Function SharedLibrary::Find(const char* name, std::string* error) const {
  if (handle_ == nullptr || name == nullptr) {
    if (error != nullptr) *error = "no library is open";
    return nullptr;
  }
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    // A symbol may be at address 0 only in theory; a null without a text is still no function.
    if (error != nullptr) *error = LoaderError("the symbol is null");
    return nullptr;
  }
  return reinterpret_cast<Function>(address);
}

std::string ThisBinaryFolder() {
  Dl_info info;
  link_map* map = nullptr;
  std::string file;
  if (dladdr1(reinterpret_cast<void*>(&ThisBinaryFolder), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    file = map->l_name;  // a shared library: the path it was loaded by
  } else {
    // The program itself (the loader names it by its argv[0], which may be no path at all).
    char program[PATH_MAX];
    if (ExecutablePath(program, sizeof program) == 0) return std::string();
    file = program;
  }
  char absolute[PATH_MAX];
  if (realpath(file.c_str(), absolute) != nullptr) file = absolute;
  const std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return std::string();
  return file.substr(0, slash + 1);
}

}  // namespace kavrel::platform
