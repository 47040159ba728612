// The application's hooks into a run: decoded audio and video on the way to
// the filters, frames on the way to the encoders, and the preview bitmap.
#include "FFmpeg.h"

namespace ostrelix {

// Filled in by the hooks stage, which is being built.
void TCustomFFmpeg::InputAudioHook(TInputStream &, AVFrame *) {}
void TCustomFFmpeg::InputVideoHooks(TInputStream &, AVFrame *) {}
void TCustomFFmpeg::OutputVideoHooks(TOutputStream &, AVFrame *) {}
void TCustomFFmpeg::OutputAudioHook(TOutputStream &, AVFrame *) {}

} // namespace ostrelix
