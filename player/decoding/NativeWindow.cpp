// player/decoding/NativeWindow.cpp - see NativeWindow.h.
#include "NativeWindow.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <atomic>

namespace vardo {

std::uint64_t NativeWindowId(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE) return 0;
  switch (info.subsystem) {
#if defined(SDL_VIDEO_DRIVER_X11)
    case SDL_SYSWM_X11:
      return static_cast<std::uint64_t>(info.info.x11.window);
#endif
#if defined(SDL_VIDEO_DRIVER_WINDOWS)
    case SDL_SYSWM_WINDOWS:
      return reinterpret_cast<std::uintptr_t>(info.info.win.window);
#endif
    default:
      break;
  }
  return 0;
}

#if defined(SDL_VIDEO_DRIVER_X11)

namespace {

// The handler before ours: written by the display thread, read by the handler on whichever
// thread an error comes to.
std::atomic<XErrorHandler> previous{nullptr};
thread_local bool trapping = false;  // this is the display thread, and it traps
thread_local std::uint64_t trapped = 0;
thread_local ::Display* connection = nullptr;  // SDL's, the one connection of all its windows

int Trap(::Display* display, XErrorEvent* error) {
  if (trapping) {
    ++trapped;
    return 0;
  }
  const XErrorHandler next = previous.load();
  return next != nullptr ? next(display, error) : 0;
}

}  // namespace

void TrapWindowErrors() {
  const XErrorHandler before = XSetErrorHandler(Trap);
  if (before != Trap) previous.store(before);
  trapping = true;
}

void UntrapWindowErrors() {
  trapping = false;
  connection = nullptr;
  // Put the handler before ours back, unless the host has set one of its own since: that one
  // stays (and may still call ours, which then passes every error on).
  const XErrorHandler current = XSetErrorHandler(previous.load());
  if (current != Trap) XSetErrorHandler(current);
}

std::uint64_t WindowErrors(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window != nullptr && SDL_GetWindowWMInfo(window, &info) == SDL_TRUE &&
      info.subsystem == SDL_SYSWM_X11 && info.info.x11.display != nullptr) {
    connection = info.info.x11.display;
  }
  if (connection != nullptr) XSync(connection, False);
  return trapped;
}

#else

void TrapWindowErrors() {}
void UntrapWindowErrors() {}
std::uint64_t WindowErrors(SDL_Window*) { return 0; }

#endif

}  // namespace vardo
