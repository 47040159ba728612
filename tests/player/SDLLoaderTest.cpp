// The process-wide start and stop of SDL for several players, driver choice
// through the environment, and the loader after SDL2 is unloaded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "PlayerTestSupport.h"
#include "foundation/SDL2Stubs.h"

namespace ostrelix {
namespace {

class SDLLoaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::LoadPlayerLibraries();
    // A failure here skips the test body, which would otherwise call SDL functions that are not
    // there.
    ASSERT_TRUE(FFLoader.Loaded(SDL2));
  }
  // SDL's state belongs to the whole process, so every client is dropped here to let the next test
  // begin with SDL stopped.
  void TearDown() override { SDLLoader().QuitAll(); }

  // Sets the wanted driver names and nothing more; SDL starts when a test calls InitSDL.
  static std::unique_ptr<TFFBasePlayer> MakePlayer(const std::string &AAudio,
                                                   const std::string &AVideo) {
    auto Player = std::make_unique<TFFBasePlayer>();
    Player->SetAudioDriver(AAudio);
    Player->SetVideoDriver(AVideo);
    return Player;
  }
  // SDL_WasInit returns a mask of the running subsystems, so any single one left over counts as
  // running.
  static bool SDLRunning() { return SDL_WasInit(SDL_INIT_EVERYTHING) != 0; }
};

TEST_F(SDLLoaderTest, Init_KeepsFirstDrivers_WhenSecondPlayerAsksForOthers) {
  auto First = MakePlayer("dummy", "dummy");
  auto Second = MakePlayer("disk", "offscreen");
  ASSERT_TRUE(First->InitSDL()) << First->LastErrMsg();
  EXPECT_EQ(SDLLoader().CurrentAudioDriver(), "dummy");
  EXPECT_EQ(SDLLoader().CurrentVideoDriver(), "dummy");

  // Joining succeeds although other drivers were asked for; the second player becomes a client of
  // what already runs.
  ASSERT_TRUE(Second->InitSDL()) << Second->LastErrMsg();
  EXPECT_EQ(SDLLoader().CurrentAudioDriver(), "dummy");
  EXPECT_EQ(SDLLoader().CurrentVideoDriver(), "dummy");
  EXPECT_TRUE(Second->SDLWasInit());

  // The player that started SDL leaves first, which must not stop it for the one that remains.
  First.reset();
  EXPECT_TRUE(SDLRunning());
  EXPECT_EQ(SDLLoader().CurrentAudioDriver(), "dummy");
  // The last client's end stops SDL and clears the driver name.
  Second.reset();
  EXPECT_FALSE(SDLRunning());
  EXPECT_EQ(SDLLoader().CurrentAudioDriver(), "");
}

TEST_F(SDLLoaderTest, Init_StartsWithListedDriver_WhenNameDiffersInLetterCase) {
  auto Player = MakePlayer("DUMMY", "Dummy");
  ASSERT_TRUE(Player->InitSDL()) << Player->LastErrMsg();
  // The name reported is the one from SDL's list, not the spelling the player gave.
  EXPECT_EQ(SDLLoader().CurrentAudioDriver(), "dummy");
  EXPECT_EQ(SDLLoader().CurrentVideoDriver(), "dummy");
  // The dummy audio driver offers one output device.
  EXPECT_FALSE(Player->AudioDevices().empty());
}

TEST_F(SDLLoaderTest, Init_FailsWithoutStarting_WhenDriverIsNotListed) {
  struct TCase {
    const char *Audio;
    const char *Video;
    const char *Message;
  };
  // One case for each kind of driver, with the other kind valid, so the message shows which check
  // refused.
  const TCase Cases[] = {
      {"x", "dummy", "Audio driver \"x\" not available"},
      {"dummy", "no-such-video", "Video driver \"no-such-video\" not available"},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Message);
    auto Player = MakePlayer(C.Audio, C.Video);
    EXPECT_FALSE(Player->InitSDL());
    EXPECT_EQ(Player->LastErrMsg(), C.Message);
    // The loader and the player asking both keep the text.
    EXPECT_EQ(SDLLoader().LastErrMsg(), C.Message);
    EXPECT_FALSE(SDLRunning());
    EXPECT_FALSE(SDLLoader().WasInit(Player.get()));
  }
}

TEST_F(SDLLoaderTest, Init_RemovesDriverVariable_WhenNameIsEmpty) {
  // Stands for a value inherited from the environment; the last argument overwrites one already
  // set.
  setenv("SDL_AUDIODRIVER", "left-over", 1);
  auto Player = MakePlayer("", "dummy");
  // Not asserted, because the checks on the variables hold whether or not SDL starts.
  const bool Started = Player->InitSDL();
  EXPECT_EQ(std::getenv("SDL_AUDIODRIVER"), nullptr);
  // A null pointer must end the test here, before the string comparison reads it.
  ASSERT_NE(std::getenv("SDL_VIDEODRIVER"), nullptr);
  EXPECT_STREQ(std::getenv("SDL_VIDEODRIVER"), "dummy");
  // Whether SDL finds a default audio driver depends on the machine; a
  // failure must carry SDL's own text.
  if (!Started) {
    EXPECT_EQ(Player->LastErrMsg().rfind("Could not initialize SDL2: ", 0), 0u);
  }
}

