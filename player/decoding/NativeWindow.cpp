// player/decoding/NativeWindow.cpp - see NativeWindow.h.
#include "NativeWindow.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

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

}  // namespace vardo
