// The decoding player's window under an X server of the test's own (Xvfb on a free display):
// the pictures drawn into the host's window and into the player's own window, read back from
// the X server, hold the test pattern; a zoom rectangle fills the window; a host window that
// is not there, or goes while it is drawn into, costs the window and nothing else. Skipped,
// saying why, without Xvfb or Xlib.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "PictureProbe.h"
#include "PlayerHarness.h"
#include "support/TempDir.h"

#if defined(KAVREL_HAVE_X11)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

extern char** environ;

namespace kavrel::test {
namespace {

#if defined(KAVREL_HAVE_X11) && defined(KAVREL_XVFB)

constexpr auto kServerStart = std::chrono::seconds(20);
constexpr auto kPictureBound = std::chrono::seconds(30);

// An Xvfb of this test's own. -displayfd makes it pick a free display number and write it to
// the pipe once it accepts clients.
class XServer {
 public:
  bool Start(std::string* error) {
    if (access(KAVREL_XVFB, X_OK) != 0) {
      *error = std::string("cannot run ") + KAVREL_XVFB;
      return false;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      *error = "pipe failed";
      return false;
    }
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {KAVREL_XVFB, "-displayfd", fd.c_str(),  "-screen",
                          "0",         "640x480x24", "-nolisten", "tcp",
                          "-nolisten", "unix",       "-noreset",  nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Nothing of the test's output is the server's: a test process that dies leaves no server
    // holding its output open.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned =
        posix_spawn(&pid_, KAVREL_XVFB, &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      close(fds[0]);
      pid_ = -1;
      *error = "cannot start Xvfb";
      return false;
    }
    std::string number;
    const auto until = std::chrono::steady_clock::now() + kServerStart;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[32];
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      *error = "Xvfb gave no display number";
      return false;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    return true;
  }
  ~XServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // A server that does not go within a few seconds is killed: the test never waits on it
    // for ever.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

int IgnoreXError(Display*, XErrorEvent*) { return 0; }

class PlayerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (!server_.Start(&error)) GTEST_SKIP() << "no X server for the window test: " << error;
    // The X server uses an abstract socket only (-nolisten unix keeps no file in /tmp).
    setenv("DISPLAY", server_.display().c_str(), 1);
    unsetenv("SDL_VIDEODRIVER");
    XInitThreads();
    XSetErrorHandler(IgnoreXError);
    x_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(x_, nullptr) << "cannot open " << server_.display();
    instance_ = VARDO_CreateInstance(0, 0);
    ASSERT_NE(instance_, 0);
  }
  void TearDown() override {
    if (instance_ != 0) {
      EXPECT_EQ(VARDO_ReleaseInstance(instance_), 1);
    }
    if (x_ != nullptr) XCloseDisplay(x_);
  }

  Window HostWindow() {
    const Window w = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, kWidth, kHeight, 0, 0, 0);
    XMapWindow(x_, w);
    XSync(x_, False);
    return w;
  }

