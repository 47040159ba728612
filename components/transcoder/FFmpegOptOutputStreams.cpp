// Output streams: the stream record and its encoder, the per-type settings
// (sizes, formats, matrices, rate-control overrides, two-pass logs, channel
// maps) and the filter texts of each stream.
//
// Threads: the configuring thread only (see FFmpegOpt.h).
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "FFmpegOpt.h"

namespace ostrelix {

namespace {

// Bytes of one packet record as the muxing queue limit counts them.
constexpr int PacketRecordSize = 88;
// Used when no prefix option matches the stream. SetupTwoPass appends the stream number and
// ".log", so the first output stream of the engine gets "ffencoder2pass-0.log".
constexpr const char *DefaultPassLogPrefix = "ffencoder2pass";

// The value of the last entry of AList whose specifier matches st.
#define OSTRELIX_MATCH(o, oc, st, name, value)                                                     \
  MatchPerStreamOption(oc, st, (o).name, (o).nb_##name, value)

// Reads in binary mode, so no byte is translated. Success is reported through AOk and not by the
// returned text, because an empty file and a failed open both give an empty string.
std::string ReadWholeFile(const char *APath, bool &AOk) {
  std::ifstream Stream(APath, std::ios::binary);
  AOk = static_cast<bool>(Stream);
  if (!AOk)
    return std::string();
  std::ostringstream Text;
  // Inserting an empty file's buffer sets the fail bit of Text, not of Stream. Success is
  // therefore judged by Stream's bad bit, and an empty file counts as read.
  Text << Stream.rdbuf();
  AOk = !Stream.bad();
  return Text.str();
}

} // namespace

// ---- Output streams ------------------------------------------------------------------

TOutputStream &TCustomFFmpegOpt::NewOutputStream(TPerFileOptions &o, AVFormatContext *oc,
                                                 AVMediaType AType, int ASource) {
  // The per-type New...Stream methods call this first and then add their own settings. The output
  // file must already be registered, since its index is taken from the current file count. The
  // code after each failed check relies on FatalError not returning.
  AVStream *st = avformat_new_stream(oc, nullptr);
  if (!st)
    FatalError("Could not alloc stream.");
  const int Index = static_cast<int>(oc->nb_streams) - 1;
  // A zero entry means "no id given" and leaves the id alone: with the map {0, 33} only the second
  // stream of the file is changed, to id 33.
  if (Index < o.nb_streamid_map && o.streamid_map[Index])
    st->id = o.streamid_map[Index];

  TOutputStream &ost = NewOutputStream();
  ost.file_index = Fnb_output_files() - 1;
  ost.index = Index;
  ost.st = st;
  // The type has to be stored before ChooseEncoder runs, because that method reads it back from
  // codecpar to decide between encoding and copying.
  st->codecpar->codec_type = AType;
  if (ChooseEncoder(o, oc, ost) < 0)
    FatalErrorFmt("Error selecting an encoder for stream %d:%d", ost.file_index, ost.index);
  // For a copied stream enc is null and the context is allocated without a codec. It is still
  // needed, as the codec tag, the quality and the flags below are stored in it.
  ost.enc_ctx.reset(avcodec_alloc_context3(ost.enc));
  if (!ost.enc_ctx)
    FatalError("Error allocating the encoding context.");
  ost.enc_ctx->codec_type = AType;
  ost.ref_par.reset(avcodec_parameters_alloc());
  if (!ost.ref_par)
    FatalError("Error allocating the encoding parameters.");
  // The dictionary belongs to this one stream, so what SetupTwoPass adds later (pass flags, the
  // stats file name) does not reach other streams.
  ost.encoder_opts.Reset(codec_opts_for_stream(
      o.g->codec_opts, ost.enc ? ost.enc->id : AV_CODEC_ID_NONE, oc, st, ost.enc));
  ost.is_filter_codec_opts = 1;
  if (o.bitexact)
    ost.enc_ctx->flags |= AV_CODEC_FLAG_BITEXACT;

  ApplyStreamTimeBases(o, oc, ost);
  // INT64_MAX stands for "no limit" and stays when no entry matches. The defaults before the other
  // matches work the same way: the variable keeps its value unless an entry applies.
  ost.max_frames = INT64_MAX;
  OSTRELIX_MATCH(o, oc, st, max_frames, ost.max_frames);
  // An entry with an empty specifier matches streams of every type, so a frame limit meant for
  // video also cuts audio or subtitles. The limit is still applied; the warning is given once per
  // stream, whatever the number of such entries.
  for (int32_t I = 0; I < o.nb_max_frames; ++I)
    if (!o.max_frames[I].specifier[0] && AType != AVMEDIA_TYPE_VIDEO) {
      Log(llWarning,
          "Applying unspecific -frames to non video streams, maybe you meant -vframes ?");
      break;
    }
  ost.copy_prior_start = -1;
  OSTRELIX_MATCH(o, oc, st, copy_prior_start, ost.copy_prior_start);
  AddBitstreamFilters(o, oc, ost);

  const char *Tag = nullptr;
  OSTRELIX_MATCH(o, oc, st, codec_tags, Tag);
  if (Tag) {
    const uint32_t Value = CodecTagFromText(Tag, ' ');
    // The muxer's parameters and the encoder context must carry the same tag, so both are written
    // together.
    st->codecpar->codec_tag = Value;
    ost.enc_ctx->codec_tag = Value;
  }
  // Zero is a valid quality, hence -1 for "not given". The scale is converted to lambda units: a
  // quality of 5 becomes 5 * 118 = 590 in global_quality.
  double Quality = -1.0;
  OSTRELIX_MATCH(o, oc, st, qscale, Quality);
  if (Quality >= 0) {
    ost.enc_ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ost.enc_ctx->global_quality = static_cast<int>(FF_QP2LAMBDA * Quality);
  }
  const char *Disposition = nullptr;
  OSTRELIX_MATCH(o, oc, st, disposition, Disposition);
  if (Disposition) {
    ost.disposition.reset(av_strdup(Disposition));
    if (!ost.disposition)
      FatalError("av_strdup() failed");
  }
  // The default of 128 packets becomes 128 * 88 = 11264 bytes below. The largest count that still
  // fits is 24403223; anything above it is clamped to the int32 maximum. The product is formed in
  // 64 bits so that it cannot wrap before the comparison.
  ost.max_muxing_queue_size = 128;
  OSTRELIX_MATCH(o, oc, st, max_muxing_queue_size, ost.max_muxing_queue_size);
  // Counted in bytes of packet records from here on; a count whose bytes an
  // int cannot hold sets no practical limit.
  ost.max_muxing_queue_size = static_cast<int32_t>(std::min<int64_t>(
      int64_t(ost.max_muxing_queue_size) * PacketRecordSize, std::numeric_limits<int32_t>::max()));
  // Containers with this flag keep codec headers once in the file header, so the encoder must put
  // them in extradata instead of repeating them in the packets.
  if (oc->oformat->flags & AVFMT_GLOBALHEADER)
    ost.enc_ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  av_dict_copy(ost.sws_dict.Ref(), o.g->sws_dict, 0);
  av_dict_copy(ost.swr_opts.Ref(), o.g->swr_opts, 0);
  // Samples of a 24-bit codec such as pcm_s24le travel in a 32-bit sample format; the resampler
  // has to be told how many of those bits count.
  if (ost.enc && av_get_exact_bits_per_sample(ost.enc->id) == 24)
    av_dict_set(ost.swr_opts.Ref(), "output_sample_bits", "24", 0);
  // The option parser keeps no separate resample group: resample_opts stays
  // empty.

  ost.source_index = ASource;
  if (ASource >= 0) {
    // ASource is an engine-wide input stream index; a negative one means the stream has no direct
    // source, as with attachments read from a file. Using an input wakes it up: its discard mark
    // is cleared and the demuxer goes back to the level the user chose, or its packets could still
    // be dropped.
    TInputStream &ist = *Finput_streams[ASource];
    ost.sync_ist = &ist;
    ist.discard = 0;
    ist.st->discard = static_cast<AVDiscard>(ist.user_set_discard);
  }
  ost.last_mux_dts = NOPTS;
  return ost;
}

void TCustomFFmpegOpt::ApplyStreamTimeBases(TPerFileOptions &o, AVFormatContext *oc,
                                            TOutputStream &ost) {
  const char *Text = nullptr;
  OSTRELIX_MATCH(o, oc, ost.st, time_bases, Text);
  if (Text) {
    AVRational Q{};
    // The container time base must be strictly positive. The encoder time base further down needs
    // just a positive denominator, so "-1", parsed as -1/1, is refused here but accepted there.
    if (av_parse_ratio(&Q, Text, INT_MAX, 0, nullptr) < 0 || Q.num <= 0 || Q.den <= 0)
      FatalErrorFmt("Invalid time base: %s", Text);
    ost.st->time_base = Q;
  }
  Text = nullptr;
  OSTRELIX_MATCH(o, oc, ost.st, enc_time_bases, Text);
  if (Text) {
    AVRational Q{};
    if (av_parse_ratio(&Q, Text, INT_MAX, 0, nullptr) < 0 || Q.den <= 0)
      FatalErrorFmt("Invalid time base: %s", Text);
    ost.enc_timebase = Q;
  }
}

void TCustomFFmpegOpt::AddBitstreamFilters(TPerFileOptions &o, AVFormatContext *oc,
                                           TOutputStream &ost) {
  const char *List = nullptr;
  OSTRELIX_MATCH(o, oc, ost.st, bitstream_filters, List);
  if (!List || !*List)
    return;
  std::string Text(List);
  size_t Start = 0;
  // Parts are split at commas alone, so an option value cannot contain one. The comparison
  // includes Text.size() so that "a," yields a second, empty part and is reported as an error,
  // while plain "a" ends after one round.
  while (Start <= Text.size()) {
    size_t Comma = Text.find(',', Start);
    if (Comma == std::string::npos)
      Comma = Text.size();
    const std::string Part = Text.substr(Start, Comma - Start);
    Start = Comma + 1;
    const size_t Equal = Part.find('=');
    // Without "=" Equal is npos and substr returns the whole part. With it, "name=x=1:y=2" gives
    // the filter "name" and the option text "x=1:y=2".
    const std::string FilterName = Part.substr(0, Equal);
    if (FilterName.empty())
      FatalErrorFmt("Failed to parse bitstream filters: %s", List);
    const AVBitStreamFilter *Filter = av_bsf_get_by_name(FilterName.c_str());
    if (!Filter)
      FatalErrorFmt("Unknown bitstream filter %s", FilterName.c_str());
    AVBSFContext *Context = nullptr;
    if (av_bsf_alloc(Filter, &Context) < 0)
      FatalError("Error allocating a bitstream filter context");
    // Ownership is taken before the options are parsed, so an error on the way releases the
    // context. The order in bsf_ctx is the order of the text, which makes it the order of the
    // chain.
    TBSFContextPtr Owner(Context);
    if (Equal != std::string::npos && Filter->priv_class) {
      const AVOption *First = av_opt_next(Context->priv_data, nullptr);
      // The filter's first option serves as shorthand, so its value may be written without a name.
      // The list must end with a null pointer.
      const char *Shorthand[2] = {First ? First->name : nullptr, nullptr};
      if (av_opt_set_from_string(Context->priv_data, Part.c_str() + Equal + 1, Shorthand, "=",
                                 ":") < 0)
        FatalErrorFmt("Error parsing options for bitstream filter %s", FilterName.c_str());
    }
    ost.bsf_ctx.push_back(std::move(Owner));
  }
}

int TCustomFFmpegOpt::ChooseEncoder(TPerFileOptions &o, AVFormatContext *oc, TOutputStream &ost) {
  const AVMediaType Type = ost.st->codecpar->codec_type;
  // Data, attachment and unknown streams have no encoder to look for and are marked as copied
  // before the codec options are consulted.
  if (Type != AVMEDIA_TYPE_VIDEO && Type != AVMEDIA_TYPE_AUDIO && Type != AVMEDIA_TYPE_SUBTITLE) {
    ost.stream_copy = 1;
    ost.encoding_needed = 0;
    return 0;
  }
  const char *Name = nullptr;
  OSTRELIX_MATCH(o, oc, ost.st, codec_names, Name);
  if (!Name) {
    // Without a codec option the container and the output name decide. The codec id is stored
    // before the encoder is searched, so the error message can name the codec even when no encoder
    // for it was built in.
    ost.st->codecpar->codec_id = av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, Type);
    ost.enc = avcodec_find_encoder(ost.st->codecpar->codec_id);
    if (!ost.enc) {
      Log(llFatal, Format("Automatic encoder selection failed for output stream #%d:%d. Default "
                          "encoder for format %s (codec %s) is probably disabled. Please choose "
                          "an encoder manually.",
                          ost.file_index, ost.index, oc->oformat->name,
                          avcodec_get_name(ost.st->codecpar->codec_id)));
      // This failure is returned, not raised; NewOutputStream turns it into the fatal error.
      return AVERROR_ENCODER_NOT_FOUND;
    }
  } else if (std::strcmp(Name, "copy") != 0) {
    ost.enc = FindCodecOrDie(Name, Type, true);
    ost.st->codecpar->codec_id = ost.enc->id;
  } else
    ost.stream_copy = 1;
  ost.encoding_needed = !ost.stream_copy;
  return 0;
}

// ---- Per-type streams ----------------------------------------------------------------

TOutputStream &TCustomFFmpegOpt::NewVideoStream(TPerFileOptions &o, AVFormatContext *oc,
                                                int ASource) {
  TOutputStream &ost = NewOutputStream(o, oc, AVMEDIA_TYPE_VIDEO, ASource);
  AVStream *st = ost.st;
  AVCodecContext *Enc = ost.enc_ctx.get();
  const char *Text = nullptr;
  OSTRELIX_MATCH(o, oc, st, frame_rates, Text);
  if (Text && av_parse_video_rate(&ost.frame_rate, Text) < 0)
    FatalErrorFmt("Invalid framerate value: %s", Text);
  // Text is reused for the next option, so whether a rate was given has to be remembered here for
  // the check against sync method 0.
  const bool RateGiven = Text != nullptr;
  // The engine-wide sync method is the default, and a matching fps_mode entry replaces it for this
  // stream alone.
  ost.vsync_method = Fvideo_sync_method;
  Text = nullptr;
  OSTRELIX_MATCH(o, oc, st, fps_modes, Text);
  if (Text && !SyncMethodFromWord(Text, ost.vsync_method))
    FatalErrorFmt("Invalid value %s specified for fps_mode of #%d:%d.", Text, ost.file_index,
                  ost.index);
  if (RateGiven && ost.vsync_method == 0)
    Log(llError, "Using -vsync 0 and -r can produce invalid output files");
  Text = nullptr;
  OSTRELIX_MATCH(o, oc, st, frame_aspect_ratios, Text);
  if (Text) {
    AVRational Q{};
    if (av_parse_ratio(&Q, Text, 255, 0, nullptr) < 0 || Q.num <= 0 || Q.den <= 0)
      FatalErrorFmt("Invalid aspect ratio: %s", Text);
    ost.frame_aspect_ratio = Q;
  }
  // The filter texts are taken for copied streams too, because CheckStreamCopyFilters can refuse
  // them only after they are stored.
  TakeFilterTexts(o, oc, ost);

  if (!ost.stream_copy) {
    Text = nullptr;
    OSTRELIX_MATCH(o, oc, st, frame_sizes, Text);
    if (Text && av_parse_video_size(&Enc->width, &Enc->height, Text) < 0)
      FatalErrorFmt("Invalid frame size: %s.", Text);
    Enc->bits_per_raw_sample = Fframe_bits_per_raw_sample;
    Text = nullptr;
    OSTRELIX_MATCH(o, oc, st, frame_pix_fmts, Text);
    // A leading "+" asks to keep the named format as it is: "+yuv420p" sets keep_pix_fmt and
    // requests yuv420p, while a lone "+" sets the mark and requests no format.
    if (Text && *Text == '+') {
      ost.keep_pix_fmt = 1;
      if (!*++Text)
        Text = nullptr;
    }
    if (Text && (Enc->pix_fmt = av_get_pix_fmt(Text)) == AV_PIX_FMT_NONE)
      FatalErrorFmt("Unknown pixel format requested: %s.", Text);
    st->sample_aspect_ratio = Enc->sample_aspect_ratio;
    if (Fintra_only)
      Enc->gop_size = 0;
    SetMatrix(o, oc, ost, o.intra_matrices, o.nb_intra_matrices, Enc->intra_matrix,
              "Could not allocate memory for intra matrix.");
    SetMatrix(o, oc, ost, o.chroma_intra_matrices, o.nb_chroma_intra_matrices,
              Enc->chroma_intra_matrix, "Could not allocate memory for intra matrix.");
    SetMatrix(o, oc, ost, o.inter_matrices, o.nb_inter_matrices, Enc->inter_matrix,
              "Could not allocate memory for inter matrix.");
    ParseRateControlOverrides(o, oc, ost);
    if (Fdo_psnr)
      Enc->flags |= AV_CODEC_FLAG_PSNR;
    SetupTwoPass(o, oc, ost);
    Text = nullptr;
    OSTRELIX_MATCH(o, oc, st, forced_key_frames, Text);
    if (Text) {
      ost.forced_keyframes.reset(av_strdup(Text));
      if (!ost.forced_keyframes)
        FatalError("av_strdup() failed");
    }
    OSTRELIX_MATCH(o, oc, st, force_fps, ost.force_fps);
    // -1 means that no field order was asked for; 0 and 1 are both real answers, so zero could not
    // serve as the default.
    ost.top_field_first = -1;
    OSTRELIX_MATCH(o, oc, st, top_field_first, ost.top_field_first);
    ost.avfilter = GetOutputFilterText(o, oc, ost);
    if (!ost.avfilter)
      FatalError("get_ost_filters() failed");
  } else {
    OSTRELIX_MATCH(o, oc, st, copy_initial_nonkeyframes, ost.copy_initial_nonkeyframes);
    CheckStreamCopyFilters(o, oc, ost, AVMEDIA_TYPE_VIDEO);
  }
  return ost;
}

void TCustomFFmpegOpt::TakeFilterTexts(TPerFileOptions &o, AVFormatContext *oc,
                                       TOutputStream &ost) {
  const char *Text = nullptr;
  OSTRELIX_MATCH(o, oc, ost.st, filter_scripts, Text);
  // The stream makes its own copies, independent of the lifetime of the per-file option record.
  // Script and inline text are stored side by side; GetOutputFilterText refuses the pair.
  if (Text && !(ost.filters_script = TAVString(av_strdup(Text))))
    FatalError("av_strdup() failed");
  Text = nullptr;
  OSTRELIX_MATCH(o, oc, ost.st, filters, Text);
  if (Text && !(ost.filters = TAVString(av_strdup(Text))))
    FatalError("av_strdup() failed");
}

void TCustomFFmpegOpt::SetMatrix(TPerFileOptions &o, AVFormatContext *oc, TOutputStream &ost,
                                 const TSpecifierValue *AList, int32_t ACount, uint16_t *&AMatrix,
                                 const char *AAllocFailure) {
  const char *Text = nullptr;
  MatchPerStreamOption(oc, ost.st, AList, ACount, Text);
  if (!Text)
    return;
  // AMatrix refers to a pointer inside the encoder context. A matrix already there is freed first,
  // and the new one is released together with that context.
  av_freep(&AMatrix);
  AMatrix = static_cast<uint16_t *>(av_mallocz(sizeof(uint16_t) * 64));
  if (!AMatrix)
    FatalError(AAllocFailure);
  ParseMatrixCoeffs(AMatrix, Text);
  (void)o;
}

void TCustomFFmpegOpt::ParseMatrixCoeffs(uint16_t *ADest, const char *AText) {
  const char *P = AText;
  // Exactly 64 coefficients are read, divided by 63 commas. The loop leaves after index 63 before
  // it looks for another comma, so text behind the last coefficient is ignored, while a list that
  // ends early is an error naming the last index read.
  for (int I = 0;; ++I) {
    ADest[I] = static_cast<uint16_t>(std::atoi(P));
    if (I == 63)
      break;
    P = std::strchr(P, ',');
    if (!P)
      FatalErrorFmt("Syntax error in matrix \"%s\" at coeff %d", AText, I);
    ++P;
  }
}

void TCustomFFmpegOpt::ParseRateControlOverrides(TPerFileOptions &o, AVFormatContext *oc,
                                                 TOutputStream &ost) {
  const char *Text = nullptr;
  OSTRELIX_MATCH(o, oc, ost.st, rc_overrides, Text);
  if (!Text)
    return;
  AVCodecContext *Enc = ost.enc_ctx.get();
  // Entries are separated by "/". In "0,100,20/101,200,-50" the first sets a fixed qscale of 20
  // for frames 0 to 100, and the second a quality factor of 0.5 for frames 101 to 200. A trailing
  // "/" leaves an empty entry, which fails to parse.
  for (const char *P = Text; P;) {
    int Start = 0, End = 0, Q = 0;
    if (std::sscanf(P, "%d,%d,%d", &Start, &End, &Q) != 3)
      FatalError("error parsing rc_override");
    RcOverride *Grown = static_cast<RcOverride *>(
        av_realloc_array(Enc->rc_override, Enc->rc_override_count + 1, sizeof(RcOverride)));
    if (!Grown)
      FatalError("Could not (re)allocate memory for rc_override.");
    // The count is raised only after the array has grown, so the context describes a valid array
    // at each step, also when the allocation fails.
    Enc->rc_override = Grown;
    RcOverride &Entry = Enc->rc_override[Enc->rc_override_count++];
    Entry.start_frame = Start;
    Entry.end_frame = End;
    Entry.qscale = Q > 0 ? Q : 0;
    Entry.quality_factor = Q > 0 ? 1.0f : -Q / 100.0f;
    P = std::strchr(P, '/');
    if (P)
      ++P;
  }
}

// Each encoded video stream with a pass has its own log, numbered by its
// engine-wide output stream index so that two streams never share one.
void TCustomFFmpegOpt::SetupTwoPass(TPerFileOptions &o, AVFormatContext *oc, TOutputStream &ost) {
  AVCodecContext *Enc = ost.enc_ctx.get();
  int32_t Pass = 0;
  OSTRELIX_MATCH(o, oc, ost.st, pass, Pass);
  // The option is a bit set: 1 analyses, 2 uses an earlier analysis, 3 does both. Each bit goes
  // into the context flags, tested below, and into the encoder options, where AV_DICT_APPEND joins
  // it to flags the user gave.
  if (Pass & 1) {
    Enc->flags |= AV_CODEC_FLAG_PASS1;
    av_dict_set(ost.encoder_opts.Ref(), "flags", "+pass1", AV_DICT_APPEND);
  }
  if (Pass & 2) {
    Enc->flags |= AV_CODEC_FLAG_PASS2;
    av_dict_set(ost.encoder_opts.Ref(), "flags", "+pass2", AV_DICT_APPEND);
  }
  const char *Prefix = nullptr;
  OSTRELIX_MATCH(o, oc, ost.st, passlogfiles, Prefix);
  if (Prefix && !(ost.logfile_prefix = TAVString(av_strdup(Prefix))))
    FatalError("av_strdup() failed");
  if (!(Enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)))
    return;
  // The stream being set up is the last one registered, so the count minus one is its engine-wide
  // index. This must run before another output stream is added.
  const std::string LogName =
      Format("%s-%d.log", ost.logfile_prefix ? ost.logfile_prefix.get() : DefaultPassLogPrefix,
             Fnb_output_streams() - 1);
  // libx264 reads and writes its statistics itself and only needs the file name. A "stats" option
  // set by the user is kept.
  if (ost.enc && std::strcmp(ost.enc->name, "libx264") == 0) {
    av_dict_set(ost.encoder_opts.Ref(), "stats", LogName.c_str(), AV_DICT_DONT_OVERWRITE);
    return;
  }
  // Reading comes before the log is opened for writing: with both pass bits set the two steps
  // share one name, and "wb" would empty the file first.
  if (Enc->flags & AV_CODEC_FLAG_PASS2) {
    bool Ok = false;
    const std::string Stats = ReadWholeFile(LogName.c_str(), Ok);
    if (!Ok)
      FatalErrorFmt("Error reading log file \"%s\" for pass-2 encoding", LogName.c_str());
    Enc->stats_in = av_strdup(Stats.c_str());
    if (!Enc->stats_in)
      FatalErrorFmt("Error reading log file \"%s\" for pass-2 encoding", LogName.c_str());
  }
  if (Enc->flags & AV_CODEC_FLAG_PASS1) {
    ost.logfile = std::fopen(LogName.c_str(), "wb");
    if (!ost.logfile)
      FatalErrorFmt("Cannot write log file \"%s\" for pass-1 encoding", LogName.c_str());
  }
}

