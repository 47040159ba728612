// ffmix: AudioMixer's command line without its window, in a program that
// does not load Qt:
//
//   ffmix --mix OUT.mp3 --mode break|repeat|silence FILE[:VOLUME] ...
#include "AudioMixerCore.h"

int main(int argc, char **argv) { return ostrelix::RunMixCommandLine(argc, argv); }
