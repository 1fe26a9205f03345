// player/decoding/NativeWindow.h - the window system's id of an SDL window, and the window
// system's errors for the display thread's requests.
//
// Apart from the display so that SDL_syswm.h, which brings the window system's own headers
// and their macros along, is included in one small file only.
//
// Xlib hands an error (a host window id that names no window, or a window the host destroyed
// while it was drawn into) to one handler for the whole process, whose default prints it and
// ends the process. While the display thread runs, the player's handler takes the errors of
// that thread's own requests (SDL's connection is used on that thread only, and Xlib calls the
// handler on the thread that reads the error) and counts them; any other thread's errors go on
// to the handler that was there before.
#pragma once

#include <cstdint>

struct SDL_Window;

namespace vardo {

// The X11 window id or the HWND of window; 0 when SDL does not say.
std::uint64_t NativeWindowId(SDL_Window* window);

// Display thread, once SDL's video has started, and before it ends.
void TrapWindowErrors();
void UntrapWindowErrors();

// The window system's errors for this thread's requests so far, once every request made on
// window's connection has been answered (a round trip). window null: the connection of the
// last window asked about, when there has been one since the errors were trapped.
std::uint64_t WindowErrors(SDL_Window* window);

}  // namespace vardo
