// The thread of a configured filter graph, and the split of a linear chain
// into two graphs on two threads.
//
// A graph filters one frame at a time: while its last filter works on a
// frame, its first one waits. A chain with two filters that work on
// pictures (say a sharpener, then a denoiser) therefore runs as two graphs,
// the first such filter in the first graph, so that the second graph works
// on a frame while the first works on the next one.
//
// Both graphs are made from the configured one, filter by filter with the
// same options, and the format between them is the one the whole graph
// chose at that link. A format filter cuts its list at the first format
// when it starts, so its copy is given the format its original settled on.
// Other filters may rewrite their options too, so the split is kept only
// when every copy, the sink included, then gets exactly what the whole
// graph gave its original. Otherwise the graph runs whole, on one thread.
//
// Threads: the thread that runs the conversion only.
#include <algorithm>
#include <cstring>
#include <thread>

#include "../logging/FFLog.h"
#include "FFmpeg.h"
#include "FFmpegFilterThread.h"

namespace ostrelix {

namespace {

// The filters of a graph from its source to its sink, when they form one
// line and the graph holds nothing else; otherwise empty.
std::vector<AVFilterContext *> LinearChain(const AVFilterGraph &AGraph, AVFilterContext *ASource) {
  std::vector<AVFilterContext *> Chain;
  for (AVFilterContext *Filter = ASource;;) {
    Chain.push_back(Filter);
    if (Filter->nb_outputs == 0)
      break;
    if (Filter->nb_outputs != 1 || !Filter->outputs[0])
      return {};
    Filter = Filter->outputs[0]->dst;
    if (Filter->nb_inputs != 1)
      return {};
  }
  if (Chain.size() != AGraph.nb_filters)
    return {};
  return Chain;
}

// A conversion the library inserted while negotiating formats: each half
// inserts its own.
bool InsertedByLibrary(const AVFilterContext &AFilter) {
  return AFilter.name && std::strncmp(AFilter.name, "auto_", 5) == 0;
}

// A graph with AFrom's options (scaler and resampler options, threads),
// set before its first filter starts the graph's thread pool. Where the
// options left the count of slice threads to the library (one per core and
// one more), the two graphs share the cores instead: each would otherwise
// wait for its slices behind the other's.
int NewGraphLike(const AVFilterGraph &AFrom, int AAskedThreads, TFilterGraphPtr &AGraph) {
  AGraph.reset(avfilter_graph_alloc());
  if (!AGraph)
    return AVERROR(ENOMEM);
  const int Ret = av_opt_copy(AGraph.get(), &AFrom);
  AGraph->nb_threads = AAskedThreads
                           ? AAskedThreads
                           : std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2);
  return Ret;
}

// A format filter keeps only the first format of its list once it has
// started; its copy is given the one its original settled on instead (the
// graph chose it from that list).
int PinNegotiatedFormat(const AVFilterContext &AFrom, AVFilterContext &ATo) {
  if (std::strcmp(AFrom.filter->name, "format") != 0 || AFrom.nb_outputs != 1 ||
      !AFrom.outputs[0] || AFrom.outputs[0]->format < 0)
    return 0;
  const char *Name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(AFrom.outputs[0]->format));
  return Name ? av_opt_set(ATo.priv, "pix_fmts", Name, 0) : 0;
}

// A new filter of AFrom's kind and name in AInto, with AFrom's options,
// initialised.
int CloneFilter(AVFilterGraph *AInto, const AVFilterContext &AFrom, AVFilterContext *&ATo) {
  ATo = avfilter_graph_alloc_filter(AInto, AFrom.filter, AFrom.name);
  if (!ATo)
    return AVERROR(ENOMEM);
  int Ret = av_opt_copy(ATo, &AFrom);
  if (Ret >= 0 && AFrom.filter->priv_class)
    Ret = av_opt_copy(ATo->priv, AFrom.priv);
  if (Ret >= 0)
    Ret = PinNegotiatedFormat(AFrom, *ATo);
  return Ret < 0 ? Ret : avfilter_init_str(ATo, nullptr);
}

// Each filter of the whole graph with its copy.
using TClones = std::vector<std::pair<const AVFilterContext *, const AVFilterContext *>>;

// Clones AChain[AFirst, AEnd) into AInto, each linked after ALast (when
// set), and leaves ALast on the last clone.
int CloneAfter(AVFilterGraph *AInto, const std::vector<AVFilterContext *> &AChain, size_t AFirst,
               size_t AEnd, AVFilterContext *&ALast, TClones &AClones) {
  for (size_t I = AFirst; I < AEnd; ++I) {
    if (InsertedByLibrary(*AChain[I]))
      continue;
    AVFilterContext *Clone = nullptr;
    int Ret = CloneFilter(AInto, *AChain[I], Clone);
    if (Ret >= 0 && ALast)
      Ret = avfilter_link(ALast, 0, Clone, 0);
    if (Ret < 0)
      return Ret;
    AClones.emplace_back(AChain[I], Clone);
    ALast = Clone;
  }
  return 0;
}

// Every copy gets what its original gets: the same format, size, timing
// and aspect ratio on its input (the source, which has none, gives what
// the next filter gets).
bool SameLinks(const TClones &AClones) {
  for (const auto &[Original, Clone] : AClones) {
    if (Original->nb_inputs == 0)
      continue;
    const AVFilterLink *A = Original->inputs[0], *B = Clone->inputs[0];
    if (A->format != B->format || A->w != B->w || A->h != B->h ||
        av_cmp_q(A->time_base, B->time_base) != 0 || av_cmp_q(A->frame_rate, B->frame_rate) != 0 ||
        av_cmp_q(A->sample_aspect_ratio, B->sample_aspect_ratio) != 0)
      return false;
  }
  return true;
}