  // The window's pixels as the X server holds them.
  RgbPicture ReadBack(Window w) {
    RgbPicture picture;
    XWindowAttributes a{};
    if (XGetWindowAttributes(x_, w, &a) == 0) return picture;
    XImage* image = XGetImage(x_, w, 0, 0, static_cast<unsigned>(a.width),
                              static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (image == nullptr) return picture;
    picture.width = a.width;
    picture.height = a.height;
    auto shift = [](unsigned long mask) {
      int s = 0;
      while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++s;
      }
      return s;
    };
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        picture.rgb.push_back(
            static_cast<std::uint8_t>((p & image->red_mask) >> shift(image->red_mask)));
        picture.rgb.push_back(
            static_cast<std::uint8_t>((p & image->green_mask) >> shift(image->green_mask)));
        picture.rgb.push_back(
            static_cast<std::uint8_t>((p & image->blue_mask) >> shift(image->blue_mask)));
      }
    }
    XDestroyImage(image);
    return picture;
  }

  // Reads the window back until check finds nothing wrong; the last complaint otherwise.
  std::string WaitForPicture(Window w, const std::function<std::string(const RgbPicture&)>& check) {
    std::string complaint = "nothing read back";
    const auto until = std::chrono::steady_clock::now() + kPictureBound;
    while (std::chrono::steady_clock::now() < until) {
      complaint = check(ReadBack(w));
      if (complaint.empty()) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return complaint;
  }

  void Play(void* window) {
    ASSERT_EQ(VARDO_InitPlayInstance(instance_, window), 1);
    ASSERT_EQ(VARDO_StartPlayStream(instance_), 1);
    EXPECT_EQ(Stats(instance_).windowState, kVardoShowing);
    Send(instance_, PatternFrames("h264", 10));
    ASSERT_TRUE(WaitFor(instance_,
                        [](const VardoPictureStats& s) { return s.decoded == 10 && s.shown > 0; }));
  }

  XServer server_;
  Display* x_ = nullptr;
  std::int32_t instance_ = 0;
};

void* AsHandle(Window w) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(w)); }

TEST_F(PlayerWindowTest, HostsWindowShowsThePattern) {
  const Window w = HostWindow();
  Play(AsHandle(w));
  EXPECT_EQ(Stats(instance_).nativeWindow, w);
  EXPECT_EQ(
      WaitForPicture(w, [](const RgbPicture& p) { return PatternMismatch(p, kWidth, kHeight); }),
      "");
}

TEST_F(PlayerWindowTest, OwnWindowShowsThePatternAtThePicturesSize) {
  Play(VARDO_OWN_WINDOW);
  const Window w = static_cast<Window>(Stats(instance_).nativeWindow);
  ASSERT_NE(w, 0u) << "the player names the window it opened";
  EXPECT_EQ(
      WaitForPicture(w, [](const RgbPicture& p) { return PatternMismatch(p, kWidth, kHeight); }),
      "");
}

// The user closes the player's own window (the window manager's WM_DELETE_WINDOW): the window
// goes, the instance says so and goes on decoding headless.
TEST_F(PlayerWindowTest, OwnWindowClosedByTheUser) {
  Play(VARDO_OWN_WINDOW);
  const Window w = static_cast<Window>(Stats(instance_).nativeWindow);
  ASSERT_NE(w, 0u);
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = w;
  close.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  ASSERT_NE(XSendEvent(x_, w, False, NoEventMask, &close), 0);
  XSync(x_, False);
  ASSERT_TRUE(WaitFor(instance_, [](const VardoPictureStats& s) {
    return s.windowState == kVardoClosed && s.nativeWindow == 0;
  }));
  const VardoPictureStats before = Stats(instance_);
  Send(instance_, PatternFrames("h264", 3));
  ASSERT_TRUE(WaitFor(instance_,
                      [&](const VardoPictureStats& s) { return s.decoded == before.decoded + 3; }));
  EXPECT_EQ(Stats(instance_).shown, before.shown) << "nothing is drawn any more";
}

// The red bar's rectangle, stretched over the whole window.
TEST_F(PlayerWindowTest, ZoomShowsTheRectangleOnly) {
  const Window w = HostWindow();
  Play(AsHandle(w));
  const int left = 5 * kWidth / 8, right = 6 * kWidth / 8;
  ASSERT_EQ(VARDO_SetDigitalZoom(instance_, left + 4, 8, right - 4, kHeight / 2), 1);
  EXPECT_EQ(WaitForPicture(w,
                           [](const RgbPicture& p) -> std::string {
                             if (p.width != kWidth || p.height != kHeight) return "wrong size";
                             for (int x : {8, kWidth / 2, kWidth - 8}) {
                               for (int y : {8, kHeight / 2, kHeight - 8}) {
                                 const std::uint8_t* c = p.At(x, y);
                                 if (c[0] < 200 || c[1] > 60 || c[2] > 60) {
                                   return "not red at " + std::to_string(x) + "," +
                                          std::to_string(y);
                                 }
                               }
                             }
                             return "";
                           }),
            "");
}

