// Times two encoder tasks whose video hook sleeps 50 ms per frame: run one
// after the other, and run in parallel. With the hooks of different tasks
// running at the same time, the parallel run takes about one task's time.
// Not a pass/fail test: it prints the figures.
//
//   cmake --build build --target bench_parallel_hooks
//   build/bench_parallel_hooks [WORK_FOLDER]   (default: the current folder)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "encoder/FFEncode.h"
#include "foundation/MyUtils.h"
#include "platform/Threads.h"

using namespace ostrelix;

namespace {

constexpr int HookSleepMs = 50;

// Seconds for ATasks tasks over AInput run with AThreads threads.
double TimeRun(const std::string &AInput, const std::string &AFolder, int ATasks, int AThreads,
               int &AHookCalls) {
  TFFEncoder Encoder;
  if (!Encoder.LoadAVLib(ProgramFolder() + "LibAV")) {
    std::fprintf(stderr, "%s\n", Encoder.LastErrMsg().c_str());
    std::exit(1);
  }
  Encoder.SetTriggerEventInMainThread(false);
  std::atomic<int> Calls{0};
  std::atomic<bool> Final{false};
  Encoder.SetOnVideoOutputHook([&](TObject *, THookInfo *) {
    ++Calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(HookSleepMs));
  });
  Encoder.SetOnTerminate([&](TObject *, const TTerminateInfo &AInfo) {
    if (AInfo.TaskIndex < 0)
      Final = true;
  });
  for (int I = 0; I < ATasks; ++I) {
    Encoder.AddTask(AInput);
    TOutputOptions Options;
    Options.Options = "-c:v mpeg4 -an -y";
    Options.VideoOutputHook = true;
    Encoder.SetOutput(I, AFolder + "/hooked" + std::to_string(I) + ".mp4", &Options);
  }
  const auto Began = std::chrono::steady_clock::now();
  Encoder.Start(AThreads);
  while (!Final)
    CheckSynchronize(5);
  const std::chrono::duration<double> Took = std::chrono::steady_clock::now() - Began;
  AHookCalls = Calls;
  return Took.count();
}

} // namespace

int main(int argc, char **argv) {
  const std::string Folder = argc > 1 ? argv[1] : ".";
  const std::string Input = Folder + "/hooks_bench_2s.mp4";
  const std::string Make = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=160x120:rate=25 "
                           "-t 2 -c:v libx264 -pix_fmt yuv420p '" + Input + "'";
  if (std::system(Make.c_str()) != 0) {
    std::fprintf(stderr, "cannot make %s\n", Input.c_str());
    return 1;
  }
  int Calls = 0;
  const double One = TimeRun(Input, Folder, 1, 1, Calls);
  std::printf("one task:                 %6.2f s (%d hook calls of %d ms)\n", One, Calls,
              HookSleepMs);
  const double Sequential = TimeRun(Input, Folder, 2, 1, Calls);
  std::printf("two tasks, one at a time: %6.2f s (%d hook calls)\n", Sequential, Calls);
  const double Parallel = TimeRun(Input, Folder, 2, 2, Calls);
  std::printf("two tasks in parallel:    %6.2f s (%d hook calls)\n", Parallel, Calls);
  std::printf("parallel / one task: %.2f, parallel / one at a time: %.2f\n", Parallel / One,
              Parallel / Sequential);
  return 0;
}
