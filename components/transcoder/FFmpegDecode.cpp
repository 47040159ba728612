// Decoding of a run: audio, video and subtitle packets through their
// decoders, decoded frames into the filter graphs, subtitles drawn on video.
#include "FFmpeg.h"

namespace ostrelix {

// Filled in by the decoding stage, which is being built; initialisation
// still refuses decoded streams, so a run never calls these.
int TCustomFFmpeg::TranscodeSubtitles(TInputStream &, AVPacket *, bool &, bool &) {
  return AVERROR(ENOSYS);
}

void TCustomFFmpeg::Sub2videoUpdate(TInputStream &, AVSubtitle *) {}

} // namespace ostrelix
