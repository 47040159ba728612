// Helpers of the player component tests: a player on SDL's dummy drivers,
// a recorder of the events it raises, and the video fixtures.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "PlayerTestSupport.h"
#include "player/FFPlay.h"

namespace ostrelix::test {

// A player drawing into SDL's dummy video driver (a window without a
// screen) and playing into the dummy audio driver; events are raised in the
// event thread unless a test asks for the main thread.
class TDummyPlayer : public TFFPlayer {
public:
  // The playback threads make virtual calls until playback stops.
  ~TDummyPlayer() override { StopForDestruction(); }
  TDummyPlayer() {
    SetAudioDriver("dummy");
    SetVideoDriver("dummy");
    SetTriggerEventInMainThread(false);
  }
  TVideoState *State() const { return FVideoState; }
};

// What the player raised, in order. Handlers run in any thread.
class TEventRecorder {
public:
  explicit TEventRecorder(TCustomPlayer &APlayer) {
    APlayer.SetOnState([this](TObject *, TPlayState AState) {
      std::lock_guard<std::mutex> Guard(FLock);
      FStates.push_back(AState);
    });
    APlayer.SetOnPosition([this](TObject *, int64_t APTS) {
      std::lock_guard<std::mutex> Guard(FLock);
      FPositions.push_back(APTS);
    });
  }
  // The last call of a delivering thread that has ended since is seen
  // through the lock; the player is stopped (or gone) by now.
  ~TEventRecorder() { std::lock_guard<std::mutex> Guard(FLock); }
  TEventRecorder(const TEventRecorder &) = delete;
  TEventRecorder &operator=(const TEventRecorder &) = delete;
  std::vector<TPlayState> States() {
    std::lock_guard<std::mutex> Guard(FLock);
    return FStates;
  }
  std::vector<int64_t> Positions() {
    std::lock_guard<std::mutex> Guard(FLock);
    return FPositions;
  }
  int Count(TPlayState AState) {
    std::lock_guard<std::mutex> Guard(FLock);
    int N = 0;
    for (TPlayState S : FStates)
      N += S == AState;
    return N;
  }
  bool WaitFor(TPlayState AState, int ACount = 1) {
    return PumpUntil([&] { return Count(AState) >= ACount; });
  }

private:
  std::mutex FLock;
  std::vector<TPlayState> FStates;
  std::vector<int64_t> FPositions;
};

// 75 pictures (3 s at 25 fps) of 320x240, every one a key frame, no audio.
inline std::string Video75Fixture() {
  return MakeFixture("play_video_75.mp4",
                     {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "75",
                      "-c:v", "libx264", "-g", "1", "-pix_fmt", "yuv420p"});
}

// 1 s of solid red 320x240 pictures.
inline std::string RedFixture() {
  return MakeFixture("play_red.mp4", {"-f", "lavfi", "-i", "color=c=red:size=320x240:rate=25", "-t",
                                      "1", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
}

// 10 pictures of 1920x1080 with square pixels.
inline std::string FullHDFixture() {
  return MakeFixture("play_1080p.mp4",
                     {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-frames:v", "10",
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

// Threads of this process now.
inline int ThreadCount() {
  // A sanitizer may start a helper thread of its own with the first thread
  // made: one is made first, so that the helper counts from the start.
  static const bool HelperStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)HelperStarted;
  int Count = 0;
  if (DIR *Dir = opendir("/proc/self/task")) {
    while (dirent *Entry = readdir(Dir))
      Count += Entry->d_name[0] != '.';
    closedir(Dir);
  }
  return Count;
}

} // namespace ostrelix::test
