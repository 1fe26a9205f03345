// player/decoding/Display.cpp - the display thread and its windows.
#include "Display.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "NativeWindow.h"

namespace vardo {

namespace {

// How long the display thread sleeps when nothing is asked of it: the window system's events
// (a close, an expose) are taken at least this often.
constexpr auto kIdleWait = std::chrono::milliseconds(15);
constexpr int kOwnWindowWidth = 640;  // until the first picture gives the size
constexpr int kOwnWindowHeight = 360;

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// One window as the display thread holds it.
struct Window {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  int textureWidth = 0;
  int textureHeight = 0;
  bool own = false;
  bool sized = false;  // an own window has taken the first picture's size
  bool lost = false;   // the window system refused a drawing: the window is not there any more
  std::shared_ptr<const Picture> last;
  ZoomRect zoom;
};

void Destroy(Window& w) {
  if (w.texture != nullptr) SDL_DestroyTexture(w.texture);
  if (w.renderer != nullptr) SDL_DestroyRenderer(w.renderer);
  // For a window of the host's own (SDL_CreateWindowFrom) this lets go of it, leaving the
  // window itself to the host.
  if (w.window != nullptr) SDL_DestroyWindow(w.window);
  w = Window{};
}

bool Make(void* native, const std::string& title, Window* w) {
  const std::uint64_t errors = WindowErrors(nullptr);
  w->own = native == nullptr;
  w->window = w->own ? SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED,
                                        SDL_WINDOWPOS_UNDEFINED, kOwnWindowWidth, kOwnWindowHeight,
                                        SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE)
                     : SDL_CreateWindowFrom(native);
  if (w->window == nullptr) return false;
  // The software renderer works on every window, a foreign one included, and under Xvfb.
  w->renderer = SDL_CreateRenderer(w->window, -1, SDL_RENDERER_SOFTWARE);
  // SDL takes a host's window id without asking whether it names a window: the window
  // system's answers say.
  if (w->renderer == nullptr || WindowErrors(w->window) != errors) {
    Destroy(*w);
    return false;
  }
  return true;
}

SDL_Rect Source(const Picture& picture, const ZoomRect& zoom) {
  SDL_Rect whole{0, 0, picture.width, picture.height};
  if (zoom.left == 0 && zoom.top == 0 && zoom.right == 0 && zoom.bottom == 0) return whole;
  const int left = std::clamp(zoom.left, 0, picture.width);
  const int top = std::clamp(zoom.top, 0, picture.height);
  const int right = std::clamp(zoom.right, 0, picture.width);
  const int bottom = std::clamp(zoom.bottom, 0, picture.height);
  if (right <= left || bottom <= top) return whole;  // nothing of it on the picture
  return SDL_Rect{left, top, right - left, bottom - top};
}

bool DrawPicture(Window& w);

// Draws the window's last picture; false when there is none or drawing failed. A drawing the
// window system refused marks the window lost.
bool Draw(Window& w) {
  if (w.lost) return false;
  const std::uint64_t errors = WindowErrors(nullptr);
  const bool drawn = DrawPicture(w);
  if (WindowErrors(w.window) != errors) w.lost = true;
  return drawn && !w.lost;
}

bool DrawPicture(Window& w) {
  if (!w.last || w.last->width <= 0 || w.last->height <= 0) return false;
  const Picture& picture = *w.last;
  if (w.own && !w.sized) {
    SDL_SetWindowSize(w.window, picture.width, picture.height);
    w.sized = true;
  }
  if (w.texture == nullptr || w.textureWidth != picture.width ||
      w.textureHeight != picture.height) {
    if (w.texture != nullptr) SDL_DestroyTexture(w.texture);
    w.texture = SDL_CreateTexture(w.renderer, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING,
                                  picture.width, picture.height);
    if (w.texture == nullptr) return false;
    w.textureWidth = picture.width;
    w.textureHeight = picture.height;
  }
  if (SDL_UpdateTexture(w.texture, nullptr, picture.rgb.data(),
                        static_cast<int>(picture.stride())) != 0) {
    return false;
  }
  const SDL_Rect source = Source(picture, w.zoom);
  SDL_SetRenderDrawColor(w.renderer, 0, 0, 0, 255);
  SDL_RenderClear(w.renderer);
  SDL_RenderCopy(w.renderer, w.texture, &source, nullptr);
  SDL_RenderPresent(w.renderer);
  return true;
}

}  // namespace

