// The player's filter graphs: building the video graph (user chain, rotation
// from the stream's display matrix, the software renderer's crop, vertical
// flip) and the audio graph, and carrying filter commands into the graphs
// that the decoding threads run.
#include "FFBasePlay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ostrelix {

namespace {

// "key=value:key=value" of a dictionary, with the scaler's "sws_flags"
// written as the graph's "flags".
std::string JoinOptions(const AVDictionary *ADict, bool AScalerNames) {
  std::string Text;
  const AVDictionaryEntry *Entry = nullptr;
  // av_dict_get continues after the entry it is given and returns null past the last one, so
  // handing Entry back walks the dictionary and ends the loop.
  while ((Entry = av_dict_get(ADict, "", Entry, AV_DICT_IGNORE_SUFFIX))) {
    const bool Flags = AScalerNames && !std::strcmp(Entry->key, "sws_flags");
    Text += Format("%s=%s:", Flags ? "flags" : Entry->key, Entry->value);
  }
  // Every pair was written with a trailing colon, so the last one has to go:
  // "flags=bicubic:threads=2:" becomes "flags=bicubic:threads=2". An empty dictionary gives an
  // empty text, which the callers take as nothing to set.
  if (!Text.empty())
    Text.pop_back();
  return Text;
}

// Clockwise rotation in degrees, [0, 360), of the stream's display matrix;
// 0 without one.
double RotationOf(const AVStream *AStream) {
  // The matrix stays the property of the stream and must not be freed here.
  const uint8_t *Matrix = av_stream_get_side_data(AStream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!Matrix)
    return 0;
  // The matrix tells the counter-clockwise angle.
  double Angle = -av_display_rotation_get(reinterpret_cast<const int32_t *>(Matrix));
  // av_display_rotation_get answers NaN for a matrix that cannot be inverted; such a picture is
  // treated as upright.
  if (std::isnan(Angle))
    return 0;
  // fmod keeps the sign of its argument, hence the correction that follows. A matrix turned 90
  // degrees counter-clockwise gives -90 here and 270 after it.
  Angle = std::fmod(Angle, 360.0);
  if (Angle < 0)
    Angle += 360.0;
  // Rounding may leave 359.99... for an upright picture.
  if (Angle > 359.0)
    Angle -= 360.0;
  // The result can lie just below zero, since 359.99 turned into -0.01, so callers should compare
  // with a tolerance and not for exact values.
  return Angle;
}

// Creates filter AName ("ffplay_" + AName) and links it in front of
// ALast, which then becomes the new filter.
int InsertFilterBefore(AVFilterGraph *AGraph, AVFilterContext *&ALast, const char *AName,
                       const char *AArgs) {
  AVFilterContext *Filter = nullptr;
  const std::string Name = std::string("ffplay_") + AName;
  // The graph owns the filter from here on. When a later step fails nothing is freed here; the
  // filter goes away with the graph.
  int Ret = avfilter_graph_create_filter(&Filter, avfilter_get_by_name(AName), Name.c_str(), AArgs,
                                         nullptr, AGraph);
  if (Ret < 0)
    return Ret;
  Ret = avfilter_link(Filter, 0, ALast, 0);
  if (Ret < 0)
    return Ret;
  // ALast moves only after both steps succeeded, so on an error it still names the head of the
  // chain that is properly linked.
  ALast = Filter;
  return 0;
}

// Links ASource to ASink through the filter text (or directly without
// one), keeps the parsed filters at the front of the graph's list and
// configures the graph.
int LinkAndConfigure(AVFilterGraph *AGraph, const std::string &AFilters, AVFilterContext *ASource,
                     AVFilterContext *ASink) {
  // Counts the filters made by the caller, such as source, sink and rotation. Whatever the parser
  // adds lands behind this index, which is how the rotation of the list below finds it.
  const unsigned Before = AGraph->nb_filters;
  int Ret = 0;
  if (!AFilters.empty()) {
    TFilterInOutPtr Outputs(avfilter_inout_alloc());
    TFilterInOutPtr Inputs(avfilter_inout_alloc());
    if (!Outputs || !Inputs)
      return AVERROR(ENOMEM);
    // The names are seen from the filter text: its open input "in" is fed by the output of
    // ASource, and its open output "out" runs into ASink. That is why "in" stands in the Outputs
    // list. The names are duplicated because freeing the lists frees them too.
    Outputs->name = av_strdup("in");
    Outputs->filter_ctx = ASource;
    Outputs->pad_idx = 0;
    Inputs->name = av_strdup("out");
    Inputs->filter_ctx = ASink;
    Inputs->pad_idx = 0;
    // The parser takes both lists by address and changes the pointers, so the smart pointers must
    // let go first, or they would later free entries that are already gone.
    AVFilterInOut *InputsRaw = Inputs.release();
    AVFilterInOut *OutputsRaw = Outputs.release();
    Ret = avfilter_graph_parse_ptr(AGraph, AFilters.c_str(), &InputsRaw, &OutputsRaw, nullptr);
    // What the parser did not link stays ours to free.
    Inputs.reset(InputsRaw);
    Outputs.reset(OutputsRaw);
  } else {
    // No filter is added on this path, so the reordering below has an empty range to move and
    // changes nothing.
    Ret = avfilter_link(ASource, 0, ASink, 0);
  }
  if (Ret < 0)
    return Ret;
  // The parsed filters go first, so that the graph's automatic format
  // conversions come after the user's chain.
  std::rotate(AGraph->filters, AGraph->filters + Before, AGraph->filters + AGraph->nb_filters);
  // Configuring checks the links, settles the formats and inserts conversions where needed, so all
  // filters, links and sink options have to be in place before this call.
  return avfilter_graph_config(AGraph, nullptr);
}

} // namespace

