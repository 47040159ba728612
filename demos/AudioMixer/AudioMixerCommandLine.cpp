// The mixer's command line, shared by AudioMixer --mix and ffmix:
//
//   --mix OUT.mp3 --mode break|repeat|silence FILE[:VOLUME] ...
//
// prints the log, ends when the mix has ended, and returns non-zero on
// failure (2 for a wrong command line). It needs no window and no Qt.
//
// Threads: the calling thread, which must be the process's main thread.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AudioMixerCore.h"
#include "foundation/MyUtils.h"
#include "platform/Threads.h"

namespace {

using ostrelix::TAudioMixerCore;
using ostrelix::TMixRow;
using ostrelix::TReachEOFMode;

int Usage(const char *AProgram) {
  const char *Slash = std::strrchr(AProgram, '/');
  std::fprintf(stderr, "usage: %s --mix OUT.mp3 --mode break|repeat|silence FILE[:VOLUME] ...\n",
               Slash ? Slash + 1 : AProgram);
  return 2;
}

// FILE[:VOLUME]: a name that exists as given is a file without a volume (its
// name may hold a colon); otherwise the text after the last colon is the
// volume as typed in the list.
TMixRow ParseRow(const std::string &AArg) {
  const size_t Colon = AArg.rfind(':');
  if (ostrelix::FileExists(AArg) || Colon == std::string::npos)
    return {"128", AArg};
  return {AArg.substr(Colon + 1), AArg.substr(0, Colon)};
}

} // namespace

namespace ostrelix {

int RunMixCommandLine(int AArgc, char **AArgv) {
  std::string Output;
  TReachEOFMode Mode = ostrelix::remBreak;
  std::vector<TMixRow> Rows;
  for (int I = 1; I < AArgc; ++I) {
    const std::string Arg = AArgv[I];
    if (Arg == "--mix" && I + 1 < AArgc) {
      Output = AArgv[++I];
    } else if (Arg == "--mode" && I + 1 < AArgc) {
      const std::string Name = AArgv[++I];
      if (Name == "break")
        Mode = ostrelix::remBreak;
      else if (Name == "repeat")
        Mode = ostrelix::remRepeat;
      else if (Name == "silence")
        Mode = ostrelix::remSilence;
      else
        return Usage(AArgv[0]);
    } else {
      Rows.push_back(ParseRow(Arg));
    }
  }
  if (Output.empty() || Rows.empty())
    return Usage(AArgv[0]);

  TAudioMixerCore Mixer;
  Mixer.OnLog = [](const std::string &AText) {
    std::printf("%s\n", AText.c_str());
    std::fflush(stdout);
  };
  bool Done = false, Failed = false;
  Mixer.OnTerminate = [&](const ostrelix::TTerminateInfo &AInfo) {
    if (AInfo.TaskIndex < 0)
      Done = true;
    else if (!AInfo.Finished || AInfo.Exception)
      Failed = true;
  };
  Mixer.SetRows(Rows);
  Mixer.SetReachEOFMode(Mode);
  if (!Mixer.BeginMix() || !Mixer.StartMixTo(Output))
    return 1;
  // The mixer's notes and the encoder's events arrive in this thread here.
  while (!Done)
    ostrelix::CheckSynchronize(20);
  return Failed ? 1 : 0;
}

} // namespace ostrelix
