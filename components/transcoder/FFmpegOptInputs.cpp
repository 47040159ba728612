// Opening the inputs of a task: the input's options become demuxer and
// decoder settings, the input is opened, probed and sought to its start, and
// one input file record with one record per stream is appended; attachments
// are written out on request.
//
// Threads: the configuring thread, while the engine does not convert. The
// read interrupt callback runs in the same thread during the blocking open,
// probe and seek; a Stop from another thread reaches it through FBroken.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "FFmpegOpt.h"

namespace ostrelix {

namespace {

// Turns the options given for one input into an opened, probed and positioned format context plus
// the records the rest of the program reads. Control runs from OpenInputFile through
// OpenInputFileSteps: options are parsed and handed to the demuxer, decoders are chosen, the
// streams are probed, the start is sought, and only then are stream records, the file record and
// attachments produced. The order matters because stream records are appended before their file
// record and derive their file index from the current file count. The format context changes owner
// on the way, from a local holder to the file record. Until the final commit, a rollback object
// takes back the appended records on an early exit.
constexpr int EINVAL_CODE = -EINVAL;

// Where a list is read without regard to specifiers, the entry given last wins; an empty list
// gives null, which the callers test in their if conditions.
const TSpecifierValue *LastEntry(const TSpecifierValue *AList, int32_t ACount) {
  return ACount > 0 ? &AList[ACount - 1] : nullptr;
}

// Undoes a half-done open: the records appended since it began go again,
// before the format context they point into is closed.
class TInputRollback {
public:
  // Only the sizes are remembered, so records that existed before the open are left alone. The
  // vectors are held by reference and must outlive this object.
  TInputRollback(std::vector<std::unique_ptr<TInputFile>> &AFiles,
                 std::vector<std::unique_ptr<TInputStream>> &AStreams)
      : FFiles(AFiles), FStreams(AStreams), FFileCount(AFiles.size()),
        FStreamCount(AStreams.size()) {}
  ~TInputRollback() {
    if (FCommitted)
      return;
    // Streams go before files: once the context has been moved into the file record, dropping that
    // record closes the context, and the stream records still point at its streams.
    while (FStreams.size() > FStreamCount)
      FStreams.pop_back();
    while (FFiles.size() > FFileCount)
      FFiles.pop_back();
  }
  void Commit() { FCommitted = true; }

private:
  std::vector<std::unique_ptr<TInputFile>> &FFiles;
  std::vector<std::unique_ptr<TInputStream>> &FStreams;
  const size_t FFileCount;
  const size_t FStreamCount;
  bool FCommitted = false;
};

// The per-stream option dictionaries of one probe.
class TProbeOptions {
public:
  // The stream count is captured here, in step with the array built one initialiser earlier, and
  // stays fixed while the probe runs.
  TProbeOptions(AVFormatContext *ic, AVDictionary *ACodecOpts)
      : FOptions(stream_probe_opts(ic, ACodecOpts)), FCount(ic->nb_streams) {}
  ~TProbeOptions() {
    // The array may be null, and then there is nothing to free. Otherwise the dictionaries must go
    // first, since freeing the array alone would leak them.
    if (!FOptions)
      return;
    for (unsigned I = 0; I < FCount; ++I)
      av_dict_free(&FOptions[I]);
    av_freep(&FOptions);
  }
  // A copy would free the same dictionaries a second time.
  TProbeOptions(const TProbeOptions &) = delete;
  TProbeOptions &operator=(const TProbeOptions &) = delete;
  AVDictionary **Get() const { return FOptions; }

private:
  AVDictionary **FOptions;
  const unsigned FCount; // the probe may add streams: only these have options
};

// The name of a stream's "filename" tag reduced to a plain name in the
// current folder: the tag comes from the input, which must not choose where
// we write. Empty when the tag is absent, absolute, climbs with "..", or
// leaves no name.
std::string SafeTagFileName(const char *ATag, bool &ARefused) {
  // The flag tells the two empty results apart: false means there was no tag, true means a tag was
  // present but is not acceptable.
  ARefused = false;
  if (!ATag || !*ATag)
    return std::string();
  const std::string Tag = ATag;
  // Both slash kinds count on every platform, and so does a drive letter: "C:\x.ttf" and "C:x.ttf"
  // are both refused.
  const bool Absolute =
      Tag[0] == '/' || Tag[0] == '\\' ||
      (Tag.size() > 1 && Tag[1] == ':' && std::isalpha(static_cast<unsigned char>(Tag[0])));
  bool Climbs = false;
  size_t Start = 0;
  // Walks the parts between separators, so "a/../b" yields "a", ".." and "b" and is refused, while
  // "a..b" is one harmless part. The loop allows Start to equal the size because a trailing slash
  // leaves one last empty part.
  while (Start <= Tag.size()) {
    const size_t End = Tag.find_first_of("/\\", Start);
    const std::string Part = Tag.substr(Start, End == std::string::npos ? End : End - Start);
    Climbs = Climbs || Part == "..";
    if (End == std::string::npos)
      break;
    Start = End + 1;
  }
  // Folders in an acceptable tag are dropped rather than created: "fonts/title.ttf" becomes
  // "title.ttf".
  const size_t Slash = Tag.find_last_of("/\\");
  const std::string Base = Slash == std::string::npos ? Tag : Tag.substr(Slash + 1);
  // An empty Base comes from a tag that ends in a separator, such as "fonts/"; "." would name the
  // folder itself.
  if (Absolute || Climbs || Base.empty() || Base == ".") {
    ARefused = true;
    return std::string();
  }
  return Base;
}

} // namespace

// ---- Codecs ------------------------------------------------------------------------

const AVCodec *TCustomFFmpegOpt::FindCodecOrDie(const char *AName, AVMediaType AType,
                                                bool AEncoder) {
  const char *Kind = AEncoder ? "encoder" : "decoder";
  // The name is first taken as that of one implementation. Failing that, it is taken as the name
  // of a coding format, and the library's default codec for that format is used.
  const AVCodec *Codec =
      AEncoder ? avcodec_find_encoder_by_name(AName) : avcodec_find_decoder_by_name(AName);
  if (!Codec) {
    if (const AVCodecDescriptor *Desc = avcodec_descriptor_get_by_name(AName)) {
      Codec = AEncoder ? avcodec_find_encoder(Desc->id) : avcodec_find_decoder(Desc->id);
      if (Codec)
        Log(llVerbose,
            Format("Matched %s \"%s\" for codec \"%s\".", Kind, Codec->name, Desc->name));
    }
  }
  if (!Codec)
    FatalErrorFmt("Unknown %s \"%s\"", Kind, AName);
  // A codec found by name may still be of the wrong kind, such as an audio decoder requested for a
  // video stream. The code from here on relies on the fatal calls not returning.
  if (Codec->type != AType)
    FatalErrorFmt("Invalid %s type \"%s\"", Kind, AName);
  return Codec;
}

const AVCodec *TCustomFFmpegOpt::ChooseDecoder(TPerFileOptions &o, AVFormatContext *s,
                                               AVStream *st) {
  const char *Name = nullptr;
  // Name keeps its null unless an option matches this stream. The same pattern, a default set
  // before the match, is used for the other per-stream options.
  MatchPerStreamOption(s, st, o.codec_names, o.nb_codec_names, Name);
  // The result can be null when the library has no decoder for the stream's codec, so callers must
  // cope with that.
  if (!Name)
    return avcodec_find_decoder(st->codecpar->codec_id);
  const AVCodec *Codec = FindCodecOrDie(Name, st->codecpar->codec_type, false);
  // The forced decoder's id is written into the stream parameters, so later steps that go by codec
  // id, the probe included, agree with the choice.
  st->codecpar->codec_id = Codec->id;
  return Codec;
}

// Returns whether the layout is known afterwards. A layout that already has an order is kept;
// otherwise the library's default for the channel count is taken, for example stereo for 2
// channels.
bool TCustomFFmpegOpt::GuessInputChannelLayout(TInputStream &ist) {
  AVCodecContext *Dec = ist.dec_ctx.get();
  if (Dec->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
    return true;
  const int Channels = Dec->ch_layout.nb_channels;
  // A stream with more channels than the limit is left unspecified, so a limit of 0 turns guessing
  // off.
  if (Channels > ist.guess_layout_max)
    return false;
  // The reset also clears the channel count, which is why it was saved above.
  av_channel_layout_uninit(&Dec->ch_layout);
  av_channel_layout_default(&Dec->ch_layout, Channels);
  // Some channel counts have no default layout; the order then stays unspecified and the guess has
  // failed.
  if (Dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    return false;
  char Text[256] = {};
  av_channel_layout_describe(&Dec->ch_layout, Text, sizeof(Text));
  GetLogger()->Log(nullptr, llWarning,
                   Format("Guessed Channel Layout for Input Stream #%d.%d : %s", ist.file_index,
                          ist.st->index, Text));
  return true;
}

// ---- Streams -----------------------------------------------------------------------

void TCustomFFmpegOpt::AddInputStreams(TPerFileOptions &o, AVFormatContext *ic) {
  // One record is appended per stream and in stream order. Filter binding depends on this when it
  // adds a stream's index to the file's ist_index.
  for (unsigned I = 0; I < ic->nb_streams; ++I) {
    AVStream *st = ic->streams[I];
    AVCodecParameters *par = st->codecpar;
    TInputStream &ist = NewInputStream();
    ist.st = st;
    // The file record does not exist yet, so the current count is the index it will get.
    ist.file_index = Fnb_input_files();
    // Means "not selected yet". InitInputFilter clears it when a graph takes the stream, and an
    // unlabelled pad looks for a stream that still has it set.
    ist.discard = 1;
    st->discard = AVDISCARD_ALL; // until a mapping selects the stream
    ist.nb_samples = 0;
    // The extremes start reversed, as an empty range: the first timestamp compared with them
    // replaces both.
    ist.min_pts = INT64_MAX;
    ist.max_pts = INT64_MIN;
    ist.filter_in_rescale_delta_last = NOPTS;

    ist.ts_scale = 1.0;
    MatchPerStreamOption(ic, st, o.ts_scale, o.nb_ts_scale, ist.ts_scale);
    ist.autorotate = 1;
    MatchPerStreamOption(ic, st, o.autorotate, o.nb_autorotate, ist.autorotate);

    const char *CodecTag = nullptr;
    MatchPerStreamOption(ic, st, o.codec_tags, o.nb_codec_tags, CodecTag);
    // The tag has to be set before the parameters are copied into the decoder context below, or
    // the context would keep the old one.
    if (CodecTag)
      par->codec_tag = CodecTagFromText(CodecTag, 0);

    // Choosing comes before the option lookup because it may change par->codec_id, and the lookup
    // is made with that id and this decoder.
    ist.avdec = ChooseDecoder(o, ic, st);
    ist.decoder_opts.Reset(
        codec_opts_for_stream(o.g->codec_opts, par->codec_id, ic, st, ist.avdec));

    ist.reinit_filters = -1;
    MatchPerStreamOption(ic, st, o.reinit_filters, o.nb_reinit_filters, ist.reinit_filters);

    // Unlike ist.discard this holds the user's wish, and selection does not override it: a
    // labelled graph input that hits a stream set to AVDISCARD_ALL is a fatal error.
    ist.user_set_discard = AVDISCARD_NONE;
    const char *Discard = nullptr;
    MatchPerStreamOption(ic, st, o.discard, o.nb_discard, Discard);
    if (Discard)
      ist.user_set_discard = ParseDiscard(Discard);
    // -vn, -an, -sn and -dn before an input switch its streams of that type
    // off: no map or graph may use them.
    if ((o.video_disable && par->codec_type == AVMEDIA_TYPE_VIDEO) ||
        (o.audio_disable && par->codec_type == AVMEDIA_TYPE_AUDIO) ||
        (o.subtitle_disable && par->codec_type == AVMEDIA_TYPE_SUBTITLE) ||
        (o.data_disable && par->codec_type == AVMEDIA_TYPE_DATA))
      ist.user_set_discard = AVDISCARD_ALL;

    // The decoder may be null here; the context then gets generic defaults only.
    ist.dec_ctx.reset(avcodec_alloc_context3(ist.avdec));
    if (!ist.dec_ctx)
      FatalError("Error allocating the decoder context.");
    if (avcodec_parameters_to_context(ist.dec_ctx.get(), par) < 0)
      FatalError("Error initializing the decoder context.");
    if (o.bitexact)
      ist.dec_ctx->flags |= AV_CODEC_FLAG_BITEXACT;

    switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      SetUpInputVideoStream(o, ic, ist);
      break;
    case AVMEDIA_TYPE_AUDIO:
      // With no option given there is no upper limit, so a guess is attempted for any channel
      // count.
      ist.guess_layout_max = INT_MAX;
      MatchPerStreamOption(ic, st, o.guess_layout_max, o.nb_guess_layout_max, ist.guess_layout_max);
      // The result is not needed: a stream whose layout stays unknown is accepted as it is.
      GuessInputChannelLayout(ist);
      break;
    case AVMEDIA_TYPE_DATA:
    case AVMEDIA_TYPE_SUBTITLE: {
      if (!ist.avdec)
        ist.avdec = avcodec_find_decoder(par->codec_id);
      MatchPerStreamOption(ic, st, o.fix_sub_duration, o.nb_fix_sub_duration, ist.fix_sub_duration);
      const char *CanvasSize = nullptr;
      MatchPerStreamOption(ic, st, o.canvas_sizes, o.nb_canvas_sizes, CanvasSize);
      // The size is parsed straight into the decoder context; for a subtitle stream the copy at
      // the end of the loop carries it into the stream parameters.
      if (CanvasSize &&
          av_parse_video_size(&ist.dec_ctx->width, &ist.dec_ctx->height, CanvasSize) < 0)
        FatalErrorFmt("Invalid canvas size: %s.", CanvasSize);
      break;
    }
    case AVMEDIA_TYPE_ATTACHMENT:
    case AVMEDIA_TYPE_UNKNOWN:
      break;
    default:
      OSTRELIX_ASSERT(false);
    }

    // Copies back what was settled on the context, such as a guessed channel layout, so that the
    // stream parameters and the decoder context agree.
    if (avcodec_parameters_from_context(par, ist.dec_ctx.get()) < 0)
      FatalError("Error initializing the decoder context.");
  }
}

// A discard value as the decoder's "skip_frame" option reads it. A real
// context is given to the evaluation: it logs a refused value with the
// object as its context, and the log names that object through its class.
int32_t TCustomFFmpegOpt::ParseDiscard(const char *AValue) {
  TCodecContextPtr Context(avcodec_alloc_context3(nullptr));
  if (!Context)
    FatalError("Error allocating the decoder context.");
  const AVOption *SkipFrame =
      av_opt_find(Context.get(), "skip_frame", nullptr, 0, AV_OPT_SEARCH_CHILDREN);
  int32_t Value = AVDISCARD_NONE;
  // The evaluation accepts the option's named constants as well as numbers, so "all" gives
  // AVDISCARD_ALL. An unreadable value is fatal instead of falling back to the default.
  if (!SkipFrame || av_opt_eval_int(Context.get(), SkipFrame, AValue, &Value) < 0)
    FatalErrorFmt("Error parsing discard %s.", AValue);
  return Value;
}

void TCustomFFmpegOpt::SetUpInputVideoStream(TPerFileOptions &o, AVFormatContext *ic,
                                             TInputStream &ist) {
  AVStream *st = ist.st;
  if (!ist.avdec)
    ist.avdec = avcodec_find_decoder(st->codecpar->codec_id);
  // 5.1 streams carry no codec context, so there is no stream low-resolution
  // setting to copy; a "lowres" decoder option still reaches the decoder.
  ist.dec_ctx->framerate = st->avg_frame_rate;

  const char *FrameRate = nullptr;
  MatchPerStreamOption(ic, st, o.frame_rates, o.nb_frame_rates, FrameRate);
  // The forced rate is kept apart from the container's average rate set above. "25" becomes 25/1
  // and "ntsc" becomes 30000/1001.
  if (FrameRate && av_parse_video_rate(&ist.framerate, FrameRate) < 0)
    FatalErrorFmt("Error parsing framerate %s.", FrameRate);

  // The value -1 marks "not given", since 0 and 1 are both real choices.
  ist.top_field_first = -1;
  MatchPerStreamOption(ic, st, o.top_field_first, o.nb_top_field_first, ist.top_field_first);

  const char *HWAccel = nullptr;
  MatchPerStreamOption(ic, st, o.hwaccels, o.nb_hwaccels, HWAccel);
  if (HWAccel)
    ChooseHWAccel(ist, HWAccel);

  const char *Device = nullptr;
  MatchPerStreamOption(ic, st, o.hwaccel_devices, o.nb_hwaccel_devices, Device);
  if (Device) {
    // The record takes its own copy of the name and so does not depend on how long the option list
    // lives.
    ist.hwaccel_device.reset(av_strdup(Device));
    if (!ist.hwaccel_device)
      FatalError("av_strdup() failed");
  }

  // Must be set explicitly: AV_PIX_FMT_NONE is -1, while a zeroed field would name a real pixel
  // format.
  ist.hwaccel_output_format = AV_PIX_FMT_NONE;
  const char *OutputFormat = nullptr;
  MatchPerStreamOption(ic, st, o.hwaccel_output_formats, o.nb_hwaccel_output_formats, OutputFormat);
  if (OutputFormat) {
    ist.hwaccel_output_format = av_get_pix_fmt(OutputFormat);
    if (ist.hwaccel_output_format == AV_PIX_FMT_NONE)
      Log(llFatal, Format("Unrecognised hwaccel output format: %s", OutputFormat));
  }
  ist.hwaccel_pix_fmt = AV_PIX_FMT_NONE;
}

void TCustomFFmpegOpt::ChooseHWAccel(TInputStream &ist, const char *AName) {
  // nvdec is the name of CUDA decoding in later releases' option strings.
  const std::string Name = std::strcmp(AName, "nvdec") == 0 ? "cuda" : AName;
  // The names are tried in a fixed order: "none", "auto", the program's own table, then the
  // library's device types.
  if (Name == "none") {
    ist.hwaccel_id = HWACCEL_NONE;
    return;
  }
  if (Name == "auto") {
    ist.hwaccel_id = HWACCEL_AUTO;
    return;
  }
  // A table row takes precedence over a library device type of the same name. The table ends with
  // a row whose name is null.
  for (const THWAccel *Row = hwaccels; Row->name; ++Row)
    if (Name == Row->name) {
      ist.hwaccel_id = Row->id;
      return;
    }
  // A name known only to the library selects the generic method, which needs the device type
  // recorded next to it.
  const AVHWDeviceType Type = av_hwdevice_find_type_by_name(Name.c_str());
  if (Type != AV_HWDEVICE_TYPE_NONE) {
    ist.hwaccel_id = HWACCEL_GENERIC;
    ist.hwaccel_device_type = Type;
    return;
  }
  // The library's device types go to the log one by one, while the error message itself lists the
  // table's names.
  for (AVHWDeviceType T = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE);
       T != AV_HWDEVICE_TYPE_NONE; T = av_hwdevice_iterate_types(T))
    Log(llFatal, Format("%s ", av_hwdevice_get_type_name(T)));
  std::string Message = Format("Unrecognized hwaccel: %s.\r\nSupported hwaccels:", Name.c_str());
  for (const THWAccel *Row = hwaccels; Row->name; ++Row)
    Message += std::string(" ") + Row->name;
  FatalError(Message);
}

// ---- Attachments -------------------------------------------------------------------

bool TCustomFFmpegOpt::CheckOutputFileName(const char *AFileName) {
  // Returns false when the file should be left alone, and the caller then skips the write.
  // Contradictory overwrite settings are fatal even if the target does not exist.
  if (Ffile_overwrite && Fno_file_overwrite)
    FatalError("Error, both -y and -n supplied.");
  if (Ffile_overwrite)
    return true;
  // Only local files are tested for existence; a plain path and a "file:" name both resolve to the
  // file protocol. Without the overwrite setting, an existing file is kept.
  const char *Protocol = avio_find_protocol_name(AFileName);
  if (Protocol && std::strcmp(Protocol, "file") == 0 && avio_check(AFileName, 0) == 0) {
    FLastErrMsg = Format("File \"%s\" already exists. Ignore.", AFileName);
    Log(llWarning, FLastErrMsg);
    return false;
  }
  return true;
}

void TCustomFFmpegOpt::DumpAttachment(const AVStream *st, const char *AFileName) {
  // Assumes that the input's file record was the last one appended, so this may only run after
  // NewInputFile.
  const int FileIndex = Fnb_input_files() - 1;
  // The attachment's content is the stream's extradata; without it there is nothing to write. Like
  // the other problems met here, this is logged and does not make the open fail.
  if (st->codecpar->extradata_size <= 0 || !st->codecpar->extradata) {
    Log(llWarning, Format("No extradata to dump in stream #%d:%d.", FileIndex, st->index));
    return;
  }
  // A name given by the user is taken as it is and may be a URL; only the name from the stream's
  // tag goes through SafeTagFileName.
  std::string Target = AFileName ? AFileName : "";
  if (Target.empty()) {
    const AVDictionaryEntry *Tag = av_dict_get(st->metadata, "filename", nullptr, 0);
    bool Refused = false;
    const std::string Safe = SafeTagFileName(Tag ? Tag->value : nullptr, Refused);
    if (Refused) {
      // Tag cannot be null here, because an absent tag is reported as empty and not as refused.
      Log(llError, Format("Refusing the \"filename\" tag \"%s\" of stream #%d:%d: only a plain "
                          "file name is written.",
                          Tag->value, FileIndex, st->index));
      return;
    }
    // The file protocol keeps a tag such as "pipe:1" a plain file name.
    if (!Safe.empty())
      Target = "file:" + Safe;
  }
  if (Target.empty()) {
    Log(llError, Format("No filename specified and no \"filename\" tag in stream #%d:%d.",
                        FileIndex, st->index));
    return;
  }
  if (!CheckOutputFileName(Target.c_str()))
    return;
  FLastWrite = MonotonicMicroseconds();
  AVIOContext *Raw = nullptr;
  if (avio_open2(&Raw, Target.c_str(), AVIO_FLAG_WRITE, &FWriteCallback, nullptr) < 0) {
    Log(llError, Format("Could not open file %s for writing.", Target.c_str()));
    return;
  }
  // Takes ownership at once, so the output is closed when the function ends.
  TIOContextPtr Output(Raw);
  FLastWrite = MonotonicMicroseconds();
  avio_write(Output.get(), st->codecpar->extradata, st->codecpar->extradata_size);
  avio_flush(Output.get());
}

// ---- Opening -----------------------------------------------------------------------

namespace {

// The demuxer options that the per-file options give (the last entry of each
// list; specifiers are not looked at here).
void PutDemuxerOptions(const TPerFileOptions &o, const AVInputFormat *AFormat,
                       AVDictionary **AOptions) {
  // Asks the forced format's class whether it has the option. The lookup works on the class alone,
  // without an instance, hence the fake-object flag. With no forced format the answer is no.
  auto PrivateOption = [AFormat](const char *AName) {
    const AVClass *Class = AFormat ? AFormat->priv_class : nullptr;
    return Class && av_opt_find(&Class, AName, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  };
  // The entries without a PrivateOption test are always passed on. A demuxer that does not take
  // one leaves it in the dictionary, where CheckDemuxerOptionsUsed looks for leftovers.
  if (const TSpecifierValue *V = LastEntry(o.sample_fmts, o.nb_sample_fmts))
    av_dict_set(AOptions, "sample_fmt", V->u.str, 0);
  if (const TSpecifierValue *V = LastEntry(o.audio_sample_rate, o.nb_audio_sample_rate))
    av_dict_set_int(AOptions, "sample_rate", V->u.i, 0);
  if (const TSpecifierValue *V = LastEntry(o.audio_channels, o.nb_audio_channels))
    if (PrivateOption("channels"))
      av_dict_set_int(AOptions, "channels", V->u.i, 0);
  if (const TSpecifierValue *V = LastEntry(o.frame_rates, o.nb_frame_rates))
    if (PrivateOption("framerate"))
      av_dict_set(AOptions, "framerate", V->u.str, 0);
  if (const TSpecifierValue *V = LastEntry(o.frame_sizes, o.nb_frame_sizes))
    av_dict_set(AOptions, "video_size", V->u.str, 0);
  if (const TSpecifierValue *V = LastEntry(o.frame_pix_fmts, o.nb_frame_pix_fmts))
    av_dict_set(AOptions, "pixel_format", V->u.str, 0);
}

} // namespace

// The application's own formats come before the libraries' ones.
const AVInputFormat *TCustomFFmpegOpt::FindForcedInputFormat(const char *AName) {
  if (const AVInputFormat *Own = FindInputFormat(AName))
    return Own;
  return av_find_input_format(AName);
}

void TCustomFFmpegOpt::ForceDecoders(TPerFileOptions &o, AVFormatContext *ic) {
  const char *Names[4] = {nullptr, nullptr, nullptr, nullptr}; // v, a, s, d
  static const char *const Specifiers[4] = {"v", "a", "s", "d"};
  // Only the bare specifiers count, and a later entry replaces an earlier one. Something like
  // "v:0" is ignored here, since streams are not known before the open; ChooseDecoder applies it
  // afterwards.
  for (int32_t I = 0; I < o.nb_codec_names; ++I)
    for (int K = 0; K < 4; ++K)
      if (std::strcmp(o.codec_names[I].specifier, Specifiers[K]) == 0)
        Names[K] = o.codec_names[I].u.str;
  auto Find = [&](int AIndex, AVMediaType AType) {
    return Names[AIndex] ? FindCodecOrDie(Names[AIndex], AType, false) : nullptr;
  };
  const AVCodec *Video = Find(0, AVMEDIA_TYPE_VIDEO);
  const AVCodec *Audio = Find(1, AVMEDIA_TYPE_AUDIO);
  const AVCodec *Subtitle = Find(2, AVMEDIA_TYPE_SUBTITLE);
  const AVCodec *Data = Find(3, AVMEDIA_TYPE_DATA);
  ic->video_codec = Video;
  ic->audio_codec = Audio;
  ic->subtitle_codec = Subtitle;
  ic->data_codec = Data;
  // AV_CODEC_ID_NONE leaves the library free to detect the codec of that type.
  ic->video_codec_id = Video ? Video->id : AV_CODEC_ID_NONE;
  ic->audio_codec_id = Audio ? Audio->id : AV_CODEC_ID_NONE;
  ic->subtitle_codec_id = Subtitle ? Subtitle->id : AV_CODEC_ID_NONE;
  ic->data_codec_id = Data ? Data->id : AV_CODEC_ID_NONE;
}

// What the demuxer left of the format options was meant for nobody.
void TCustomFFmpegOpt::CheckDemuxerOptionsUsed(TPerFileOptions &o) {
  const AVDictionaryEntry *E = nullptr;
  // An option can be present in both dictionaries, so a key also known as a codec option is not
  // counted as left over. Setting a null value deletes the entry; the loop walks the other
  // dictionary, so E stays valid.
  while ((E = av_dict_get(o.g->codec_opts, "", E, AV_DICT_IGNORE_SUFFIX)))
    av_dict_set(&o.g->format_opts, E->key, nullptr, AV_DICT_MATCH_CASE);
  const AVDictionaryEntry *Left = av_dict_get(o.g->format_opts, "", nullptr, AV_DICT_IGNORE_SUFFIX);
  if (!Left)
    return;
  // Just the first leftover is named. Depending on the setting, it ends the open or is logged and
  // the open goes on.
  if (FHaltOnInvalidOption)
    FatalErrorFmt("Option %s not found.", Left->key);
  FLastErrMsg = Format("Option %s not found.", Left->key);
  Log(llError, FLastErrMsg);
}

int TCustomFFmpegOpt::OpenInputFile(TPerFileOptions &o, const std::string &AOptions,
                                    const std::string &APresets, const std::string &AFileName) {
  // A failure names what the media libraries refused while it was opened.
  return NamingLibraryReasons([&] { return OpenInputFileSteps(o, AOptions, APresets, AFileName); });
}

int TCustomFFmpegOpt::OpenInputFileSteps(TPerFileOptions &o, const std::string &AOptions,
                                         const std::string &APresets,
                                         const std::string &AFileName) {
  const char *Name = AFileName.c_str();
  // Fills o, which the later steps read, so nothing may use the options before it succeeds.
  int Ret = ParseFileOptions(o, AOptions, APresets, "input file", Name, PerFileInputFlags);
  if (Ret < 0)
    return Ret;
  Ret = ResolveRecordingTime(o, true);
  if (Ret < 0)
    return Ret;
  // -sseof counts back from the end.
  if (o.start_time_eof != NOPTS && o.start_time_eof >= 0) {
    FLastErrMsg = "-sseof value must be negative; aborting";
    Log(llFatal, FLastErrMsg);
    return EINVAL_CODE;
  }

  // Null lets the library detect the format from the input.
  const AVInputFormat *ForcedFormat = nullptr;
  if (o.format) {
    ForcedFormat = FindForcedInputFormat(o.format);
    if (!ForcedFormat) {
      FLastErrMsg = Format("Unknown input format: \"%s\"", o.format);
      Log(llFatal, FLastErrMsg);
      return EINVAL_CODE;
    }
  }

  TFormatContextPtr Allocated(avformat_alloc_context());
  if (!Allocated) {
    FLastErrMsg = "avformat_alloc_context() failed";
    Log(llFatal, FLastErrMsg);
    return AVERROR(ENOMEM);
  }
  // A registered format keeps the library's context class: that class
  // reaches the format's private options through the private data, and only
  // it frees the option strings it set at allocation.

  AVDictionary **FormatOpts = &o.g->format_opts;
  PutDemuxerOptions(o, ForcedFormat, FormatOpts);
  ForceDecoders(o, Allocated.get());
  Allocated->flags |= AVFMT_FLAG_NONBLOCK;
  if (o.bitexact)
    Allocated->flags |= AVFMT_FLAG_BITEXACT;
  bool ScanAllPmtsSet = false;
  // The option is added only if the user has not set it, and the flag remembers that it is ours to
  // remove again.
  if (!av_dict_get(*FormatOpts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
    av_dict_set(FormatOpts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    ScanAllPmtsSet = true;
  }

  // The "ANSI code page" is UTF-8, so image-sequence names need no
  // conversion either: the name goes to the libraries whole.
  FLastErrMsg.clear();
  // The holder gives the context up before the call: a failed open frees it, and a holder still
  // owning it would free it twice.
  AVFormatContext *Raw = Allocated.release();
  Ret = OpenInputContext(&Raw, Name, ForcedFormat, FormatOpts); // frees the context on failure
  if (Ret < 0) {
    if (FLastErrMsg.empty()) // else the engine already named the cause
      FLastErrMsg = AFileName + ": " + GetErrorText(Ret);
    Log(llFatal, FLastErrMsg);
    // A file name containing a colon can be read as a URL: "part1:intro.mp4" asks for a protocol
    // "part1". The "file:" prefix avoids that.
    if (Ret == AVERROR_PROTOCOL_NOT_FOUND)
      Log(llError, Format("Did you mean file:%s?", Name));
    return Ret;
  }
  TFormatInputPtr ic(Raw);
  // Declared after the context: records pointing into it go first.
  TInputRollback Rollback(Finput_files, Finput_streams);

  // Our own addition has to go before the leftover check, or a demuxer without this option would
  // make it look like a user's mistake.
  if (ScanAllPmtsSet)
    av_dict_set(FormatOpts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  CheckDemuxerOptionsUsed(o);

  // Called for its side effect only: forced decoders put their codec ids into the stream
  // parameters before the probe reads them.
  for (unsigned I = 0; I < ic->nb_streams; ++I)
    ChooseDecoder(o, ic.get(), ic->streams[I]);

  if (Ffind_stream_info) {
    TProbeOptions ProbeOptions(ic.get(), o.g->codec_opts);
    FOnBeforeFindStreamInfo.Invoke(this, ic.get());
    FLastRead = MonotonicMicroseconds();
    Ret = avformat_find_stream_info(ic.get(), ProbeOptions.Get());
    if (Ret < 0) {
      FLastErrMsg = Format("%s: could not find codec parameters", Name);
      Log(llFatal, FLastErrMsg);
      // A failed probe ends the open only when no stream is known; otherwise work goes on with the
      // parameters found so far.
      if (ic->nb_streams == 0)
        return Ret;
    }
  }

  int64_t Timestamp = o.start_time == NOPTS ? 0 : o.start_time;
  // Keeps the longest remaining play time, in microseconds: a 60 s input started at 10 s counts as
  // 50 s.
  if (ic->duration != NOPTS && ic->duration - Timestamp > FInputDuration)
    FInputDuration = ic->duration - Timestamp;
  if (o.start_time_eof != NOPTS) {
    if (ic->duration != NOPTS && ic->duration > 0) {
      // The offset is negative, so -10 s on a 60 s input starts at 50 s. This replaces a start
      // time given as well.
      o.start_time = o.start_time_eof + ic->duration;
      Timestamp = o.start_time;
    } else
      Log(llWarning, Format("Cannot use -sseof, duration of %s not known", Name));
  }
  // A start time is counted from the beginning of the content, which need not be timestamp 0: 10 s
  // into an input that starts at 1.4 s is 11.4 s. With seek_timestamp the value is already a real
  // timestamp.
  if (!o.seek_timestamp && ic->start_time != NOPTS)
    Timestamp += ic->start_time;
  if (o.start_time != NOPTS)
    SeekInputToStart(ic.get(), Timestamp, Name);

  // Must come before NewInputFile, because the file index stored in the stream records is the file
  // count at this point.
  AddInputStreams(o, ic.get());
  av_dump_format(ic.get(), Fnb_input_files(), Name, 0);
  CheckStreamSpecifiers(o, ic.get());

  TInputFile &f = NewInputFile();
  // The records of this input are the last ones appended: with 5 in total and 2 streams here, the
  // first is at index 3.
  f.ist_index = Fnb_input_streams() - static_cast<int32_t>(ic->nb_streams);
  f.start_time = o.start_time;
  f.recording_time = o.recording_time;
  f.input_ts_offset = o.input_ts_offset;
  // Set even when no seek was made, since UpdateInputTsOffsets subtracts it to bring the
  // timestamps to zero.
  f.start_point = Timestamp;
  f.nb_streams = static_cast<int32_t>(ic->nb_streams);
  // -readrate sets the speed of the emulation and switches it on.
  if (o.readrate > 0 && o.rate_emu)
    Log(llWarning, Format("Both -readrate and -re set for Input #%d. Using -readrate %0.3f.",
                          Fnb_input_files() - 1, o.readrate));
  f.rate_emu = o.rate_emu || o.readrate > 0;
  f.readrate = o.readrate;
  f.accurate_seek = o.accurate_seek;
  f.loop = o.loop;
  f.duration = 0;
  f.time_base = AVRational{1, 1};
  f.last_pts = NOPTS;
  // A single input with rate emulation is enough to switch on the engine-wide flag, and this code
  // does not clear it.
  if (f.rate_emu)
    Frate_emu = 1;
  // From here the file record owns the context and ic is empty, so the lines below go through
  // f.ctx. The offsets are updated afterwards because they read the context's start time.
  f.ctx = std::move(ic);
  UpdateInputTsOffsets();

  Ret = CheckCodecOptionsUsed(o, false, f.ist_index, AFileName);
  if (Ret < 0) {
    Log(llError, FLastErrMsg);
    return Ret; // the rollback drops the records, then the context closes
  }

  // Runs after the record is complete, as DumpAttachment takes the last file's index. The
  // comparison with 1 matters: a malformed specifier gives a negative value, which would otherwise
  // count as true.
  for (int32_t I = 0; I < o.nb_dump_attachment; ++I)
    for (unsigned J = 0; J < f.ctx->nb_streams; ++J)
      if (check_stream_specifier(f.ctx.get(), f.ctx->streams[J], o.dump_attachment[I].specifier) ==
          1)
        DumpAttachment(f.ctx->streams[J], o.dump_attachment[I].u.str);

  // The failure returns lie above this line; from here the new records stay.
  Rollback.Commit();
  Finput_stream_potentially_available = 1;
  // The index of the new file is zero or more, so callers can tell it from the negative error
  // codes.
  return Fnb_input_files() - 1;
}

void TCustomFFmpegOpt::UpdateInputTsOffsets() {
  // Recomputes the offsets of the earlier inputs too. Normally the start point is subtracted, so
  // one of 11.4 s with no user offset gives -11.4 s and playback begins at 0. When timestamps are
  // copied, only the user's offset applies, less the container's start time if starting at zero is
  // also requested.
  for (auto &File : Finput_files) {
    TInputFile &f = *File;
    const int64_t FileStart = f.ctx ? f.ctx->start_time : NOPTS;
    if (!Fcopy_ts)
      f.ts_offset = f.input_ts_offset - f.start_point;
    else if (Fstart_at_zero && FileStart != NOPTS)
      f.ts_offset = f.input_ts_offset - FileStart;
    else
      f.ts_offset = f.input_ts_offset;
  }
}

void TCustomFFmpegOpt::SeekInputToStart(AVFormatContext *ic, int64_t ATimestamp,
                                        const char *AName) {
  int64_t Target = ATimestamp;
  // Formats without this flag seek by decoding time, which runs ahead of presentation time when
  // pictures are reordered. The target is then moved back by 3000000 / 23 = 130434 microseconds,
  // so 10 s becomes 9.869566 s.
  if (!(ic->iformat->flags & AVFMT_SEEK_TO_PTS)) {
    bool Delayed = false;
    for (unsigned I = 0; I < ic->nb_streams; ++I)
      Delayed = Delayed || ic->streams[I]->codecpar->video_delay != 0;
    // Reordered video: land early enough that the first pictures decode.
    if (Delayed)
      Target -= 3 * AV_TIME_BASE / 23;
  }
  FLastRead = MonotonicMicroseconds();
  // The target is also the upper bound, so the seek lands at or before it. A failure is only a
  // warning, and the message shows the requested position, not the moved one.
  if (avformat_seek_file(ic, -1, INT64_MIN, Target, Target, 0) < 0)
    Log(llWarning, Format("%s: could not seek to position %0.3f", AName,
                          static_cast<double>(ATimestamp) / AV_TIME_BASE));
}

} // namespace ostrelix
