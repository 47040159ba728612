// FrameWaveInput: encodes video frames that it draws itself and a rising tone
// into an MP4 file. With a display it opens its window; with --out it runs
// without one:
//
//   FrameWaveInput --mode canvas|bitmap|dc|yuv --out OUT.mp4 [--preview]
//                  [--rate 44100|22050|11025|8000]
//
// prints the log, ends when the encoding has ended, and exits non-zero on
// failure.
#include <QApplication>
#include <QGuiApplication>
#include <QIcon>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FrameWaveInputCore.h"
#include "FrameWaveInputFrm.h"
#include "about/FFAbout.h"
#include "platform/Threads.h"
#include "qt/QtIntegration.h"

namespace {

using ostrelix::TFrameWaveInputCore;
using ostrelix::TFrameWaveSettings;

int Usage() {
  std::fprintf(stderr, "usage: FrameWaveInput --mode canvas|bitmap|dc|yuv --out OUT.mp4 "
                       "[--preview] [--rate 44100|22050|11025|8000]\n");
  return 2;
}

bool ParseMode(const std::string &AName, ostrelix::TFrameMode &AMode) {
  const struct {
    const char *Name;
    ostrelix::TFrameMode Mode;
  } Modes[] = {{"canvas", ostrelix::fmCanvas},
               {"bitmap", ostrelix::fmBMP},
               {"dc", ostrelix::fmDC},
               {"yuv", ostrelix::fmYUV}};
  for (const auto &Mode : Modes)
    if (AName == Mode.Name) {
      AMode = Mode.Mode;
      return true;
    }
  return false;
}

bool KnownSampleRate(const std::string &ARate) {
  for (const char *Rate : TFrameWaveInputCore::SampleRates)
    if (ARate == Rate)
      return true;
  return false;
}

int RunHeadless(int AArgc, char **AArgv) {
  TFrameWaveSettings Settings;
  Settings.Preview = false;
  bool ModeGiven = false;
  for (int I = 1; I < AArgc; ++I) {
    const std::string Arg = AArgv[I];
    if (Arg == "--mode" && I + 1 < AArgc) {
      if (!ParseMode(AArgv[++I], Settings.Mode))
        return Usage();
      ModeGiven = true;
    } else if (Arg == "--out" && I + 1 < AArgc) {
      Settings.OutputFile = AArgv[++I];
    } else if (Arg == "--rate" && I + 1 < AArgc) {
      Settings.SampleRate = AArgv[++I];
      if (!KnownSampleRate(Settings.SampleRate))
        return Usage();
    } else if (Arg == "--preview") {
      Settings.Preview = true;
    } else {
      return Usage();
    }
  }
  if (!ModeGiven || Settings.OutputFile.empty())
    return Usage();

  // The drawn modes need Qt's fonts and, for the screen copy, a screen: a
  // display when there is one, Qt's offscreen screen otherwise. No window
  // is shown.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication App(AArgc, AArgv);
  App.setWindowIcon(QIcon(ostrelix::ProductIcon()));

  TFrameWaveInputCore Core;
  Core.OnLog = [](const std::string &AText) {
    std::printf("%s\n", AText.c_str());
    std::fflush(stdout);
  };
  std::string Status;
  Core.OnStatus = [&Status](const std::string &AText) { Status = AText; };
  bool Done = false, Failed = false;
  Core.OnTerminate = [&](const ostrelix::TTerminateInfo &AInfo) {
    if (AInfo.TaskIndex < 0)
      Done = true;
    else if (!AInfo.Finished || AInfo.Exception)
      Failed = true;
  };
  if (!Core.LoadLibraries() || !Core.BuildTask(Settings))
    return 1;
  Core.StartEncoding(Settings.Preview);
  // The frame handlers, the notices and the encoder's events run in this
  // thread here.
  while (!Done)
    ostrelix::CheckSynchronize(20);
  if (!Status.empty())
    std::printf("%s\n", Status.c_str());
  return Failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
  for (int I = 1; I < argc; ++I)
    if (std::strcmp(argv[I], "--out") == 0 || std::strcmp(argv[I], "--mode") == 0)
      return RunHeadless(argc, argv);

  QApplication App(argc, argv);
  App.setWindowIcon(QIcon(ostrelix::ProductIcon()));
  ostrelix::TQtIntegration Integration;
  int Result = 0;
  {
    ostrelix::TfrmFrameWaveInput Form;
    App.setApplicationName(QString::fromStdString(Form.Core().ApplicationTitle()));
    Form.show();
    Result = App.exec();
  }
  return Result;
}
