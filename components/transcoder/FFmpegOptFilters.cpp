// Binding filter graphs while files are opened: a simple graph per encoded
// video or audio stream, and the complex graphs of -filter_complex, whose
// labelled and unlabelled inputs are bound to input streams and whose
// outputs become output streams. The media-library graph that carries data
// is built later, when a run configures it.
//
// Threads: the configuring thread only (see FFmpegOpt.h).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "FFmpegOpt.h"

namespace ostrelix {

namespace {

constexpr int DecodingForFilter = 2;

// The unconnected pads of a parsed graph description; the lists are freed
// with the holder, the parsed graph with its own owner.
struct TParsedPads {
  AVFilterInOut *Inputs = nullptr;
  AVFilterInOut *Outputs = nullptr;
  ~TParsedPads() {
    avfilter_inout_free(&Inputs);
    avfilter_inout_free(&Outputs);
  }
};

const char *PadCountText(const AVFilterInOut *AList) {
  if (!AList)
    return "0";
  return AList->next ? ">1" : "1";
}

} // namespace

TAVString TCustomFFmpegOpt::DescribeFilterLink(TFilterGraph &, AVFilterInOut *AInOut,
                                               bool AIsInput) {
  const AVFilterContext *Context = AInOut->filter_ctx;
  const AVFilterPad *Pads = AIsInput ? Context->input_pads : Context->output_pads;
  const unsigned PadCount = AIsInput ? Context->nb_inputs : Context->nb_outputs;
  std::string Text = Context->name ? Context->name : "";
  if (PadCount > 1)
    Text += std::string(":") + avfilter_pad_get_name(Pads, AInOut->pad_idx);
  TAVString Result(av_strdup(Text.c_str()));
  if (!Result)
    FatalError("Failed to call avio_open_dyn_buf()");
  return Result;
}

// A simple graph needs exactly one input and one output. The description is
// parsed once here so that a text like "split" fails while the output is
// opened instead of at the first frame of a run.
int TCustomFFmpegOpt::CheckSimpleFilterGraphText(const char *ADescription) {
  TFilterGraphPtr Graph(avfilter_graph_alloc());
  if (!Graph)
    return AVERROR(ENOMEM);
  TParsedPads Pads;
  // A text that does not parse fails the same way when the graph is built.
  if (avfilter_graph_parse2(Graph.get(), ADescription, &Pads.Inputs, &Pads.Outputs) < 0)
    return 0;
  if (Pads.Inputs && !Pads.Inputs->next && Pads.Outputs && !Pads.Outputs->next)
    return 0;
  FLastErrMsg = Format("Simple filtergraph \"%s\" was expected to have exactly 1 input and 1 "
                       "output. However, it had %s input(s) and %s output(s). Please adjust, or "
                       "use a complex filtergraph (-filter_complex) instead.",
                       ADescription, PadCountText(Pads.Inputs), PadCountText(Pads.Outputs));
  // Logged with the failure of the open that it causes.
  return AVERROR(EINVAL);
}

int TCustomFFmpegOpt::InitSimpleFilterGraph(TInputStream &ist, TOutputStream &ost) {
  if (ost.avfilter) {
    const int Ret = CheckSimpleFilterGraphText(ost.avfilter.get());
    if (Ret < 0)
      return Ret;
  }
  TFilterGraph &Graph = NewFilterGraph();
  Graph.index = Fnb_filtergraphs() - 1;
  auto Output = std::make_unique<TOutputFilter>();
  Output->ost = &ost;
  Output->graph = &Graph;
  Output->format = -1;
  ost.filter = Output.get();
  Graph.outputs.push_back(std::move(Output));
  auto Input = std::make_unique<TInputFilter>();
  Input->ist = &ist;
  Input->graph = &Graph;
  Input->format = -1;
  ist.filters.push_back(Input.get());
  Graph.inputs.push_back(std::move(Input));
  return 0;
}

int TCustomFFmpegOpt::InitComplexFilters() {
  for (int I = 0; I < Fnb_filtergraphs(); ++I) {
    TFilterGraph &Graph = *Ffiltergraphs[I];
    // A graph whose pads are bound already was initialised by an earlier open.
    if (FilterGraphIsSimple(Graph) || !Graph.inputs.empty() || !Graph.outputs.empty())
      continue;
    const int Ret = InitComplexFilterGraph(Graph);
    if (Ret < 0)
      return Ret;
  }
  return 0;
}

int TCustomFFmpegOpt::InitComplexFilterGraph(TFilterGraph &fg) {
  TFilterGraphPtr Graph(avfilter_graph_alloc());
  if (!Graph)
    return AVERROR(ENOMEM);
  Graph->nb_threads = 1;
  TParsedPads Pads;
  const int Ret =
      avfilter_graph_parse2(Graph.get(), fg.graph_desc.get(), &Pads.Inputs, &Pads.Outputs);
  if (Ret < 0)
    return Ret;
  for (AVFilterInOut *In = Pads.Inputs; In; In = In->next)
    InitInputFilter(fg, In);
  while (AVFilterInOut *Out = Pads.Outputs) {
    auto Output = std::make_unique<TOutputFilter>();
    Output->graph = &fg;
    Output->type_ = avfilter_pad_get_type(Out->filter_ctx->output_pads, Out->pad_idx);
    Output->name = DescribeFilterLink(fg, Out, false);
    Pads.Outputs = Out->next;
    Out->next = nullptr;
    // The parsed graph goes below: only the label of the pad is kept.
    Out->filter_ctx = nullptr;
    Output->out_tmp.reset(Out);
    fg.outputs.push_back(std::move(Output));
  }
  return 0;
}

namespace {

// The first stream of AContext of APadType (a subtitle stream also feeds a
// video pad) that the specifier matches exactly; -1 when none does.
int FindLabelledStream(AVFormatContext *AContext, AVMediaType APadType, const char *ASpec) {
  for (unsigned I = 0; I < AContext->nb_streams; ++I) {
    const AVMediaType Type = AContext->streams[I]->codecpar->codec_type;
    if (Type != APadType && !(Type == AVMEDIA_TYPE_SUBTITLE && APadType == AVMEDIA_TYPE_VIDEO))
      continue;
    if (check_stream_specifier(AContext, AContext->streams[I], ASpec) == 1)
      return static_cast<int>(I);
  }
  return -1;
}

} // namespace

void TCustomFFmpegOpt::InitInputFilter(TFilterGraph &fg, AVFilterInOut *in) {
  const AVMediaType Type = avfilter_pad_get_type(in->filter_ctx->input_pads, in->pad_idx);
  if (Type != AVMEDIA_TYPE_VIDEO && Type != AVMEDIA_TYPE_AUDIO)
    FatalError("Only video and audio filters supported currently.");
  TInputStream *ist = nullptr;
  if (in->name) {
    char *Rest = nullptr;
    const int FileIndex = static_cast<int>(std::strtol(in->name, &Rest, 0));
    if (FileIndex < 0 || FileIndex >= Fnb_input_files())
      FatalErrorFmt("Invalid file index %d in filtergraph description %s.", FileIndex,
                    fg.graph_desc.get());
    const TInputFile &File = *Finput_files[FileIndex];
    const int Stream = FindLabelledStream(File.ctx.get(), Type, *Rest == ':' ? Rest + 1 : Rest);
    if (Stream < 0)
      FatalErrorFmt("Stream specifier \"%s\" in filtergraph description %s matches no streams.",
                    Rest, fg.graph_desc.get());
    ist = Finput_streams[File.ist_index + Stream].get();
    if (ist->user_set_discard == AVDISCARD_ALL)
      FatalErrorFmt("Stream specifier \"%s\" in filtergraph description %s matches a disabled "
                    "input stream.",
                    Rest, fg.graph_desc.get());
  } else {
    for (auto &Candidate : Finput_streams)
      if (Candidate->st->codecpar->codec_type == Type && Candidate->discard &&
          Candidate->user_set_discard != AVDISCARD_ALL) {
        ist = Candidate.get();
        break;
      }
    if (!ist)
      FatalErrorFmt("Cannot find a matching stream for unlabeled input pad %d on filter %s",
                    in->pad_idx, in->filter_ctx->name);
  }
  ist->discard = 0;
  ist->decoding_needed |= DecodingForFilter;
  ist->st->discard = AVDISCARD_NONE;

  auto Input = std::make_unique<TInputFilter>();
  Input->ist = ist;
  Input->graph = &fg;
  Input->format = -1;
  Input->type_ = ist->st->codecpar->codec_type;
  Input->name = DescribeFilterLink(fg, in, true);
  ist->filters.push_back(Input.get());
  fg.inputs.push_back(std::move(Input));
}

void TCustomFFmpegOpt::InitOutputFilter(TOutputFilter &ofilter, TPerFileOptions &o,
                                        AVFormatContext *oc) {
  TOutputStream *ost = nullptr;
  switch (ofilter.type_) {
  case AVMEDIA_TYPE_VIDEO:
    ost = &NewVideoStream(o, oc, -1);
    break;
  case AVMEDIA_TYPE_AUDIO:
    ost = &NewAudioStream(o, oc, -1);
    break;
  default:
    FatalError("Only video and audio filters are supported currently.");
  }
  ost->source_index = -1;
  ost->filter = &ofilter;
  ofilter.ost = ost;
  ofilter.format = -1;
  if (ost->stream_copy)
    FatalErrorFmt("Streamcopy requested for output stream %d:%d, which is fed from a complex "
                  "filtergraph. Filtering and streamcopy cannot be used together.",
                  ost->file_index, ost->index);
  if (ost->filters || ost->filters_script) {
    const bool Script = !ost->filters;
    const char *Kind = Script ? "Filtergraph script" : "Filtergraph";
    const char *Option = Script ? "-filter_script" : "-vf/-af/-filter";
    FatalErrorFmt("%s \"%s\" was specified through the %s option for output stream %d:%d, which "
                  "is fed from a complex filtergraph.\r\n%s and -filter_complex cannot be used "
                  "together for the same stream.",
                  Kind, Script ? ost->filters_script.get() : ost->filters.get(), Option,
                  ost->file_index, ost->index, Option);
  }
  ofilter.out_tmp.reset();
}

} // namespace ostrelix
