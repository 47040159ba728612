// Embedding the encoder component: one task built from option strings, its
// progress and end reported through events, the result read when it ends.
// README.md shows the part between the two markers; the test command builds
// and runs this program and checks what it wrote.
//
//   embed_encoder [OUTPUT]   (default embedded.mp4: 2 s of test pattern)
//
// Threads: everything runs in the main thread, which receives the events
// while it waits in CheckSynchronize.
#include <cstdio>
#include <string>

#include "encoder/FFEncode.h"
#include "foundation/MyUtils.h"
#include "platform/Threads.h"

int main(int argc, char **argv) {
  const std::string Output = argc > 1 ? argv[1] : "embedded.mp4";
  // example begin
  ostrelix::TFFEncoder Encoder;
  if (!Encoder.LoadAVLib(ostrelix::ProgramFolder() + "LibAV")) {
    std::fprintf(stderr, "%s\n", Encoder.LastErrMsg().c_str());
    return 1;
  }
  // A task: its input and output, each with the ffmpeg tool's options.
  const int Task = Encoder.AddTask("testsrc2=size=320x240:rate=25:duration=2", "-f lavfi");
  if (Task < 0 || Encoder.SetOutput(Task, Output, "-c:v mpeg4 -q:v 5") < 0) {
    std::fprintf(stderr, "%s\n", Encoder.LastErrMsg().c_str());
    return 1;
  }
  Encoder.SetOnProgress([](ostrelix::TObject *, ostrelix::TProgressInfo *AInfo) {
    std::printf("written %lld bytes, %.2f s\n", static_cast<long long>(AInfo->CurrentSize),
                AInfo->CurrentDuration / 1e6);
  });
  bool Done = false, Finished = false;
  std::string Error;
  Encoder.SetOnTerminate([&](ostrelix::TObject *, const ostrelix::TTerminateInfo &AInfo) {
    if (AInfo.TaskIndex < 0) { // after the last task
      Done = true;
      return;
    }
    Finished = AInfo.Finished && !AInfo.Exception;
    Error = AInfo.ExceptionMsg;
  });
  Encoder.Start(1); // one worker thread
  // The events arrive in this thread while it waits here.
  while (!Done)
    ostrelix::CheckSynchronize(20);
  if (!Finished) {
    std::fprintf(stderr, "failed: %s\n", Error.c_str());
    return 1;
  }
  // example end
  std::printf("wrote %s\n", Output.c_str());
  return 0;
}
