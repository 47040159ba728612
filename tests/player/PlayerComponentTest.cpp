// The player component as an application uses it: its state and position
// events, pausing, single steps, seeks, stream switching, options, and
// what stopping and destroying leave behind.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "PlayerRecorder.h"

namespace ostrelix {
namespace {

using test::PumpUntil;
using test::TDummyPlayer;
using test::TEventRecorder;

class PlayerComponentTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { test::LoadPlayerLibraries(); }
};

// Time of the picture shown now; -1 before the first.
int64_t ShownTime(TCustomPlayer &APlayer) {
  int64_t Pts = -1;
  APlayer.CurrentFrame(Pts);
  return Pts;
}

TEST_F(PlayerComponentTest, OnState_GivesPlayEndStop_WhenClipPlaysToItsEndAndStops) {
  const std::string File = test::Video75Fixture();
  TDummyPlayer Player;
  TEventRecorder Events(Player);
  ASSERT_TRUE(Player.Open(File)) << Player.LastErrMsg();
  ASSERT_TRUE(Events.WaitFor(psEnd));
  Player.Stop(true);
  ASSERT_TRUE(Events.WaitFor(psStop));
  EXPECT_EQ(Events.States(), (std::vector<TPlayState>{psPlay, psEnd, psStop}));
  EXPECT_EQ(Player.PlayState(), psStop);
}

TEST_F(PlayerComponentTest, OnState_RunsInMainThread_WhenTriggerEventInMainThread) {
  const std::string File = test::Video75Fixture();
  TDummyPlayer Player;
  Player.SetTriggerEventInMainThread(true);
  std::mutex Lock;
  std::vector<TPlayState> States;
  std::atomic<int> OutsideMain{0};
  Player.SetOnState([&](TObject *ASender, TPlayState AState) {
    EXPECT_EQ(ASender, &Player);
    if (!IsMainThread())
      ++OutsideMain;
    std::lock_guard<std::mutex> Guard(Lock);
    States.push_back(AState);
  });
  ASSERT_TRUE(Player.Open(File)) << Player.LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> Guard(Lock);
    return !States.empty();
  }));
  EXPECT_EQ(OutsideMain.load(), 0);
  // Stopping with waiting lets the events raised meanwhile run in their own thread.
  Player.Stop(true);
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> Guard(Lock);
    return States.back() == psStop;
  }));
  std::lock_guard<std::mutex> Guard(Lock);
  EXPECT_EQ(States.front(), psPlay);
}

TEST_F(PlayerComponentTest, OnPosition_ArrivesRisingOverThePlayback_WhilePlaying) {
  const std::string File = test::Video75Fixture();
  TDummyPlayer Player;
  TEventRecorder Events(Player);
  ASSERT_TRUE(Player.Open(File)) << Player.LastErrMsg();
  ASSERT_TRUE(Events.WaitFor(psEnd));
  Player.Stop(true);
  const std::vector<int64_t> Positions = Events.Positions();
  // Reported whenever the position moved by more than PositionInterval
  // (30 ms) over a 3 s clip of 40 ms pictures: most pictures give one.
  ASSERT_GE(Positions.size(), 30u);
  // Until two pictures are queued the position follows the audio clock,
  // then the video clock, which may be behind it then: one step back at
  // that hand-over, early in the playback, and nowhere else.
  int StepsBack = 0;
  for (size_t I = 1; I < Positions.size(); ++I)
    if (Positions[I] <= Positions[I - 1]) {
      ++StepsBack;
      EXPECT_LT(Positions[I - 1], 500000) << I;
    }
  EXPECT_LE(StepsBack, 1);
  EXPECT_LE(Positions.front(), 40000);
  EXPECT_GE(Positions.back(), 2900000);
  EXPECT_LE(Positions.back(), 3000000);
}

// A playback's psStop is delivered also when the next Open follows at once:
// each playback keeps its own pending events, and the next one's are
// delivered after them. With delivery in the main thread and without.
TEST_F(PlayerComponentTest, OnState_DeliversEveryStop_WhenOpenFollowsStopAtOnce) {
  const std::string File = test::Video75Fixture();
  for (const bool InMainThread : {false, true}) {
    TDummyPlayer Player;
    Player.SetTriggerEventInMainThread(InMainThread);
    TEventRecorder Events(Player);
    for (int I = 0; I < 2; ++I) {
      ASSERT_TRUE(Player.Open(File)) << Player.LastErrMsg();
      Player.Stop(true);
    }
    ASSERT_TRUE(Player.Open(File)) << Player.LastErrMsg();
    ASSERT_TRUE(Events.WaitFor(psStop, 2)) << InMainThread;
    Player.Stop(true);
    ASSERT_TRUE(Events.WaitFor(psStop, 3)) << InMainThread;
    EXPECT_EQ(Events.States(),
              (std::vector<TPlayState>{psPlay, psStop, psPlay, psStop, psPlay, psStop}))
        << InMainThread;
  }
}