// A sink that takes only AFormat.
int AddSinkOf(AVFilterGraph *AInto, AVPixelFormat AFormat, AVFilterContext *&ASink) {
  ASink = avfilter_graph_alloc_filter(AInto, avfilter_get_by_name("buffersink"), "chain_out");
  if (!ASink)
    return AVERROR(ENOMEM);
  const int Ret = av_opt_set_bin(ASink, "pix_fmts", reinterpret_cast<const uint8_t *>(&AFormat),
                                 sizeof(AFormat), AV_OPT_SEARCH_CHILDREN);
  return Ret < 0 ? Ret : avfilter_init_str(ASink, nullptr);
}

// A source of what ASink gives.
int AddSourceFor(AVFilterGraph *AInto, const AVFilterContext *ASink, AVFilterContext *&ASource) {
  ASource = avfilter_graph_alloc_filter(AInto, avfilter_get_by_name("buffer"), "chain_in");
  AVBufferSrcParameters *Params = av_buffersrc_parameters_alloc();
  if (!ASource || !Params) {
    av_free(Params);
    return AVERROR(ENOMEM);
  }
  Params->format = av_buffersink_get_format(ASink);
  Params->width = av_buffersink_get_w(ASink);
  Params->height = av_buffersink_get_h(ASink);
  Params->time_base = av_buffersink_get_time_base(ASink);
  Params->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(ASink);
  Params->frame_rate = av_buffersink_get_frame_rate(ASink);
  const int Ret = av_buffersrc_parameters_set(ASource, Params);
  av_free(Params);
  return Ret < 0 ? Ret : avfilter_init_str(ASource, nullptr);
}

struct TSplitChain {
  TFilterGraphPtr Head, Tail;
  TClones Clones;
  AVFilterContext *HeadSource = nullptr, *HeadSink = nullptr;
  AVFilterContext *TailSource = nullptr, *TailSink = nullptr;
};

// The head: AChain up to and with AChain[ASplit], then a sink of the format
// of AChain[ASplit]'s output. The tail: a source of what the head gives,
// then the rest of AChain up to and with its sink.
int SplitChainAfter(const AVFilterGraph &AGraph, int AAskedThreads,
                    const std::vector<AVFilterContext *> &AChain, size_t ASplit,
                    TSplitChain &AOut) {
  AVFilterContext *Last = nullptr;
  int Ret = NewGraphLike(AGraph, AAskedThreads, AOut.Head);
  if (Ret >= 0)
    Ret = CloneAfter(AOut.Head.get(), AChain, 0, ASplit + 1, Last, AOut.Clones);
  if (Ret < 0)
    return Ret;
  AOut.HeadSource = AOut.Head->filters[0]; // the clone of AChain[0], the source
  const auto Format = static_cast<AVPixelFormat>(AChain[ASplit]->outputs[0]->format);
  Ret = AddSinkOf(AOut.Head.get(), Format, AOut.HeadSink);
  if (Ret >= 0)
    Ret = avfilter_link(Last, 0, AOut.HeadSink, 0);
  if (Ret >= 0)
    Ret = avfilter_graph_config(AOut.Head.get(), nullptr);
  if (Ret >= 0)
    Ret = NewGraphLike(AGraph, AAskedThreads, AOut.Tail);
  if (Ret >= 0)
    Ret = AddSourceFor(AOut.Tail.get(), AOut.HeadSink, AOut.TailSource);
  Last = AOut.TailSource;
  if (Ret >= 0)
    Ret = CloneAfter(AOut.Tail.get(), AChain, ASplit + 1, AChain.size(), Last, AOut.Clones);
  if (Ret >= 0)
    Ret = avfilter_graph_config(AOut.Tail.get(), nullptr);
  AOut.TailSink = Last;
  return Ret;
}

} // namespace

void TCustomFFmpeg::StartGraphThread(TFilterGraph &fg, bool ASplittable) {
  const std::string Name = StageThreadName(Format("filter%d", fg.index));
  const std::vector<AVFilterContext *> Chain = ASplittable && fg.outputs.size() == 1
                                                   ? LinearChain(*fg.graph, fg.inputs[0]->filter)
                                                   : std::vector<AVFilterContext *>();
  // The first filter that works on pictures ends the head; a second one
  // must follow it.
  std::vector<size_t> Working;
  for (size_t I = 0; I < Chain.size(); ++I)
    if (!PassesFramesThrough(*Chain[I]) && !InsertedByLibrary(*Chain[I]))
      Working.push_back(I);
  TSplitChain Split;
  bool Splits = false;
  if (Working.size() >= 2) {
    // The copies start quietly: what the filters say when they start, or
    // of options they rewrote themselves, was said or does not apply.
    const TQuietLibraryLog Quiet;
    Splits = SplitChainAfter(*fg.graph, fg.asked_threads, Chain, Working[0], Split) >= 0 &&
             SameLinks(Split.Clones);
  }
  if (Splits) {
    std::vector<TFilterGraphThread::TStage> Stages(2);
    Stages[0] = {Split.Head.get(), Split.HeadSource, {Split.HeadSink}, std::move(Split.Head)};
    Stages[1] = {Split.Tail.get(), Split.TailSource, {Split.TailSink}, nullptr};
    fg.inputs[0]->filter = Split.HeadSource;
    fg.outputs[0]->filter = Split.TailSink;
    fg.graph = std::move(Split.Tail);
    fg.thread = std::make_unique<TFilterGraphThread>(std::move(Stages), Name);
    return;
  }
  fg.thread =
      std::make_unique<TFilterGraphThread>(fg.graph.get(), fg.inputs[0]->filter, SinksOf(fg), Name);
}

} // namespace ostrelix
