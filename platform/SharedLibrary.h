// platform/SharedLibrary.h - a shared library opened while the process runs, and its functions.
//
// The player binding opens the player library with it the first time a session asks for a
// player, so that libkavrel itself names no library beyond the C++ runtime. A library is found
// the way a library that sits beside libkavrel would be: first in the folder of the binary this
// code is part of (libkavrel.so or kavrel.dll; a program that links the layers statically is its
// own binary), then wherever the system's loader looks for that name (Linux: LD_LIBRARY_PATH,
// the RUNPATH of that binary, the loader's cache and default folders; Windows: the program's
// folder, the system folders, the current folder and PATH).
//
// Any thread may open, look up and close libraries; one SharedLibrary object belongs to one
// thread at a time.
#pragma once

#include <string>

namespace kavrel::platform {

class SharedLibrary {
 public:
  // Every function of a library comes back as this type; the caller casts it to the function's
  // real type (a cast from this type is the one compilers accept without a warning).
  using Function = void (*)();

  SharedLibrary() = default;
  // Closes the library if one is open: its functions must no longer be running or called.
  ~SharedLibrary();
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Opens the library fileName (a bare file name such as "libvardo.so.1" or "vardo.dll"): the
  // file of that name beside this binary when there is one, else the one the loader finds.
  // A file beside this binary that fails to open is reported, not passed over. A name with a
  // folder in it is opened as it is. Its functions are resolved at once and, on Linux, made
  // visible to later lookups of the whole process (RTLD_GLOBAL), as if it had been linked.
  // False, with *error saying why (the loader's own text, naming the file), when nothing could
  // be opened; a library already open in this object is closed first.
  bool Open(const char* fileName, std::string* error);

  // The function name of the open library, or nullptr with *error saying why (no library open,
  // or the loader's text for the missing name).
  Function Find(const char* name, std::string* error) const;

  bool IsOpen() const { return handle_ != nullptr; }
  // Where the open library was found: the path given to the loader (a bare name when the
  // loader's search found it). Empty when none is open.
  const std::string& path() const { return path_; }

  void Close();

 private:
  void* handle_ = nullptr;
  std::string path_;
};

// The folder of the binary this code is part of, ending in a separator; empty when the system
// cannot tell.
std::string ThisBinaryFolder();

}  // namespace kavrel::platform
