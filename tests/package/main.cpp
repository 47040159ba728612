// Uses the installed library as an application would: loads the media
// libraries, copies the streams of INPUT into OUTPUT through the transcoding
// engine and reports the outcome by its exit code.
// Usage: package_user INPUT OUTPUT
#include <cstdio>
#include <string>

#include "foundation/FFLoad.h"
#include "transcoder/FFmpeg.h"

namespace {

// Opens AName as an input (AOutput false) or output with AOptions; false
// with the engine's message printed on failure.
bool OpenFile(ostrelix::TCustomFFmpeg &AEngine, bool AOutput, const std::string &AOptions,
              const std::string &AName) {
  ostrelix::TPerFileOptions Options{};
  AEngine.InitPerFileOptions(Options);
  const int Ret = AOutput ? AEngine.OpenOutputFile(Options, AOptions, "", AName)
                          : AEngine.OpenInputFile(Options, AOptions, "", AName);
  AEngine.FreePerFileOptions(Options);
  if (Ret < 0)
    std::fprintf(stderr, "%s: %s\n", AName.c_str(), AEngine.LastErrMsg().c_str());
  return Ret >= 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: %s INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  if (!ostrelix::FFLoader.Load(ostrelix::EncoderLibraries)) {
    std::fprintf(stderr, "%s\n", ostrelix::FFLoader.LastErrMsg().c_str());
    return 1;
  }
  bool Finished = false;
  {
    ostrelix::TCustomFFmpeg Engine;
    if (!OpenFile(Engine, false, "", argv[1]) || !OpenFile(Engine, true, "-c copy -y", argv[2]))
      return 1;
    Engine.StartConvert(false);
    Finished = Engine.Finished();
    if (!Finished)
      std::fprintf(stderr, "%s\n", Engine.FatalMessage().c_str());
  }
  return Finished ? 0 : 1;
}
