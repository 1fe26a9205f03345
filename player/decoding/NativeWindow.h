// player/decoding/NativeWindow.h - the window system's id of an SDL window.
//
// Apart from the display so that SDL_syswm.h, which brings the window system's own headers
// and their macros along, is included in one small file only.
#pragma once

#include <cstdint>

struct SDL_Window;

namespace vardo {

// The X11 window id or the HWND of window; 0 when SDL does not say.
std::uint64_t NativeWindowId(SDL_Window* window);

}  // namespace vardo