Display& Display::Get() {
  static Display* display = new Display;
  return *display;
}

bool Display::Available() {
#if defined(_WIN32)
  return true;
#else
  return Set("DISPLAY") || Set("SDL_VIDEODRIVER");
#endif
}

Display::ViewId Display::Attach(void* native, const std::string& title) {
  MutexLock life(lifecycle_);
  if (!Available()) return 0;
  if (!threadRunning_) {
    {
      MutexLock lock(mutex_);
      stop_ = false;
      started_ = false;
      headless_ = false;
    }
    thread_ = std::thread(&Display::Run, this);
    threadRunning_ = true;
  }
  ViewId id = 0;
  bool empty = false;
  {
    MutexLock lock(mutex_);
    while (!started_) changed_.wait(mutex_);
    if (!headless_) {
      id = nextView_++;
      View& view = views_[id];
      view.native = native;
      view.title = title;
      changed_.notify_all();
      while (!views_[id].made) changed_.wait(mutex_);
      if (views_[id].failed) {
        views_.erase(id);
        id = 0;
      }
    }
    empty = views_.empty();
    if (empty) {
      stop_ = true;
      changed_.notify_all();
    }
  }
  if (empty) {
    thread_.join();
    threadRunning_ = false;
  }
  return id;
}

void Display::Detach(ViewId id) {
  MutexLock life(lifecycle_);
  bool empty = false;
  {
    MutexLock lock(mutex_);
    auto found = views_.find(id);
    if (found == views_.end()) return;
    found->second.leaving = true;
    changed_.notify_all();
    while (!views_[id].gone) changed_.wait(mutex_);
    views_.erase(id);
    empty = views_.empty();
    if (empty) {
      stop_ = true;
      changed_.notify_all();
    }
  }
  if (empty && threadRunning_) {
    thread_.join();
    threadRunning_ = false;
  }
}

void Display::Show(ViewId id, std::shared_ptr<const Picture> picture, const ZoomRect& zoom,
                   Clock::time_point due) {
  MutexLock lock(mutex_);
  auto found = views_.find(id);
  if (found == views_.end() || found->second.leaving) return;
  View& view = found->second;
  if (view.pending.size() >= kPendingPictures) view.pending.pop_front();
  view.pending.emplace_back(due, std::move(picture));
  view.zoom = zoom;
  changed_.notify_all();
}

void Display::Zoom(ViewId id, const ZoomRect& zoom) {
  MutexLock lock(mutex_);
  auto found = views_.find(id);
  if (found == views_.end() || found->second.leaving) return;
  found->second.zoom = zoom;
  found->second.zoomChanged = true;
  changed_.notify_all();
}

void Display::Discard(ViewId id) {
  MutexLock lock(mutex_);
  auto found = views_.find(id);
  if (found != views_.end()) found->second.pending.clear();
}

ViewStatus Display::Status(ViewId id) {
  MutexLock lock(mutex_);
  auto found = views_.find(id);
  return found == views_.end() ? ViewStatus{} : found->second.status;
}