// ---- Video graph -------------------------------------------------------------------

int TFFBasePlayer::ConfigureVideoFilters(TVideoState *AState, AVFilterGraph *AGraph,
                                         const std::string &AFilters, const AVFrame *AFrame) {
  TVideoState *is = AState;
  const std::string ScalerOptions = JoinOptions(FOptions->sws_dict(), true);
  // Options left in the graph by an earlier call are dropped first, so an empty dictionary really
  // clears them. The new text must be set before the chain is parsed and configured, because
  // scalers created then pick it up.
  av_freep(&AGraph->scale_sws_opts);
  if (!ScalerOptions.empty())
    AGraph->scale_sws_opts = av_strdup(ScalerOptions.c_str());

  const AVStream *St = is->video_st;
  AVRational Sar = St->codecpar->sample_aspect_ratio;
  if (Sar.den < 1)
    Sar.den = 1;
  // Size and pixel format come from the decoded frame and the time base from the stream, so the
  // graph is built for frames like this one.
  std::string Args = Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
                            AFrame->width, AFrame->height, AFrame->format, St->time_base.num,
                            St->time_base.den, Sar.num, Sar.den);
  // The rate is optional: with a zero numerator or denominator it counts as unknown and is left
  // out of the arguments.
  const AVRational Rate = av_guess_frame_rate(is->ic, is->video_st, nullptr);
  if (Rate.num && Rate.den)
    Args += Format(":frame_rate=%d/%d", Rate.num, Rate.den);

  AVFilterContext *Source = nullptr;
  AVFilterContext *Sink = nullptr;
  int Ret = avfilter_graph_create_filter(&Source, avfilter_get_by_name("buffer"), "ffplay_buffer",
                                         Args.c_str(), nullptr, AGraph);
  if (Ret < 0)
    return Ret;
  Ret = avfilter_graph_create_filter(&Sink, avfilter_get_by_name("buffersink"), "ffplay_buffersink",
                                     nullptr, nullptr, AGraph);
  if (Ret < 0)
    return Ret;
  // The list is read up to AV_PIX_FMT_NONE, so FFrameTgtFmts must contain that terminator. It
  // limits what the sink accepts, and the graph converts to one of these formats.
  Ret = av_opt_set_int_list(Sink, "pix_fmts", FFrameTgtFmts.data(), AV_PIX_FMT_NONE,
                            AV_OPT_SEARCH_CHILDREN);
  if (Ret < 0)
    return Ret;

  // Our own filters go between the user's chain and the sink, each new one
  // in front of the one inserted before it.
  AVFilterContext *Last = Sink;
  // As the chain grows backwards from the sink, frames pass the user's filters, then the vertical
  // flip, the crop and the rotation. Angles within one degree of a quarter turn use the exact
  // filters, and those within one degree of zero add none.
  if (Fautorotate) {
    const double Theta = RotationOf(St);
    if (std::fabs(Theta - 90) < 1) {
      Ret = InsertFilterBefore(AGraph, Last, "transpose", "clock");
    } else if (std::fabs(Theta - 180) < 1) {
      Ret = InsertFilterBefore(AGraph, Last, "hflip", nullptr);
      if (Ret >= 0)
        Ret = InsertFilterBefore(AGraph, Last, "vflip", nullptr);
    } else if (std::fabs(Theta - 270) < 1) {
      // 270 degrees clockwise is the same as 90 degrees counter-clockwise, hence the single
      // "cclock" transpose.
      Ret = InsertFilterBefore(AGraph, Last, "transpose", "cclock");
    } else if (std::fabs(Theta) > 1) {
      // The rotate filter evaluates the expression itself and wants radians: 45 degrees is passed
      // as "45.000000*PI/180".
      Ret = InsertFilterBefore(AGraph, Last, "rotate", Format("%f*PI/180", Theta).c_str());
    }
    if (Ret < 0)
      return Ret;
  }
  // The software renderer shows a stray column at the edges of pictures
  // whose width is a multiple of 16.
  const char *Renderer = SDL_GetHint ? SDL_GetHint(SDL_HINT_RENDER_DRIVER) : nullptr;
  // The test uses the width of the incoming frame, before the user's chain. The crop takes one
  // column from each side, so 1920 becomes 1918.
  if (AFrame->width % 16 == 0 && Renderer && !std::strcmp(Renderer, "software")) {
    Ret = InsertFilterBefore(AGraph, Last, "crop", "w=in_w-2:h=in_h:x=1:y=0");
    if (Ret < 0)
      return Ret;
  }
  if (FVerticalFlip) {
    Ret = InsertFilterBefore(AGraph, Last, "vflip", nullptr);
    if (Ret < 0)
      return Ret;
  }
  if (!AFilters.empty())
    Log(llInfo, Format("Parse filters: %s", AFilters.c_str()));
  // The chain must end at Last and not at Sink, because Last is the first of the inserted filters;
  // it equals Sink when none was needed.
  Ret = LinkAndConfigure(AGraph, AFilters, Source, Last);
  if (Ret < 0)
    return Ret;
  // Both pointers are published only once the graph is configured. They belong to AGraph and must
  // not be used after it is freed.
  is->in_video_filter = Source;
  is->out_video_filter = Sink;
  return 0;
}