// The X errors below go to Xlib's own handler, which ends the process, as in a host that sets
// none: only the player may keep them from it.
void UseXlibsErrorHandler() { XSetErrorHandler(nullptr); }

// A window id of no window (one destroyed, one the server never made a window for): the attach
// fails, the process lives, and the instance decodes and takes snapshots headless.
TEST_F(PlayerWindowTest, HostWindowThatIsNotThereIsRefused) {
  UseXlibsErrorHandler();
  const Window destroyed = HostWindow();
  XDestroyWindow(x_, destroyed);
  XSync(x_, False);
  struct Case {
    const char* name;
    Window window;
  };
  const Case cases[] = {{"destroyed", destroyed}, {"never made", XAllocID(x_)}};
  const auto frames = PatternFrames("h264", 2);
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VardoPictureStats before = Stats(instance_);
    EXPECT_EQ(VARDO_InitPlayInstance(instance_, AsHandle(c.window)), 0);
    EXPECT_EQ(Stats(instance_).windowState, kVardoNoWindow);
    EXPECT_EQ(Stats(instance_).nativeWindow, 0u);
    Send(instance_, frames);
    ASSERT_TRUE(WaitFor(
        instance_, [&](const VardoPictureStats& s) { return s.decoded == before.decoded + 2; }));
    const std::string path = dir.File("refused.bmp");
    ASSERT_EQ(VARDO_CaptureBitmap(instance_, path.c_str()), 1);
    EXPECT_EQ(PatternMismatch(LoadSnapshot(path), kWidth, kHeight), "");
  }
}

// The host destroys its window while frames flow: the player lets go of it and goes on
// headless, decoding and taking snapshots, and the process lives.
TEST_F(PlayerWindowTest, HostWindowDestroyedWhileFramesFlow) {
  constexpr int kMaxRounds = 200;
  UseXlibsErrorHandler();
  const Window w = HostWindow();
  Play(AsHandle(w));
  XDestroyWindow(x_, w);
  XSync(x_, False);
  // Each round one more key frame, until a drawing into the gone window has failed.
  const auto frames = PatternFrames("h264", 1);
  int rounds = 0;
  VardoPictureStats stats = Stats(instance_);
  while (stats.windowState != kVardoHeadless && rounds < kMaxRounds) {
    Send(instance_, frames);
    const std::uint64_t decoded = stats.decoded;
    ASSERT_TRUE(
        WaitFor(instance_, [&](const VardoPictureStats& s) { return s.decoded == decoded + 1; }));
    stats = Stats(instance_);
    ++rounds;
  }
  EXPECT_EQ(stats.windowState, kVardoHeadless) << "after " << rounds << " frames";
  EXPECT_EQ(stats.nativeWindow, 0u);
  const VardoPictureStats before = Stats(instance_);
  Send(instance_, PatternFrames("h264", 3));
  ASSERT_TRUE(WaitFor(instance_,
                      [&](const VardoPictureStats& s) { return s.decoded == before.decoded + 3; }));
  EXPECT_EQ(Stats(instance_).shown, before.shown) << "nothing is drawn any more";
  TempDir dir;
  const std::string path = dir.File("after.bmp");
  ASSERT_EQ(VARDO_CaptureBitmap(instance_, path.c_str()), 1);
  EXPECT_EQ(PatternMismatch(LoadSnapshot(path), kWidth, kHeight), "");
}

#else

TEST(PlayerWindowTest, HostsWindowShowsThePattern) {
#if !defined(KAVREL_XVFB)
  GTEST_SKIP() << "xvfb is not installed (apt-get install xvfb): no X server to draw on";
#else
  GTEST_SKIP() << "the Xlib headers are missing (apt-get install libx11-dev)";
#endif
}

#endif

}  // namespace
}  // namespace kavrel::test
