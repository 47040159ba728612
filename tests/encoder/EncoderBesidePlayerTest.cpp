// An encoder delivering its events to the main thread while a player in the
// same program opens and stops over and over: the player's waits must not
// send the encoder's main-thread events to other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "../transcoder/TranscoderTestSupport.h"
#include "EncoderTestSupport.h"
#include "player/FFPlay.h"

namespace ostrelix::test {
namespace {

// Two paced stream copies run in worker threads while the test's own thread opens and stops a
// player in a loop and serves queued calls through CheckSynchronize. Each encoder event records
// the thread it ran in, and the loop ends once the terminate event with a negative task index sets
// Final. No recorded thread may then differ from the main one.
TEST(EncoderBesidePlayerTest, EveryMainThreadEventRunsInMainThread_WhilePlayerOpensAndStops) {
  LoadEncoderLibraries();
  {
    TFFPlayer Loader;
    ASSERT_TRUE(Loader.LoadAVLib("")) << Loader.LastErrMsg();
    PinLoadedLibraries();
  }
  const std::string Dir = MakeTempFolder("beside_player");
  const std::string Input = ThreeSecondMp4Fixture();
  TFFEncoder Encoder;
  Encoder.SetTriggerEventInMainThread(true);
  Encoder.SetProgressInterval(10);
  // Guards both vectors, since a misdirected event would push from another thread while the main
  // one pushes too.
  std::mutex Lock;
  std::vector<TThreadID> ProgressThreads, TerminateThreads;
  std::atomic<bool> Final{false};
  Encoder.SetOnProgress([&](TObject *, TProgressInfo *) {
    std::lock_guard<std::mutex> Guard(Lock);
    ProgressThreads.push_back(CurrentThreadID());
  });
  Encoder.SetOnTerminate([&](TObject *, const TTerminateInfo &AInfo) {
    {
      std::lock_guard<std::mutex> Guard(Lock);
      TerminateThreads.push_back(CurrentThreadID());
    }
    if (AInfo.TaskIndex < 0)
      Final = true;
  });
  for (int I = 0; I < 2; ++I) {
    ASSERT_EQ(Encoder.AddTask(Input, "-re"), I);
    ASSERT_EQ(Encoder.SetOutput(I, Dir + "/out" + std::to_string(I) + ".mp4", "-c copy"), 0);
  }

  TFFPlayer Player;
  Player.SetAudioDriver("dummy");
  Player.SetVideoDriver("dummy");
  Encoder.Start(2);
  int Cycles = 0;
  while (!Final) {
    ASSERT_TRUE(Player.Open(Input)) << Player.LastErrMsg();
    const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    // With a three-second input read at its own pace, cycles of about 100 ms leave room for far
    // more than the three asked for below.
    while (std::chrono::steady_clock::now() < Until)
      CheckSynchronize(5);
    Player.Stop(true);
    ++Cycles;
  }
  EXPECT_GE(Cycles, 3);
  std::lock_guard<std::mutex> Guard(Lock);
  EXPECT_GE(ProgressThreads.size(), 20u);
  // One event for each of the two tasks and the closing one with the negative index.
  EXPECT_EQ(TerminateThreads.size(), 3u);
  int Elsewhere = 0;
  for (TThreadID Thread : ProgressThreads)
    Elsewhere += Thread != MainThreadID();
  for (TThreadID Thread : TerminateThreads)
    Elsewhere += Thread != MainThreadID();
  EXPECT_EQ(Elsewhere, 0) << "of " << ProgressThreads.size() + TerminateThreads.size()
                          << " events";
}

} // namespace
} // namespace ostrelix::test
