// Initialisation of a run: decoders of the input streams that need them,
// stream-copy parameters of the output streams, bitstream filters, header
// writing with the queued packets, the SDP text and the stream-mapping dump.
// The encoders themselves are opened by the encoding stage (FFmpegEncode.cpp).
//
// Threads: the thread that runs the conversion only.
#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>

#include "FFmpeg.h"

namespace ostrelix {

namespace {

// A decoder or encoder named like its codec is shown as "native".
const char *CodecShownName(const AVCodec *ACodec) {
  if (!ACodec)
    return "?";
  return std::strcmp(ACodec->name, avcodec_get_name(ACodec->id)) == 0 ? "native" : ACodec->name;
}

// Bits of an input stream's decoding_needed.
constexpr int DecodingForOutput = 1;
constexpr int DecodingForFilter = 2;

bool IsRtpOutput(const TOutputFile &of) {
  return of.ctx && of.ctx->oformat && std::strcmp(of.ctx->oformat->name, "rtp") == 0;
}

// An encoder that runs threads of its own, unless the task held it to one.
// rawvideo's frame threads only copy pictures: they leave the cores free.
bool EncoderThreads(const TOutputStream &ost) {
  constexpr int ThreadCaps =
      AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS;
  if (!ost.encoding_needed || !ost.enc || !(ost.enc->capabilities & ThreadCaps) ||
      ost.enc->id == AV_CODEC_ID_RAWVIDEO)
    return false;
  const AVDictionaryEntry *Threads = av_dict_get(ost.encoder_opts.Get(), "threads", nullptr, 0);
  return !Threads || std::strcmp(Threads->value, "1") != 0;
}

// The encoders that take an input stream's pictures, through any graph.
unsigned ThreadedEncodersFedBy(const TInputStream &ist) {
  unsigned Count = 0;
  for (const TInputFilter *Input : ist.filters)
    for (const auto &Output : Input->graph->outputs)
      if (Output->ost && EncoderThreads(*Output->ost))
        ++Count;
  return Count;
}

// A picture decoder shares the cores with the threaded encoders its pictures
// go to: each gets an even part, at least one thread. The library would give
// the decoder one thread more than there are cores. Each frame thread holds
// pictures of its own, and where encoders already fill the cores, extra
// decoder threads only add memory. What the decoder outputs does not depend
// on the count.
void SetDefaultDecoderThreads(TInputStream &ist) {
  const unsigned Cores = std::thread::hardware_concurrency();
  if (ist.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && Cores > 1)
    av_dict_set_int(ist.decoder_opts.Ref(), "threads",
                    std::max(1u, Cores / (1 + ThreadedEncodersFedBy(ist))), 0);
  else
    av_dict_set(ist.decoder_opts.Ref(), "threads", "auto", 0);
}

} // namespace

// ---- TranscodeInit ------------------------------------------------------------------

int TCustomFFmpeg::TranscodeInit() {
  FMuxState.FailedOutputs.assign(Foutput_files.size(), false);
  FMuxState.FirstOutputFailure.clear();
  for (auto &File : Foutput_files)
    if (!IsRtpOutput(*File))
      FMuxState.want_sdp = 0;

  // Complex graph outputs without a source take the graph's only input.
  for (auto &Graph : Ffiltergraphs)
    for (auto &Output : Graph->outputs)
      if (Output->ost && Output->ost->source_index < 0 && Graph->inputs.size() == 1)
        for (int I = Fnb_input_streams() - 1; I >= 0; --I)
          if (Finput_streams[I].get() == Graph->inputs[0]->ist) {
            Output->ost->source_index = I;
            break;
          }

  int Ret = 0;
  std::string Error;
  for (int I = 0; I < Fnb_input_streams() && Ret >= 0; ++I)
    Ret = InitInputStream(I, Error);
  if (Ret < 0) {
    for (auto &Ost : Foutput_streams)
      if (Ost->encoding_needed && Ost->enc_ctx) {
        av_freep(&Ost->enc_ctx->stats_in);
        avcodec_close(Ost->enc_ctx.get());
        UnregisterEncoder(Ost.get());
      }
  }
  for (int I = 0; I < Fnb_output_streams() && Ret >= 0; ++I)
    if (!Foutput_streams[I]->filter)
      Ret = InitOutputStream(*Foutput_streams[I], Error);

  if (Ret >= 0) {
    // Programs whose streams are all unused are not demuxed at all.
    for (auto &File : Finput_files) {
      AVFormatContext *Ic = File->ctx.get();
      for (unsigned P = 0; P < Ic->nb_programs; ++P) {
        AVProgram *Program = Ic->programs[P];
        AVDiscard Level = AVDISCARD_ALL;
        for (unsigned K = 0; K < Program->nb_stream_indexes; ++K)
          if (!Finput_streams[File->ist_index + Program->stream_index[K]]->discard) {
            Level = AVDISCARD_DEFAULT;
            break;
          }
        Program->discard = Level;
      }
    }
    for (int I = 0; I < Fnb_output_files() && Ret >= 0; ++I) {
      AVFormatContext *Oc = Foutput_files[I]->ctx.get();
      if ((Oc->oformat->flags & AVFMT_NOSTREAMS) && Oc->nb_streams == 0) {
        Ret = CheckInitOutputFile(*Foutput_files[I], I);
        if (Ret < 0)
          Error = HeaderErrorText(I, Ret);
      }
    }
  }

  DumpStreamMapping();

  if (Ret < 0) {
    // A step that refused without an error text of its own left its reason
    // in LastErrMsg (a copy that cannot go with a hook, say).
    if (Error.empty())
      Error = FLastErrMsg.empty() ? GetErrorText(Ret) : FLastErrMsg;
    Log(llError, Error);
    FLastErrMsg = Error;
    return Ret;
  }
  return 0;
}

// ---- Input streams ---------------------------------------------------------------------

int TCustomFFmpeg::InitInputStream(int AIndex, std::string &AError) {
  TInputStream &ist = *Finput_streams[AIndex];
  ist.next_pts = NOPTS;
  ist.next_dts = NOPTS;
  if (!ist.decoding_needed)
    return 0;
  if (!ist.avdec) {
    AError = Format("Decoder (codec %s) not found for input stream #%d:%d",
                    avcodec_get_name(ist.st->codecpar->codec_id), ist.file_index, ist.st->index);
    return AVERROR(EINVAL);
  }
  AVCodecContext *Dec = ist.dec_ctx.get();
  ist.hw_device_ctx = &Fhw_device_ctx;
  ist.qsv_device = &Fqsv_device;
  Dec->opaque = &ist;
  Dec->get_format = DecoderGetFormat;
  Dec->get_buffer2 = DecoderGetBuffer;
  DeclareGetBufferThreadSafe(Dec);
  SetDecoderDefaults(ist);

  int Ret = HwDeviceSetupForDecode(ist);
  if (Ret < 0) {
    AError = GetErrorText(Ret, Format("Device setup failed for decoder on input stream #%d:%d ",
                                      ist.file_index, ist.st->index)
                                   .c_str());
    return Ret;
  }
  Ret = avcodec_open2(Dec, ist.avdec, ist.decoder_opts.Ref());
  if (Ret < 0) {
    if (Ret == AVERROR_EXPERIMENTAL)
      FatalError("abort codec experimental");
    AError = GetErrorText(Ret, Format("Error while opening decoder for input stream #%d:%d ",
                                      ist.file_index, ist.st->index)
                                   .c_str());
    return Ret;
  }
  RegisterDecoder(&ist);
  // An option the decoder did not take is unknown to it.
  if (const AVDictionaryEntry *Left =
          av_dict_get(ist.decoder_opts.Get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
    const std::string Text = Format("Option %s not found.", Left->key);
    if (HaltOnInvalidOption())
      FatalError(Text);
    FLastErrMsg = Text;
  }
  return 0;
}

// DecoderGetBuffer may run on the decoder's own threads. Unless told so,
// this library release hands every picture allocation of a frame-threaded
// decoder back to the thread that sends the packets, which then waits on
// the decoder's threads and they on it.
void TCustomFFmpeg::DeclareGetBufferThreadSafe(AVCodecContext *ADec) {
#if LIBAVCODEC_VERSION_MAJOR < 60
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ADec->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#else
  (void)ADec;
#endif
}

// The decoder options the engine sets unless the task gave them. The
// frame-reference option of older releases is gone: frames are always
// reference-counted now.
void TCustomFFmpeg::SetDecoderDefaults(TInputStream &ist) {
  AVDictionary **Opts = ist.decoder_opts.Ref();
  if (ist.avdec->id == AV_CODEC_ID_DVB_SUBTITLE && (ist.decoding_needed & DecodingForOutput)) {
    av_dict_set(Opts, "compute_edt", "1", AV_DICT_DONT_OVERWRITE);
    if (ist.decoding_needed & DecodingForFilter)
      Log(llWarning, "Warning using DVB subtitles for filtering and output at the same time is "
                     "not fully supported, also see -compute_edt [0|1]");
  }
  av_dict_set(Opts, "sub_text_format", "ass", AV_DICT_DONT_OVERWRITE);
  ist.dec_ctx->pkt_timebase = ist.st->time_base;
  if (!av_dict_get(*Opts, "threads", nullptr, 0))
    SetDefaultDecoderThreads(ist);
  if (ist.st->disposition & AV_DISPOSITION_ATTACHED_PIC)
    av_dict_set(Opts, "threads", "1", 0);
}

// ---- Output streams --------------------------------------------------------------------

int TCustomFFmpeg::InitOutputStream(TOutputStream &ost, std::string &AError,
                                    const AVFrame *AFrame) {
  if (ost.encoding_needed) {
    const int Ret = OpenOutputEncoder(ost, AError, AFrame);
    if (Ret < 0)
      return Ret;
  } else if (ost.stream_copy) {
    const int Ret = InitOutputStreamStreamcopy(ost);
    if (Ret < 0)
      return Ret;
  }
  int Ret = ApplyDispositionText(ost);
  if (Ret < 0)
    return Ret;
  Ret = InitOutputBitstreamFilters(ost);
  if (Ret < 0)
    return Ret;
  ost.initialized = 1;
  Ret = CheckInitOutputFile(*Foutput_files[ost.file_index], ost.file_index);
  if (Ret < 0 && AError.empty())
    AError = HeaderErrorText(ost.file_index, Ret);
  return Ret;
}

int TCustomFFmpeg::InitOutputStreamStreamcopy(TOutputStream &ost) {
  OSTRELIX_ASSERT(ost.source_index >= 0 && !ost.filter);
  TOutputFile &of = *Foutput_files[ost.file_index];
  TInputStream &ist = *Finput_streams[ost.source_index];
  AVCodecParameters *Dst = ost.st->codecpar;
  AVCodecParameters *Src = ost.ref_par.get();
  AVCodecContext *Enc = ost.enc_ctx.get();

  int Ret = avcodec_parameters_to_context(Enc, ist.st->codecpar);
  if (Ret >= 0)
    Ret = av_opt_set_dict(Enc, ost.encoder_opts.Ref());
  if (Ret >= 0)
    Ret = avcodec_parameters_from_context(Src, Enc);
  if (Ret < 0) {
    Log(llFatal, "Error setting up codec context options.");
    return Ret;
  }

  // A tag the muxer would read as another codec is dropped.
  uint32_t CodecTag = Src->codec_tag;
  const AVCodecTag *const *Tags = of.ctx->oformat->codec_tag;
  unsigned MuxerTag = 0;
  if (Tags && av_codec_get_id(Tags, Src->codec_tag) != Src->codec_id &&
      av_codec_get_tag2(Tags, Src->codec_id, &MuxerTag))
    CodecTag = 0;
  Ret = avcodec_parameters_copy(Dst, Src);
  if (Ret < 0) {
    Log(llFatal, "avcodec_parameters_copy() failed");
    return Ret;
  }
  Dst->codec_tag = CodecTag;

  if (!ost.frame_rate.num)
    ost.frame_rate = ist.framerate;
  ost.st->avg_frame_rate = ost.frame_rate;
  Ret = avformat_transfer_internal_stream_timing_info(of.ctx->oformat, ost.st, ist.st,
                                                      static_cast<AVTimebaseSource>(Fcopy_tb));
  if (Ret < 0)
    return Ret;
  if (ost.st->time_base.num <= 0 || ost.st->time_base.den <= 0) {
    const AVRational CodecTb = av_stream_get_codec_timebase(ost.st);
    ost.st->time_base = CodecTb;
    av_reduce(&ost.st->time_base.num, &ost.st->time_base.den, CodecTb.num, CodecTb.den, INT_MAX);
  }
  if (ost.st->duration <= 0 && ist.st->duration > 0)
    ost.st->duration = av_rescale_q(ist.st->duration, ist.st->time_base, ost.st->time_base);

  ost.st->disposition = ist.st->disposition;
  for (int I = 0; I < ist.st->nb_side_data; ++I) {
    const AVPacketSideData &Side = ist.st->side_data[I];
    uint8_t *Data = av_stream_new_side_data(ost.st, Side.type, Side.size);
    if (!Data) {
      FLastErrMsg = "av_stream_new_side_data() failed";
      return AVERROR(ENOMEM);
    }
    std::memcpy(Data, Side.data, Side.size);
  }
  if (ost.rotate_overridden) {
    auto *Matrix = reinterpret_cast<int32_t *>(
        av_stream_new_side_data(ost.st, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9));
    if (Matrix)
      av_display_rotation_set(Matrix, -ost.rotate_override_value);
  }

  const bool Audio = Dst->codec_type == AVMEDIA_TYPE_AUDIO;
  const bool Video = Dst->codec_type == AVMEDIA_TYPE_VIDEO;
  auto Refuse = [this](const char *AMessage) {
    FLastErrMsg = AMessage;
    return AVERROR(EINVAL);
  };
  if (Audio && Faudio_volume != 256)
    return Refuse("-acodec/-c:audio copy and -vol are incompatible (frames are not decoded)");
  if (Audio && (FOnInputAudioHook.Assigned() || FOnOutputAudioHook.Assigned()))
    return Refuse("-acodec/-c:audio copy and AudioHook are incompatible (frames are not decoded)");
  if (Video && (FOnInputVideoHook.Assigned() || FOnOutputVideoHook.Assigned()))
    return Refuse("-vcodec/-c:video copy and VideoHook are incompatible (frames are not decoded)");
  if (Video && (FOnInputFrameHook.Assigned() || FOnOutputFrameHook.Assigned()))
    return Refuse("-vcodec/-c:video copy and FrameHook are incompatible (frames are not decoded)");
  if (Video && PostHooks() != 0)
    return Refuse("-vcodec/-c:video copy and Preview are incompatible (frames are not decoded)");

  if (Audio) {
    if ((Dst->codec_id == AV_CODEC_ID_MP3 &&
         (Dst->block_align == 1 || Dst->block_align == 1152 || Dst->block_align == 576)) ||
        Dst->codec_id == AV_CODEC_ID_AC3)
      Dst->block_align = 0;
  } else if (Video) {
    AVRational Sar;
    if (ost.frame_aspect_ratio.num) {
      av_reduce(&Sar.num, &Sar.den, int64_t(ost.frame_aspect_ratio.num) * Dst->height,
                int64_t(ost.frame_aspect_ratio.den) * Dst->width, INT_MAX);
      Log(llWarning, "Overriding aspect ratio with stream copy may produce invalid files");
    } else if (ist.st->sample_aspect_ratio.num) {
      Sar = ist.st->sample_aspect_ratio;
    } else {
      Sar = Dst->sample_aspect_ratio;
    }
    ost.st->sample_aspect_ratio = Sar;
    Dst->sample_aspect_ratio = Sar;
    ost.st->avg_frame_rate = ist.st->avg_frame_rate;
    ost.st->r_frame_rate = ist.st->r_frame_rate;
  }
  ost.mux_timebase = ist.st->time_base;
  return 0;
}

// A list such as "default+forced" sets exactly those flags; "+x" and "-x"
// change the current ones; "0" clears them.
int TCustomFFmpeg::ApplyDispositionText(TOutputStream &ost) {
  if (!ost.disposition)
    return 0;
  const std::string Text = ost.disposition.get();
  int Value = (Text.empty() || (Text[0] != '+' && Text[0] != '-')) ? 0 : ost.st->disposition;
  size_t Pos = 0;
  while (Pos < Text.size()) {
    char Op = '+';
    if (Text[Pos] == '+' || Text[Pos] == '-')
      Op = Text[Pos++];
    const size_t End = Text.find_first_of("+-", Pos);
    const std::string Name = Text.substr(Pos, End == std::string::npos ? End : End - Pos);
    Pos = End == std::string::npos ? Text.size() : End;
    if (Name.empty() || Name == "0")
      continue;
    const int Flag = av_disposition_from_string(Name.c_str());
    if (Flag < 0) {
      Log(llError, Format("Invalid disposition '%s' for output stream #%d:%d", Name.c_str(),
                          ost.file_index, ost.index));
      return AVERROR(EINVAL);
    }
    Value = Op == '+' ? (Value | Flag) : (Value & ~Flag);
  }
  ost.st->disposition = Value;
  return 0;
}

int TCustomFFmpeg::InitOutputBitstreamFilters(TOutputStream &ost) {
  for (size_t I = 0; I < ost.bsf_ctx.size(); ++I) {
    AVBSFContext *Ctx = ost.bsf_ctx[I].get();
    const AVBSFContext *Prev = I ? ost.bsf_ctx[I - 1].get() : nullptr;
    int Ret = avcodec_parameters_copy(Ctx->par_in, Prev ? Prev->par_out : ost.st->codecpar);
    if (Ret < 0)
      return Ret;
    Ctx->time_base_in = Prev ? Prev->time_base_out : ost.st->time_base;
    Ret = av_bsf_init(Ctx);
    if (Ret < 0) {
      Log(llError, Format("Error initializing bitstream filter: %s", Ctx->filter->name));
      return Ret;
    }
  }
  if (!ost.bsf_ctx.empty()) {
    const AVBSFContext *Last = ost.bsf_ctx.back().get();
    const int Ret = avcodec_parameters_copy(ost.st->codecpar, Last->par_out);
    if (Ret < 0)
      return Ret;
    ost.st->time_base = Last->time_base_out;
  }
  return 0;
}

// ---- Headers ------------------------------------------------------------------------------

std::string TCustomFFmpeg::HeaderErrorText(int AIndex, int ACode) {
  return GetErrorText(
      ACode,
      Format("Could not write header for output file #%d (incorrect codec parameters ?)", AIndex)
          .c_str());
}

int TCustomFFmpeg::CheckInitOutputFile(TOutputFile &of, int AIndex) {
  for (auto &Ost : Foutput_streams)
    if (Ost->file_index == AIndex && !Ost->initialized)
      return 0;
  AVFormatContext *Oc = of.ctx.get();
  MarkFirstStreamsDefault(AIndex);
  Oc->interrupt_callback = FWriteCallback;
  FLastWrite = MonotonicMicroseconds();
  // The muxer says why it refuses the streams ("codec not currently
  // supported in container").
  MarkLibraryErrors();
  const int Ret = avformat_write_header(Oc, of.opts.Ref());
  if (Ret < 0) {
    // A file without header can take no packet: the failure ends the run
    // instead of letting them pile up in the muxing queues. The caller logs
    // it with the stream it was initialising.
    return Ret;
  }
  of.header_written = 1;
  av_dump_format(Oc, AIndex, Oc->url, 1);
  if (Fsdp_filename || FMuxState.want_sdp) {
    const int SdpRet = PrintSdp();
    if (SdpRet < 0)
      return SdpRet;
  }

  for (auto &Ost : Foutput_streams) {
    if (Ost->file_index != AIndex)
      continue;
    if (Ost->muxing_queue.empty())
      Ost->mux_timebase = Ost->st->time_base;
    while (!Ost->muxing_queue.empty()) {
      TPacketPtr Packet = std::move(Ost->muxing_queue.front());
      Ost->muxing_queue.pop_front();
      WritePacket(of, Packet.get(), *Ost, true);
    }
  }
  return 0;
}

// Of several streams of one type none default (several outputs of one graph,
// say): the first becomes the default one, as players expect one. Streams
// whose dispositions were given with -disposition keep them exactly.
void TCustomFFmpeg::MarkFirstStreamsDefault(int AIndex) {
  int Count[AVMEDIA_TYPE_NB] = {};
  bool HaveDefault[AVMEDIA_TYPE_NB] = {};
  std::vector<TOutputStream *> Streams;
  for (auto &Ost : Foutput_streams) {
    if (Ost->file_index != AIndex)
      continue;
    if (Ost->disposition)
      return;
    const int Type = Ost->st->codecpar->codec_type;
    if (Type < 0 || Type >= AVMEDIA_TYPE_NB)
      continue;
    Streams.push_back(Ost.get());
    Count[Type]++;
    HaveDefault[Type] = HaveDefault[Type] || (Ost->st->disposition & AV_DISPOSITION_DEFAULT);
  }
  for (TOutputStream *Ost : Streams) {
    const int Type = Ost->st->codecpar->codec_type;
    if (Count[Type] < 2 || HaveDefault[Type] || (Ost->st->disposition & AV_DISPOSITION_ATTACHED_PIC))
      continue;
    Ost->st->disposition |= AV_DISPOSITION_DEFAULT;
    HaveDefault[Type] = true;
  }
}

int TCustomFFmpeg::PrintSdp() {
  std::vector<AVFormatContext *> Contexts;
  for (auto &File : Foutput_files) {
    if (!File->header_written)
      return 0;
    if (IsRtpOutput(*File))
      Contexts.push_back(File->ctx.get());
  }
  if (Contexts.empty()) {
    if (!Fsdp_filename)
      return 0;
    // An SDP file was asked for and would describe nothing.
    Log(llError, "No output streams in the SDP.");
    Log(llError, "Error writing the SDP.");
    return AVERROR(EINVAL);
  }
  std::vector<char> Sdp(16384);
  av_sdp_create(Contexts.data(), static_cast<int>(Contexts.size()), Sdp.data(),
                static_cast<int>(Sdp.size()));
  if (!Fsdp_filename) {
    std::string Text;
    for (const char *C = Sdp.data(); *C; ++C)
      if (*C == '\n' && (C == Sdp.data() || C[-1] != '\r'))
        Text += "\r\n";
      else
        Text += *C;
    Log(llInfo, "SDP:\r\n" + Text);
    return 0;
  }
  AVIOContext *Io = nullptr;
  if (avio_open2(&Io, Fsdp_filename, AVIO_FLAG_WRITE, &FWriteCallback, nullptr) < 0) {
    Log(llError, Format("Failed to open sdp file \"%s\"", Fsdp_filename));
    return 0;
  }
  avio_printf(Io, "SDP:\n%s", Sdp.data());
  avio_closep(&Io);
  av_freep(&Fsdp_filename);
  return 0;
}

// ---- Stream mapping dump --------------------------------------------------------------

void TCustomFFmpeg::DumpStreamMapping() {
  Log(llInfo, "Stream mapping:");
  const bool SeveralGraphs = Fnb_filtergraphs() > 1;
  for (auto &Ist : Finput_streams)
    for (TInputFilter *Filter : Ist->filters) {
      if (FilterGraphIsSimple(*Filter->graph))
        continue;
      std::string Line =
          Format("  Stream #%d:%d (%s) -> %s", Ist->file_index, Ist->st->index,
                 Ist->avdec ? Ist->avdec->name : "?", Filter->name ? Filter->name.get() : "");
      if (SeveralGraphs)
        Line += Format(" (graph %d)", Filter->graph->index);
      Log(llInfo, Line);
    }

  for (auto &Ost : Foutput_streams) {
    std::string Line;
    if (Ost->attachment_filename) {
      Log(llInfo, Format("  File %s -> Stream #%d:%d", Ost->attachment_filename.get(),
                         Ost->file_index, Ost->index));
      continue;
    }
    if (Ost->filter && !FilterGraphIsSimple(*Ost->filter->graph)) {
      Line = Format("  %s", Ost->filter->name ? Ost->filter->name.get() : "");
      if (SeveralGraphs)
        Line += Format(" (graph %d)", Ost->filter->graph->index);
      Line += Format(" -> Stream #%d:%d (%s)", Ost->file_index, Ost->index,
                     Ost->enc ? Ost->enc->name : "?");
    } else {
      const TInputStream &Ist = *Finput_streams[Ost->source_index];
      Line = Format("  Stream #%d:%d -> #%d:%d", Ist.file_index, Ist.st->index, Ost->file_index,
                    Ost->index);
      if (Ost->sync_ist && Ost->sync_ist != &Ist)
        Line += Format(" [sync #%d:%d]", Ost->sync_ist->file_index, Ost->sync_ist->st->index);
      if (Ost->stream_copy)
        Line += " (copy)";
      else
        Line += Format(" (%s (%s) -> %s (%s))", avcodec_get_name(Ist.st->codecpar->codec_id),
                       CodecShownName(Ist.avdec), Ost->enc ? avcodec_get_name(Ost->enc->id) : "?",
                       CodecShownName(Ost->enc));
    }
    Line += " (" + MediaTypeText(Ost->st->codecpar->codec_type) + ")";
    Log(llInfo, Line);
  }
}

} // namespace ostrelix
