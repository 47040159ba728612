// Building the filter graphs of a run: source filters from the decoded
// frames' parameters, the inserted filters, the sinks from the encoders'
// wishes, and the hand-over of frames queued before a graph existed.
#include "FFmpeg.h"

namespace ostrelix {

// Filled in by the filtering stage, which is being built.
int TCustomFFmpeg::ConfigureFilterGraph(TFilterGraph &) { return AVERROR(ENOSYS); }

bool TCustomFFmpeg::IfilterHasAllInputFormats(const TFilterGraph &) const { return false; }

int TCustomFFmpeg::SetInputFilterParams(TInputFilter &, const AVFrame *) { return AVERROR(ENOSYS); }

} // namespace ostrelix
