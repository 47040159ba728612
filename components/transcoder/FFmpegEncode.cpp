// Encoding of a run, first half: the encoders opened with their parameters
// taken from the filter sinks, forced key frames, the frames pulled from the
// filter graphs, and the drain of the encoders at the end. The frame-rate
// conversion and the per-type encoding live in FFmpegEncodeOut.cpp.
//
// Threads: the thread that runs the conversion only.
#include <algorithm>
#include <cfenv>
#include <climits>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/hwcontext.h>
}

#include "FFmpeg.h"
#include "FFmpegEncodeThread.h"
#include "FFmpegFilterThread.h"

namespace ostrelix {

namespace {

const char *const EncoderOpenHint =
    "Please check error log message(reported by VERaveru) to find out more detail information.";

// Names of the variables of a -force_key_frames expression, in the order of
// forced_keyframes_expr_const_values.
const char *const ForcedKeyFrameNames[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t",
                                           nullptr};
// These index forced_keyframes_expr_const_values, and av_expr_parse binds the name at position i
// to the value at position i. The order here and in ForcedKeyFrameNames must therefore change
// together.
enum { FKF_N, FKF_N_FORCED, FKF_PREV_FORCED_N, FKF_PREV_FORCED_T, FKF_T };

// The generic bit rate a fresh codec context gets when its encoder brings
// no defaults of its own.
constexpr int64_t GenericDefaultBitRate = 200000;

bool StartsWith(const char *AText, const char *APrefix) {
  return std::strncmp(AText, APrefix, std::strlen(APrefix)) == 0;
}

// Masks the invalid-operation exception in addition to the current mask
// while it lives: some encoders' drain computes with NaNs on purpose.
class TInvalidOperationMask {
public:
  // Remembers whether the trap was on, so the destructor turns it back on only where it was on
  // before. In a thread that never enabled it, the object changes nothing.
  TInvalidOperationMask() : FWasEnabled(fegetexcept() & FE_INVALID) {
    if (FWasEnabled)
      fedisableexcept(FE_INVALID);
  }
  ~TInvalidOperationMask() {
    if (FWasEnabled)
      feenableexcept(FE_INVALID);
  }
  // A copy would re-enable the exception when it died, while the first object still needs it
  // masked.
  TInvalidOperationMask(const TInvalidOperationMask &) = delete;
  TInvalidOperationMask &operator=(const TInvalidOperationMask &) = delete;

private:
  bool FWasEnabled;
};

// Position of the highest set bit. The "| 1" keeps zero away from __builtin_clz, which is
// undefined for it: 0 gives 0, 25 gives 4, 90000 gives 16.
int Log2(unsigned AValue) { return 31 - __builtin_clz(AValue | 1); }

} // namespace

// ---- Opening an encoder ------------------------------------------------------------------

AVRational TCustomFFmpeg::EncoderTimeBase(const TOutputStream &ost, AVRational ADefault) {
  // The sign of the numerator selects the case: positive is an explicit time base, negative asks
  // for the input's, and zero falls through to ADefault, as does a negative one on a stream
  // without a source.
  if (ost.enc_timebase.num > 0)
    return ost.enc_timebase;
  if (ost.enc_timebase.num < 0) {
    // Negative means "as the input": the source stream's time base.
    if (ost.source_index >= 0)
      return Finput_streams[ost.source_index]->st->time_base;
    av_log(nullptr, AV_LOG_WARNING, "Input stream data not available, using default time base\n");
  }
  return ADefault;
}

// Fills the encoder context without opening it; OpenOutputEncoder calls this first. Audio and
// video need a configured sink, since their format, size and rate are read from it. AFrame may be
// null and matters only for the field order of video. A negative return does not always come with
// text in AError.
int TCustomFFmpeg::InitOutputStreamEncode(TOutputStream &ost, std::string &AError,
                                          const AVFrame *AFrame) {
  TOutputFile &of = *Foutput_files[ost.file_index];
  AVCodecContext *Enc = ost.enc_ctx.get();
  TInputStream *Ist = ost.source_index >= 0 ? Finput_streams[ost.source_index].get() : nullptr;
  AVFilterContext *Sink = ost.filter ? ost.filter->filter : nullptr;
  const bool FromGraph =
      Enc->codec_type == AVMEDIA_TYPE_AUDIO || Enc->codec_type == AVMEDIA_TYPE_VIDEO;
  if (FromGraph && !Sink) {
    AError = Format("Filter graph of output stream #%d:%d is not configured", ost.file_index,
                    ost.index);
    return AVERROR(EINVAL);
  }

  SetEncoderMetadata(of, ost);
  // A null value deletes the entry from the dictionary.
  av_dict_set(&ost.st->metadata, "rotate", nullptr, 0);

  // An output of a complex graph has no source of its own even when the
  // graph reads one stream only.
  const bool FromComplexGraph = ost.filter && !FilterGraphIsSimple(*ost.filter->graph);
  // The disposition is copied only when the stream comes straight from its source or through a
  // simple graph. A complex graph's output still takes the chroma location if it has a source.
  if (Ist && !FromComplexGraph) {
    ost.st->disposition = Ist->st->disposition;
    Enc->chroma_sample_location = Ist->dec_ctx->chroma_sample_location;
  } else {
    if (Ist)
      Enc->chroma_sample_location = Ist->dec_ctx->chroma_sample_location;
    // A filter output is the default stream of its type when it is alone.
    bool Alone = true;
    // Only streams of the same file and the same type count, so one video and one audio output of
    // a graph both become default.
    for (auto &Other : Foutput_streams)
      if (Other.get() != &ost && Other->file_index == ost.file_index &&
          Other->st->codecpar->codec_type == ost.st->codecpar->codec_type)
        Alone = false;
    if (Alone && (Enc->codec_type == AVMEDIA_TYPE_AUDIO || Enc->codec_type == AVMEDIA_TYPE_VIDEO))
      ost.st->disposition = AV_DISPOSITION_DEFAULT;
  }

  // Must precede the switch: InitVideoEncoderParams derives the time base from the inverse of the
  // rate chosen here.
  if (Enc->codec_type == AVMEDIA_TYPE_VIDEO)
    ChooseEncoderFrameRate(ost, Sink);

  switch (Enc->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    Enc->sample_fmt = static_cast<AVSampleFormat>(av_buffersink_get_format(Sink));
    Enc->sample_rate = av_buffersink_get_sample_rate(Sink);
    // The next call overwrites the layout without freeing it, so memory held by a custom channel
    // map has to be released first.
    av_channel_layout_uninit(&Enc->ch_layout);
    av_buffersink_get_ch_layout(Sink, &Enc->ch_layout);
    // The raw depth can't exceed what the sample format holds: a 24-bit source gives min(24, 16) =
    // 16 with a 16-bit format and min(24, 32) = 24 with a 32-bit one.
    if (Ist && Ist->dec_ctx)
      Enc->bits_per_raw_sample = std::min(Ist->dec_ctx->bits_per_raw_sample,
                                          av_get_bytes_per_sample(Enc->sample_fmt) << 3);
    // By default one tick is one sample, so at 48000 Hz the time base is 1/48000 and timestamps
    // count samples.
    Enc->time_base = EncoderTimeBase(ost, AVRational{1, Enc->sample_rate});
    break;
  case AVMEDIA_TYPE_VIDEO: {
    InitVideoEncoderParams(of, ost, Ist, Sink, AFrame);
    // Has to follow InitVideoEncoderParams, because the forced times are converted to the
    // encoder's time base set there. On failure AError stays empty; the reason has only been
    // logged.
    const int Ret = SetupForcedKeyFrames(of, ost);
    if (Ret < 0)
      return Ret;
    break;
  }
  case AVMEDIA_TYPE_SUBTITLE:
    Enc->time_base = AV_TIME_BASE_Q;
    // The picture size is borrowed from the source only when none has been set on the encoder.
    if (!Enc->width && Ist) {
      Enc->width = Ist->st->codecpar->width;
      Enc->height = Ist->st->codecpar->height;
    }
    break;
  case AVMEDIA_TYPE_DATA:
    break;
  default:
    FLastErrMsg = "invalid codec_type of output stream";
    AError = FLastErrMsg;
    return -1;
  }
  // DrainEncoder rescales packets from the encoder's time base to this one, so it is set once the
  // switch has settled the encoder's.
  ost.mux_timebase = Enc->time_base;
  return 0;
}

// Writes the "encoder" tag unless the stream already has one, which is kept.
void TCustomFFmpeg::SetEncoderMetadata(TOutputFile &of, TOutputStream &ost) {
  if (av_dict_get(ost.st->metadata, "encoder", nullptr, 0))
    return;
  // Bit-exact output carries no version, so that it stays comparable.
  bool BitExact = false;
  // The options are still text in the dictionaries at this point and not yet applied to the
  // contexts, so the flags are evaluated by hand. Bit-exactness counts if the muxer's "fflags",
  // the encoder's "flags" or the context's own flags ask for it.
  if (const AVDictionaryEntry *E = av_dict_get(of.opts.Get(), "fflags", nullptr, 0)) {
    const AVOption *O = av_opt_find(of.ctx.get(), "fflags", nullptr, 0, 0);
    int Flags = 0;
    if (O && av_opt_eval_flags(of.ctx.get(), O, E->value, &Flags) >= 0)
      BitExact = Flags & AVFMT_FLAG_BITEXACT;
  }
  if (const AVDictionaryEntry *E = av_dict_get(ost.encoder_opts.Get(), "flags", nullptr, 0)) {
    const AVOption *O = av_opt_find(ost.enc_ctx.get(), "flags", nullptr, 0, 0);
    int Flags = 0;
    if (O && av_opt_eval_flags(ost.enc_ctx.get(), O, E->value, &Flags) >= 0)
      BitExact = BitExact || (Flags & AV_CODEC_FLAG_BITEXACT);
  }
  BitExact = BitExact || (ost.enc_ctx->flags & AV_CODEC_FLAG_BITEXACT);
  // For an encoder named "mpeg4" the bit-exact text is "Lavc mpeg4"; otherwise EncoderIdentText()
  // stands in front of the name.
  const std::string Text =
      (BitExact ? std::string("Lavc ") : EncoderIdentText() + " ") + ost.enc->name;
  if (av_dict_set(&ost.st->metadata, "encoder", Text.c_str(), 0) < 0) {
    Log(llFatal, "av_mamocz() failed");
    throw FFmpegException("av_mamocz() failed");
  }
}

// Settles ost.frame_rate by taking the first known value of: the rate already set, the sink's, the
// input's framerate, and the source stream's r_frame_rate. The result is then fitted to what the
// encoder supports.
void TCustomFFmpeg::ChooseEncoderFrameRate(TOutputStream &ost, AVFilterContext *ASink) {
  TInputStream *Ist = ost.source_index >= 0 ? Finput_streams[ost.source_index].get() : nullptr;
  if (!ost.frame_rate.num && ASink)
    ost.frame_rate = av_buffersink_get_frame_rate(ASink);
  if (Ist && !ost.frame_rate.num)
    ost.frame_rate = Ist->framerate;
  if (Ist && !ost.frame_rate.num)
    ost.frame_rate = Ist->st->r_frame_rate;
  // The 25 fps fallback applies only to streams with a source. Without one the rate may stay 0,
  // and InitVideoEncoderParams then uses the sink's time base.
  if (Ist && !ost.frame_rate.num) {
    ost.frame_rate = AVRational{25, 1};
    Log(llWarning, Format("No information about the input framerate is available. Falling back "
                          "to a default value of 25fps for output stream #%d:%d. Use the -r "
                          "option if you want a different framerate.",
                          ost.file_index, ost.index));
  }
  // Snaps to the nearest rate in the encoder's list, so 24 fps becomes 25 if the list holds just
  // 25 and 30. With force_fps the rate is left as it is; encoders without a list take any value.
  if (ost.enc->supported_framerates && !ost.force_fps) {
    const int Index = av_find_nearest_q_idx(ost.frame_rate, ost.enc->supported_framerates);
    ost.frame_rate = ost.enc->supported_framerates[Index];
  }
  // MPEG-4 part 2 stores the rate in 16-bit fields.
  if (ost.enc_ctx->codec_id == AV_CODEC_ID_MPEG4)
    av_reduce(&ost.frame_rate.num, &ost.frame_rate.den, ost.frame_rate.num, ost.frame_rate.den,
              65535);
}

// Expects ost.frame_rate to be settled already and ASink to be non-null. Ist and AFrame may both
// be null.
void TCustomFFmpeg::InitVideoEncoderParams(TOutputFile &of, TOutputStream &ost, TInputStream *Ist,
                                           AVFilterContext *ASink, const AVFrame *AFrame) {
  AVCodecContext *Enc = ost.enc_ctx.get();
  // The default tick is one frame: 30000/1001 fps gives 1001/30000. An unknown rate gives 0/1,
  // which the check below replaces with the sink's time base.
  const AVRational Inverse = ost.frame_rate.num
                                 ? AVRational{ost.frame_rate.den, ost.frame_rate.num}
                                 : AVRational{0, 1};
  Enc->time_base = EncoderTimeBase(ost, Inverse);
  if (!Enc->time_base.num || !Enc->time_base.den)
    Enc->time_base = av_buffersink_get_time_base(ASink);
  // With vsync_method -1 the container decides: the rate counts as constant unless its format has
  // AVFMT_VARIABLE_FPS.
  const bool ConstantRate =
      ost.vsync_method == 1 || ost.vsync_method == 254 ||
      (ost.vsync_method == -1 && !(of.ctx->oformat->flags & AVFMT_VARIABLE_FPS));
  // A tick below 0.001 s means more than 1000 frames per second. This only warns; the time base is
  // kept.
  if (av_q2d(Enc->time_base) < 0.001 && ConstantRate)
    av_log(of.ctx.get(), AV_LOG_WARNING,
           "Frame rate very high for a muxer not efficiently supporting it.\n"
           "Please consider specifying a lower framerate, a different muxer or -vsync 2\n");

  Enc->width = av_buffersink_get_w(ASink);
  Enc->height = av_buffersink_get_h(ASink);
  // frame_aspect_ratio is that of the whole picture, while the encoder wants that of one pixel,
  // hence the factor height/width. 16:9 at 720x576 gives (16*576)/(9*720) = 64/45. The products
  // are 64-bit so that they can't overflow int, and av_reduce keeps both terms within 255.
  if (ost.frame_aspect_ratio.num && Enc->width > 0 && Enc->height > 0)
    av_reduce(&Enc->sample_aspect_ratio.num, &Enc->sample_aspect_ratio.den,
              int64_t(ost.frame_aspect_ratio.num) * Enc->height,
              int64_t(ost.frame_aspect_ratio.den) * Enc->width, 255);
  else
    Enc->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(ASink);
  ost.st->sample_aspect_ratio = Enc->sample_aspect_ratio;
  Enc->pix_fmt = static_cast<AVPixelFormat>(av_buffersink_get_format(ASink));

  const AVCodecContext *Dec = Ist ? Ist->dec_ctx.get() : nullptr;
  const AVPixFmtDescriptor *Desc = av_pix_fmt_desc_get(Enc->pix_fmt);
  // The decoder's raw depth still describes the picture only if the graph changed neither its
  // pixel format nor its size; otherwise the configured depth is used. The decoder's value is also
  // capped at the depth of the format's first component.
  if (!Dec || Enc->pix_fmt != Dec->pix_fmt || Enc->width != Dec->width ||
      Enc->height != Dec->height)
    Enc->bits_per_raw_sample = Fframe_bits_per_raw_sample;
  else
    Enc->bits_per_raw_sample =
        std::min(Dec->bits_per_raw_sample, Desc ? Desc->comp[0].depth : Dec->bits_per_raw_sample);

  // The field order is what the first picture says (the graph may have
  // deinterlaced the source), unless -top decides.
  if (AFrame) {
    const bool TopFirst = AFrame->top_field_first != 0;
    if (!AFrame->interlaced_frame)
      Enc->field_order = AV_FIELD_PROGRESSIVE;
    else if (ost.enc->id == AV_CODEC_ID_MJPEG)
      Enc->field_order = TopFirst ? AV_FIELD_TT : AV_FIELD_BB;
    else
      Enc->field_order = TopFirst ? AV_FIELD_TB : AV_FIELD_BT;
  }
  // Applied after the frame's own flags, so it also overrides a progressive picture. Values other
  // than 0 and 1 leave the field order alone.
  if (ost.top_field_first == 0)
    Enc->field_order = AV_FIELD_BB;
  else if (ost.top_field_first == 1)
    Enc->field_order = AV_FIELD_TT;

  // The stream declares the rate the encoder is fed at (Matroska writes it
  // as each frame's default duration).
  Enc->framerate = ost.frame_rate;
  ost.st->avg_frame_rate = ost.frame_rate;
}

// ---- Forced key frames -----------------------------------------------------------------

int TCustomFFmpeg::SetupForcedKeyFrames(TOutputFile &of, TOutputStream &ost) {
  // The text takes one of three forms: "expr:" followed by an expression, "source", or a list of
  // times. IsForcedKeyFrame later evaluates whichever form was prepared here.
  if (!ost.forced_keyframes)
    return 0;
  const char *Text = ost.forced_keyframes.get();
  if (StartsWith(Text, "expr:")) {
    AVExpr *Expr = nullptr;
    const int Ret = av_expr_parse(&Expr, Text + 5, ForcedKeyFrameNames, nullptr, nullptr,
                                  nullptr, nullptr, 0, nullptr);
    if (Ret < 0) {
      Log(llError, Format("Invalid force_key_frames expression \"%s\"", Text + 5));
      return Ret;
    }
    // The stream owns the parsed expression from here on.
    ost.forced_keyframes_pexpr.reset(Expr);
    double *Values = ost.forced_keyframes_expr_const_values;
    Values[FKF_N] = 0;
    Values[FKF_N_FORCED] = 0;
    // Nothing has been forced yet, so the previous frame number and time are NAN, which an
    // expression can test with isnan(). The slot for t is filled for each frame by
    // IsForcedKeyFrame.
    Values[FKF_PREV_FORCED_N] = NAN;
    Values[FKF_PREV_FORCED_T] = NAN;
    return 0;
  }
  if (StartsWith(Text, "source"))
    return 0; // the source's key frames decide, per frame
  ParseForcedKeyFrames(of, ost, Text);
  return 0;
}

// The last argument makes av_parse_time read a duration rather than a date: "1.5" gives 1500000
// and "00:00:02" gives 2000000.
int64_t TCustomFFmpeg::ParseKeyFrameTime(const char *AText) {
  int64_t Microseconds = 0;
  if (av_parse_time(&Microseconds, AText, 1) < 0)
    FatalError(Format("Invalid %s specification for \"%s\": \"%s\"", "duration",
                      "force_key_frames", AText));
  return Microseconds;
}

// Turns a comma-separated list into sorted timestamps in the encoder's time base; at 1/25 the
// entry "2" becomes 50. An entry starting with "chapters" expands to one time per chapter.
void TCustomFFmpeg::ParseForcedKeyFrames(TOutputFile &of, TOutputStream &ost, const char *AText) {
  const AVRational EncTb = ost.enc_ctx->time_base;
  const std::string Text(AText);
  // Size is the expected number of entries, checked against the result at the end. For
  // "0,chapters,10" with 3 chapters it starts at 3 and grows by 3 - 1 to 5, which matches 1 + 3 +
  // 1 timestamps.
  int64_t Size = 1 + std::count(Text.begin(), Text.end(), ',');
  std::vector<int64_t> Pts;
  size_t Start = 0;
  // With "<=" the empty entry after a trailing comma is still handed on for parsing instead of
  // being silently dropped. The loop ends because the last entry sets Start to size + 1.
  while (Start <= Text.size()) {
    size_t Comma = Text.find(',', Start);
    if (Comma == std::string::npos)
      Comma = Text.size();
    const std::string Entry = Text.substr(Start, Comma - Start);
    Start = Comma + 1;
    if (!StartsWith(Entry.c_str(), "chapters")) {
      Pts.push_back(av_rescale_q(ParseKeyFrameTime(Entry.c_str()), AV_TIME_BASE_Q, EncTb));
      continue;
    }
    // Every chapter start of the output, shifted by the offset after the word.
    const AVFormatContext *Oc = of.ctx.get();
    // The word itself was counted as one entry and is replaced by nb_chapters entries; without
    // chapters the count drops by one. The limit keeps the total within the 32-bit
    // forced_kf_count.
    Size += static_cast<int64_t>(Oc->nb_chapters) - 1;
    if (Size > INT_MAX)
      FatalError("Could not allocate forced key frames array.");
    // 8 is the length of "chapters"; what follows is parsed as a signed duration. "chapters-0.1"
    // at a time base of 1/1000 shifts each chapter start by -100.
    const int64_t Offset =
        Entry.size() > 8 ? av_rescale_q(ParseKeyFrameTime(Entry.c_str() + 8), AV_TIME_BASE_Q, EncTb)
                         : 0;
    for (unsigned I = 0; I < Oc->nb_chapters; ++I) {
      const AVChapter *Chapter = Oc->chapters[I];
      Pts.push_back(av_rescale_q(Chapter->start, Chapter->time_base, EncTb) + Offset);
    }
  }
  OSTRELIX_ASSERT(static_cast<int64_t>(Pts.size()) == Size);
  // IsForcedKeyFrame walks the list with an index that only moves forward, so the times must
  // ascend, whatever order they were given in.
  std::sort(Pts.begin(), Pts.end());
  ost.forced_kf_pts = std::move(Pts);
  ost.forced_kf_count = static_cast<int32_t>(ost.forced_kf_pts.size());
}

// Call this once per frame, in order: it advances the list index or the expression's counters.
// AFrame->pts must already be in the encoder's time base, as RetimeFilteredFrame leaves it.
bool TCustomFFmpeg::IsForcedKeyFrame(TOutputStream &ost, const AVFrame *AFrame) {
  const AVCodecContext *Enc = ost.enc_ctx.get();
  const double PtsTime = AFrame->pts != NOPTS ? AFrame->pts * av_q2d(Enc->time_base) : NAN;
  // Comparing with >= forces the first frame at or after the wanted time, since a frame rarely
  // falls exactly on it. One call uses up at most one entry.
  if (ost.forced_kf_index < ost.forced_kf_count &&
      AFrame->pts >= ost.forced_kf_pts[ost.forced_kf_index]) {
    ost.forced_kf_index++;
    return true;
  }
  // With "expr:gte(t,n_forced*5)" the frame at t = 0 is forced and n_forced becomes 1, so the next
  // forced frame is the first with t >= 5.
  if (ost.forced_keyframes_pexpr) {
    double *Values = ost.forced_keyframes_expr_const_values;
    Values[FKF_T] = PtsTime;
    const double Result = av_expr_eval(ost.forced_keyframes_pexpr.get(), Values, nullptr);
    Log(llDebug, Format("force_key_frame: n:%f n_forced:%f prev_forced_n:%f t:%f "
                        "prev_forced_t:%f -> res:%f",
                        Values[FKF_N], Values[FKF_N_FORCED], Values[FKF_PREV_FORCED_N],
                        Values[FKF_T], Values[FKF_PREV_FORCED_T], Result));
    const bool Forced = Result != 0;
    // The previous values are stored before n is incremented, so prev_forced_n holds the number of
    // the forced frame itself, counted from 0.
    if (Forced) {
      Values[FKF_PREV_FORCED_N] = Values[FKF_N];
      Values[FKF_PREV_FORCED_T] = Values[FKF_T];
      Values[FKF_N_FORCED] += 1;
    }
    Values[FKF_N] += 1;
    return Forced;
  }
  // In "source" mode the frame's own key_frame mark is followed.
  return ost.forced_keyframes && StartsWith(ost.forced_keyframes.get(), "source") &&
         AFrame->key_frame == 1;
}

// ---- The encoder's open and the stream parameters -----------------------------------------

int TCustomFFmpeg::OpenOutputEncoder(TOutputStream &ost, std::string &AError,
                                     const AVFrame *AFrame) {
  // The order matters from here on: parameters first, then options and hardware, which must be in
  // place before avcodec_open2, and last whatever can only be read from an opened encoder.
  int Ret = InitOutputStreamEncode(ost, AError, AFrame);
  if (Ret < 0)
    return Ret;
  AVCodecContext *Enc = ost.enc_ctx.get();
  TInputStream *Ist = ost.source_index >= 0 ? Finput_streams[ost.source_index].get() : nullptr;

  if (Ist && Ist->dec_ctx && Ist->dec_ctx->subtitle_header) {
    // The encoder frees this header with its context.
    const int Size = Ist->dec_ctx->subtitle_header_size;
    // Any earlier header is freed before its pointer is replaced. The extra zeroed byte keeps the
    // text terminated, though the recorded size leaves it out.
    av_freep(&Enc->subtitle_header);
    Enc->subtitle_header = static_cast<uint8_t *>(av_mallocz(Size + 1));
    if (!Enc->subtitle_header) {
      AError = "av_mallocz() failed";
      return AVERROR(ENOMEM);
    }
    std::memcpy(Enc->subtitle_header, Ist->dec_ctx->subtitle_header, Size);
    Enc->subtitle_header_size = Size;
  }
  // For mjpeg one thread replaces even a user's setting. This comes before the general default,
  // which fills in "auto" only where no value exists.
  if (std::strcmp(ost.enc->name, "mjpeg") == 0)
    av_dict_set(ost.encoder_opts.Ref(), "threads", "1", 0);
  if (!av_dict_get(ost.encoder_opts.Get(), "threads", nullptr, 0))
    av_dict_set(ost.encoder_opts.Ref(), "threads", "auto", 0);
  // The encoders' own defaults are hidden in this library version; a fresh
  // context shows the generic bit rate when the encoder brings none.
  if (ost.enc->type == AVMEDIA_TYPE_AUDIO && Enc->bit_rate == GenericDefaultBitRate &&
      !av_dict_get(ost.encoder_opts.Get(), "b", nullptr, 0) &&
      !av_dict_get(ost.encoder_opts.Get(), "ab", nullptr, 0))
    av_dict_set(ost.encoder_opts.Ref(), "b", "128000", 0);

  Ret = SetupEncoderHardware(ost, AError);
  if (Ret < 0)
    return Ret;

  // The encoder's own refusal ("Error setting option ...") is the reason.
  MarkLibraryErrors();
  // avcodec_open2 removes the options it recognises from the dictionary. CheckEncoderOptionsUsed
  // relies on that and has to run afterwards.
  Ret = avcodec_open2(Enc, ost.enc, ost.encoder_opts.Ref());
  if (Ret < 0) {
    if (Ret == AVERROR_EXPERIMENTAL)
      FatalError("abort codec experimental");
    AError = Format("Error while opening encoder for output stream #%d:%d (%s) - maybe incorrect "
                    "parameters such as bit_rate, rate, width or height. %s",
                    ost.file_index, ost.index, MediaTypeText(Enc->codec_type).c_str(),
                    EncoderOpenHint);
    return Ret;
  }
  ost.is_avcodec_opened = 1;
  // An encoder with a fixed frame size must be fed exactly that many samples at a time, so the
  // sink is told to cut the audio accordingly. frame_size is known only after the open.
  if (ost.filter && ost.enc->type == AVMEDIA_TYPE_AUDIO &&
      !(ost.enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
    av_buffersink_set_frame_size(ost.filter->filter, Enc->frame_size);
  RegisterEncoder(&ost);
  CheckEncoderOptionsUsed(ost);

  // Catches values such as 128 meant as 128 kbit/s. Codec2 is excepted because it really runs at
  // rates below 1000 bits per second.
  if (Enc->bit_rate && Enc->bit_rate < 1000 && Enc->codec_id != AV_CODEC_ID_CODEC2)
    Log(llWarning, "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s");
  // Done after the open because the encoder may fill in parameters such as extradata while
  // opening.
  if (avcodec_parameters_from_context(ost.st->codecpar, Enc) < 0)
    FatalError("Error initializing the output stream codec context.");
  Ret = CopyStreamSideData(ost, Ist);
  if (Ret < 0)
    return Ret;

  // A valid time base chosen earlier is kept. It has to be settled before the duration below is
  // expressed in it.
  if (ost.st->time_base.num <= 0 || ost.st->time_base.den <= 0)
    ost.st->time_base = Enc->time_base;
  if (ost.st->duration <= 0 && Ist && Ist->st->duration > 0)
    ost.st->duration = av_rescale_q(Ist->st->duration, Ist->st->time_base, ost.st->time_base);
  // Started last, because the code above still reads and writes the context from this thread.
  StartEncoderThread(ost);
  return 0;
}

void TCustomFFmpeg::StartEncoderThread(TOutputStream &ost) {
  const AVCodecContext *Enc = ost.enc_ctx.get();
  // Video only. Streams with a log file or statistics stay here because DrainEncoder's path for
  // them reads the encoder's figures after each packet, and encoders with hardware frames or a
  // hardware device are kept here too.
  if (Enc->codec_type != AVMEDIA_TYPE_VIDEO || ost.logfile || Fvstats_filename ||
      Enc->hw_frames_ctx || Enc->hw_device_ctx)
    return;
  // The main loop feeds the stream whose muxer is furthest behind; a thread
  // keeps a few pictures unmuxed, so that stream is fed a little more. Where
  // that decides what the file holds (-shortest, -fs) the encoder stays in
  // the conversion's thread.
  if (EndsByMuxPosition(*Foutput_files[ost.file_index]))
    return;
  // The thread gets a plain pointer; the context still belongs to the stream and must outlive the
  // thread.
  ost.encoder_thread = std::make_unique<TEncoderThread>(
      ost.enc_ctx.get(), StageThreadName(Format("venc%d:%d", ost.file_index, ost.index)));
}

// -shortest ends a file at the stream whose muxer is furthest behind, -fs
// at the size written: stages on threads of their own keep frames unmuxed.
bool TCustomFFmpeg::EndsByMuxPosition(const TOutputFile &of) {
  // INT64_MAX stands for no size limit.
  return of.shortest || of.limit_filesize != INT64_MAX;
}

int TCustomFFmpeg::SetupEncoderHardware(TOutputStream &ost, std::string &AError) {
  AVCodecContext *Enc = ost.enc_ctx.get();
  AVBufferRef *Frames = ost.filter ? av_buffersink_get_hw_frames_ctx(ost.filter->filter) : nullptr;
  // The graph's hardware frames are passed on only if the encoder takes that very format. If not,
  // the device setup below decides.
  if (Frames &&
      reinterpret_cast<const AVHWFramesContext *>(Frames->data)->format == Enc->pix_fmt) {
    // Drops an earlier reference before storing a new one. The encoder holds its own, so it
    // doesn't depend on the sink keeping the frames context.
    av_buffer_unref(&Enc->hw_frames_ctx);
    Enc->hw_frames_ctx = av_buffer_ref(Frames);
    return Enc->hw_frames_ctx ? 0 : AVERROR(ENOMEM);
  }
  const int Ret = HwDeviceSetupForEncode(ost);
  if (Ret < 0)
    AError = GetErrorText(Ret, Format("Device setup failed for encoder on output stream #%d:%d ",
                                      ost.file_index, ost.index)
                                   .c_str());
  return Ret;
}

// What the encoder did not take is an unknown option.
void TCustomFFmpeg::CheckEncoderOptionsUsed(TOutputStream &ost) {
  // Only the first leftover option is reported.
  const AVDictionaryEntry *Left = av_dict_get(ost.encoder_opts.Get(), "", nullptr, AV_DICT_IGNORE_SUFFIX);
  if (!Left)
    return;
  const std::string Text = Format("Option %s not found.", Left->key);
  if (HaltOnInvalidOption())
    FatalError(Text);
  // Without the halt setting the run goes on, and the message is merely kept as the last error.
  FLastErrMsg = Text;
}

// The encoder's side data goes first, then the source's. An entry of a type the stream already has
// is replaced, so the source wins wherever both supply one.
int TCustomFFmpeg::CopyStreamSideData(TOutputStream &ost, TInputStream *Ist) {
  const AVCodecContext *Enc = ost.enc_ctx.get();
  for (int I = 0; I < Enc->nb_coded_side_data; ++I) {
    const AVPacketSideData &Side = Enc->coded_side_data[I];
    uint8_t *Data = av_stream_new_side_data(ost.st, Side.type, Side.size);
    if (!Data)
      return AVERROR(ENOMEM);
    std::memcpy(Data, Side.data, Side.size);
  }
  if (!Ist)
    return 0;
  for (int I = 0; I < Ist->st->nb_side_data; ++I) {
    const AVPacketSideData &Side = Ist->st->side_data[I];
    // The source's buffer and bit-rate figures describe its own coding,
    // not ours: they would replace the encoder's.
    if (Side.type == AV_PKT_DATA_CPB_PROPERTIES)
      continue;
    // The stream owns the returned buffer, so nothing is freed here; the content is copied and the
    // source keeps its own.
    uint8_t *Data = av_stream_new_side_data(ost.st, Side.type, Side.size);
    if (!Data)
      return AVERROR(ENOMEM);
    std::memcpy(Data, Side.data, Side.size);
    // Frames were turned upright already: the output shows no rotation.
    if (Ist->autorotate && Side.type == AV_PKT_DATA_DISPLAYMATRIX)
      av_display_rotation_set(reinterpret_cast<int32_t *>(Data), 0);
  }
  return 0;
}

// ---- Frames out of the filter graphs ---------------------------------------------------------

int TCustomFFmpeg::ReapFilters(bool AFlush) {
  // Visits the streams of all graphs, not just the one that ran last. Streams without a filter or
  // with an unconfigured graph are skipped.
  for (auto &OstPtr : Foutput_streams) {
    TOutputStream &ost = *OstPtr;
    if (!ost.filter || !ost.filter->graph->graph)
      continue;
    // Video normally waits for its first frame, which tells the field order; other streams are
    // initialized now.
    if (!ost.initialized && !InitsOnFirstFrame(ost))
      InitOutputStreamOrDie(ost);
    if (!ost.filtered_frame) {
      // One frame per stream is allocated on first use and then reused, so ReapFilterOutput has to
      // unreference it after each picture or block of samples.
      ost.filtered_frame.reset(av_frame_alloc());
      if (!ost.filtered_frame)
        return AVERROR(ENOMEM);
    }
    ReapFilterOutput(ost, AFlush);
  }
  return 0;
}

void TCustomFFmpeg::ReapFilterOutput(TOutputStream &ost, bool AFlush) {
  TOutputFile &of = *Foutput_files[ost.file_index];
  AVFilterContext *Sink = ost.filter->filter;
  AVCodecContext *Enc = ost.enc_ctx.get();
  AVFrame *Frame = ost.filtered_frame.get();
  // Runs until the sink has nothing more to give. EAGAIN and end of file are the normal ways out;
  // other errors are logged and also end the loop.
  for (;;) {
    const int Ret = TakeFilteredFrame(ost, Frame);
    if (Ret < 0) {
      // When flushing, a video stream at its end gets one call with a null frame, which tells
      // DoVideoOut that no more pictures follow. An uninitialized stream is left out, having no
      // open encoder.
      if (Ret != AVERROR(EAGAIN) && Ret != AVERROR_EOF)
        Log(llWarning, GetErrorText(Ret, "Error in av_buffersink_get_frame_flags()"));
      else if (AFlush && Ret == AVERROR_EOF && ost.initialized &&
               av_buffersink_get_type(Sink) == AVMEDIA_TYPE_VIDEO)
        DoVideoOut(of, ost, nullptr, NAN);
      return;
    }
    // Frames of a finished stream are still taken and thrown away, so that they don't pile up in
    // the sink.
    if (ost.finished) {
      av_frame_unref(Frame);
      continue;
    }
    // Must happen before the retiming, which needs the encoder's time base.
    if (!ost.initialized)
      InitOutputStreamOrDie(ost, Frame);
    const double ExactPts = RetimeFilteredFrame(of, ost, Frame);
    switch (av_buffersink_get_type(Sink)) {
    case AVMEDIA_TYPE_VIDEO:
      // Follows the pixel aspect ratio of each frame unless the user fixed the picture's.
      if (!ost.frame_aspect_ratio.num)
        Enc->sample_aspect_ratio = Frame->sample_aspect_ratio;
      if (Fdebug_ts)
        Log(llInfo, Format("filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d",
                           DebugTsText(Frame->pts).c_str(),
                           DebugTimeText(Frame->pts, Enc->time_base).c_str(), ExactPts,
                           Enc->time_base.num, Enc->time_base.den));
      DoVideoOut(of, ost, Frame, ExactPts);
      break;
    case AVMEDIA_TYPE_AUDIO:
      // Frames with another channel count can't go to an encoder that was opened for a fixed
      // layout, so this reap stops here.
      if (!(ost.enc->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
          Enc->ch_layout.nb_channels != Frame->ch_layout.nb_channels) {
        Log(llError, "Audio filter graph output is not normalized and encoder does not support "
                     "parameter changes");
        av_frame_unref(Frame);
        return;
      }
      DoAudioOut(of, ost, Frame);
      break;
    default:
      throw FFmpegException("Never occur");
    }
    av_frame_unref(Frame);
  }
}

// Moves the frame's pts from the filter's time base to the encoder's and
// returns it with extra fractional precision for the frame-rate conversion.
double TCustomFFmpeg::RetimeFilteredFrame(const TOutputFile &of, const TOutputStream &ost,
                                          AVFrame *AFrame) {
  // A missing timestamp is passed through in both forms and isn't rescaled.
  if (AFrame->pts == NOPTS)
    return static_cast<double>(NOPTS);
  const AVRational FilterTb = av_buffersink_get_time_base(ost.filter->filter);
  const AVRational EncTb = ost.enc_ctx->time_base;
  const int64_t Start = of.start_time == NOPTS ? 0 : of.start_time;
  // Uses up to 16 extra bits while keeping the shifted denominator below 2^30, so it fits an int:
  // 25 gives 29 - 4 = 25, clamped to 16, and 90000 gives 29 - 16 = 13.
  const int ExtraBits = std::clamp(29 - Log2(static_cast<unsigned>(EncTb.den)), 0, 16);
  AVRational FineTb = EncTb;
  FineTb.den <<= ExtraBits;
  double Exact = static_cast<double>(av_rescale_q(AFrame->pts, FilterTb, FineTb) -
                                     av_rescale_q(Start, AV_TIME_BASE_Q, FineTb));
  Exact /= static_cast<double>(1 << ExtraBits);
  // Moves the value 2^-17 of a tick away from zero, so that it doesn't sit exactly halfway between
  // two ticks. Pts 5400 at 1/90000 is 1.5 ticks of 1/25 and comes back as about 1.5000076, while
  // the frame's own pts is rounded to 2.
  Exact += Exact > 0 ? 1.0 / (1 << 17) : -1.0 / (1 << 17);
  AFrame->pts = av_rescale_q(AFrame->pts, FilterTb, EncTb) - av_rescale_q(Start, AV_TIME_BASE_Q, EncTb);
  return Exact;
}

// Takes only what is already waiting. AV_BUFFERSINK_FLAG_NO_REQUEST keeps the call from running
// the graph, which is TranscodeFromFilter's task.
int TCustomFFmpeg::TakeFilteredFrame(TOutputStream &ost, AVFrame *AFrame) {
  const TFilterGraph &fg = *ost.filter->graph;
  if (!fg.thread)
    return av_buffersink_get_frame_flags(ost.filter->filter, AFrame, AV_BUFFERSINK_FLAG_NO_REQUEST);
  size_t Sink = 0;
  // The output's position in the graph is the sink number the thread uses. The search has no end
  // check, so ost.filter must be among the graph's outputs.
  while (fg.outputs[Sink].get() != ost.filter)
    ++Sink;
  return fg.thread->TakeFrame(Sink, AFrame);
}

// Runs the graph one step. A return of 0 with *ABestIst set asks the caller to read that input
// next; with it null there is nothing to read for this graph now.
int TCustomFFmpeg::TranscodeFromFilter(TFilterGraph &fg, TInputStream **ABestIst) {
  *ABestIst = nullptr;
  if (fg.thread)
    return TranscodeFromFilterThread(fg, ABestIst);
  int Ret = avfilter_graph_request_oldest(fg.graph.get());
  if (Ret >= 0)
    return ReapFilters(false);
  // At the end of the graph the remaining frames are reaped before its outputs are closed; closing
  // first would mark them finished and ReapFilterOutput would drop those frames.
  if (Ret == AVERROR_EOF) {
    Ret = ReapFilters(true);
    for (auto &Output : fg.outputs)
      CloseOutputStream(*Output->ost);
    return Ret;
  }
  if (Ret != AVERROR(EAGAIN))
    return Ret;

  // The input whose source asked most often for more data is read next.
  unsigned MostRequests = 0;
  // Inputs that have ended or can't deliver right now are passed over. The count must exceed 0, so
  // an input whose source has not asked in vain isn't chosen either.
  for (auto &Input : fg.inputs) {
    TInputStream *Ist = Input->ist;
    const TInputFile &File = *Finput_files[Ist->file_index];
    if (File.eagain || File.eof_reached)
      continue;
    const unsigned Requests = av_buffersrc_get_nb_failed_requests(Input->filter);
    if (Requests > MostRequests) {
      MostRequests = Requests;
      *ABestIst = Ist;
    }
  }
  // No input can help at the moment, so the graph's outputs are marked unavailable.
  if (!*ABestIst)
    for (auto &Output : fg.outputs)
      Output->ost->unavailable = 1;
  return 0;
}

// A graph on its own thread has one input: it is read while it can be;
// once it has ended, the graph's thread is waited for instead.
int TCustomFFmpeg::TranscodeFromFilterThread(TFilterGraph &fg, TInputStream **ABestIst) {
  TFilterGraphThread &Thread = *fg.thread;
  TInputFilter &Input = *fg.inputs[0];
  const TInputFile &File = *Finput_files[Input.ist->file_index];
  const bool InputOver = Input.eof || File.eof_reached;
  // While the input can still be read it is simply named, and no output is taken in this call.
  if (!InputOver && !File.eagain && !Thread.Ended()) {
    *ABestIst = Input.ist;
    return 0;
  }
  // Waiting is right only once the input is over: before that, the graph's thread could be waiting
  // for frames that this thread has yet to read.
  if (InputOver)
    Thread.WaitForOutput();
  // Checked before the normal end, so that a failed graph isn't closed as if it had completed.
  if (const int Failure = Thread.Failure(); Failure < 0)
    return Failure;
  if (Thread.Ended()) {
    const int Ret = ReapFilters(true);
    for (auto &Output : fg.outputs)
      CloseOutputStream(*Output->ost);
    return Ret;
  }
  if (!Thread.HasOutput())
    for (auto &Output : fg.outputs)
      Output->ost->unavailable = 1;
  return ReapFilters(false);
}

// ---- Ending streams -------------------------------------------------------------------------

bool TCustomFFmpeg::CheckRecordingTime(TOutputStream &ost) {
  const TOutputFile &of = *Foutput_files[ost.file_index];
  // INT64_MAX means no limit. The two sides have different time bases, so av_compare_ts compares
  // them without rounding. With a limit of 10 s at 1/25, the stream closes once sync_opts is 250
  // ticks past first_pts.
  if (of.recording_time != INT64_MAX &&
      av_compare_ts(ost.sync_opts - ost.first_pts, ost.enc_ctx->time_base, of.recording_time,
                    AV_TIME_BASE_Q) >= 0) {
    CloseOutputStream(ost);
    return false;
  }
  return true;
}

// Flags are added with OR, so bits set earlier stay set. It reaches the streams of all output
// files, not just those of ost's file.
void TCustomFFmpeg::CloseAllOutputStreams(TOutputStream &ost, int AThisStream, int AOthers) {
  for (auto &Other : Foutput_streams)
    Other->finished |= Other.get() == &ost ? AThisStream : AOthers;
}

// ---- The drain at the end of the run -------------------------------------------------------

void TCustomFFmpeg::FlushEncoders() {
  // The encoders on threads of their own all give out what they hold at
  // once; their packets are then written one stream after another.
  for (auto &OstPtr : Foutput_streams)
    if (OstPtr->encoding_needed && OstPtr->encoder_thread)
      OstPtr->encoder_thread->SendEnd();
  for (auto &OstPtr : Foutput_streams) {
    TOutputStream &ost = *OstPtr;
    if (!ost.encoding_needed)
      continue;
    // A stream that can't be initialized even now is skipped and has nothing to drain.
    if (!ost.initialized && !InitUnusedOutputStream(ost))
      continue;
    // Audio encoders without a fixed frame size, such as PCM with a frame_size of 0, are not
    // drained.
    const AVCodecContext *Enc = ost.enc_ctx.get();
    if (Enc->codec_type == AVMEDIA_TYPE_AUDIO && Enc->frame_size <= 1)
      continue;
    if (Enc->codec_type != AVMEDIA_TYPE_AUDIO && Enc->codec_type != AVMEDIA_TYPE_VIDEO)
      continue;
    DrainEncoder(ost);
  }
}

// A stream that never got a frame still gets its encoder (and its file a
// header): its graph is built from the input's codec parameters if needed.
// False when even that is not possible.
bool TCustomFFmpeg::InitUnusedOutputStream(TOutputStream &ost) {
  Log(llWarning, Format("Finishing stream %d:%d without any data written to it.", ost.file_index,
                        ost.index));
  if (ost.filter && !ost.filter->graph->graph) {
    TFilterGraph &fg = *ost.filter->graph;
    // Only inputs whose format is still unknown are filled in; formats learned from real frames
    // are kept.
    for (auto &Input : fg.inputs)
      if (Input->format < 0)
        SetInputFilterParamsFromStream(*Input);
    if (!IfilterHasAllInputFormats(fg))
      return false;
    if (ConfigureFilterGraph(fg) < 0) {
      Log(llError, "Error configuring filter graph");
      FatalError(FFilterState.ConfigFailure.empty() ? std::string("Error configuring filter graph")
                                                    : FFilterState.ConfigFailure);
    }
    FinishOutputStream(ost);
  }
  InitOutputStreamOrDie(ost);
  return true;
}

// A finished stream is excluded, since its frames are discarded and no first frame would ever
// initialize it.
bool TCustomFFmpeg::InitsOnFirstFrame(const TOutputStream &ost) {
  return ost.encoding_needed && ost.filter && ost.enc_ctx &&
         ost.enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO && !ost.finished;
}

// AFrame is null when no picture is at hand; the field order is then left to -top or the encoder's
// default.
void TCustomFFmpeg::InitOutputStreamOrDie(TOutputStream &ost, const AVFrame *AFrame) {
  std::string Error;
  const int Ret = InitOutputStream(ost, Error, AFrame);
  if (Ret >= 0)
    return;
  // Some failures return only a code, so the text is made from that.
  if (Error.empty())
    Error = GetErrorText(Ret);
  const std::string Text = Format("Error initializing output stream %d:%d -- %s", ost.file_index,
                                  ost.index, Error.c_str());
  Log(llError, Text);
  FatalError(Text);
}

void TCustomFFmpeg::DrainEncoder(TOutputStream &ost) {
  TOutputFile &of = *Foutput_files[ost.file_index];
  // With a thread the encoder must not be touched from here. SendEnd may be a repeat, as
  // FlushEncoders has already called it for these streams. The remaining packets are written
  // before the end is reported.
  if (ost.encoder_thread) {
    ost.encoder_thread->SendEnd();
    WriteThreadedPackets(of, ost, true);
    OutputPacket(of, nullptr, ost, true);
    return;
  }
  AVCodecContext *Enc = ost.enc_ctx.get();
  const char *TypeName = Enc->codec_type == AVMEDIA_TYPE_AUDIO ? "audio" : "video";
  TPacketPtr Packet(av_packet_alloc());
  if (!Packet)
    FatalError("av_packet_alloc() failed");
  // A null frame switches the encoder to draining. AVERROR_EOF means it was already told, which is
  // no error.
  int Ret = avcodec_send_frame(Enc, nullptr);
  if (Ret < 0 && Ret != AVERROR_EOF)
    FatalError(Format("%s encoding failed: %s", TypeName, GetErrorText(Ret).c_str()));
  for (;;) {
    {
      // The inner block limits the mask to this one call, so the trap is active again for the rest
      // of the loop.
      TInvalidOperationMask Mask;
      Ret = avcodec_receive_packet(Enc, Packet.get());
    }
    // EAGAIN isn't expected once draining has begun, so it is fatal like the other errors.
    if (Ret < 0 && Ret != AVERROR_EOF)
      FatalError(Format("%s encoding failed: %s", TypeName, GetErrorText(Ret).c_str()));
    // Comes before the end check, because an encoder may give out its last statistics together
    // with AVERROR_EOF.
    if (ost.logfile && Enc->stats_out)
      std::fprintf(ost.logfile, "%s", Enc->stats_out);
    if (Ret == AVERROR_EOF)
      break;
    // Packets are dropped for a stream with this bit set, but the loop goes on so that the encoder
    // reaches its end and its statistics are still logged.
    if (ost.finished & 2) {
      av_packet_unref(Packet.get());
      continue;
    }
    av_packet_rescale_ts(Packet.get(), Enc->time_base, ost.mux_timebase);
    // Read before OutputPacket, so that DoVideoStats doesn't depend on the state the packet is
    // left in.
    const int Size = Packet->size;
    OutputPacket(of, Packet.get(), ost, false);
    if (Enc->codec_type == AVMEDIA_TYPE_VIDEO && Fvstats_filename)
      DoVideoStats(ost, Size);
  }
  // The null packet with the last argument true reports the end of this stream, as in the threaded
  // case.
  OutputPacket(of, nullptr, ost, true);
}

} // namespace ostrelix