TEST_F(PlayerComponentTest, TogglePause_PostsPauseThenResume_AndPictureHoldsMeanwhile) {
  const std::string File = test::Video75Fixture();
  TDummyPlayer Player;
  TEventRecorder Events(Player);
  ASSERT_TRUE(Player.Open(File)) << Player.LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return ShownTime(Player) > 200000; }));
  Player.TogglePause();
  ASSERT_TRUE(Events.WaitFor(psPause));
  EXPECT_TRUE(Player.Paused());
  const int64_t Held = ShownTime(Player);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ShownTime(Player), Held);
  Player.TogglePause();
  ASSERT_TRUE(Events.WaitFor(psResume));
  EXPECT_FALSE(Player.Paused());
  ASSERT_TRUE(PumpUntil([&] { return ShownTime(Player) > Held; }));
  Player.Stop(true);
  ASSERT_TRUE(Events.WaitFor(psStop));
  EXPECT_EQ(Events.States(), (std::vector<TPlayState>{psPlay, psPause, psResume, psStop}));
}

TEST_F(PlayerComponentTest, StepToNextFrame_ShowsOnePictureAndPostsStepOnce_WhenPaused) {
  const std::string File = test::Video75Fixture();
  TDummyPlayer Player;
  TEventRecorder Events(Player);
  ASSERT_TRUE(Player.Open(File, 0, true)) << Player.LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return ShownTime(Player) == 0; }));
  ASSERT_TRUE(Events.WaitFor(psPause));

  for (int Step = 1; Step <= 3; ++Step) {
    Player.StepToNextFrame();
    ASSERT_TRUE(PumpUntil([&] { return ShownTime(Player) == Step * 40000; })) << Step;
    ASSERT_TRUE(PumpUntil([&] { return Player.Paused(); }));
    // The step is over: no further picture comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ShownTime(Player), Step * 40000);
  }
  // Stepping again before resuming posts nothing new.
  EXPECT_EQ(Events.Count(psStep), 1);
  Player.Resume();
  ASSERT_TRUE(Events.WaitFor(psResume));
  Player.StepToNextFrame();
  ASSERT_TRUE(Events.WaitFor(psStep, 2));
  Player.Stop(true);
}

struct TSeekCase {
  const char *Name;
  bool Paused;
  int64_t Target;
};

class PlayerSeekTest : public PlayerComponentTest,
                       public ::testing::WithParamInterface<TSeekCase> {};

TEST_P(PlayerSeekTest, Seek_LandsWithinOnePicture_WhenWaitingForItsEnd) {
  const std::string File = test::Video75Fixture();
  TDummyPlayer Player;
  ASSERT_TRUE(Player.Open(File, 0, GetParam().Paused)) << Player.LastErrMsg();
  // Playing, the seek goes back from well past its target.
  const int64_t Before = GetParam().Paused ? 0 : 1200000;
  ASSERT_TRUE(PumpUntil([&] { return ShownTime(Player) >= Before; }));
  Player.Seek(GetParam().Target, TSeekFlags(), true);
  ASSERT_TRUE(PumpUntil([&] {
    const int64_t Shown = ShownTime(Player);
    return Shown >= GetParam().Target - 40000 && Shown <= GetParam().Target + 80000;
  })) << ShownTime(Player);
  if (GetParam().Paused) {
    // Paused, the first picture of the new place is shown and stays.
    const int64_t Shown = ShownTime(Player);
    EXPECT_LE(std::llabs(Shown - GetParam().Target), 40000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ShownTime(Player), Shown);
  }
  Player.Stop(true);
}

INSTANTIATE_TEST_SUITE_P(Seeks, PlayerSeekTest,
                         ::testing::Values(TSeekCase{"PausedForward", true, 2000000},
                                           TSeekCase{"PausedMid", true, 1240000},
                                           TSeekCase{"PlayingBack", false, 400000}),
                         [](const auto &AInfo) { return std::string(AInfo.param.Name); });