TOutputStream &TCustomFFmpegOpt::NewAudioStream(TPerFileOptions &o, AVFormatContext *oc,
                                                int ASource) {
  TOutputStream &ost = NewOutputStream(o, oc, AVMEDIA_TYPE_AUDIO, ASource);
  AVStream *st = ost.st;
  AVCodecContext *Enc = ost.enc_ctx.get();
  TakeFilterTexts(o, oc, ost);
  if (ost.stream_copy) {
    CheckStreamCopyFilters(o, oc, ost, AVMEDIA_TYPE_AUDIO);
    return ost;
  }
  int32_t Channels = 0;
  OSTRELIX_MATCH(o, oc, st, audio_channels, Channels);
  // Only the count is known here, so the layout is left unspecified; FillFilterWishes later
  // derives a default layout from it. The old layout is released first because it may own a
  // channel map.
  if (Channels > 0) {
    av_channel_layout_uninit(&Enc->ch_layout);
    Enc->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    Enc->ch_layout.nb_channels = Channels;
  }
  const char *Text = nullptr;
  OSTRELIX_MATCH(o, oc, st, sample_fmts, Text);
  if (Text && (Enc->sample_fmt = av_get_sample_fmt(Text)) == AV_SAMPLE_FMT_NONE)
    FatalErrorFmt("Invalid sample format \"%s\"", Text);
  // The match writes straight into the context, so without a matching entry the rate stays as it
  // was, and zero later means that the encoder's list decides.
  OSTRELIX_MATCH(o, oc, st, audio_sample_rate, Enc->sample_rate);
  Text = nullptr;
  OSTRELIX_MATCH(o, oc, st, apad, Text);
  if (Text && !(ost.apad = TAVString(av_strdup(Text))))
    FatalError("av_strdup() failed");
  ost.avfilter = GetOutputFilterText(o, oc, ost);
  if (!ost.avfilter)
    FatalError("get_ost_filters() failed");
  CollectChannelMaps(o, ost);
  return ost;
}