TEST_F(SDLLoaderTest, Quit_StopsSDLForEveryClient_WhenClientIsNil) {
  auto First = MakePlayer("dummy", "dummy");
  auto Second = MakePlayer("dummy", "dummy");
  ASSERT_TRUE(First->InitSDL());
  ASSERT_TRUE(Second->InitSDL());
  // Null names no single client but all of them, so both players lose SDL at once.
  SDLLoader().Quit(nullptr);
  EXPECT_FALSE(SDLRunning());
  EXPECT_FALSE(First->SDLWasInit());
  EXPECT_FALSE(Second->SDLWasInit());
  // Each can start it again on its own.
  ASSERT_TRUE(Second->InitSDL());
  // The second player alone is enough to start SDL afresh; the first has not joined again.
  EXPECT_TRUE(SDLRunning());
}

TEST_F(SDLLoaderTest, Init_StartsSDLOnce_WhenPlayersStartAtTheSameMoment) {
  constexpr int Count = 4;
  std::vector<std::unique_ptr<TFFBasePlayer>> Players;
  // Players 0 and 2 ask for dummy, 1 and 3 for disk, so the threads compete over the driver as
  // well.
  for (int I = 0; I < Count; ++I)
    Players.push_back(MakePlayer(I % 2 ? "disk" : "dummy", "dummy"));
  std::atomic<int> Ready{0};
  std::atomic<int> Started{0};
  std::vector<std::thread> Threads;
  // The pointer is copied into the lambda because P refers to the next player in the following
  // round.
  for (auto &P : Players)
    Threads.emplace_back([&, Player = P.get()] {
      ++Ready;
      // Holds every thread until all four have arrived, so that the InitSDL calls overlap as much
      // as possible.
      while (Ready < Count)
        std::this_thread::yield();
      Started += Player->InitSDL();
      // SDL keeps per-thread data (its error text) for threads it did not start.
      SDL_TLSCleanup();
    });
  for (auto &T : Threads)
    T.join();
  // Each success adds one, so all four must have succeeded, including those that found SDL already
  // running.
  EXPECT_EQ(Started, Count);
  // Whichever thread comes first decides the driver, so either name is accepted, but it must stay
  // the same below.
  const std::string Driver = SDLLoader().CurrentAudioDriver();
  EXPECT_TRUE(Driver == "dummy" || Driver == "disk") << Driver;
  // One start: leaving all but one client keeps SDL running with its driver.
  for (int I = 0; I < Count - 1; ++I) {
    Players[I].reset();
    EXPECT_TRUE(SDLRunning());
    EXPECT_EQ(SDLLoader().CurrentAudioDriver(), Driver);
  }
  // With the fourth client gone none is left, and SDL stops.
  Players.back().reset();
  EXPECT_FALSE(SDLRunning());
}

TEST_F(SDLLoaderTest, Init_FailsWithNotLoaded_AfterSDL2IsUnloaded) {
  auto Player = MakePlayer("dummy", "dummy");
  ASSERT_TRUE(Player->InitSDL());
  // Shows that the empty lists below come from the unload and not from a machine without drivers.
  ASSERT_FALSE(SDLLoader().AudioDrivers().empty());
  FFLoader.Unload(SDL2);
  EXPECT_TRUE(SDLLoader().AudioDrivers().empty());
  EXPECT_TRUE(SDLLoader().VideoDrivers().empty());
  const SDL_version Version = SDLLoader().SDLVersion();
  // The parts cannot be negative, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(Version.major + Version.minor + Version.patch, 0);
  EXPECT_FALSE(SDLLoader().Init(Player.get(), "dummy", "dummy"));
  EXPECT_EQ(SDLLoader().LastErrMsg(), "SDL2 not loaded.");
  EXPECT_FALSE(Player->SDLWasInit());
  // The loader was called directly, yet the player passed as client carries the message too.
  EXPECT_EQ(Player->LastErrMsg(), "SDL2 not loaded.");

  // Loading again brings the lists and version back, and the same player can start SDL once more.
  ASSERT_TRUE(FFLoader.Load(SDL2)) << FFLoader.LastErrMsg();
  EXPECT_FALSE(SDLLoader().AudioDrivers().empty());
  EXPECT_EQ(SDLLoader().SDLVersion().major, 2);
  EXPECT_TRUE(Player->InitSDL()) << Player->LastErrMsg();
}

} // namespace
} // namespace ostrelix
