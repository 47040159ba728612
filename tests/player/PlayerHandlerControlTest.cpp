// Control calls made from inside the player's own events: stop (waiting and
// not), pause and resume, detaching the event, opening again and destroying
// the player, from OnState, OnPosition, OnFileOpen and OnAudioHook, with
// main-thread delivery on and off. Each case must come back (a watchdog ends
// a hang with the case's name) and the player must then play the next file
// normally.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "PlayerRecorder.h"
#include "PlayerTestSupport.h"
#include "Watchdog.h"

namespace ostrelix {
namespace {

using test::PumpUntil;
using test::TDummyPlayer;

enum TPlayerEvent { peState, pePosition, peFileOpen, peAudioHook };
const char *const PlayerEventNames[] = {"OnState", "OnPosition", "OnFileOpen", "OnAudioHook"};

enum TPlayerControl { pcStopWait, pcStopNoWait, pcPauseResume, pcDetach, pcOpenAgain, pcDestroy };
const char *const PlayerControlNames[] = {"Stop(true)",      "Stop(false)",  "Pause+Resume",
                                          "SetOnX(nullptr)", "Open(again)", "destroy"};

struct TPlayerCase {
  TPlayerEvent Event;
  TPlayerControl Control;
  bool InMain;
  std::string Name() const {
    return std::string(PlayerControlNames[Control]) + " from " + PlayerEventNames[Event] +
           (InMain ? ", main-thread delivery" : ", delivery here");
  }
};

class PlayerHandlerControlTest : public ::testing::TestWithParam<TPlayerEvent> {
protected:
  static void SetUpTestSuite() { test::LoadPlayerLibraries(); }
  void SetUp() override { File = test::ShortAVFixture(); }

  // Attaches AAction to the case's event; it runs once, at the first call.
  void Attach(TDummyPlayer &APlayer, TPlayerEvent AEvent, std::function<void()> AAction) {
    auto Once = [this, Action = std::move(AAction)] {
      if (!Acted.exchange(true)) {
        Action();
        ActionEnded = true;
      }
    };
    switch (AEvent) {
    case peState:
      APlayer.SetOnState([Once](TObject *, TPlayState) { Once(); });
      break;
    case pePosition:
      APlayer.SetOnPosition([Once](TObject *, int64_t) { Once(); });
      break;
    case peFileOpen:
      APlayer.SetOnFileOpen([Once](TObject *, int64_t, int, int, int &, int &) { Once(); });
      break;
    case peAudioHook:
      APlayer.SetAudioHook(true);
      APlayer.SetOnAudioHook([Once](TObject *, int64_t, uint8_t *, int, int, int) { Once(); });
      break;
    }
  }

  static void Detach(TDummyPlayer &APlayer, TPlayerEvent AEvent) {
    switch (AEvent) {
    case peState:
      APlayer.SetOnState(nullptr);
      break;
    case pePosition:
      APlayer.SetOnPosition(nullptr);
      break;
    case peFileOpen:
      APlayer.SetOnFileOpen(nullptr);
      break;
    case peAudioHook:
      APlayer.SetOnAudioHook(nullptr);
      break;
    }
  }

  void RunCase(const TPlayerCase &C) {
    SCOPED_TRACE(C.Name());
    test::TWatchdog Watchdog(C.Name(), 60);
    Acted = false;
    ActionEnded = false;
    auto Player = std::make_unique<TDummyPlayer>();
    Player->SetTriggerEventInMainThread(C.InMain);
    TDummyPlayer *Raw = Player.get();
    Attach(*Player, C.Event, [&, Raw] {
      switch (C.Control) {
      case pcStopWait:
        Raw->Stop(true);
        break;
      case pcStopNoWait:
        Raw->Stop(false);
        break;
      case pcPauseResume:
        Raw->Pause();
        Raw->Resume();
        break;
      case pcDetach:
        Detach(*Raw, C.Event);
        break;
      case pcOpenAgain:
        OpenedFromHandler = Raw->TryOpen(File);
        break;
      case pcDestroy:
        Player.reset();
        break;
      }
    });
    // Opened in the background, so that no call of the test's own is on
    // the stack when a handler destroys the player.
    ASSERT_TRUE(Player->TryOpen(File)) << Player->LastErrMsg();
    ASSERT_TRUE(PumpUntil([&] { return ActionEnded.load(); })) << "the event never came";
    if (C.Control == pcDestroy) {
      EXPECT_EQ(Player, nullptr);
      return;
    }
    if (C.Control == pcStopWait || C.Control == pcStopNoWait) {
      EXPECT_TRUE(PumpUntil([&] { return Player->PlayState() == psStop; })) << "not stopped";
    }
    // The reading and the audio thread cannot be stopped and awaited from
    // their own events: an open there is refused; elsewhere it opens.
    if (C.Control == pcOpenAgain) {
      EXPECT_EQ(OpenedFromHandler.load(), C.Event == peState || C.Event == pePosition)
          << Player->LastErrMsg();
    }
    // The player now stops and plays the next file.
    Player->Stop(true);
    EXPECT_EQ(Player->PlayState(), psStop);
    test::TEventRecorder Events(*Player);
    ASSERT_TRUE(Player->Open(File)) << Player->LastErrMsg();
    EXPECT_TRUE(PumpUntil([&] { return Player->CurrentPTS() > 0; })) << "no picture after";
    Player->Stop(true);
    EXPECT_TRUE(Events.WaitFor(psStop));
  }

  std::string File;
  std::atomic<bool> Acted{false};
  std::atomic<bool> ActionEnded{false};
  std::atomic<bool> OpenedFromHandler{false};
};

// The reading and the audio thread raise OnFileOpen and OnAudioHook; the
// player's destruction joins them, so those handlers may not destroy it.
TEST_P(PlayerHandlerControlTest, ControlCall_ComesBackAndPlayerPlaysOn_FromEveryEvent) {
  const bool MayDestroy = GetParam() == peState || GetParam() == pePosition;
  for (const bool InMain : {false, true})
    for (int Control = pcStopWait; Control <= (MayDestroy ? pcDestroy : pcOpenAgain); ++Control)
      RunCase({GetParam(), static_cast<TPlayerControl>(Control), InMain});
}

INSTANTIATE_TEST_SUITE_P(Events, PlayerHandlerControlTest,
                         ::testing::Values(peState, pePosition, peFileOpen, peAudioHook),
                         [](const auto &AInfo) { return std::string(PlayerEventNames[AInfo.param]); });

} // namespace
} // namespace ostrelix
