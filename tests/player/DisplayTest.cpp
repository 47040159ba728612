// The player's display on SDL's dummy video driver: where pictures are
// drawn, the frame and video hooks, the current picture, and the window the
// player makes for itself.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PlayerRecorder.h"

namespace ostrelix {
namespace {

using test::PumpUntil;
using test::TDummyPlayer;
using test::TEventRecorder;

// Runs a player without real output and checks what its picture side hands out: frame and video
// hook calls, the current bitmap or frame, window-to-picture coordinates and its own window. The
// tests open a clip, poll with PumpUntil or wait for a state event until playback has produced
// something, check it, then call Stop(true). Waiting comes first because results are not there as
// soon as Open returns. Variables captured by hooks are shared with playback, so they are guarded
// by a mutex or atomic.
class DisplayTest : public ::testing::Test {
protected:
  // Runs once per suite before its first test; DisplayAspectTest inherits it and, being a suite of
  // its own, runs it again.
  static void SetUpTestSuite() { test::LoadPlayerLibraries(); }
};

TEST_F(DisplayTest, OnFrameHook_FiresOncePerPictureWithRisingTimes_When75PictureClipPlays) {
  const std::string File = test::Video75Fixture();
  TDummyPlayer Player;
  TEventRecorder Events(Player);
  std::mutex Lock;
  std::vector<int64_t> Times;
  std::vector<std::pair<int, int>> Sizes;
  Player.SetFrameHook(true);
  Player.SetOnFrameHook([&](TObject *, uint8_t *const APicture[], const int ALinesize[],
                            AVPixelFormat APixFmt, int AWidth, int AHeight, int64_t APTS) {
    // A failed ASSERT inside the lambda leaves only the hook, so that picture is not recorded and
    // the count check after playback fails too.
    ASSERT_NE(APicture[0], nullptr);
    // Rows may be padded, so the line size can exceed the width but must not be below it.
    ASSERT_GE(ALinesize[0], AWidth);
    EXPECT_EQ(APixFmt, AV_PIX_FMT_YUV420P);
    std::lock_guard<std::mutex> Guard(Lock);
    Times.push_back(APTS);
    Sizes.push_back({AWidth, AHeight});
  });
  ASSERT_TRUE(Player.Open(File)) << Player.LastErrMsg();
  ASSERT_TRUE(Events.WaitFor(psEnd));
  // The hook writes to locals of this test, so playback is stopped before they are read and go out
  // of scope.
  Player.Stop(true);

  std::lock_guard<std::mutex> Guard(Lock);
  ASSERT_EQ(Times.size(), 75u);
  for (size_t I = 1; I < Times.size(); ++I)
    EXPECT_GT(Times[I], Times[I - 1]) << "picture " << I;
  EXPECT_EQ(Times.front(), 0);
  // Pictures are numbered 0 to 74 and lie 40000 apart, so the last of the 75 is at 2960000.
  EXPECT_EQ(Times.back(), 74 * 40000);
  for (const auto &Size : Sizes)
    EXPECT_EQ(Size, std::make_pair(320, 240));
}

TEST_F(DisplayTest, CurrentFrame_IsRed_WhenClipIsSolidRed) {
  const std::string File = test::RedFixture();
  TDummyPlayer Player;
  ASSERT_TRUE(Player.Open(File, 0, true)) << Player.LastErrMsg();
  int64_t Pts = -1;
  TBitmap *Bitmap = nullptr;
  // The time stays negative until there is a picture, so zero or more ends the wait, and Bitmap
  // then comes from that same call.
  ASSERT_TRUE(PumpUntil([&] {
    Bitmap = Player.CurrentFrame(Pts);
    return Pts >= 0;
  }));
  ASSERT_EQ(Bitmap->Width(), 320);
  ASSERT_EQ(Bitmap->Height(), 240);
  // Two opposite corners, the centre and a point near the left edge; 319,239 is the last valid
  // pixel of a 320x240 picture.
  for (const auto &[X, Y] : {std::pair{0, 0}, {160, 120}, {319, 239}, {10, 200}}) {
    const TColor C = Bitmap->Pixel(X, Y);
    EXPECT_GE(GetRValue(C), 240) << X << "," << Y;
    EXPECT_LE(GetGValue(C), 16) << X << "," << Y;
    EXPECT_LE(GetBValue(C), 16) << X << "," << Y;
  }
  Player.Stop(true);
}

TEST_F(DisplayTest, CurrentFrame_IsBlackAndTimeless_BeforeAnyPictureAndEmptyWithoutPlayback) {
  TDummyPlayer Player;
  // Starts at 0 so that the -1 expected below can only have been written by the call.
  int64_t Pts = 0;
  TBitmap *Bitmap = Player.CurrentFrame(Pts);
  EXPECT_EQ(Pts, -1);
  EXPECT_TRUE(Bitmap->Empty());
}

TEST_F(DisplayTest, OnVideoHook_PaintedBitmapIsShown_WhenUpdateStaysTrue) {
  const std::string File = test::RedFixture();
  TDummyPlayer Player;
  std::atomic<int> Calls{0};
  Player.SetVideoHook(true);
  Player.SetOnVideoHook([&](TObject *, TBitmap *ABitmap, int64_t, bool &AUpdate) {
    EXPECT_TRUE(AUpdate);
    EXPECT_EQ(ABitmap->Width(), 320);
    // The clip is red, so blue in the current frame can only come from this fill.
    ABitmap->Fill(RGBColor(0, 0, 255));
    ++Calls;
  });
  ASSERT_TRUE(Player.Open(File, 0, true)) << Player.LastErrMsg();
  int64_t Pts = -1;
  TBitmap *Bitmap = nullptr;
  ASSERT_TRUE(PumpUntil([&] {
    Bitmap = Player.CurrentFrame(Pts);
    return Pts >= 0;
  }));
  const TColor C = Bitmap->Pixel(100, 100);
  EXPECT_LE(GetRValue(C), 16);
  EXPECT_GE(GetBValue(C), 240);
  EXPECT_GE(Calls.load(), 1);
  Player.Stop(true);
}

// The picture handed out stays valid while playback goes on and releases
// the queue slots it came from (AddressSanitizer watches the reads).
TEST_F(DisplayTest, CurrentAVFrame_StaysReadable_WhilePlaybackReleasesItsSlot) {
  const std::string File = test::Video75Fixture();
  TDummyPlayer Player;
  TEventRecorder Events(Player);
  ASSERT_TRUE(Player.Open(File)) << Player.LastErrMsg();
  TFramePtr Held;
  // Held keeps its reference for the rest of the test, while the loop below lets playback run to
  // the end.
  ASSERT_TRUE(PumpUntil([&] { return (Held = Player.CurrentAVFrame()) != nullptr; }));
  const int64_t HeldPts = Held->pts;
  int Distinct = 0;
  int64_t Last = -1;
  while (Events.Count(psEnd) == 0) {
    int64_t Pts = -1;
    Player.CurrentFrame(Pts);
    // Counts changes of time, not polls: at 5 ms per poll and 40 ms per picture, the same picture
    // is seen several times.
    if (Pts != Last)
      ++Distinct;
    Last = Pts;
    TFramePtr Now = Player.CurrentAVFrame();
    if (Now) {
      EXPECT_EQ(Now->width, 320);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(Distinct, 10);
  long Sum = 0;
  // Reads the first byte of each row, stepping by line size, so the reads spread over the full
  // height of the plane.
  for (int Y = 0; Y < Held->height; ++Y)
    Sum += Held->data[0][Y * Held->linesize[0]];
  EXPECT_GT(Sum, 0);
  EXPECT_EQ(Held->pts, HeldPts);
  Player.Stop(true);
}

struct TAspectCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters and digits.
  const char *Name;
  // 0 keeps the picture's own proportions, -1 stretches it over the whole window.
  float AspectRatio;
  TRect Expected;
};

class DisplayAspectTest : public DisplayTest, public ::testing::WithParamInterface<TAspectCase> {};

TEST_P(DisplayAspectTest, DisplayRect_FollowsAspectRatio_When1920x1080In640x480) {
  const std::string File = test::FullHDFixture();
  TDummyPlayer Player;
  Player.SetScreenWidth(640);
  Player.SetScreenHeight(480);
  Player.SetAspectRatio(GetParam().AspectRatio);
  ASSERT_TRUE(Player.Open(File, 0, true)) << Player.LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return Player.DisplayRect().Width() > 1; }));
  EXPECT_EQ(Player.DisplayRect(), GetParam().Expected);
  // The whole window maps onto the whole picture.
  EXPECT_EQ(Player.DisplayToActualRect(TRect{0, 0, 640, 480}), (TRect{0, 0, 1920, 1080}));
  Player.Stop(true);
}