void TCustomFFmpegOpt::CollectChannelMaps(TPerFileOptions &o, TOutputStream &ost) {
  for (int32_t I = 0; I < o.nb_audio_channel_maps; ++I) {
    const TAudioChannelMapEntry &Map = o.audio_channel_maps[I];
    // -1 in either index is a wildcard. An entry for another output file or another stream of this
    // file is passed over.
    if ((Map.ofile_idx != -1 && Map.ofile_idx != ost.file_index) ||
        (Map.ostream_idx != -1 && Map.ostream_idx != ost.st->index))
      continue;
    // Channel -1 refers to no input channel, so it is accepted without comparing sources. Any
    // other channel counts only if this stream is fed by the very file and stream the entry names.
    if (Map.channel_idx != -1) {
      if (ost.source_index < 0) {
        Log(llFatal, Format("Cannot determine input stream for channel mapping %d.%d",
                            ost.file_index, ost.st->index));
        continue;
      }
      const TInputStream &ist = *Finput_streams[ost.source_index];
      if (ist.file_index != Map.file_idx || ist.st->index != Map.stream_idx)
        continue;
    }
    // Entries are kept in option order: channels 1 and then 0 of the same source give the map {1,
    // 0} and a mapped count of 2. The count has to follow the vector's size.
    ost.audio_channels_map.push_back(Map.channel_idx);
    ost.audio_channels_mapped = static_cast<int32_t>(ost.audio_channels_map.size());
  }
}