// ---- Audio graph -------------------------------------------------------------------

int TFFBasePlayer::ConfigureAudioFilters(TVideoState *AState, const std::string &AFilters,
                                         bool AForceOutputFormat) {
  TVideoState *is = AState;
  std::lock_guard<std::mutex> Guard(is->filter_graph_lock);
  // Both pointers lead into the old graph, which the next line frees, so they are cleared first.
  // The lock covers the whole rebuild, and a filter command sent meanwhile waits for it.
  is->in_audio_filter = is->out_audio_filter = nullptr;
  is->agraph.reset(avfilter_graph_alloc());
  if (!is->agraph)
    return AVERROR(ENOMEM);
  const int Ret = BuildAudioGraphLocked(is, AFilters, AForceOutputFormat);
  // A half-built graph is dropped, so that a null agraph reliably means no audio filters;
  // WithFilterGraph then reports that the filter is not available.
  if (Ret < 0) {
    is->in_audio_filter = is->out_audio_filter = nullptr;
    is->agraph.reset();
  }
  return Ret;
}

// The caller must hold filter_graph_lock and have allocated agraph. The lock is not recursive, so
// it must not be taken again in here.
int TFFBasePlayer::BuildAudioGraphLocked(TVideoState *AState, const std::string &AFilters,
                                         bool AForceOutputFormat) {
  TVideoState *is = AState;
  AVFilterGraph *Graph = is->agraph.get();
  const std::string ResamplerOptions = JoinOptions(FOptions->swr_opts(), false);
  if (!ResamplerOptions.empty())
    av_opt_set(Graph, "aresample_swr_opts", ResamplerOptions.c_str(), 0);

  const TAudioParams &Src = is->audio_filter_src;
  // The time base is one sample: at 48000 Hz it is 1/48000, so timestamps entering the graph count
  // samples.
  std::string Args = Format("sample_rate=%d:sample_fmt=%s:channels=%d:time_base=%d/%d", Src.freq,
                            av_get_sample_fmt_name(Src.fmt), Src.channels, 1, Src.freq);
  if (Src.channel_layout)
    Args += Format(":channel_layout=0x%llx", static_cast<unsigned long long>(Src.channel_layout));
  AVFilterContext *Source = nullptr;
  AVFilterContext *Sink = nullptr;
  int Ret = avfilter_graph_create_filter(&Source, avfilter_get_by_name("abuffer"), "ffplay_abuffer",
                                         Args.c_str(), nullptr, Graph);
  if (Ret < 0)
    return Ret;
  Ret = avfilter_graph_create_filter(&Sink, avfilter_get_by_name("abuffersink"),
                                     "ffplay_abuffersink", nullptr, nullptr, Graph);
  if (Ret < 0)
    return Ret;
  const AVSampleFormat SampleFormats[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_NONE};
  Ret = av_opt_set_int_list(Sink, "sample_fmts", SampleFormats, AV_SAMPLE_FMT_NONE,
                            AV_OPT_SEARCH_CHILDREN);
  // Without a forced format the sink takes any channel count. With one this is switched off, so
  // that the layout and rate set next are binding.
  if (Ret >= 0)
    Ret = av_opt_set_int(Sink, "all_channel_counts", AForceOutputFormat ? 0 : 1,
                         AV_OPT_SEARCH_CHILDREN);
  if (Ret >= 0 && AForceOutputFormat)
    Ret = ForceAudioSinkFormat(Sink, is->audio_tgt);
  if (Ret < 0)
    return Ret;
  if (!AFilters.empty())
    Log(llInfo, Format("Parse afilters: %s", AFilters.c_str()));
  Ret = LinkAndConfigure(Graph, AFilters, Source, Sink);
  if (Ret < 0)
    return Ret;
  is->in_audio_filter = Source;
  is->out_audio_filter = Sink;
  return 0;
}