// At 640 wide, a 1920x1080 picture is 640 * 1080 / 1920 = 360 high. The 120 rows left over are
// split into 60 above and 60 below, giving rows 60 to 420.
INSTANTIATE_TEST_SUITE_P(Aspect, DisplayAspectTest,
                         ::testing::Values(TAspectCase{"Picture", 0, TRect{0, 60, 640, 420}},
                                           TAspectCase{"Area", -1, TRect{0, 0, 640, 480}}),
                         [](const auto &AInfo) { return std::string(AInfo.param.Name); });

TEST_F(DisplayTest, DisplayToActualRect_ClipsToPicture_WhenRectangleReachesOutside) {
  const std::string File = test::FullHDFixture();
  TDummyPlayer Player;
  // Without playback there is no picture to map onto, so the result is an empty rectangle whatever
  // is passed.
  EXPECT_EQ(Player.DisplayToActualRect(TRect{1, 2, 3, 4}), TRect{});
  Player.SetScreenWidth(640);
  Player.SetScreenHeight(480);
  ASSERT_TRUE(Player.Open(File, 0, true)) << Player.LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return Player.DisplayRect().Width() > 1; }));
  // Corners given the wrong way round, reaching above and left of the picture.
  EXPECT_EQ(Player.DisplayToActualRect(TRect{320, 240, -50, 0}), (TRect{0, 0, 960, 540}));
  // The picture covers rows 60 to 420 at a third of its size. Left is 600 * 3 = 1800 and top (400
  // - 60) * 3 = 1020; 700 and 479 are cut to 640 and 420, giving 1920 and 1080.
  EXPECT_EQ(Player.DisplayToActualRect(TRect{600, 400, 700, 479}), (TRect{1800, 1020, 1920, 1080}));
  Player.Stop(true);
}