void Display::Run() {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // Ctrl-C stays the host's
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
  // The software renderer draws into the window system's own framebuffer (XShm on X11), not
  // through an OpenGL texture: no GL driver is loaded, and none is needed under Xvfb.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
#if defined(__linux__)
  // A window handed over by the host is an X11 window id.
  if (!Set("SDL_VIDEODRIVER")) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
#endif
  const bool video = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
  if (video) TrapWindowErrors();
  {
    MutexLock lock(mutex_);
    started_ = true;
    headless_ = !video;
    changed_.notify_all();
  }
  if (!video) return;

  std::map<ViewId, Window> windows;  // this thread's only
  while (true) {
    struct Make {
      ViewId id;
      void* native;
      std::string title;
    };
    std::vector<Make> toMake;
    std::vector<ViewId> toDrop;
    std::vector<ViewId> toDraw;
    bool stop = false;
    {
      MutexLock lock(mutex_);
      const Clock::time_point now = Clock::now();
      for (auto& [id, view] : views_) {
        if (!view.made) toMake.push_back({id, view.native, view.title});
        if (view.leaving && !view.gone) toDrop.push_back(id);
        if (view.leaving || !view.made) continue;
        std::shared_ptr<const Picture> due;
        while (!view.pending.empty() && view.pending.front().first <= now) {
          due = std::move(view.pending.front().second);
          view.pending.pop_front();
        }
        if (due || view.zoomChanged) {
          view.zoomChanged = false;
          auto found = windows.find(id);
          if (found == windows.end()) continue;
          if (due) found->second.last = std::move(due);
          found->second.zoom = view.zoom;
          toDraw.push_back(id);
        }
      }
      stop = stop_;
    }

    std::vector<std::pair<ViewId, ViewStatus>> made;
    for (const auto& m : toMake) {
      Window w;
      ViewStatus status;
      if (vardo::Make(m.native, m.title, &w)) {
        status.state = WindowState::kShowing;
        status.nativeWindow = NativeWindowId(w.window);
        windows[m.id] = w;
      } else {
        windows.erase(m.id);
      }
      made.emplace_back(m.id, status);
    }
    for (ViewId id : toDrop) {
      auto found = windows.find(id);
      if (found != windows.end()) {
        Destroy(found->second);
        windows.erase(found);
      }
    }
    std::vector<ViewId> drawn;
    for (ViewId id : toDraw) {
      auto found = windows.find(id);
      if (found != windows.end() && found->second.window != nullptr && Draw(found->second)) {
        drawn.push_back(id);
      }
    }

    SDL_Event event;
    std::vector<ViewId> closed;
    std::vector<ViewId> lost;
    while (SDL_PollEvent(&event) != 0) {
      if (event.type != SDL_WINDOWEVENT) continue;
      for (auto& [id, w] : windows) {
        if (w.window == nullptr || SDL_GetWindowID(w.window) != event.window.windowID) continue;
        if (event.window.event == SDL_WINDOWEVENT_CLOSE && w.own) {
          // The user closed our window: it goes away, the instance goes on headless.
          Destroy(w);
          closed.push_back(id);
        } else if (event.window.event == SDL_WINDOWEVENT_EXPOSED ||
                   event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
          Draw(w);
        }
      }
    }

    // A host's window that went away (the host destroyed it while it was drawn into) is let
    // go of; the instance goes on headless.
    for (auto& [id, w] : windows) {
      if (!w.lost) continue;
      Destroy(w);
      WindowErrors(nullptr);
      lost.push_back(id);
    }
    for (ViewId id : lost) windows.erase(id);

    {
      MutexLock lock(mutex_);
      for (const auto& [id, status] : made) {
        View& view = views_[id];
        view.made = true;
        view.failed = status.state != WindowState::kShowing;
        view.status = status;
      }
      for (ViewId id : toDrop) views_[id].gone = true;
      for (ViewId id : drawn) ++views_[id].status.picturesShown;
      for (ViewId id : closed) {
        views_[id].status.state = WindowState::kClosed;
        views_[id].status.nativeWindow = 0;
      }
      for (ViewId id : lost) {
        views_[id].status.state = WindowState::kHeadless;
        views_[id].status.nativeWindow = 0;
      }
      if (!made.empty() || !toDrop.empty()) changed_.notify_all();
      if (stop) break;
      bool work = stop_;
      Clock::time_point wake = Clock::now() + kIdleWait;
      for (const auto& [id, view] : views_) {
        work = work || !view.made || (view.leaving && !view.gone) || view.zoomChanged;
        if (!view.pending.empty()) wake = std::min(wake, view.pending.front().first);
      }
      if (!work) changed_.wait_until(mutex_, wake);
    }
  }
  for (auto& [id, w] : windows) Destroy(w);
  WindowErrors(nullptr);  // the last requests answered while errors are still trapped
  UntrapWindowErrors();
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace vardo