// Restricts the sink to one channel layout and one sample rate, which makes the graph resample to
// ATarget. It has to run before the graph is configured.
int TFFBasePlayer::ForceAudioSinkFormat(AVFilterContext *ASink, const TAudioParams &ATarget) {
  AVChannelLayout Layout = AudioLayoutOf(ATarget);
  char Name[128] = {0};
  int Ret = av_channel_layout_describe(&Layout, Name, sizeof(Name));
  av_channel_layout_uninit(&Layout);
  if (Ret < 0)
    return Ret;
  Ret = av_opt_set(ASink, "ch_layouts", Name, AV_OPT_SEARCH_CHILDREN);
  if (Ret < 0)
    return Ret;
  // The -1 ends the list and is not a rate.
  const int Rates[] = {ATarget.freq, -1};
  return av_opt_set_int_list(ASink, "sample_rates", Rates, -1, AV_OPT_SEARCH_CHILDREN);
}

// ---- Filter commands ------------------------------------------------------------------

bool TFFBasePlayer::SendVideoFilterCommand(const std::string &ATarget, const std::string &ACmd,
                                           const std::string &AArg, int AFlags) {
  return SendFilterCommand(true, ATarget, ACmd, AArg, AFlags);
}

bool TFFBasePlayer::SendAudioFilterCommand(const std::string &ATarget, const std::string &ACmd,
                                           const std::string &AArg, int AFlags) {
  return SendFilterCommand(false, ATarget, ACmd, AArg, AFlags);
}

bool TFFBasePlayer::QueueVideoFilterCommand(const std::string &ATarget, const std::string &ACmd,
                                            const std::string &AArg, int AFlags, double ATime) {
  return QueueFilterCommand(true, ATarget, ACmd, AArg, AFlags, ATime);
}

bool TFFBasePlayer::QueueAudioFilterCommand(const std::string &ATarget, const std::string &ACmd,
                                            const std::string &AArg, int AFlags, double ATime) {
  return QueueFilterCommand(false, ATarget, ACmd, AArg, AFlags, ATime);
}

