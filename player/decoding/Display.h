// player/decoding/Display.h - draws the instances' pictures into windows, through SDL2.
//
// One display per process, with one thread of its own that makes, draws and destroys every
// window and takes the window system's events: SDL wants all of that on the thread that set
// its video up. The instances hand it each decoded picture with the time it is due and go on;
// the display thread draws, when a picture falls due, the newest one that is due. A view holds
// at most kPendingPictures not yet due (the oldest go first), so a slow window system costs
// pictures, never the decode threads' time.
//
// A view is one instance's window: the host's own (an X11 window id on Linux, an HWND on
// Windows, wrapped with SDL_CreateWindowFrom) or one the display opens. Without a display
// (no DISPLAY on Linux, or SDL cannot start its video) every Attach answers 0 and the player
// runs headless. The thread starts with the first view and ends with the last one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "Picture.h"
#include "platform/Mutex.h"
#include "platform/ThreadSafety.h"

namespace vardo {

// The core's annotated mutex (header-only). It is re-entrant, but the player never takes one
// twice on a thread: clang's analysis reports a second acquire, and a condition-variable wait
// gives back only one level.
using kavrel::platform::Mutex;
using kavrel::platform::MutexLock;

inline constexpr std::size_t kPendingPictures = 16;

// The part of the picture to show, in picture pixels: left, top, right, bottom (exclusive).
// All zero: the whole picture.
struct ZoomRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

enum class WindowState : std::int32_t { kNone = 0, kShowing = 1, kClosed = 2, kHeadless = 3 };

struct ViewStatus {
  WindowState state = WindowState::kNone;
  std::uint64_t picturesShown = 0;
  std::uint64_t nativeWindow = 0;  // the X11 window id or HWND drawn into
};

class Display {
 public:
  using ViewId = std::uint64_t;

  // The process's display, made on first use and never destroyed (instances may go from a
  // host's static destructors).
  static Display& Get();

  // A view drawing into native, or into a window of its own titled title when native is
  // null. Waits until the window exists. 0 when there is no display or no window could be
  // made. Any thread.
  ViewId Attach(void* native, const std::string& title) KAVREL_EXCLUDES(lifecycle_, mutex_);
  // Ends the view; when it returns the window is no longer touched (a window of the display's
  // own is gone). Any thread.
  void Detach(ViewId view) KAVREL_EXCLUDES(lifecycle_, mutex_);

  using Clock = std::chrono::steady_clock;

  // Hands the view a picture to draw at due with the zoom rectangle; returns at once.
  void Show(ViewId view, std::shared_ptr<const Picture> picture, const ZoomRect& zoom,
            Clock::time_point due) KAVREL_EXCLUDES(mutex_);
  // Draws the current picture again with a new zoom rectangle.
  void Zoom(ViewId view, const ZoomRect& zoom) KAVREL_EXCLUDES(mutex_);
  // Forgets the pictures not yet due (a seek).
  void Discard(ViewId view) KAVREL_EXCLUDES(mutex_);
  ViewStatus Status(ViewId view) KAVREL_EXCLUDES(mutex_);

  // True when a display is there to draw on (checked without starting anything).
  static bool Available();

 private:
  struct View {
    void* native = nullptr;
    std::string title;
    std::deque<std::pair<Clock::time_point, std::shared_ptr<const Picture>>> pending;
    ZoomRect zoom;
    bool zoomChanged = false;
    bool made = false;     // the display thread has made (or failed to make) the window
    bool failed = false;   // it could not be made
    bool leaving = false;  // Detach asked the display thread to let go of it
    bool gone = false;     // the display thread let go of it
    ViewStatus status;
  };

  Display() = default;
  void Run();  // the display thread

  // Held by Attach and Detach for their whole length: the thread starts and ends under it.
  Mutex lifecycle_;
  std::thread thread_ KAVREL_GUARDED_BY(lifecycle_);
  bool threadRunning_ KAVREL_GUARDED_BY(lifecycle_) = false;

  Mutex mutex_;
  std::condition_variable_any changed_;  // views_ changed: new work, or work done
  std::map<ViewId, View> views_ KAVREL_GUARDED_BY(mutex_);
  ViewId nextView_ KAVREL_GUARDED_BY(mutex_) = 1;
  bool stop_ KAVREL_GUARDED_BY(mutex_) = false;
  bool started_ KAVREL_GUARDED_BY(mutex_) = false;   // the thread has tried to start SDL
  bool headless_ KAVREL_GUARDED_BY(mutex_) = false;  // and SDL would not start
};

}  // namespace vardo
