// Encoding of a run: encoders opened, frames pulled from the filter graphs,
// video frame-rate conversion, audio, video and subtitle encoding, and the
// drain of the encoders at the end.
#include "FFmpeg.h"

namespace ostrelix {

// Filled in by the encoding stage, which is being built; initialisation
// still refuses encoded streams, so a run never calls these.
int TCustomFFmpeg::InitOutputStreamEncode(TOutputStream &, std::string &) {
  return AVERROR(ENOSYS);
}

int TCustomFFmpeg::ReapFilters(bool) { return AVERROR(ENOSYS); }

int TCustomFFmpeg::TranscodeFromFilter(TFilterGraph &, TInputStream **ABestIst) {
  *ABestIst = nullptr;
  return AVERROR(ENOSYS);
}

void TCustomFFmpeg::DoSubtitleOut(TOutputFile &, TOutputStream &, AVSubtitle *) {}

void TCustomFFmpeg::FlushEncoders() {}

} // namespace ostrelix