TOutputStream &TCustomFFmpegOpt::NewSubtitleStream(TPerFileOptions &o, AVFormatContext *oc,
                                                   int ASource) {
  TOutputStream &ost = NewOutputStream(o, oc, AVMEDIA_TYPE_SUBTITLE, ASource);
  ost.enc_ctx->codec_type = AVMEDIA_TYPE_SUBTITLE;
  OSTRELIX_MATCH(o, oc, ost.st, copy_initial_nonkeyframes, ost.copy_initial_nonkeyframes);
  if (!ost.stream_copy) {
    const char *Size = nullptr;
    OSTRELIX_MATCH(o, oc, ost.st, frame_sizes, Size);
    if (Size && av_parse_video_size(&ost.enc_ctx->width, &ost.enc_ctx->height, Size) < 0)
      FatalErrorFmt("Invalid frame size: %s.", Size);
  }
  return ost;
}

TOutputStream &TCustomFFmpegOpt::NewDataStream(TPerFileOptions &o, AVFormatContext *oc,
                                               int ASource) {
  TOutputStream &ost = NewOutputStream(o, oc, AVMEDIA_TYPE_DATA, ASource);
  // ChooseEncoder marks each data stream as copied, so this check holds as long as that rule does.
  // The same applies to unknown streams.
  if (!ost.stream_copy)
    FatalError("Data stream encoding not supported yet (only streamcopy)");
  return ost;
}

