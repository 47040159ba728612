// The player drawing into a host's X11 window: a plain window made with
// Xlib on a private virtual X server (Xvfb), handed to the player by its id.
// Skipped, with the reason, when no X server can be started.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "PlayerRecorder.h"

// After our own headers: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char **environ;

namespace ostrelix {
namespace {

using test::PumpUntil;
using test::TDummyPlayer;

// The few Xlib calls the test needs, opened at run time like every other
// library of the project.
struct TXlib {
  void *Handle = nullptr;
  decltype(&::XOpenDisplay) OpenDisplay = nullptr;
  decltype(&::XCloseDisplay) CloseDisplay = nullptr;
  decltype(&::XCreateSimpleWindow) CreateSimpleWindow = nullptr;
  decltype(&::XMapWindow) MapWindow = nullptr;
  decltype(&::XResizeWindow) ResizeWindow = nullptr;
  decltype(&::XDestroyWindow) DestroyWindow = nullptr;
  decltype(&::XGetImage) GetImage = nullptr;
  decltype(&::XSync) Sync = nullptr;

  bool Load() {
    Handle = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!Handle)
      return false;
    const auto Bind = [this](auto &AEntry, const char *AName) {
      AEntry = reinterpret_cast<std::remove_reference_t<decltype(AEntry)>>(dlsym(Handle, AName));
      return AEntry != nullptr;
    };
    return Bind(OpenDisplay, "XOpenDisplay") && Bind(CloseDisplay, "XCloseDisplay") &&
           Bind(CreateSimpleWindow, "XCreateSimpleWindow") && Bind(MapWindow, "XMapWindow") &&
           Bind(ResizeWindow, "XResizeWindow") && Bind(DestroyWindow, "XDestroyWindow") &&
           Bind(GetImage, "XGetImage") && Bind(Sync, "XSync");
  }
};

class HostWindowTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    test::LoadPlayerLibraries();
    if (!FXlib.Load()) {
      FSkipReason = "libX11.so.6 cannot be opened";
      return;
    }
    StartServer();
  }
  static void TearDownTestSuite() {
    if (FServer > 0) {
      kill(FServer, SIGTERM);
      waitpid(FServer, nullptr, 0);
      FServer = -1;
    }
  }
  void SetUp() override {
    if (!FSkipReason.empty())
      GTEST_SKIP() << "No X server for the host-window test: " << FSkipReason;
    FDisplay = FXlib.OpenDisplay(FDisplayName.c_str());
    ASSERT_NE(FDisplay, nullptr);
    const int Screen = DefaultScreen(FDisplay);
    FWindow = FXlib.CreateSimpleWindow(FDisplay, RootWindow(FDisplay, Screen), 0, 0, 640, 480, 0, 0,
                                       BlackPixel(FDisplay, Screen));
    FXlib.MapWindow(FDisplay, FWindow);
    FXlib.Sync(FDisplay, False);
  }
  void TearDown() override {
    if (FDisplay) {
      if (FWindow)
        FXlib.DestroyWindow(FDisplay, FWindow);
      FXlib.CloseDisplay(FDisplay);
    }
  }

  // The colour the X server holds at a point of the host window.
  TColor PixelAt(int AX, int AY) {
    XImage *Image = FXlib.GetImage(FDisplay, FWindow, AX, AY, 1, 1, AllPlanes, ZPixmap);
    if (!Image)
      return 0xFFFFFFFF;
    const unsigned long Value = XGetPixel(Image, 0, 0);
    XDestroyImage(Image);
    return RGBColor(uint8_t(Value >> 16), uint8_t(Value >> 8), uint8_t(Value));
  }

  static void StartServer() {
    int Number = 90;
    struct stat Info;
    while (Number < 120 && stat(("/tmp/.X11-unix/X" + std::to_string(Number)).c_str(), &Info) == 0)
      ++Number;
    FDisplayName = ":" + std::to_string(Number);
    std::string Program = "/usr/bin/Xvfb";
    if (access(Program.c_str(), X_OK) != 0) {
      FSkipReason = "Xvfb is not installed (scripts/setup.sh installs it)";
      return;
    }
    char *Argv[] = {Program.data(), FDisplayName.data(), const_cast<char *>("-screen"),
                    const_cast<char *>("0"), const_cast<char *>("1024x768x24"),
                    const_cast<char *>("-nolisten"), const_cast<char *>("tcp"),
                    // Without it the server resets when its last client
                    // leaves and refuses connections meanwhile.
                    const_cast<char *>("-noreset"), nullptr};
    if (posix_spawn(&FServer, Argv[0], nullptr, nullptr, Argv, environ) != 0) {
      FServer = -1;
      FSkipReason = "Xvfb could not be started";
      return;
    }
    for (int I = 0; I < 200; ++I) {
      if (Display *Probe = FXlib.OpenDisplay(FDisplayName.c_str())) {
        FXlib.CloseDisplay(Probe);
        setenv("DISPLAY", FDisplayName.c_str(), 1);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FSkipReason = "Xvfb did not accept connections";
  }

  static inline TXlib FXlib;
  static inline pid_t FServer = -1;
  static inline std::string FDisplayName;
  static inline std::string FSkipReason;
  Display *FDisplay = nullptr;
  Window FWindow = 0;
};

std::string RedWideFixture() {
  return test::MakeFixture("play_red_640x360.mp4",
                           {"-f", "lavfi", "-i", "color=c=red:size=640x360:rate=25", "-t", "1",
                            "-c:v", "libx264", "-pix_fmt", "yuv420p"});
}

bool IsRed(TColor AColor) {
  return GetRValue(AColor) > 200 && GetGValue(AColor) < 50 && GetBValue(AColor) < 50;
}

TEST_F(HostWindowTest, Picture_DrawnIntoHostWindowAndLaidOutAgain_WhenHostResizes) {
  const std::string File = RedWideFixture();
  TDummyPlayer Player;
  Player.SetVideoDriver("x11");
  Player.SetBackColor(RGBColor(0, 0, 255));
  ASSERT_TRUE(Player.Open(File, uintptr_t(FWindow), true)) << Player.LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return Player.DisplayRect().Width() > 1; }));
  EXPECT_NE(Player.ScreenWindow(), nullptr);
  EXPECT_EQ(Player.ScreenHandle(), uintptr_t(FWindow));
  // Not sized by the application: the host window's size is taken.
  EXPECT_EQ(Player.ScreenWidth(), 640);
  EXPECT_EQ(Player.ScreenHeight(), 480);
  EXPECT_FALSE(Player.RenderDriver().empty());
  // 16:9 in the host's 640x480: letterboxed with the back colour.
  EXPECT_EQ(Player.DisplayRect(), (TRect{0, 60, 640, 420}));
  ASSERT_TRUE(PumpUntil([&] { return IsRed(PixelAt(320, 240)); }, 10))
      << std::hex << PixelAt(320, 240);
  EXPECT_EQ(PixelAt(320, 20), RGBColor(0, 0, 255));

  FXlib.ResizeWindow(FDisplay, FWindow, 800, 600);
  FXlib.Sync(FDisplay, False);
  Player.HostResized(800, 600);
  ASSERT_TRUE(PumpUntil(
      [&] {
        return Player.DisplayRect() == TRect{0, 75, 800, 525};
      },
      10))
      << Player.DisplayRect().Top;
  Player.HostClosing();
  EXPECT_EQ(Player.ScreenWindow(), nullptr);
  EXPECT_EQ(Player.PlayState(), psStop);
}

