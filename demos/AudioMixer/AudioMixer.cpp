// AudioMixer: mixes audio files with a volume each into one MP3 file, or plays
// the mix. With a display it opens its window; with --mix it runs without one:
//
//   AudioMixer --mix OUT.mp3 --mode break|repeat|silence FILE[:VOLUME] ...
//
// prints the log, ends when the mix has ended, and exits non-zero on failure.
#include <QApplication>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "AudioMixerCore.h"
#include "AudioMixerFrm.h"
#include "platform/Threads.h"
#include "qt/QtIntegration.h"

namespace {

using ostrelix::TAudioMixerCore;
using ostrelix::TMixRow;
using ostrelix::TReachEOFMode;

int Usage() {
  std::fprintf(stderr, "usage: AudioMixer --mix OUT.mp3 --mode break|repeat|silence "
                       "FILE[:VOLUME] ...\n");
  return 2;
}

bool FileExists(const std::string &APath) {
  struct stat St {};
  return ::stat(APath.c_str(), &St) == 0;
}

// FILE[:VOLUME]: a name that exists as given is a file without a volume (its
// name may hold a colon); otherwise the text after the last colon is the
// volume as typed in the list.
TMixRow ParseRow(const std::string &AArg) {
  const size_t Colon = AArg.rfind(':');
  if (FileExists(AArg) || Colon == std::string::npos)
    return {"128", AArg};
  return {AArg.substr(Colon + 1), AArg.substr(0, Colon)};
}

int RunHeadless(int AArgc, char **AArgv) {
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
        return Usage();
    } else {
      Rows.push_back(ParseRow(Arg));
    }
  }
  if (Output.empty() || Rows.empty())
    return Usage();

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

} // namespace

int main(int argc, char **argv) {
  for (int I = 1; I < argc; ++I)
    if (std::strcmp(argv[I], "--mix") == 0)
      return RunHeadless(argc, argv);

  QApplication App(argc, argv);
  App.setApplicationName(QString::fromLatin1(TAudioMixerCore::ApplicationTitle));
  ostrelix::TQtIntegration Integration;
  int Result = 0;
  {
    ostrelix::TfrmAudioMixer Form;
    Form.show();
    Result = App.exec();
  }
  return Result;
}