TEST_F(PlayerComponentTest, Destroy_RaisesNoFurtherEvent_WhenDestroyedDuringPlayback) {
  const std::string File = test::Video75Fixture();
  std::atomic<bool> Destroyed{false};
  std::atomic<int> Late{0};
  auto Player = std::make_unique<TDummyPlayer>();
  const auto Count = [&] {
    if (Destroyed)
      ++Late;
  };
  Player->SetOnState([&](TObject *, TPlayState) { Count(); });
  Player->SetOnPosition([&](TObject *, int64_t) { Count(); });
  Player->SetFrameHook(true);
  Player->SetOnFrameHook(
      [&](TObject *, uint8_t *const *, const int *, AVPixelFormat, int, int, int64_t) { Count(); });
  Player->SetOnVideoRender([&](TObject *) { Count(); });
  ASSERT_TRUE(Player->Open(File)) << Player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return Player->CurrentPTS() > 300000; }));
  const int Threads = test::ThreadCount();
  Player.reset();
  Destroyed = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Late.load(), 0);
  EXPECT_LT(test::ThreadCount(), Threads);
}

TEST_F(PlayerComponentTest, OpenStop_LeavesNoThreadBehind_After50Cycles) {
  const std::string File = test::Video75Fixture();
  const int Before = test::ThreadCount();
  {
    TDummyPlayer Player;
    TEventRecorder Events(Player);
    for (int I = 0; I < 50; ++I) {
      ASSERT_TRUE(Player.Open(File)) << I << ": " << Player.LastErrMsg();
      if (I % 2) {
        ASSERT_TRUE(PumpUntil([&] { return Player.CurrentPTS() >= 0; }));
      }
      Player.Stop(true);
      EXPECT_EQ(Player.PlayState(), psStop);
    }
    // A stop not yet delivered when the next open clears the ring is dropped.
    EXPECT_TRUE(Events.WaitFor(psStop));
  }
  // SDL's own threads may take a moment to end after its last client left.
  EXPECT_TRUE(PumpUntil([&] { return test::ThreadCount() <= Before; }, 10))
      << test::ThreadCount() << " threads, " << Before << " before";
}

TEST_F(PlayerComponentTest, StreamIndexSetters_RefuseWithTheirText_WhenIndexDoesNotFit) {
  const std::string File = test::ShortAVFixture(); // video 0, audio 1
  TDummyPlayer Player;
  EXPECT_FALSE(Player.SetAudioStreamIndex(0));
  EXPECT_EQ(Player.LastErrMsg(), "the current stream is invalid.");
  ASSERT_TRUE(Player.Open(File, 0, true)) << Player.LastErrMsg();
  ASSERT_EQ(Player.VideoStreamIndex(), 0);
  ASSERT_EQ(Player.AudioStreamIndex(), 1);
  const struct {
    bool (TCustomPlayer::*Setter)(int);
    int Index;
    const char *Error;
  } Cases[] = {
      {&TCustomPlayer::SetAudioStreamIndex, 0, "the stream type is not matched."},
      {&TCustomPlayer::SetVideoStreamIndex, 1, "the stream type is not matched."},
      {&TCustomPlayer::SetAudioStreamIndex, 2, "the stream index is invalid."},
      {&TCustomPlayer::SetVideoStreamIndex, -1, "the stream index is invalid."},
      {&TCustomPlayer::SetSubtitleStreamIndex, 0, "the stream type is not matched."},
  };
  for (const auto &Case : Cases) {
    EXPECT_FALSE((Player.*Case.Setter)(Case.Index)) << Case.Error;
    EXPECT_EQ(Player.LastErrMsg(), Case.Error);
  }
  EXPECT_TRUE(Player.SetAudioStreamIndex(1)); // the same stream: nothing to do
  EXPECT_EQ(Player.AudioStreamIndex(), 1);
  Player.Stop(true);
}

TEST_F(PlayerComponentTest, DefaultOptions_AppliesPairsAndSkipsLooseWords) {
  TDummyPlayer Player;
  test::TLogLines Lines;
  EXPECT_TRUE(Player.DefaultOptions(""));
  EXPECT_TRUE(Player.DefaultOptions("-threads 2 junk -lowres"));
  EXPECT_EQ(Lines.Count("Invalid option found while parsing options, ignore"), 1);
  EXPECT_FALSE(Player.DefaultOptions("-no_such_option 1"));
}

TEST_F(PlayerComponentTest, ShowMode_SwitchesVideoToWavesAndBack_WhileVideoPlays) {
  const std::string File = test::Video75Fixture();
  TDummyPlayer Player;
  ASSERT_TRUE(Player.Open(File, 0, true)) << Player.LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return ShownTime(Player) >= 0; }));
  TVideoState *is = Player.State();
  EXPECT_EQ(is->show_mode, SHOW_MODE_VIDEO);
  Player.ToggleAudioDisplay();
  EXPECT_EQ(is->show_mode, SHOW_MODE_WAVES);
  Player.SetShowMode(smDefault);
  EXPECT_EQ(is->show_mode, SHOW_MODE_VIDEO);
  Player.Stop(true);
}

} // namespace
} // namespace ostrelix