bool TFFBasePlayer::SendFilterCommand(bool AVideo, const std::string &ATarget,
                                      const std::string &ACmd, const std::string &AArg,
                                      int AFlags) {
  return WithFilterGraph(AVideo, [&](AVFilterGraph *AGraph) {
    Log(llVerbose, Format("Sending filter command target:%s cmd:%s arg:%s flags:%d",
                          ATarget.c_str(), ACmd.c_str(), AArg.c_str(), AFlags));
    // Zeroed so that the first character tells whether a filter wrote a reply; replies are logged
    // even when the command succeeded.
    char Response[4096] = {0};
    const int Ret = avfilter_graph_send_command(AGraph, ATarget.c_str(), ACmd.c_str(), AArg.c_str(),
                                                Response, sizeof(Response), AFlags);
    if (Ret < 0 || Response[0])
      Log(llInfo, Format("Command reply: ret:%d response:%s", Ret, Response));
    if (Ret < 0) {
      ReportError(GetErrorText(Ret, "avfilter_graph_send_command() failed"));
      return false;
    }
    return true;
  });
}

// True means only that the command was queued. It runs later, when frames reach ATime in seconds,
// so a refusal by the filter itself does not show up here.
bool TFFBasePlayer::QueueFilterCommand(bool AVideo, const std::string &ATarget,
                                       const std::string &ACmd, const std::string &AArg, int AFlags,
                                       double ATime) {
  return WithFilterGraph(AVideo, [&](AVFilterGraph *AGraph) {
    Log(llVerbose, Format("Queueing filter command target:%s cmd:%s arg:%s time:%f flags:%d",
                          ATarget.c_str(), ACmd.c_str(), AArg.c_str(), ATime, AFlags));
    const int Ret = avfilter_graph_queue_command(AGraph, ATarget.c_str(), ACmd.c_str(),
                                                 AArg.c_str(), AFlags, ATime);
    if (Ret < 0) {
      ReportError(GetErrorText(Ret, "avfilter_graph_queue_command() failed"));
      return false;
    }
    return true;
  });
}

// Runs ABody on the current graph under both locks, always taking FDataLock before
// filter_graph_lock; other code needing both must keep that order. ABody must not take the graph
// lock again or keep the pointer after returning. Exceptions from it are reported and give false.
bool TFFBasePlayer::WithFilterGraph(bool AVideo,
                                    const std::function<bool(AVFilterGraph *)> &ABody) {
  try {
    // The data lock keeps the state, the graph lock the graph.
    std::lock_guard<std::recursive_mutex> StateGuard(FDataLock);
    TVideoState *is = FVideoState;
    if (is) {
      std::lock_guard<std::mutex> GraphGuard(is->filter_graph_lock);
      if (AVFilterGraph *Graph = AVideo ? is->FilterGraph : is->agraph.get())
        return ABody(Graph);
    }
    ReportError("filter is not available");
  } catch (const std::exception &E) {
    ReportError(E.what());
  }
  return false;
}

// ---- Settings --------------------------------------------------------------------------

std::string TFFBasePlayer::VideoFilters() const {
  std::lock_guard<std::mutex> Guard(FTextSettingsLock);
  return Fvfilters;
}

// Only stores the text under the lock; the getter returns a copy, so callers never hold a
// reference to a string that may change.
void TFFBasePlayer::SetVideoFilters(const std::string &AValue) {
  std::lock_guard<std::mutex> Guard(FTextSettingsLock);
  Fvfilters = AValue;
}

std::string TFFBasePlayer::AudioFilters() const {
  std::lock_guard<std::mutex> Guard(FTextSettingsLock);
  return Fafilters;
}

void TFFBasePlayer::SetAudioFilters(const std::string &AValue) {
  std::lock_guard<std::mutex> Guard(FTextSettingsLock);
  Fafilters = AValue;
}

// exchange returns the previous value, so the count rises only on a real change: setting true
// twice raises it once. The flag is stored before the count goes up.
void TFFBasePlayer::SetVerticalFlip(bool AValue) {
  if (FVerticalFlip.exchange(AValue) != AValue)
    ++FVideoGraphSettings;
}

} // namespace ostrelix
