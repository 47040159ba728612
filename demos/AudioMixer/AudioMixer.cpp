// AudioMixer: mixes audio files with a volume each into one MP3 file, or plays
// the mix. With a display it opens its window; with --mix it runs without one:
//
//   AudioMixer --mix OUT.mp3 --mode break|repeat|silence FILE[:VOLUME] ...
//
// prints the log, ends when the mix has ended, and exits non-zero on failure.
// ffmix runs the same command line without loading Qt.
#include <QApplication>

#include <cstring>

#include "AudioMixerCore.h"
#include "AudioMixerFrm.h"
#include "qt/QtIntegration.h"

int main(int argc, char **argv) {
  for (int I = 1; I < argc; ++I)
    if (std::strcmp(argv[I], "--mix") == 0)
      return ostrelix::RunMixCommandLine(argc, argv);

  QApplication App(argc, argv);
  App.setApplicationName(QString::fromLatin1(ostrelix::TAudioMixerCore::ApplicationTitle));
  ostrelix::TQtIntegration Integration;
  int Result = 0;
  {
    ostrelix::TfrmAudioMixer Form;
    Form.show();
    Result = App.exec();
  }
  return Result;
}
