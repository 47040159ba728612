// Shared pieces of the transcoder tests: loading the libraries once, a
// recorder of the lines the logger delivers, and an engine whose run body
// steps at the pause gate until it is stopped.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "foundation/FFLoad.h"
#include "logging/FFLog.h"
#include "transcoder/FFmpeg.h"

namespace ostrelix::test {

inline void LoadEngineLibraries() {
  ASSERT_TRUE(FFLoader.Load(EncoderLibraries)) << FFLoader.LastErrMsg();
  PinLoadedLibraries();
}

// Collects every line the logger delivers while it lives; delivery happens
// in the logging thread, so lines of worker threads are seen too.
class TLogRecorder {
public:
  TLogRecorder() {
    GetLogger()->SetTriggerEventInMainThread(false);
    GetLogger()->SetSynchronous(true);
    GetLogger()->SetLogLevel(llDebug);
    GetLogger()->SetOnLog([this](TObject *, int, TLogLevel ALevel, const std::string &AMsg) {
      std::lock_guard<std::mutex> Guard(FLock);
      FLines.push_back({ALevel, AMsg});
    });
  }
  ~TLogRecorder() {
    GetLogger()->SetOnLog(nullptr);
    GetLogger()->SetSynchronous(false);
    GetLogger()->SetTriggerEventInMainThread(true);
    GetLogger()->SetLogLevel(llInfo);
  }
  // Lines that contain AText (at ALevel, when given).
  int Count(const std::string &AText, int ALevel = -1) {
    std::lock_guard<std::mutex> Guard(FLock);
    int N = 0;
    for (const auto &L : FLines)
      if (L.Text.find(AText) != std::string::npos && (ALevel < 0 || L.Level == ALevel))
        ++N;
    return N;
  }
  std::string Find(const std::string &AText) {
    std::lock_guard<std::mutex> Guard(FLock);
    for (const auto &L : FLines)
      if (L.Text.find(AText) != std::string::npos)
        return L.Text;
    return std::string();
  }

private:
  struct TLine {
    TLogLevel Level;
    std::string Text;
  };
  std::mutex FLock;
  std::vector<TLine> FLines;
};

// An engine whose run body waits at the pause gate and counts steps until a
// stop is requested, so the lifecycle can be driven without media stages.
// A step may run an action the test installs (in the running thread).
class TSteppingEngine : public TCustomFFmpeg {
public:
  std::atomic<int> Steps{0};
  std::atomic<bool> InitCalled{false};
  std::function<void(TSteppingEngine &)> OnStep;
  ~TSteppingEngine() override { StopForDestruction(); }

  using TCustomFFmpeg::NewOutputFile;
  bool PostHooksChanged() {
    std::lock_guard<TCriticalSection> Guard(FHookLock);
    return FPostHooksChanged;
  }
  int BitsPixelOfHooks() {
    std::lock_guard<TCriticalSection> Guard(FHookLock);
    return FInputVideoHook->BitsPixel() == FOutputVideoHook.Converter->BitsPixel()
               ? FInputVideoHook->BitsPixel()
               : -1;
  }

protected:
  int TranscodeInit() override {
    InitCalled = true;
    return 0;
  }
  int Transcode() override {
    while (WaitWhilePaused()) {
      ++Steps;
      if (OnStep)
        OnStep(*this);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }
};

} // namespace ostrelix::test