TEST_F(DisplayTest, OwnWindow_MadeForPlaybackAndGone_WhenSoftwareRendererStops) {
  const std::string File = test::Video75Fixture();
  TDummyPlayer Player;
  Player.SetWindowTitle("display test");
  ASSERT_TRUE(Player.Open(File)) << Player.LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return Player.ScreenWindow() != nullptr; }));
  // The window can exist before the renderer has a name, and the last check depends on that name,
  // so each gets its own wait.
  ASSERT_TRUE(PumpUntil([&] { return !Player.RenderDriver().empty(); }));
  EXPECT_EQ(std::string(SDL_GetWindowTitle(Player.ScreenWindow())), "display test");
  int W = 0, H = 0;
  SDL_GetWindowSize(Player.ScreenWindow(), &W, &H);
  // No screen size was set, so the window takes the size of the picture.
  EXPECT_EQ(W, 320);
  EXPECT_EQ(H, 240);
  Player.Stop(true);
  // What Stop leaves behind depends on the renderer in use: the window is gone with the software
  // one and kept with others.
  if (Player.RenderDriver() == "software")
    EXPECT_EQ(Player.ScreenWindow(), nullptr);
  else
    EXPECT_NE(Player.ScreenWindow(), nullptr);
}

} // namespace
} // namespace ostrelix