// How often each of the ffplayer runs below goes; a longer series is run by
// setting OSTRELIX_XVFB_RUNS.
int XvfbRuns() {
  const char *Text = std::getenv("OSTRELIX_XVFB_RUNS");
  const int Runs = Text ? std::atoi(Text) : 0;
  return Runs > 0 ? Runs : 5;
}

// ffplayer on X11, in a window of its own and drawing into this host
// window, run again and again on a 1 s clip: every run plays to its end and
// exits by itself, without a crash, an Xlib error or a hang. SDL's video
// and event calls of the player all run on one thread; two threads talking
// to Xlib at once crashed or hung it now and then.
TEST_F(HostWindowTest, FFPlayer_EveryRunEndsCleanly_WithOwnAndHostWindow) {
  const std::string Tool = std::string(OSTRELIX_BINARY_DIR) + "/ffplayer";
  ASSERT_FALSE(test::ReadFile(Tool).empty()) << Tool << " is missing: build the ffplayer target";
  const std::string File = RedWideFixture();
  setenv("SDL_VIDEODRIVER", "x11", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  const int Runs = XvfbRuns();
  const struct {
    const char *Name;
    std::vector<std::string> Args;
  } Cases[] = {
      {"own window", {Tool, File}},
      {"host window", {Tool, "-wid", std::to_string(FWindow), File}},
  };
  for (const auto &Case : Cases) {
    int Clean = 0;
    for (int Run = 0; Run < Runs; ++Run) {
      test::TChildProcess Child;
      ASSERT_TRUE(Child.Start(Case.Args));
      // 1 s of playing; the bound only catches a hang.
      const int Exit = Child.Wait(30);
      const bool XError = Child.Errors.find("X Error") != std::string::npos ||
                          Child.Errors.find("Xlib") != std::string::npos;
      const bool Ended = Child.Output.find("psEnd") != std::string::npos &&
                         Child.Output.find("psStop") != std::string::npos;
      EXPECT_EQ(Exit, 0) << Case.Name << " run " << Run << (Exit < 0 ? " hung" : "") << "\n"
                         << Child.Errors;
      EXPECT_FALSE(XError) << Case.Name << " run " << Run << "\n" << Child.Errors;
      EXPECT_TRUE(Ended) << Case.Name << " run " << Run << "\n" << Child.Output;
      Clean += Exit == 0 && !XError && Ended;
    }
    std::printf("ffplayer with %s: %d of %d runs clean\n", Case.Name, Clean, Runs);
  }
  unsetenv("SDL_VIDEODRIVER");
  unsetenv("SDL_AUDIODRIVER");
}

} // namespace
} // namespace ostrelix