TOutputStream &TCustomFFmpegOpt::NewUnknownStream(TPerFileOptions &o, AVFormatContext *oc,
                                                  int ASource) {
  TOutputStream &ost = NewOutputStream(o, oc, AVMEDIA_TYPE_UNKNOWN, ASource);
  if (!ost.stream_copy)
    FatalError("Unknown stream encoding not supported yet (only streamcopy)");
  return ost;
}

TOutputStream &TCustomFFmpegOpt::NewAttachmentStream(TPerFileOptions &o, AVFormatContext *oc,
                                                     int ASource) {
  TOutputStream &ost = NewOutputStream(o, oc, AVMEDIA_TYPE_ATTACHMENT, ASource);
  // An attachment has no packets to process, so it counts as finished from the start.
  // AddAttachments clears stream_copy again for attachments that come from a file instead of an
  // input stream.
  ost.stream_copy = 1;
  ost.finished = 1;
  return ost;
}

TAVString TCustomFFmpegOpt::GetOutputFilterText(TPerFileOptions &, AVFormatContext *,
                                                TOutputStream &ost) {
  // A stream's text comes from one source: the script file, the inline option, or a pass-through
  // filter matching the media type. An empty pointer reports a failed read or allocation, and both
  // callers treat it as fatal.
  if (ost.filters && ost.filters_script)
    FatalErrorFmt("Both -filter and -filter_script set for output stream #%d:%d.",
                  Fnb_output_files(), ost.index);
  if (ost.filters_script) {
    bool Ok = false;
    const std::string Text = ReadWholeFile(ost.filters_script.get(), Ok);
    return Ok ? TAVString(av_strdup(Text.c_str())) : TAVString();
  }
  if (ost.filters)
    return TAVString(av_strdup(ost.filters.get()));
  return TAVString(
      av_strdup(ost.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? "null" : "anull"));
}

void TCustomFFmpegOpt::CheckStreamCopyFilters(TPerFileOptions &, AVFormatContext *,
                                              TOutputStream &ost, AVMediaType AType) {
  if (!ost.filters && !ost.filters_script)
    return;
  FatalErrorFmt("%s \"%s\" was defined for %s output stream %d:%d but codec copy was selected.\r\n"
                "Filtering and streamcopy cannot be used together.",
                ost.filters ? "Filtergraph" : "Filtergraph script",
                ost.filters ? ost.filters.get() : ost.filters_script.get(),
                av_get_media_type_string(AType), ost.file_index, ost.index);
}

} // namespace ostrelix
