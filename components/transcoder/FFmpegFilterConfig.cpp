// Building the filter graphs of a run: source filters from the decoded
// frames' parameters, the inserted filters, the sinks from the encoders'
// wishes, and the hand-over of frames queued before a graph existed.
//
// Threads: the thread that runs the conversion only.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "FFmpeg.h"
#include "FFmpegFilterThread.h"

namespace ostrelix {

namespace {

// Turns a filter description into a configured libavfilter graph for a run. ConfigureFilterGraph
// drops the old graph, then BuildFilterGraph parses the description, attaches a source and a sink
// to the pads left open, and configures the whole. On the way, helpers insert rotation,
// resampling, scaling, format and trim filters by moving a "last filter and pad" cursor along the
// chain. FinishGraphConfiguration then reads the negotiated formats back into the output filters
// and feeds in what was queued before the graph existed. The input filters must hold their
// parameters before configuration, because the source filters are described from them. A graph
// that qualifies is handed to its own thread as the last step.
const int ENOMEM_CODE = AVERROR(ENOMEM);
const int EINVAL_CODE = AVERROR(EINVAL);

// The full-range formats MJPEG keeps to under normal compliance; its
// limited-range ones need -strict unofficial or lower.
const AVPixelFormat MjpegNormalFormats[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P,
                                            AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_NONE};

// The pixel formats the encoder offers, MJPEG's full-range ones alone
// unless the compliance allows more.
const AVPixelFormat *EncoderPixelFormats(const AVCodecContext *AEncoder, const AVCodec *ACodec) {
  // A null list means "no restriction" to both callers: ChoosePixelFormat keeps its target and
  // JoinList gives an empty text, so that no format filter is inserted.
  if (!ACodec)
    return nullptr;
  const int Strict = AEncoder ? AEncoder->strict_std_compliance : FF_COMPLIANCE_NORMAL;
  // Lower values are laxer: normal (0) is above unofficial (-1) and gets the short list, while
  // unofficial (-1) and experimental (-2) fall through to the codec's own list.
  if (Strict > FF_COMPLIANCE_UNOFFICIAL && std::strcmp(ACodec->name, "mjpeg") == 0)
    return MjpegNormalFormats;
  return ACodec->pix_fmts;
}

// key=value pairs joined by ":" (at most 511 characters).
std::string JoinOptions(const AVDictionary *ADict) {
  std::string Text;
  const AVDictionaryEntry *E = nullptr;
  // An empty key with the ignore-suffix flag matches any entry, and passing the previous entry
  // back moves the search on, so the loop walks the dictionary in its order.
  while ((E = av_dict_get(ADict, "", E, AV_DICT_IGNORE_SUFFIX))) {
    if (!Text.empty())
      Text += ':';
    Text += std::string(E->key) + "=" + E->value;
  }
  return Text.substr(0, 511);
}

// Values of a list ended by ATerminator, each through AText, joined by "|".
template <typename T, typename TText>
std::string JoinList(const T *AList, T ATerminator, TText AText) {
  std::string Text;
  // A null list gives an empty text, as does one that starts with its terminator. The rates 48000,
  // 44100, 0 become "48000|44100".
  for (const T *P = AList; P && *P != ATerminator; ++P) {
    if (!Text.empty())
      Text += '|';
    Text += AText(*P);
  }
  return Text;
}

// The hexadecimal mask is a form the library's layout options accept; stereo, front left and front
// right, is "0x3".
std::string LayoutText(uint64_t AMask) {
  return Format("0x%llx", static_cast<unsigned long long>(AMask));
}

// The mask of the library's usual layout for a channel count: 2 gives 0x3. It is 0 when the
// library has no native layout for the count, since the mask field has a meaning just for native
// order.
uint64_t DefaultLayout(int AChannels) {
  AVChannelLayout Layout{};
  av_channel_layout_default(&Layout, AChannels);
  const uint64_t Mask = Layout.order == AV_CHANNEL_ORDER_NATIVE ? Layout.u.mask : 0;
  av_channel_layout_uninit(&Layout);
  return Mask;
}

// A type set on the input filter wins over the one of its stream. This matters for subtitles drawn
// as video, where the two can differ.
AVMediaType InputType(const TInputFilter &AInput) {
  if (AInput.type_ != AVMEDIA_TYPE_UNKNOWN)
    return AInput.type_;
  return AInput.ist ? AInput.ist->st->codecpar->codec_type : AVMEDIA_TYPE_UNKNOWN;
}

// Links AContext after ALast:APad and makes it the last filter.
int LinkAfter(AVFilterContext *&ALast, int &APad, AVFilterContext *AContext) {
  // On failure the cursor stays where it was. On success the pad goes back to 0, because the chain
  // goes on from the new filter's first output even if it began at a later pad of a parsed filter.
  const int Ret = avfilter_link(ALast, APad, AContext, 0);
  if (Ret < 0)
    return Ret;
  ALast = AContext;
  APad = 0;
  return 0;
}

// "0", "1" or ">1" pads in a list.
const char *PadCountText(const AVFilterInOut *AList) {
  return !AList ? "0" : AList->next ? ">1" : "1";
}

} // namespace

// ---- The graph ---------------------------------------------------------------------

void TCustomFFmpeg::CleanupFilterGraph(TFilterGraph &fg) {
  // The thread object goes first, since it was given pointers to this graph's filters. The filters
  // belong to the graph and die with it, so the pointers to them are cleared as well.
  fg.thread.reset();
  for (auto &Input : fg.inputs)
    Input->filter = nullptr;
  for (auto &Output : fg.outputs)
    Output->filter = nullptr;
  fg.graph.reset();
}

// A negative format means that the parameters are not known yet. Subtitle inputs do not hold the
// graph up, because Sub2VideoPrepare fills theirs in while the graph is being configured.
bool TCustomFFmpeg::IfilterHasAllInputFormats(const TFilterGraph &fg) const {
  for (auto &Input : fg.inputs) {
    const AVMediaType Type = InputType(*Input);
    if (Input->format < 0 && (Type == AVMEDIA_TYPE_AUDIO || Type == AVMEDIA_TYPE_VIDEO))
      return false;
  }
  return true;
}

// Builds or rebuilds the graph from its description. A failed build leaves no graph, no filter
// pointers and a reason in ConfigFailure; a successful one leaves ConfigFailure empty. The return
// value is the library's code, negative on failure.
int TCustomFFmpeg::ConfigureFilterGraph(TFilterGraph &fg) {
  const bool Simple = FilterGraphIsSimple(fg);
  const char *Description = fg.graph_desc.get();
  if (Simple) {
    // A simple graph takes its description from its output stream. Without one, the pass-through
    // filter of the right media type stands between source and sink, so that the same building
    // code serves both cases.
    TOutputStream &Ost = *fg.outputs[0]->ost;
    Description = Ost.avfilter ? Ost.avfilter.get()
                  : Ost.st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? "anull"
                                                                       : "null";
  }
  // The description belongs to the output stream or to fg, not to the old graph, so it stays valid
  // through this cleanup and can still be quoted in the failure text below.
  CleanupFilterGraph(fg);
  // Frames or an end that wait for the graph go into its own source while
  // it is configured; such a graph is not split (see StartGraphThread).
  const bool NothingWaits = fg.inputs.size() == 1 && fg.inputs[0]->frame_queue.empty() &&
                            !fg.inputs[0]->eof;
  FFilterState.ConfigFailure.clear();
  MarkLibraryErrors();
  fg.graph.reset(avfilter_graph_alloc());
  if (!fg.graph)
    return ENOMEM_CODE;
  const int Ret = BuildFilterGraph(fg, Simple, Description);
  if (Ret < 0) {
    CleanupFilterGraph(fg);
    FFilterState.ConfigFailure =
        WithLibraryReasons(Format("Error configuring filter graph #%d \"%s\": %s", fg.index,
                                  Description ? Description : "", GetErrorText(Ret).c_str()));
    return Ret;
  }
  // The hand-over comes last: by now the queued frames are in the source and the sinks have been
  // read, both on this thread. Starting earlier would let two threads work on one graph.
  if (GraphRunsOnThread(fg))
    StartGraphThread(fg, NothingWaits);
  return Ret;
}

// A graph gets a thread where the conversion needs nothing of it between
// frames: one video input and video outputs only (audio sinks get their
// frame size from the encoder later), every filter fed from that input (a
// source filter inside the graph runs only when asked), no hardware frames,
// and no output whose end depends on how far its muxer is (-shortest, -fs).
bool TCustomFFmpeg::GraphRunsOnThread(const TFilterGraph &fg) const {
  // The subtitle test is needed beside the type test: an input whose type is set to video may be
  // fed by a subtitle stream, and its canvas frame, made by Sub2VideoPrepare, gives that away.
  if (fg.inputs.size() != 1 || InputType(*fg.inputs[0]) != AVMEDIA_TYPE_VIDEO ||
      fg.inputs[0]->hw_frames_ctx || fg.inputs[0]->ist->sub2video.frame)
    return false;
  // A graph built after its input ended has its end in its source already;
  // a thread would wait for an item that never comes, while this thread's
  // loop asks such a graph for its end.
  if (fg.inputs[0]->eof)
    return false;
  if (Ffilter_hw_device || Fhw_device_ctx)
    return false;
  // The sinks are asked for their negotiated type, so this may be called on a successfully
  // configured graph, not before.
  for (const auto &Output : fg.outputs) {
    if (av_buffersink_get_type(Output->filter) != AVMEDIA_TYPE_VIDEO ||
        EndsByMuxPosition(*Foutput_files[Output->ost->file_index]))
      return false;
  }
  bool DoesWork = false;
  for (unsigned I = 0; I < fg.graph->nb_filters; ++I) {
    const AVFilterContext *Filter = fg.graph->filters[I];
    // A filter without inputs that is not our own source makes pictures by itself: a "color"
    // source feeding an overlay, for example, keeps the graph on this thread.
    if (Filter != fg.inputs[0]->filter && Filter->nb_inputs == 0)
      return false;
    // The kind of filter counts, not its instance name, so a scaler the library inserted to
    // convert formats is work too. A chain of buffer, null, format and buffersink is not, and gets
    // no thread.
    DoesWork |= !PassesFramesThrough(*Filter);
  }
  // A graph that only hands its frames on would hold one more frame per
  // queue on its thread and save no time.
  return DoesWork;
}

// The buffer source and sinks, and the filters that hand a frame on as it
// came (or drop it) without touching its pictures.
bool TCustomFFmpeg::PassesFramesThrough(const AVFilterContext &AFilter) {
  // StartGraphThread uses this list as well, to find where to cut a chain. Adding a filter that
  // does compute on pictures would keep graphs off their threads and move the cut.
  static const char *const Names[] = {"buffer", "buffersink", "null", "format", "trim", "setpts"};
  for (const char *Name : Names)
    if (std::strcmp(AFilter.filter->name, Name) == 0)
      return true;
  return false;
}

// The sinks come in the order of fg.outputs and remain owned by the graph.
std::vector<AVFilterContext *> TCustomFFmpeg::SinksOf(const TFilterGraph &fg) {
  std::vector<AVFilterContext *> Sinks;
  for (const auto &Output : fg.outputs)
    Sinks.push_back(Output->filter);
  return Sinks;
}

// Must run before the description is parsed: the thread count has to be set before the first
// filter is added, and scale filters take the graph's scaler options when they are created.
void TCustomFFmpeg::SetSimpleGraphOptions(TFilterGraph &fg) {
  TOutputStream &Ost = *fg.outputs[0]->ost;
  AVFilterGraph *Graph = fg.graph.get();
  Graph->nb_threads = Ffilter_nbthreads;
  // The scaler flags of the sources (bilinear, bit-exact with a bit-exact
  // decoder) are the graph's when the stream names none: the buffer source
  // of this library release ignores its own scaler parameter.
  std::string Scaler = JoinOptions(Ost.sws_dict.Get());
  // Flags named by the stream are left alone. Otherwise they are appended: "param0=2" becomes
  // "param0=2:flags=bilinear", and an empty text becomes just "flags=bilinear".
  if (!av_dict_get(Ost.sws_dict.Get(), "flags", nullptr, 0)) {
    const TInputStream *Ist = fg.inputs.empty() ? nullptr : fg.inputs[0]->ist;
    const bool BitExact = Ist && (Ist->dec_ctx->flags & AV_CODEC_FLAG_BITEXACT);
    Scaler += std::string(Scaler.empty() ? "" : ":") + (BitExact ? "flags=bilinear+bitexact"
                                                                 : "flags=bilinear");
  }
  // The graph frees this string with the library's allocator, hence the copy made by av_strdup.
  Graph->scale_sws_opts = av_strdup(Scaler.c_str());
  const std::string Resampler = JoinOptions(Ost.swr_opts.Get());
  if (!Resampler.empty())
    av_opt_set(Graph, "aresample_swr_opts", Resampler.c_str(), 0);
  // Comes after the general thread count was set above, so a "threads" option of the encoder
  // overrides it for this graph.
  if (const AVDictionaryEntry *Threads = av_dict_get(Ost.encoder_opts.Get(), "threads", nullptr, 0))
    av_opt_set(Graph, "threads", Threads->value, 0);
}

// Fills the empty graph that ConfigureFilterGraph allocated. An early return may leave it half
// built; the caller then frees it whole, so nothing is undone here.
int TCustomFFmpeg::BuildFilterGraph(TFilterGraph &fg, bool ASimple, const char *ADescription) {
  if (ASimple)
    SetSimpleGraphOptions(fg);
  else
    fg.graph->nb_threads = Ffilter_complex_nbthreads;
  // Saved before any filter exists, since the library may replace 0 (its own choice) by a real
  // count once its thread pool starts. NewGraphLike needs to tell a request from that choice when
  // a chain is split.
  fg.asked_threads = fg.graph->nb_threads;

  AVFilterInOut *Inputs = nullptr;
  AVFilterInOut *Outputs = nullptr;
  // Gives back the pads that the description left unconnected: "scale=640:360" has one open input
  // and one open output.
  int Ret = avfilter_graph_parse2(fg.graph.get(), ADescription, &Inputs, &Outputs);
  // These take over the lists before the result is checked, so that each return below frees them.
  // The raw pointers stay usable until the function ends.
  const TFilterInOutPtr InputList(Inputs);
  const TFilterInOutPtr OutputList(Outputs);
  if (Ret < 0)
    return Ret;

  // Hardware filters find their device on the filter instances.
  AVBufferRef *Device = Ffilter_hw_device ? Ffilter_hw_device->device_ref.get()
                                          : Fhw_device_ctx.get();
  if (Device)
    for (unsigned I = 0; I < fg.graph->nb_filters; ++I) {
      AVFilterContext *Filter = fg.graph->filters[I];
      // Each filter gets a reference of its own, which it releases when it is freed.
      Filter->hw_device_ctx = av_buffer_ref(Device);
      if (!Filter->hw_device_ctx)
        return ENOMEM_CODE;
    }

  // Checked before pads are paired with streams. "overlay" fails here with two open inputs,
  // "split" with two open outputs; the loops below would leave the surplus pads unconnected.
  if (ASimple && (!Inputs || Inputs->next || !Outputs || Outputs->next)) {
    Log(llError, Format("Simple filtergraph \"%s\" was expected to have exactly 1 input and 1 "
                        "output. However, it had %s input(s) and %s output(s). Please adjust, or "
                        "use a complex filtergraph (-filter_complex) instead.",
                        ADescription, PadCountText(Inputs), PadCountText(Outputs)));
    return EINVAL_CODE;
  }

  AVFilterInOut *In = Inputs;
  // Pads and input filters are paired by position alone, so fg.inputs must be in the order in
  // which the parser lists the open pads. The same holds for the outputs below.
  for (size_t I = 0; In && I < fg.inputs.size(); ++I, In = In->next) {
    Ret = ConfigureInputFilter(fg, *fg.inputs[I], In);
    if (Ret < 0)
      return Ret;
  }
  AVFilterInOut *Out = Outputs;
  for (size_t I = 0; Out && I < fg.outputs.size(); ++I, Out = Out->next) {
    Ret = ConfigureOutputFilter(fg, *fg.outputs[I], Out);
    if (Ret < 0)
      return Ret;
  }

  // Here the library checks the links, negotiates formats and inserts conversions. Sizes, rates
  // and formats can be read from the sinks only after this has succeeded.
  Ret = avfilter_graph_config(fg.graph.get(), nullptr);
  if (Ret < 0)
    return Ret;
  return FinishGraphConfiguration(fg);
}

// Carries the results of negotiation to the outputs, then releases what was waiting for the graph:
// frames first, ends next, subtitles last.
int TCustomFFmpeg::FinishGraphConfiguration(TFilterGraph &fg) {
  for (auto &Output : fg.outputs) {
    AVFilterContext *Sink = Output->filter;
    Output->format = av_buffersink_get_format(Sink);
    Output->width = av_buffersink_get_w(Sink);
    Output->height = av_buffersink_get_h(Sink);
    Output->sample_rate = av_buffersink_get_sample_rate(Sink);
    AVChannelLayout Layout{};
    av_buffersink_get_ch_layout(Sink, &Layout);
    Output->channel_layout = LayoutMask(Layout);
    av_channel_layout_uninit(&Layout);
  }
  // ConfigureInputAudioFilter reads this to tell a first build from a rebuild. It is set after the
  // sources were made, so the first build still sees it unset.
  fg.reconfiguration = 1;

  for (auto &Output : fg.outputs) {
    TOutputStream &Ost = *Output->ost;
    if (!Ost.enc) {
      Log(llError, Format("Encoder (codec %s) not found for output stream #%d:%d",
                          avcodec_get_name(Ost.st->codecpar->codec_id), Ost.file_index,
                          Ost.index));
      return EINVAL_CODE;
    }
    // Such encoders want a fixed number of samples per frame, 1024 for a common AAC setup, so the
    // sink is told to regroup the samples whatever sizes the filters produce.
    if (Ost.enc->type == AVMEDIA_TYPE_AUDIO &&
        !(Ost.enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
      av_buffersink_set_frame_size(Output->filter, Ost.enc_ctx->frame_size);
  }

  for (auto &Input : fg.inputs)
    while (!Input->frame_queue.empty()) {
      // The frame leaves the queue before it is handed over. If the source refuses it, this
      // pointer frees it and the later frames stay queued.
      TFramePtr Frame = std::move(Input->frame_queue.front());
      Input->frame_queue.pop_front();
      const int Ret = av_buffersrc_add_frame(Input->filter, Frame.get());
      if (Ret < 0)
        return Ret;
    }
  // Inputs that ended before the graph existed end now.
  for (auto &Input : fg.inputs)
    if (Input->eof) {
      // A null frame marks the end of the stream. It must follow the queued frames above, because
      // a source accepts nothing after its end.
      const int Ret = av_buffersrc_add_frame(Input->filter, nullptr);
      if (Ret < 0)
        return Ret;
    }
  // Subtitles that came before the canvas existed are drawn now.
  for (auto &Input : fg.inputs) {
    TInputStream &Ist = *Input->ist;
    // The canvas frame exists just for subtitle streams prepared by Sub2VideoPrepare, so ordinary
    // audio and video inputs are skipped here.
    if (!Ist.sub2video.frame)
      continue;
    while (!Ist.sub2video.sub_queue.empty()) {
      std::unique_ptr<TSubtitleHolder> Sub = std::move(Ist.sub2video.sub_queue.front());
      Ist.sub2video.sub_queue.pop_front();
      Sub2videoUpdate(Ist, &Sub->subtitle);
    }
  }
  return 0;
}

// ---- Inserted filters ------------------------------------------------------------------

int TCustomFFmpeg::InsertFilter(AVFilterContext *&ALast, int &APad, const char *AFilterName,
                                const std::string &AArgs, const std::string &AInstance) {
  // The new filter joins the graph of the filter it follows. If linking fails, it stays there and
  // is freed with the graph.
  AVFilterGraph *Graph = ALast->graph;
  AVFilterContext *Context = nullptr;
  const std::string Instance = AInstance.empty() ? std::string(AFilterName) : AInstance;
  int Ret = avfilter_graph_create_filter(&Context, avfilter_get_by_name(AFilterName),
                                         Instance.c_str(), AArgs.c_str(), nullptr, Graph);
  return Ret < 0 ? Ret : LinkAfter(ALast, APad, Context);
}

// Limits a chain in time, in microseconds. INT64_MAX means no limit on the length and NOPTS no
// start; with both, nothing is inserted and the cursor stays. A duration of 5000000 without a
// start sets durationi alone and passes five seconds.
int TCustomFFmpeg::InsertTrim(int64_t AStart, int64_t ADuration, AVFilterContext *&ALast,
                              int &APad, const std::string &AName) {
  if (ADuration == INT64_MAX && AStart == NOPTS)
    return 0;
  // The type comes from the pad the chain has reached, so one function serves audio and video.
  const AVMediaType Type = avfilter_pad_get_type(ALast->output_pads, APad);
  const char *Name = Type == AVMEDIA_TYPE_AUDIO ? "atrim" : "trim";
  const AVFilter *Trim = avfilter_get_by_name(Name);
  if (!Trim) {
    av_log(nullptr, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", Name);
    return AVERROR_FILTER_NOT_FOUND;
  }
  // Allocated without being initialised, because the options have to be in place before
  // avfilter_init_str. They belong to the filter's private part, which is why the calls below
  // search the children.
  AVFilterContext *Context = avfilter_graph_alloc_filter(ALast->graph, Trim, AName.c_str());
  if (!Context)
    return ENOMEM_CODE;
  int Ret = 0;
  if (ADuration != INT64_MAX)
    Ret = av_opt_set_int(Context, "durationi", ADuration, AV_OPT_SEARCH_CHILDREN);
  if (Ret >= 0 && AStart != NOPTS)
    Ret = av_opt_set_int(Context, "starti", AStart, AV_OPT_SEARCH_CHILDREN);
  if (Ret < 0) {
    av_log(Context, AV_LOG_ERROR, "Error configuring the %s filter\n", Name);
    return Ret;
  }
  Ret = avfilter_init_str(Context, nullptr);
  return Ret < 0 ? Ret : LinkAfter(ALast, APad, Context);
}

// ---- Sources ---------------------------------------------------------------------------

int TCustomFFmpeg::ConfigureInputFilter(TFilterGraph &fg, TInputFilter &ifilter,
                                        AVFilterInOut *in) {
  TInputStream &Ist = *ifilter.ist;
  if (!Ist.avdec) {
    Log(llError, Format("No decoder for stream #%d:%d, filtering impossible", Ist.file_index,
                        Ist.st->index));
    return AVERROR_DECODER_NOT_FOUND;
  }
  // The pad that will receive the stream decides which source is built. Whether the stream suits
  // it is checked by the two functions called here, so that a subtitle stream can still feed a
  // video pad.
  switch (avfilter_pad_get_type(in->filter_ctx->input_pads, in->pad_idx)) {
  case AVMEDIA_TYPE_VIDEO:
    return ConfigureInputVideoFilter(fg, ifilter, in);
  case AVMEDIA_TYPE_AUDIO:
    return ConfigureInputAudioFilter(fg, ifilter, in);
  default:
    return AVERROR_BUG;
  }
}

// The time at which the input's trim starts, or NOPTS for none. Without copy_ts it is 0. With it,
// a start time of 10000000 in a file that begins at 1400000 gives 11400000, or 10000000 when
// start_at_zero is set.
int64_t TCustomFFmpeg::InputTrimStart(const TInputFile &AFile) const {
  if (AFile.start_time == NOPTS || !AFile.accurate_seek)
    return NOPTS;
  int64_t Offset = 0;
  if (Fcopy_ts) {
    Offset = AFile.start_time;
    if (!Fstart_at_zero && AFile.ctx->start_time != NOPTS)
      Offset += AFile.ctx->start_time;
  }
  return Offset;
}

int TCustomFFmpeg::ConfigureInputVideoFilter(TFilterGraph &fg, TInputFilter &ifilter,
                                             AVFilterInOut *in) {
  TInputStream &Ist = *ifilter.ist;
  if (Ist.dec_ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
    Log(llError, "Cannot connect video filter to audio input");
    return EINVAL_CODE;
  }
  int Ret = 0;
  if (Ist.dec_ctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
    // Must come before the source is described: it sets the width, height and format that go into
    // the arguments below.
    Ret = Sub2VideoPrepare(Ist, ifilter);
    if (Ret < 0)
      return Ret;
  }
  TInputFile &File = *Finput_files[Ist.file_index];
  // A forced frame rate also sets the time base, as its inverse: 25/1 counts time in steps of
  // 1/25. Otherwise the stream's own time base applies and the rate is guessed.
  const AVRational Tb = Ist.framerate.num ? av_inv_q(Ist.framerate) : Ist.st->time_base;
  const AVRational Fr = Ist.framerate.num ? Ist.framerate : GuessFrameRate(File.ctx.get(), Ist.st);
  AVRational Sar = ifilter.sample_aspect_ratio;
  // A zero denominator is no valid ratio, so it becomes 0/1, which the library reads as unknown.
  if (!Sar.den)
    Sar = AVRational{0, 1};
  std::string Args = Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
                            ifilter.width, ifilter.height, ifilter.format, Tb.num, Tb.den, Sar.num,
                            Sar.den);
  // An unknown rate is left out instead of being passed as a fraction with a zero in it.
  if (Fr.num && Fr.den)
    Args += Format(":frame_rate=%d/%d", Fr.num, Fr.den);
  const std::string Name =
      Format("graph %d input from stream %d:%d", fg.index, Ist.file_index, Ist.st->index);
  Ret = avfilter_graph_create_filter(&ifilter.filter, avfilter_get_by_name("buffer"), Name.c_str(),
                                     Args.c_str(), nullptr, fg.graph.get());
  if (Ret < 0)
    return Ret;
  AVBufferSrcParameters *Params = av_buffersrc_parameters_alloc();
  if (!Params)
    return ENOMEM_CODE;
  // A frames context cannot be written into the argument text, so it goes in as a parameter. The
  // other fields keep the unset values of a fresh structure and leave the arguments above in
  // force.
  Params->hw_frames_ctx = ifilter.hw_frames_ctx.get();
  Ret = av_buffersrc_parameters_set(ifilter.filter, Params);
  // Frees the structure alone; ifilter keeps its own reference to the frames context.
  av_free(Params);
  if (Ret < 0)
    return Ret;

  AVFilterContext *Last = ifilter.filter;
  int Pad = 0;
  Ret = InsertInputVideoFilters(ifilter, Last, Pad);
  if (Ret < 0)
    return Ret;
  return avfilter_link(Last, Pad, in->filter_ctx, in->pad_idx);
}

int TCustomFFmpeg::InsertInputVideoFilters(TInputFilter &ifilter, AVFilterContext *&ALast,
                                           int &APad) {
  TInputStream &Ist = *ifilter.ist;
  int Ret = 0;
  if (Ist.autorotate) {
    const double Theta = StreamRotation(Ist.st);
    // Quarter and half turns, within one degree, use filters that move pixels without resampling.
    // An angle of 45 goes to the general filter as "45.000000*PI/180", and one of 0.5 inserts
    // nothing.
    if (std::fabs(Theta - 90) < 1.0) {
      Ret = InsertFilter(ALast, APad, "transpose", "clock");
    } else if (std::fabs(Theta - 180) < 1.0) {
      Ret = InsertFilter(ALast, APad, "hflip", "");
      if (Ret >= 0)
        Ret = InsertFilter(ALast, APad, "vflip", "");
    } else if (std::fabs(Theta - 270) < 1.0) {
      Ret = InsertFilter(ALast, APad, "transpose", "cclock");
    } else if (std::fabs(Theta) > 1.0) {
      Ret = InsertFilter(ALast, APad, "rotate", Format("%f*PI/180", Theta));
    }
    if (Ret < 0)
      return Ret;
  }
  if (Fdo_deinterlace) {
    Ret = InsertFilter(ALast, APad, "yadif", "",
                       Format("deinterlace_in_%d_%d", Ist.file_index, Ist.st->index));
    if (Ret < 0)
      return Ret;
  }
  const TInputFile &File = *Finput_files[Ist.file_index];
  // Trimming ends the inserted chain, so the filters of the description receive just the wanted
  // part of the input.
  return InsertTrim(InputTrimStart(File), File.recording_time, ALast, APad,
                    Format("trim_in_%d_%d", Ist.file_index, Ist.st->index));
}

int TCustomFFmpeg::ConfigureInputAudioFilter(TFilterGraph &fg, TInputFilter &ifilter,
                                             AVFilterInOut *in) {
  TInputStream &Ist = *ifilter.ist;
  if (Ist.dec_ctx->codec_type != AVMEDIA_TYPE_AUDIO) {
    Log(llError, "Cannot connect audio filter to non audio input");
    return EINVAL_CODE;
  }
  // Audio time is counted in samples: at 48000 Hz the text starts
  // "time_base=1/48000:sample_rate=48000". ConfigureInputVideoFilter uses the stream's time base
  // instead.
  const char *SampleFormat = av_get_sample_fmt_name(static_cast<AVSampleFormat>(ifilter.format));
  std::string Args = Format("time_base=%d/%d:sample_rate=%d:sample_fmt=%s", 1, ifilter.sample_rate,
                            ifilter.sample_rate, SampleFormat ? SampleFormat : "none");
  // A mask of 0 means that no native layout is known, so the source is told the bare channel
  // count.
  if (ifilter.channel_layout)
    Args += ":channel_layout=" + LayoutText(static_cast<uint64_t>(ifilter.channel_layout));
  else
    Args += Format(":channels=%d", ifilter.channels);
  const std::string Name =
      Format("graph_%d_in_%d_%d", fg.index, Ist.file_index, Ist.st->index);
  int Ret = avfilter_graph_create_filter(&ifilter.filter, avfilter_get_by_name("abuffer"),
                                         Name.c_str(), Args.c_str(), nullptr, fg.graph.get());
  if (Ret < 0)
    return Ret;

  AVFilterContext *Last = ifilter.filter;
  int Pad = 0;
  auto InstanceName = [&](const char *AFilter) {
    return Format("graph_%d_%s_in_%d_%d", fg.index, AFilter, Ist.file_index, Ist.st->index);
  };
  if (Faudio_sync_method > 0) {
    std::string Resample = Format("async=%d", Faudio_sync_method);
    // Compared with a tolerance because the threshold is a floating-point value; 0.1 is treated as
    // the default and not passed on.
    if (std::fabs(Faudio_drift_threshold - 0.1) > 1e-6)
      Resample += Format(":min_hard_comp=%f", Faudio_drift_threshold);
    // Makes the sound start at time 0, padding or cutting as needed. A graph rebuilt in the middle
    // of a stream must not do this, or it would fill the time already played with silence.
    if (!fg.reconfiguration)
      Resample += ":first_pts=0";
    Log(llInfo, Format("%s is forwarded to lavfi similarly to -af %s=%s.", "-async", "aresample",
                       Resample.c_str()));
    Ret = InsertFilter(Last, Pad, "aresample", Resample, InstanceName("aresample"));
    if (Ret < 0)
      return Ret;
  }
  // 256 stands for unchanged volume, so 128 becomes a factor of 0.5 and 512 a factor of 2.
  if (Faudio_volume != 256) {
    Log(llWarning, "-vol has been deprecated. Use the volume audio filter instead.");
    const std::string Volume = Format("%f", Faudio_volume / 256.0);
    Log(llInfo, Format("%s is forwarded to lavfi similarly to -af %s=%s", "-vol", "volume",
                       Volume.c_str()));
    Ret = InsertFilter(Last, Pad, "volume", Volume, InstanceName("volume"));
    if (Ret < 0)
      return Ret;
  }
  const TInputFile &File = *Finput_files[Ist.file_index];
  Ret = InsertTrim(InputTrimStart(File), File.recording_time, Last, Pad,
                   Format("trim for input stream %d:%d", Ist.file_index, Ist.st->index));
  if (Ret < 0)
    return Ret;
  return avfilter_link(Last, Pad, in->filter_ctx, in->pad_idx);
}

// ---- Sinks ----------------------------------------------------------------------------

int TCustomFFmpeg::ConfigureOutputFilter(TFilterGraph &fg, TOutputFilter &ofilter,
                                         AVFilterInOut *out) {
  // Checked before the dispatch because both functions below use the output stream at once.
  if (!ofilter.ost)
    FatalErrorFmt("Filter %s has an unconnected output", ofilter.name.get());
  switch (avfilter_pad_get_type(out->filter_ctx->output_pads, out->pad_idx)) {
  case AVMEDIA_TYPE_VIDEO:
    return ConfigureOutputVideoFilter(fg, ofilter, out);
  case AVMEDIA_TYPE_AUDIO:
    return ConfigureOutputAudioFilter(fg, ofilter, out);
  default:
    return AVERROR_BUG;
  }
}

int TCustomFFmpeg::ConfigureOutputVideoFilter(TFilterGraph &fg, TOutputFilter &ofilter,
                                              AVFilterInOut *out) {
  TOutputStream &Ost = *ofilter.ost;
  const std::string Name = Format("out_%d_%d", Ost.file_index, Ost.index);
  int Ret = avfilter_graph_create_filter(&ofilter.filter, avfilter_get_by_name("buffersink"),
                                         Name.c_str(), nullptr, nullptr, fg.graph.get());
  if (Ret < 0)
    return Ret;

  // The sink exists already, but the chain grows from the description's open output and reaches it
  // in TrimIntoSink, after the scaler and the format filter.
  AVFilterContext *Last = out->filter_ctx;
  int Pad = out->pad_idx;
  // One dimension is enough to ask for scaling; the scaler takes 0 as the input's own size. With
  // 1280, 720 and a flags entry the text reads "1280:720:flags=lanczos".
  if (ofilter.width || ofilter.height) {
    std::string Args = Format("%d:%d", ofilter.width, ofilter.height);
    const AVDictionaryEntry *E = nullptr;
    while ((E = av_dict_get(Ost.sws_dict.Get(), "", E, AV_DICT_IGNORE_SUFFIX)))
      Args += Format(":%s=%s", E->key, E->value);
    Ret = InsertFilter(Last, Pad, "scale", Args,
                       Format("scaler_out_%d_%d", Ost.file_index, Ost.index));
    if (Ret < 0)
      return Ret;
  }
  const std::string PixelFormats = ChoosePixelFormats(ofilter);
  // An empty text means that the encoder states no wish, and negotiation is then left free.
  if (!PixelFormats.empty()) {
    Ret = InsertFilter(Last, Pad, "format", PixelFormats,
                       Format("format_output_%d_%d", Ost.file_index, Ost.index));
    if (Ret < 0)
      return Ret;
  }
  return TrimIntoSink(ofilter, Last, Pad, Format("trim_out_%d_%d", Ost.file_index, Ost.index));
}

int TCustomFFmpeg::ConfigureOutputAudioFilter(TFilterGraph &fg, TOutputFilter &ofilter,
                                              AVFilterInOut *out) {
  TOutputStream &Ost = *ofilter.ost;
  const TOutputFile &File = *Foutput_files[Ost.file_index];
  AVCodecContext *Enc = Ost.enc_ctx.get();
  const std::string Name = Format("out_%d_%d", Ost.file_index, Ost.index);
  int Ret = avfilter_graph_create_filter(&ofilter.filter, avfilter_get_by_name("abuffersink"),
                                         Name.c_str(), nullptr, nullptr, fg.graph.get());
  if (Ret < 0)
    return Ret;
  // Lets the sink accept any channel count, including sound whose layout is not known.
  Ret = av_opt_set_int(ofilter.filter, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN);
  if (Ret < 0)
    return Ret;

  AVFilterContext *Last = out->filter_ctx;
  int Pad = out->pad_idx;
  if (Ost.audio_channels_mapped > 0) {
    // Builds the output layout followed by one term per mapped channel. Two channels with the map
    // 1, 0 give "0x3|c0=c1|c1=c0", which swaps them. A channel mapped to -1 gets no term and stays
    // silent.
    std::string Pan = LayoutText(DefaultLayout(Ost.audio_channels_mapped));
    for (int I = 0; I < Ost.audio_channels_mapped; ++I)
      if (Ost.audio_channels_map[I] != -1)
        Pan += Format("|c%d=c%d", I, Ost.audio_channels_map[I]);
    Log(llInfo, Format("%s is forwarded to lavfi similarly to -af %s=%s.", "-map_channel", "pan",
                       Pan.c_str()));
    Ret = InsertFilter(Last, Pad, "pan", Pan);
    if (Ret < 0)
      return Ret;
  }
  if (Enc->ch_layout.nb_channels && Enc->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    // The count is saved first because av_channel_layout_uninit clears it. The encoder then gets
    // the usual layout for that many channels in place of a bare count.
    const int Channels = Enc->ch_layout.nb_channels;
    av_channel_layout_uninit(&Enc->ch_layout);
    av_channel_layout_default(&Enc->ch_layout, Channels);
  }
  const std::string Formats = ChooseSampleFormats(ofilter);
  const std::string Rates = ChooseSampleRates(ofilter);
  const std::string Layouts = ChooseChannelLayouts(ofilter);
  // One filter carries whichever wishes exist, for example "sample_fmts=fltp:sample_rates=48000:".
  // With none of the three, no filter is inserted.
  if (!Formats.empty() || !Rates.empty() || !Layouts.empty()) {
    std::string Args;
    if (!Formats.empty())
      Args += "sample_fmts=" + Formats + ":";
    if (!Rates.empty())
      Args += "sample_rates=" + Rates + ":";
    if (!Layouts.empty())
      Args += "channel_layouts=" + Layouts + ":";
    Ret = InsertFilter(Last, Pad, "aformat", Args,
                       Format("format_output_%d_%d", Ost.file_index, Ost.index));
    if (Ret < 0)
      return Ret;
  }
  // Padding can add silence without end, so it is used just where the output ends with its
  // shortest stream and a video stream is there to set that end.
  if (Ost.apad && File.shortest) {
    bool HasVideo = false;
    for (unsigned I = 0; I < File.ctx->nb_streams; ++I)
      HasVideo = HasVideo || File.ctx->streams[I]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    if (HasVideo) {
      Log(llInfo, Format("%s is forwarded to lavfi similarly to -af %s=%s.", "-apad", "apad",
                         Ost.apad.get()));
      Ret = InsertFilter(Last, Pad, "apad", Ost.apad.get());
      if (Ret < 0)
        return Ret;
    }
  }
  return TrimIntoSink(ofilter, Last, Pad, Format("trim for output stream %d:%d", Ost.file_index, Ost.index));
}

// Ends an output chain: the output file's own start and length are applied after the other
// inserted filters, then the sink is linked. The cursor is passed by value, since nothing follows.
int TCustomFFmpeg::TrimIntoSink(TOutputFilter &ofilter, AVFilterContext *ALast, int APad,
                                const std::string &ATrimName) {
  const TOutputFile &File = *Foutput_files[ofilter.ost->file_index];
  const int Ret = InsertTrim(File.start_time, File.recording_time, ALast, APad, ATrimName);
  return Ret < 0 ? Ret : avfilter_link(ALast, APad, ofilter.filter, 0);
}

// ---- Format choices ---------------------------------------------------------------------

AVPixelFormat TCustomFFmpeg::ChoosePixelFormat(AVStream *, AVCodecContext *AEncoder,
                                               const AVCodec *ACodec, AVPixelFormat ATarget) {
  const AVPixelFormat *List = EncoderPixelFormats(AEncoder, ACodec);
  // With no list to choose from, the wish stands as it is.
  if (!List)
    return ATarget;
  const AVPixFmtDescriptor *Desc = av_pix_fmt_desc_get(ATarget);
  // An even number of components, 2 for grey with alpha or 4 for RGBA, means an alpha channel;
  // yuv420p has 3. The library then counts the loss of alpha when it compares formats.
  const int HasAlpha = Desc ? Desc->nb_components % 2 == 0 : 0;
  AVPixelFormat Best = AV_PIX_FMT_NONE;
  const AVPixelFormat *P = List;
  for (; *P != AV_PIX_FMT_NONE; ++P) {
    // The better of the best so far and this one for the target.
    const AVPixelFormat Pair[] = {Best == AV_PIX_FMT_NONE ? *P : Best, *P, AV_PIX_FMT_NONE};
    Best = avcodec_find_best_pix_fmt_of_list(Pair, ATarget, HasAlpha, nullptr);
    if (*P == ATarget)
      break;
  }
  // The loop stops early just on an exact match, so a terminator here means that the target was
  // not offered. With yuv444p wanted and yuv420p and yuv422p offered, Best ends as yuv422p, which
  // loses less colour detail.
  if (*P != AV_PIX_FMT_NONE)
    return ATarget;
  if (ATarget != AV_PIX_FMT_NONE)
    av_log(nullptr, AV_LOG_WARNING,
           "Incompatible pixel format \"%s\" for codec \"%s\", auto-selecting format \"%s\"\n",
           av_get_pix_fmt_name(ATarget), ACodec->name, av_get_pix_fmt_name(Best));
  return Best;
}

std::string TCustomFFmpeg::ChoosePixelFormats(TOutputFilter &ofilter) {
  TOutputStream &Ost = *ofilter.ost;
  AVCodecContext *Enc = Ost.enc_ctx.get();
  // Applied to the encoder context now, because EncoderPixelFormats reads the compliance level
  // from it to choose the list for MJPEG.
  if (const AVDictionaryEntry *Strict = av_dict_get(Ost.encoder_opts.Get(), "strict", nullptr, 0))
    av_opt_set(Enc, "strict", Strict->value, 0);
  auto Name = [](AVPixelFormat AFormat) {
    const char *Text = av_get_pix_fmt_name(AFormat);
    return std::string(Text ? Text : "");
  };
  if (Ost.keep_pix_fmt) {
    // Without automatic conversion, a format that does not match makes the configuration of the
    // graph fail instead of being converted unnoticed.
    avfilter_graph_set_auto_convert(ofilter.graph->graph.get(), AVFILTER_AUTO_CONVERT_NONE);
    return Enc->pix_fmt == AV_PIX_FMT_NONE ? std::string() : Name(Enc->pix_fmt);
  }
  if (Enc->pix_fmt != AV_PIX_FMT_NONE)
    return Name(ChoosePixelFormat(Ost.st, Enc, Ost.enc, Enc->pix_fmt));
  // With no format asked for, the whole list is offered and negotiation picks from it. MJPEG under
  // normal compliance gives "yuvj420p|yuvj422p|yuvj444p".
  return JoinList(EncoderPixelFormats(Enc, Ost.enc), AV_PIX_FMT_NONE, Name);
}

std::string TCustomFFmpeg::ChooseSampleFormats(const TOutputFilter &ofilter) {
  auto Name = [](int AFormat) {
    const char *Text = av_get_sample_fmt_name(static_cast<AVSampleFormat>(AFormat));
    return std::string(Text ? Text : "");
  };
  // A single format set on the output wins over the list. Here -1 is both "not set" and the end of
  // the list, since 0 is a valid sample format.
  if (ofilter.format != -1)
    return Name(ofilter.format);
  return JoinList(ofilter.formats.get(), -1, Name);
}

std::string TCustomFFmpeg::ChooseSampleRates(const TOutputFilter &ofilter) {
  auto Text = [](int ARate) { return Format("%d", ARate); };
  // Rates use 0 for "not set" and as the list's end, unlike the sample formats above.
  if (ofilter.sample_rate)
    return Text(ofilter.sample_rate);
  return JoinList(ofilter.sample_rates.get(), 0, Text);
}

std::string TCustomFFmpeg::ChooseChannelLayouts(const TOutputFilter &ofilter) {
  // The most exact wish wins: a mask such as "0x3", then a bare count such as "6c", then the list
  // of masks.
  if (ofilter.channel_layout)
    return LayoutText(static_cast<uint64_t>(ofilter.channel_layout));
  if (ofilter.channels > 0)
    return Format("%dc", ofilter.channels);
  return JoinList(ofilter.channel_layouts.get(), uint64_t(0), LayoutText);
}

// ---- Input parameters ------------------------------------------------------------------

namespace {

// Frames and stream parameters name their picture and sound fields alike.
template <typename TSource>
void CopyInputParams(TInputFilter &ifilter, const TSource &ASource, int64_t ALayoutMask) {
  // The format may be negative here, which IfilterHasAllInputFormats takes as "not known yet".
  // Hardware frames are not covered, because stream parameters have no such field;
  // SetInputFilterParams adds them.
  ifilter.format = ASource.format;
  ifilter.width = ASource.width;
  ifilter.height = ASource.height;
  ifilter.sample_aspect_ratio = ASource.sample_aspect_ratio;
  ifilter.sample_rate = ASource.sample_rate;
  ifilter.channels = ASource.ch_layout.nb_channels;
  ifilter.channel_layout = ALayoutMask;
}

} // namespace

void TCustomFFmpeg::SetInputFilterParamsFromStream(TInputFilter &ifilter) {
  const AVCodecParameters &Par = *ifilter.ist->st->codecpar;
  CopyInputParams(ifilter, Par, LayoutMask(Par.ch_layout));
}

int TCustomFFmpeg::SetInputFilterParams(TInputFilter &ifilter, const AVFrame *AFrame) {
  // The old reference goes first, so that a change from hardware to software frames leaves none
  // behind. The new one is the filter's own and stays valid after the frame is freed.
  ifilter.hw_frames_ctx.reset();
  CopyInputParams(ifilter, *AFrame, LayoutMask(AFrame->ch_layout));
  if (AFrame->hw_frames_ctx) {
    ifilter.hw_frames_ctx.reset(av_buffer_ref(AFrame->hw_frames_ctx));
    if (!ifilter.hw_frames_ctx)
      return ENOMEM_CODE;
  }
  return 0;
}

// A subtitle stream feeding a video pad draws its pictures on a canvas of
// the filter's size, else of the largest video of its file, else 720x576.
int TCustomFFmpeg::Sub2VideoPrepare(TInputStream &ist, TInputFilter &ifilter) {
  int Width = ifilter.width;
  int Height = ifilter.height;
  // Width and height are raised separately, so videos of 1280x720 and 640x800 give a canvas of
  // 1280x800. A file without video starts from 0x0 and ends at 720x576.
  if (!(Width && Height)) {
    const AVFormatContext *Ic = Finput_files[ist.file_index]->ctx.get();
    for (unsigned I = 0; I < Ic->nb_streams; ++I) {
      const AVCodecParameters *Par = Ic->streams[I]->codecpar;
      if (Par->codec_type == AVMEDIA_TYPE_VIDEO) {
        Width = std::max(Width, Par->width);
        Height = std::max(Height, Par->height);
      }
    }
    if (!(Width && Height)) {
      Width = std::max(Width, 720);
      Height = std::max(Height, 576);
    }
    av_log(nullptr, AV_LOG_INFO, "sub2video: using %dx%d canvas\n", Width, Height);
  }
  ist.sub2video.w = Width;
  ist.sub2video.h = Height;
  // The filter input follows the subtitle decoder's size when it has one, otherwise the canvas.
  // Being stored in ifilter, the size is found again on a rebuild and the search above is skipped.
  ifilter.width = ist.dec_ctx->width ? ist.dec_ctx->width : Width;
  ifilter.height = ist.dec_ctx->height ? ist.dec_ctx->height : Height;
  ist.dec_ctx->pix_fmt = AV_PIX_FMT_BGRA;
  ifilter.format = AV_PIX_FMT_BGRA;
  // This frame also marks the stream as drawn subtitles: FinishGraphConfiguration then draws the
  // queued ones, and GraphRunsOnThread keeps the graph off a thread.
  ist.sub2video.frame.reset(av_frame_alloc());
  if (!ist.sub2video.frame)
    return ENOMEM_CODE;
  // Lower than any real time, so it stands for "nothing drawn yet".
  ist.sub2video.last_pts = INT64_MIN;
  return 0;
}

} // namespace ostrelix
