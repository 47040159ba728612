// A storm of control calls at random moments over good, truncated and
// damaged short files: open, pause, resume, seek, step, pitch, speed,
// volume, stop with and without waiting, the host window's close and
// destroying the player, while playbacks also end on their own (rtStop).
// Nothing may crash, hang past a bounded wait or (in the sanitizer passes)
// be reported, and each playback's state events must come in a valid order
// ending with exactly one psStop.
//
// Reproducible: the seed is printed; OSTRELIX_STORM_SEED and
// OSTRELIX_STORM_ROUNDS replay or lengthen a run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "PlayerRecorder.h"

namespace ostrelix {
namespace {

using test::PumpUntil;

// The test player, with the host window's close (the stream-abort request).
class TStormPlayer : public test::TDummyPlayer {
public:
  ~TStormPlayer() override { StopForDestruction(); }
  void Close() { PostStreamAbort(); }
};

int EnvOr(const char *AName, int ADefault) {
  const char *Text = std::getenv(AName);
  return Text && *Text ? std::atoi(Text) : ADefault;
}

// Aborts the process with a message when a round takes longer than the
// bound: a hang must not pass as a slow run.
class TWatchdog {
public:
  explicit TWatchdog(int ASeconds) : FSeconds(ASeconds), FThread([this] { Run(); }) {}
  ~TWatchdog() {
    {
      std::lock_guard<std::mutex> Guard(FLock);
      FDone = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  void Enter(const std::string &AWhat) {
    std::lock_guard<std::mutex> Guard(FLock);
    FWhat = AWhat;
    FSince = std::chrono::steady_clock::now();
    FChanged.notify_all();
  }

private:
  void Run() {
    std::unique_lock<std::mutex> Guard(FLock);
    while (!FDone) {
      FChanged.wait_for(Guard, std::chrono::milliseconds(200));
      if (!FDone && std::chrono::steady_clock::now() - FSince > std::chrono::seconds(FSeconds)) {
        std::fprintf(stderr, "storm: hung for %d s in %s\n", FSeconds, FWhat.c_str());
        std::abort();
      }
    }
  }
  const int FSeconds;
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FDone = false;
  std::string FWhat;
  std::chrono::steady_clock::time_point FSince = std::chrono::steady_clock::now();
  std::thread FThread;
};

// The states one player delivered, checked playback by playback: a playback
// ends with exactly one psStop; psPlay, when it was not replaced by a later
// state before delivery, comes first. Destroying a player detaches its
// handlers before it stops, so a playback still running then ends without
// a delivered stop (only the last one can).
std::string CheckStates(const std::vector<TPlayState> &AStates, int AStarted, bool AMayBeCut) {
  std::ostringstream Problems;
  int Stops = 0;
  bool Fresh = true;
  for (size_t I = 0; I < AStates.size(); ++I) {
    const TPlayState S = AStates[I];
    if (S == psPlay && !Fresh)
      Problems << "psPlay inside a playback at " << I << "; ";
    Fresh = false;
    if (S == psStop) {
      ++Stops;
      Fresh = true;
    }
  }
  if (!AMayBeCut && !AStates.empty() && AStates.back() != psStop)
    Problems << "the last state is not psStop; ";
  if (Stops != AStarted && !(AMayBeCut && Stops == AStarted - 1))
    Problems << Stops << " stops for " << AStarted << " playbacks; ";
  if (!Problems.str().empty()) {
    static const char *const Names[] = {"Play", "Pause", "Resume", "Step", "Stop", "End"};
    Problems << "states:";
    for (const TPlayState S : AStates)
      Problems << " " << Names[S];
  }
  return Problems.str();
}

class PlayerStormTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    test::LoadPlayerLibraries();
    FGood = test::AVFixtureOf("storm_av.mp4", "0.6");
    FAudio = test::MakeFixture("storm_audio.m4a", {"-f", "lavfi", "-i",
                                                   "sine=frequency=440:sample_rate=44100", "-t",
                                                   "0.6", "-c:a", "aac"});
    const std::string Bytes = test::ReadFile(FGood);
    FTruncated = test::FixturePath("storm_truncated.mp4");
    test::WriteFile(FTruncated, Bytes.substr(0, Bytes.size() * 2 / 5));
    std::string Damaged = Bytes;
    std::mt19937 Noise(5);
    for (size_t I = Damaged.size() / 4; I < Damaged.size(); I += 97)
      Damaged[I] = char(Noise());
    FDamaged = test::FixturePath("storm_damaged.mp4");
    test::WriteFile(FDamaged, Damaged);
  }
  static inline std::string FGood, FAudio, FTruncated, FDamaged;
};

TEST_F(PlayerStormTest, RandomControls_NeverCrashOrHang_AndEachPlaybackEndsWithOneStop) {
  const unsigned Seed = unsigned(EnvOr("OSTRELIX_STORM_SEED", 23));
  const int Rounds = EnvOr("OSTRELIX_STORM_ROUNDS", 300);
  std::printf("storm: seed %u, %d rounds\n", Seed, Rounds);
  std::mt19937 Random(Seed);
  const auto Pick = [&](int ACount) { return int(Random() % unsigned(ACount)); };
  const std::string Files[] = {FGood, FGood, FAudio, FTruncated, FDamaged};

  TWatchdog Watchdog(60);
  std::unique_ptr<TStormPlayer> Player;
  std::unique_ptr<test::TEventRecorder> Events;
  int Started = 0; // playbacks of the current player
  int Players = 0;
  const auto Retire = [&](const char *AHow) {
    if (!Player)
      return;
    Watchdog.Enter(AHow);
    // Half the players are stopped first and all their stops awaited; the
    // others are destroyed as they are, which may cut the last playback's
    // events short.
    const bool StopFirst = Pick(2) == 0;
    if (StopFirst) {
      Player->Stop(true);
      EXPECT_TRUE(PumpUntil([&] { return Events->Count(psStop) >= Started; }, 30))
          << "player " << Players << ": " << Events->Count(psStop) << " stops for " << Started;
    }
    Player.reset();
    const std::string Problems = CheckStates(Events->States(), Started, !StopFirst);
    EXPECT_TRUE(Problems.empty()) << "player " << Players << ": " << Problems;
    Events.reset();
    Started = 0;
  };

  for (int Round = 0; Round < Rounds; ++Round) {
    if (!Player) {
      Player = std::make_unique<TStormPlayer>();
      Player->SetTriggerEventInMainThread(Pick(2) == 0);
      Events = std::make_unique<test::TEventRecorder>(*Player);
      ++Players;
    }
    Player->SetRepeatType(Pick(2) ? rtStop : rtNone);
    const std::string &File = Files[Pick(5)];
    Watchdog.Enter("Open of round " + std::to_string(Round));
    if (Player->Open(File, 0, Pick(4) == 0))
      ++Started;
    for (int Step = 0, Steps = 1 + Pick(5); Step < Steps; ++Step) {
      const int Action = Pick(13);
      Watchdog.Enter("action " + std::to_string(Action) + " of round " + std::to_string(Round));
      switch (Action) {
      case 0:
        Player->Pause();
        break;
      case 1:
        Player->Resume();
        break;
      case 2:
        Player->Seek(int64_t(Pick(600)) * 1000, TSeekFlags(), Pick(2) == 0);
        break;
      case 3:
        Player->StepToNextFrame();
        break;
      case 4:
        Player->SetAudioPitch(Pick(2) ? 1.0f : 1.5f);
        break;
      case 5:
        Player->SetPlaybackSpeed(Pick(2) ? 1.0 : 2.0);
        break;
      case 6:
        Player->SetAudioVolume(Pick(129));
        break;
      case 7:
        Player->Stop(false);
        break;
      case 8:
        Player->Stop(true);
        break;
      case 9:
        Player->Close();
        break;
      case 10:
        Retire("destroy");
        break;
      default:
        // Let it play, sometimes to its end.
        break;
      }
      if (!Player)
        break;
      const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Pick(20));
      PumpUntil([&] { return std::chrono::steady_clock::now() >= Until; });
    }
  }
  Retire("the last destroy");
  std::printf("storm: %d players\n", Players);
}

} // namespace
} // namespace ostrelix
