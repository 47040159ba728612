#include "FFDecode.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "../foundation/AVCodecStubs.h"
#include "../foundation/AVFilterStubs.h"
#include "../foundation/AVFormatStubs.h"
#include "../foundation/AVUtilStubs.h"
#include "../foundation/MyUtils.h"
#include "../foundation/SwResampleStubs.h"
#include "../logging/FFLog.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

namespace ostrelix {

namespace {

constexpr AVRational MicroBase{1, 1000000};
constexpr int LevelError = 16;
constexpr int LevelWarning = 24;
constexpr int LevelInfo = 32;

std::string DictText(const AVDictionary *ADict, const char *AKey) {
  const AVDictionaryEntry *E = av_dict_get(ADict, AKey, nullptr, 0);
  return E && E->value ? E->value : std::string();
}

// Metadata numbers such as "year" count only when the whole text is one
// decimal integer; "2019-05-01" or "3/12" give 0.
int32_t DictInt(const AVDictionary *ADict, const char *AKey) {
  const std::string Text = DictText(ADict, AKey);
  if (Text.empty())
    return 0;
  char *End = nullptr;
  errno = 0;
  const long Value = std::strtol(Text.c_str(), &End, 10);
  if (errno != 0 || End == Text.c_str() || *End != '\0' || Value < INT32_MIN || Value > INT32_MAX)
    return 0;
  return static_cast<int32_t>(Value);
}

std::string SampleFormatName(int AFormat) {
  const char *Name =
      AFormat >= 0 ? av_get_sample_fmt_name(static_cast<AVSampleFormat>(AFormat)) : nullptr;
  return Name ? Name : "none";
}

// avio_tell of the headers is an inline function over the global symbol.
int64_t IOPosition(AVIOContext *APb) {
  return avio_seek(APb, 0, SEEK_CUR);
}

// Some demuxers leave a time base of 0/0 or n/0; every later conversion
// would divide by zero, so the stream gets a usable one once.
void FixTimeBase(AVStream *AStream) {
  if (AStream->time_base.den == 0) {
    AStream->time_base.den = AStream->time_base.num;
    if (AStream->time_base.den == 0)
      AStream->time_base.den = 1;
  }
}

bool ValidRate(AVRational ARate) {
  return ARate.num != 0 && ARate.den != 0;
}

} // namespace

// ==== TCustomDecoder =======================================================

TCustomDecoder::TCustomDecoder(TComponent *AOwner)
    : TFFBaseComponent(AOwner), FOptions(std::make_unique<TFFOptions>()) {
  UpdateStreamCounts();
}

TCustomDecoder::~TCustomDecoder() {
  TCustomDecoder::CloseFile();
}

bool TCustomDecoder::LoadAVLib(const std::string &APath) {
  FFLoader.SetLibraryPath(APath);
  const bool Result = FFLoader.Load(DecoderLibraries);
  if (Result)
    FOptions->init_opts();
  else
    FLastErrMsg = FFLoader.LastErrMsg();
  return Result;
}

bool TCustomDecoder::AVLibLoaded() const {
  return FFLoader.Loaded(DecoderLibraries);
}

void TCustomDecoder::UnloadAVLib() {
  FFLoader.Unload(DecoderLibraries);
}

void TCustomDecoder::Log(TLogLevel ALevel, const std::string &AText) {
  GetLogger()->Log(this, ALevel, AText);
}

void TCustomDecoder::ReportError(int ALevel, const std::string &AText) {
  FLastErrMsg = AText;
  Log(AVLevelToLogLevel(ALevel), AText);
}

void TCustomDecoder::ReportErrorFmt(int ALevel, const char *AFormat, ...) {
  va_list Args;
  va_start(Args, AFormat);
  const std::string Text = VFormat(AFormat, Args);
  va_end(Args);
  ReportError(ALevel, Text);
}

void TCustomDecoder::TouchLastRead() {
  FLastRead = av_gettime_relative();
}

int TCustomDecoder::InterruptCallback(void *AOpaque) noexcept {
  try {
    auto *Self = static_cast<TCustomDecoder *>(AOpaque);
    if (!Self || Self->FLastRead == INT64_MAX || Self->FReadTimeout <= 0)
      return 0;
    if (av_gettime_relative() - Self->FLastRead <= int64_t(Self->FReadTimeout) * 1000)
      return 0;
    Self->Log(llInfo,
              Self->FLastRead == 0 ? "connecting/reading canceled" : "connecting/reading timeout");
    return 1;
  } catch (...) {
    // The media libraries cannot take an exception; abort the pending I/O.
    return 1;
  }
}

bool TCustomDecoder::LoadFile(const std::string &AFileName, const std::string &AFormatName) {
  FFLoader.CheckLibAV(DecoderLibraries);
  CloseFile();
  if (!FOptions->sws_dict())
    FOptions->init_opts();

  const AVInputFormat *InputFormat = nullptr;
  if (!AFormatName.empty()) {
    InputFormat = av_find_input_format(AFormatName.c_str());
    if (!InputFormat) {
      ReportErrorFmt(LevelError, "Unknown input format: %s", AFormatName.c_str());
      FOptions->init_opts();
      CloseFile();
      return false;
    }
  }

  AVFormatContext *Context = avformat_alloc_context();
  if (!Context) {
    ReportError(LevelError, GetErrorText(AVERROR(ENOMEM), AFileName.c_str()));
    FOptions->init_opts();
    return false;
  }
  Context->interrupt_callback.callback = &TCustomDecoder::InterruptCallback;
  Context->interrupt_callback.opaque = this;
  FOwnHandle = true;
  TouchLastRead();

  // avformat_open_input hands back the entries nobody used; work on a copy so
  // the parser's dictionary stays intact until init_opts.
  AVDictionary *FormatOpts = nullptr;
  av_dict_copy(&FormatOpts, FOptions->format_opts(), 0);
  const std::string MediaName = FileNameToMedia(AFileName);
  int Ret = avformat_open_input(&Context, MediaName.c_str(), InputFormat, &FormatOpts);
  if (Ret < 0) {
    // The context is freed by avformat_open_input on failure.
    av_dict_free(&FormatOpts);
    FLastErrMsg = GetErrorText(Ret, AFileName.c_str());
    FOptions->init_opts();
    CloseFile();
    return false;
  }
  FFileHandle = Context;
  const AVDictionaryEntry *Entry = nullptr;
  while ((Entry = av_dict_get(FormatOpts, "", Entry, AV_DICT_IGNORE_SUFFIX)))
    Log(llError, Format("Option %s not found, ignored.", Entry->key));
  av_dict_free(&FormatOpts);

  FFileHandle->flags |= AVFMT_FLAG_NONBLOCK;

  if (FOnBeforeFindStreamInfo) {
    if (FTriggerEventInMainThread)
      CallInMainThread([this] { FOnBeforeFindStreamInfo(this, FFileHandle); });
    else
      FOnBeforeFindStreamInfo(this, FFileHandle);
  }

  const unsigned ProbeCount = FFileHandle->nb_streams;
  AVDictionary **ProbeOpts = stream_probe_opts(FFileHandle, FOptions->codec_opts());
  TouchLastRead();
  Ret = avformat_find_stream_info(FFileHandle, ProbeOpts);
  if (ProbeOpts) {
    for (unsigned I = 0; I < ProbeCount; ++I)
      av_dict_free(&ProbeOpts[I]);
    av_freep(&ProbeOpts);
  }
  if (Ret < 0) {
    FLastErrMsg = Format("%s: could not find codec parameters", AFileName.c_str());
    FOptions->init_opts();
    CloseFile();
    return false;
  }

  // Probing may have read to the end of a short input; reading starts afresh.
  if (FFileHandle->pb) {
    FFileHandle->pb->eof_reached = 0;
    FFileHandle->pb->error = 0;
  }
  UpdateStreamCounts();
  FileLoaded();
  FOptions->init_opts();
  FForceFormat = AFormatName;
  return true;
}

void TCustomDecoder::CloseFile() {
  if (FFileHandle && FOwnHandle && avformat_close_input)
    avformat_close_input(&FFileHandle);
  FFileHandle = nullptr;
  FOwnHandle = false;
  UpdateStreamCounts();
}

void TCustomDecoder::SetFileHandle(AVFormatContext *AValue) {
  if (AValue == FFileHandle)
    return;
  FFLoader.CheckLibAV(DecoderLibraries);
  CloseFile();
  FOwnHandle = false;
  FFileHandle = AValue;
  UpdateStreamCounts();
}

bool TCustomDecoder::opt_default(const std::string &opt, const std::string &arg) {
  if (!AVLibLoaded()) {
    ReportError(LevelError, "FFmpeg libraries not loaded.");
    return false;
  }
  return FOptions->opt_default(opt, arg) == 0;
}

bool TCustomDecoder::DefaultOptions(const std::string &AOptions) {
  FDefaultOptions = AOptions;
  if (AOptions.empty())
    return true;
  Log(llInfo, "ParseOptions: " + AOptions);

  int WordCount = 0, CharCount = 0;
  split_option_words(AOptions.c_str(), nullptr, nullptr, WordCount, CharCount);
  std::vector<char> Block(static_cast<size_t>(WordCount) * sizeof(char *) +
                          static_cast<size_t>(CharCount) + 1);
  char **Words = reinterpret_cast<char **>(Block.data());
  split_option_words(AOptions.c_str(), Words, Block.data() + WordCount * sizeof(char *), WordCount,
                     CharCount);
  // The list closes with an empty word that is not part of the text.
  const int Count = WordCount - 1;

  bool Result = true;
  for (int I = 0; I < Count;) {
    const char *Word = Words[I];
    if (Word[0] == '-' && Word[1] != '\0') {
      // An option that ends the text has no value word: give it an empty one
      // rather than reading past the list.
      const char *Value = I + 1 < Count ? Words[I + 1] : "";
      if (!opt_default(Word + 1, Value))
        Result = false;
      I += 2;
    } else {
      Log(llError, "Invalid option found while parsing options, ignore\n");
      ++I;
    }
  }
  return Result;
}

void TCustomDecoder::UpdateStreamCounts() {
  FFileSize = -1;
  FStreamCount = -1;
  FProgramCount = -1;
  FAudioStreamCount = -1;
  FVideoStreamCount = -1;
  FSubtitleStreamCount = -1;
  FFirstAudioStreamIndex = -1;
  FFirstVideoStreamIndex = -1;
  FFirstSubtitleStreamIndex = -1;
  if (!FFileHandle)
    return;

  int64_t Size = 0;
  if (FFileHandle->pb && !(FFileHandle->iformat && (FFileHandle->iformat->flags & AVFMT_NOFILE))) {
    Size = avio_size(FFileHandle->pb);
    if (Size < 0)
      Size = 0;
  }
  if (Size == 0 && FFileHandle->url) {
    const std::string Name = FileNameFromMedia(FFileHandle->url);
    if (FileExists(Name))
      Size = std::max<int64_t>(FileSizeOnDisk(Name), 0);
  }
  FFileSize = Size;
  FStreamCount = static_cast<int32_t>(FFileHandle->nb_streams);
  FProgramCount = static_cast<int32_t>(FFileHandle->nb_programs);
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = 0;
  for (int32_t I = 0; I < FStreamCount; ++I) {
    switch (FFileHandle->streams[I]->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      ++FVideoStreamCount;
      if (FFirstVideoStreamIndex < 0)
        FFirstVideoStreamIndex = I;
      break;
    case AVMEDIA_TYPE_AUDIO:
      ++FAudioStreamCount;
      if (FFirstAudioStreamIndex < 0)
        FFirstAudioStreamIndex = I;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      ++FSubtitleStreamCount;
      if (FFirstSubtitleStreamIndex < 0)
        FFirstSubtitleStreamIndex = I;
      break;
    default:
      break;
    }
  }
}

bool TCustomDecoder::IsStreamKind(int AStreamIndex, AVMediaType AType) {
  if (!FFileHandle) {
    ReportError(LevelWarning, "file not loaded.");
    return false;
  }
  if (AStreamIndex < 0 || AStreamIndex >= static_cast<int>(FFileHandle->nb_streams)) {
    ReportErrorFmt(LevelError, "stream index #%d is invalid.", AStreamIndex);
    return false;
  }
  return FFileHandle->streams[AStreamIndex]->codecpar->codec_type == AType;
}

bool TCustomDecoder::IsAudioStream(int AStreamIndex) {
  return IsStreamKind(AStreamIndex, AVMEDIA_TYPE_AUDIO);
}

bool TCustomDecoder::IsVideoStream(int AStreamIndex) {
  return IsStreamKind(AStreamIndex, AVMEDIA_TYPE_VIDEO);
}

bool TCustomDecoder::IsSubtitleStream(int AStreamIndex) {
  return IsStreamKind(AStreamIndex, AVMEDIA_TYPE_SUBTITLE);
}

TAVProgram TCustomDecoder::GetProgrames(int Index) {
  TAVProgram Result;
  if (!FFileHandle) {
    ReportError(LevelWarning, "file not loaded.");
    return Result;
  }
  if (FFileHandle->nb_programs == 0) {
    ReportError(LevelError, "no program found.");
    return Result;
  }
  if (Index < 0 || Index >= static_cast<int>(FFileHandle->nb_programs)) {
    ReportErrorFmt(LevelError, "program index #%d is invalid.", Index);
    return Result;
  }
  const AVProgram *P = FFileHandle->programs[Index];
  Result.id = P->id;
  Result.flags = P->flags;
  Result.discard = P->discard;
  Result.stream_index.assign(P->stream_index, P->stream_index + P->nb_stream_indexes);
  Result.nb_stream_indexes = P->nb_stream_indexes;
  const AVDictionaryEntry *E = nullptr;
  while ((E = av_dict_get(P->metadata, "", E, AV_DICT_IGNORE_SUFFIX)))
    Result.metadata.emplace_back(E->key, E->value ? E->value : "");
  Result.program_num = P->program_num;
  Result.pmt_pid = P->pmt_pid;
  Result.pcr_pid = P->pcr_pid;
  Result.pmt_version = P->pmt_version;
  Result.start_time = P->start_time;
  Result.end_time = P->end_time;
  Result.pts_wrap_reference = P->pts_wrap_reference;
  Result.pts_wrap_behavior = P->pts_wrap_behavior;
  return Result;
}

std::string TCustomDecoder::CodecNameOf(const AVCodecParameters *APar) {
  return CodecNameText(APar, false, FGetLongCodecName);
}

namespace {

// Raw times in the stream's time base and their microsecond forms, which
// stay -1 where the raw value has none.
void FillStreamTimes(AVStream *AStream, int64_t &AStart, int64_t &ADuration, int64_t &AStartScaled,
                     int64_t &ADurationScaled) {
  AStart = AStream->start_time;
  ADuration = AStream->duration;
  FixTimeBase(AStream);
  if (AStart != AV_NOPTS_VALUE)
    AStartScaled = av_rescale_q(AStart, AStream->time_base, MicroBase);
  if (ADuration != AV_NOPTS_VALUE)
    ADurationScaled = av_rescale_q(ADuration, AStream->time_base, MicroBase);
}

} // namespace

AVStream *TCustomDecoder::LookupStream(int AIndex, int AFirstIndex, AVMediaType AType,
                                       const char *ATypeName) {
  if (!FFileHandle) {
    ReportError(LevelWarning, "file not loaded.");
    return nullptr;
  }
  if (AIndex < 0) {
    AIndex = AFirstIndex;
    if (AIndex < 0) {
      ReportErrorFmt(LevelError, "no %s stream.", ATypeName);
      return nullptr;
    }
  }
  if (AIndex >= static_cast<int>(FFileHandle->nb_streams)) {
    ReportErrorFmt(LevelError, "stream index #%d is invalid.", AIndex);
    return nullptr;
  }
  AVStream *Stream = FFileHandle->streams[AIndex];
  if (Stream->codecpar->codec_type != AType) {
    ReportErrorFmt(LevelError, "stream #%d is not %s stream.", AIndex, ATypeName);
    return nullptr;
  }
  return Stream;
}

TAudioStreamInfo TCustomDecoder::GetAudioStreamInfos(int Index) {
  TAudioStreamInfo Result;
  AVStream *Stream = LookupStream(Index, FFirstAudioStreamIndex, AVMEDIA_TYPE_AUDIO, "audio");
  if (!Stream)
    return Result;
  const AVCodecParameters *Par = Stream->codecpar;
  Result.Language = DictText(Stream->metadata, "language");
  Result.CodecName = CodecNameOf(Par);
  FillStreamTimes(Stream, Result.StartTime, Result.Duration, Result.StartTimeScaled,
                  Result.DurationScaled);
  Result.BitRate = static_cast<int32_t>(Par->bit_rate);
  Result.Channels = Par->ch_layout.nb_channels;
  Result.SampleRate = Par->sample_rate;
  Result.SampleFormat = Par->format;
  return Result;
}

TVideoStreamInfo TCustomDecoder::GetVideoStreamInfos(int Index) {
  TVideoStreamInfo Result;
  AVStream *Stream = LookupStream(Index, FFirstVideoStreamIndex, AVMEDIA_TYPE_VIDEO, "video");
  if (!Stream)
    return Result;
  const AVCodecParameters *Par = Stream->codecpar;
  Result.Language = DictText(Stream->metadata, "language");
  Result.CodecName = CodecNameOf(Par);
  FillStreamTimes(Stream, Result.StartTime, Result.Duration, Result.StartTimeScaled,
                  Result.DurationScaled);
  Result.BitRate = static_cast<int32_t>(Par->bit_rate);
  Result.Height = Par->height;
  Result.Width = Par->width;
  Result.PixFmt = Par->format;
  Result.SAR =
      Stream->sample_aspect_ratio.num != 0 ? Stream->sample_aspect_ratio : Par->sample_aspect_ratio;
  if (Result.SAR.den != 0)
    Result.SampleAspectRatio = static_cast<float>(Result.SAR.num) / Result.SAR.den;
  if (Result.SAR.num != 0 && Result.SAR.den != 0 && Par->height > 0) {
    av_reduce(&Result.DAR.num, &Result.DAR.den, int64_t(Par->width) * Result.SAR.num,
              int64_t(Par->height) * Result.SAR.den, 1024 * 1024);
    if (Result.DAR.den != 0)
      Result.DisplayAspectRatio = static_cast<float>(Result.DAR.num) / Result.DAR.den;
  }
  Result.FrameRate =
      ValidRate(Stream->avg_frame_rate) ? Stream->avg_frame_rate : Stream->r_frame_rate;
  return Result;
}

TSubtitleStreamInfo TCustomDecoder::GetSubtitleStreamInfos(int Index) {
  TSubtitleStreamInfo Result;
  AVStream *Stream =
      LookupStream(Index, FFirstSubtitleStreamIndex, AVMEDIA_TYPE_SUBTITLE, "subtitle");
  if (!Stream)
    return Result;
  const AVCodecParameters *Par = Stream->codecpar;
  Result.Language = DictText(Stream->metadata, "language");
  Result.CodecName = CodecNameOf(Par);
  if (const AVCodecDescriptor *Desc = avcodec_descriptor_get(Par->codec_id)) {
    if (Desc->props & AV_CODEC_PROP_BITMAP_SUB)
      Result.SubFormat = 0;
    else if (Desc->props & AV_CODEC_PROP_TEXT_SUB)
      Result.SubFormat = 1;
  }
  return Result;
}

TFileStreamInfo TCustomDecoder::GetFileStreamInfo() {
  TFileStreamInfo Result;
  if (!FFileHandle) {
    ReportError(LevelWarning, "file not loaded.");
    return Result;
  }
  Result.StartTime = FFileHandle->start_time;
  Result.Duration = FFileHandle->duration == AV_NOPTS_VALUE ? -1 : FFileHandle->duration;
  Result.BitRate = static_cast<int32_t>(FFileHandle->bit_rate);
  const AVDictionary *Meta = FFileHandle->metadata;
  Result.Year = DictInt(Meta, "year");
  Result.Track = DictInt(Meta, "track");
  Result.Title = DictText(Meta, "title");
  Result.Author = DictText(Meta, "author");
  Result.Copyright = DictText(Meta, "copyright");
  Result.Comment = DictText(Meta, "comment");
  Result.Album = DictText(Meta, "album");
  Result.Genre = DictText(Meta, "genre");
  return Result;
}

std::string TCustomDecoder::GetFileName() {
  if (!FFileHandle) {
    ReportError(LevelWarning, "file not loaded.");
    return std::string();
  }
  return FFileHandle->url ? FileNameFromMedia(FFileHandle->url) : std::string();
}

std::string TCustomDecoder::GetFormatName() {
  if (!FFileHandle) {
    ReportError(LevelWarning, "file not loaded.");
    return std::string();
  }
  return FFileHandle->iformat && FFileHandle->iformat->name ? FFileHandle->iformat->name
                                                            : std::string();
}

std::string TCustomDecoder::GetFormatLongName() {
  if (!FFileHandle) {
    ReportError(LevelWarning, "file not loaded.");
    return std::string();
  }
  return FFileHandle->iformat && FFileHandle->iformat->long_name ? FFileHandle->iformat->long_name
                                                                 : std::string();
}

std::string TCustomDecoder::GetFileInfoText() {
  if (!FFileHandle) {
    ReportError(LevelWarning, "file not loaded.");
    return std::string();
  }
  return BuildFileInfo();
}

void TCustomDecoder::FormatMetadataLines(std::vector<std::string> &ALines, AVDictionary *ADict,
                                         const std::string &AIndent) {
  const int Count = av_dict_count(ADict);
  if (Count == 0 || (Count == 1 && av_dict_get(ADict, "language", nullptr, 0)))
    return;
  ALines.push_back(AIndent + "Metadata:");
  const AVDictionaryEntry *E = nullptr;
  while ((E = av_dict_get(ADict, "", E, AV_DICT_IGNORE_SUFFIX))) {
    if (std::strcmp(E->key, "language") == 0)
      continue;
    std::string Line = Format("%s  %-16s: ", AIndent.c_str(), E->key);
    const char *P = E->value ? E->value : "";
    while (*P) {
      const size_t Len = std::strcspn(P, "\x08\x0a\x0b\x0c\x0d");
      for (size_t Done = 0; Done < Len; Done += 255)
        Line.append(P + Done, std::min<size_t>(255, Len - Done));
      P += Len;
      if (*P == '\x0d')
        Line += ' ';
      if (*P == '\x0a') {
        ALines.push_back(Line);
        Line = Format("%s  %-16s: ", AIndent.c_str(), "");
      }
      if (*P)
        ++P;
    }
    ALines.push_back(Line);
  }
}

std::string TCustomDecoder::FormatStreamLine(int AIndex) {
  AVStream *Stream = FFileHandle->streams[AIndex];
  const AVCodecParameters *Par = Stream->codecpar;
  std::string Line = Format("  Stream #%d", AIndex);
  if (FFileHandle->iformat && (FFileHandle->iformat->flags & AVFMT_SHOW_IDS))
    Line += Format("[0x%x]", Stream->id);
  const std::string Language = DictText(Stream->metadata, "language");
  if (!Language.empty())
    Line += Format("(%s)", Language.c_str());
  Line += Format(", %d/%d", Stream->time_base.num, Stream->time_base.den);

  TCodecContextPtr Codec(avcodec_alloc_context3(nullptr));
  AVRational CodecTimeBase{0, 0};
  if (Codec && avcodec_parameters_to_context(Codec.get(), Par) >= 0) {
    if (FFileHandle->dump_separator) {
      av_freep(&Codec->dump_separator);
      Codec->dump_separator = reinterpret_cast<uint8_t *>(
          av_strdup(reinterpret_cast<char *>(FFileHandle->dump_separator)));
    }
    char Buffer[256] = {0};
    avcodec_string(Buffer, sizeof(Buffer), Codec.get(), 0);
    Line += ": ";
    Line += Buffer;
    CodecTimeBase = Codec->time_base;
  }

  if (Stream->sample_aspect_ratio.num != 0 &&
      av_cmp_q(Stream->sample_aspect_ratio, Par->sample_aspect_ratio) != 0 && Par->height > 0) {
    AVRational Display{0, 1};
    av_reduce(&Display.num, &Display.den, int64_t(Par->width) * Stream->sample_aspect_ratio.num,
              int64_t(Par->height) * Stream->sample_aspect_ratio.den, 1024 * 1024);
    Line += Format(", SAR %d:%d DAR %d:%d", Stream->sample_aspect_ratio.num,
                   Stream->sample_aspect_ratio.den, Display.num, Display.den);
  }

  if (Par->codec_type == AVMEDIA_TYPE_VIDEO) {
    const std::string Sep =
        FFileHandle->dump_separator ? reinterpret_cast<char *>(FFileHandle->dump_separator) : "";
    if (ValidRate(Stream->avg_frame_rate))
      Line += Sep + RateText(av_q2d(Stream->avg_frame_rate), "fps");
    if (ValidRate(Stream->r_frame_rate))
      Line += Sep + RateText(av_q2d(Stream->r_frame_rate), "tbr");
    if (ValidRate(Stream->time_base))
      Line += Sep + RateText(1 / av_q2d(Stream->time_base), "tbn");
    if (ValidRate(CodecTimeBase))
      Line += Sep + RateText(1 / av_q2d(CodecTimeBase), "tbc");
  }

  static const struct {
    int Flag;
    const char *Text;
  } Dispositions[] = {
      {AV_DISPOSITION_DEFAULT, " (default)"},
      {AV_DISPOSITION_DUB, " (dub)"},
      {AV_DISPOSITION_ORIGINAL, " (original)"},
      {AV_DISPOSITION_COMMENT, " (comment)"},
      {AV_DISPOSITION_LYRICS, " (lyrics)"},
      {AV_DISPOSITION_KARAOKE, " (karaoke)"},
      {AV_DISPOSITION_FORCED, " (forced)"},
      {AV_DISPOSITION_HEARING_IMPAIRED, " (hearing impaired)"},
      {AV_DISPOSITION_VISUAL_IMPAIRED, " (visual impaired)"},
      {AV_DISPOSITION_CLEAN_EFFECTS, " (clean effects)"},
  };
  for (const auto &D : Dispositions)
    if (Stream->disposition & D.Flag)
      Line += D.Text;

  FixTimeBase(Stream);
  if (Stream->start_time != AV_NOPTS_VALUE)
    Line += ", start: " + StartTimeText(Stream->start_time, Stream->time_base);
  if (Stream->duration != AV_NOPTS_VALUE)
    Line += ", duration: " + TimeBaseTimeText(Stream->duration, Stream->time_base);
  return Line;
}

std::string TCustomDecoder::BuildFileInfo() {
  std::vector<std::string> Lines;
  AVFormatContext *Ctx = FFileHandle;
  Lines.push_back("File Name: " + (Ctx->url ? FileNameFromMedia(Ctx->url) : std::string()));
  Lines.push_back("Format Name: " + GetFormatName());
  if (Ctx->iformat && Ctx->iformat->long_name)
    Lines.push_back(std::string("Format Long Name: ") + Ctx->iformat->long_name);

  int64_t Size = 0;
  if (Ctx->pb && !(Ctx->iformat && (Ctx->iformat->flags & AVFMT_NOFILE)))
    Size = std::max<int64_t>(avio_size(Ctx->pb), 0);
  if (Size <= 0 && Ctx->url) {
    const std::string Name = FileNameFromMedia(Ctx->url);
    if (FileExists(Name))
      Size = std::max<int64_t>(FileSizeOnDisk(Name), 0);
  }
  Lines.push_back("File Size: " + SizeText(Size));

  FormatMetadataLines(Lines, Ctx->metadata, "");

  std::string Duration = "Duration: " + TimeText(Ctx->duration);
  if (Ctx->start_time != AV_NOPTS_VALUE)
    Duration += ", start: " + StartTimeText(Ctx->start_time, MicroBase);
  Duration += ", bitrate: ";
  Duration +=
      Ctx->bit_rate <= 0 ? std::string("N/A") : Format("%" PRId64 " kb/s", Ctx->bit_rate / 1000);
  Lines.push_back(Duration);

  for (unsigned I = 0; I < Ctx->nb_chapters; ++I) {
    const AVChapter *Ch = Ctx->chapters[I];
    Lines.push_back(Format("Chapter #%u: ", I) +
                    Format("start %.6f, ", Ch->start * av_q2d(Ch->time_base)) +
                    Format("end %.6f", Ch->end * av_q2d(Ch->time_base)));
    FormatMetadataLines(Lines, Ch->metadata, "  ");
  }

  std::vector<bool> Printed(Ctx->nb_streams, false);
  if (Ctx->nb_programs > 0) {
    unsigned Listed = 0;
    for (unsigned P = 0; P < Ctx->nb_programs; ++P) {
      const AVProgram *Program = Ctx->programs[P];
      Lines.push_back(
          Format("Program %d %s", Program->id, DictText(Program->metadata, "name").c_str()));
      FormatMetadataLines(Lines, Program->metadata, "  ");
      for (unsigned K = 0; K < Program->nb_stream_indexes; ++K) {
        const unsigned Index = Program->stream_index[K];
        if (Index >= Ctx->nb_streams)
          continue;
        Lines.push_back(FormatStreamLine(static_cast<int>(Index)));
        FormatMetadataLines(Lines, Ctx->streams[Index]->metadata, "  ");
        Printed[Index] = true;
      }
      Listed += Program->nb_stream_indexes;
    }
    if (Listed < Ctx->nb_streams)
      Lines.push_back("No Program");
  }
  for (unsigned I = 0; I < Ctx->nb_streams; ++I) {
    if (Printed[I])
      continue;
    Lines.push_back(FormatStreamLine(static_cast<int>(I)));
    FormatMetadataLines(Lines, Ctx->streams[I]->metadata, "  ");
  }

  std::string Text;
  for (size_t I = 0; I < Lines.size(); ++I) {
    if (I > 0)
      Text += "\r\n";
    Text += Lines[I];
  }
  return Text;
}

// ==== TFFDecoder ===========================================================

TFFDecoder::TFFDecoder(TComponent *AOwner)
    : TCustomDecoder(AOwner), FFormatConv(std::make_unique<TFormatConverter>()) {
  ResetFrameInfo();
  ResetWaveInfo();
}

TFFDecoder::~TFFDecoder() {
  // The base destructor cannot reach this class's CloseFile any more.
  TFFDecoder::CloseFile();
  FreeFilterGraph();
}

void TFFDecoder::FileLoaded() {
  if (FOptions->FetchSwsFlags() >= 0)
    FFormatConv->Setsws_flags(FOptions->sws_flags());
}

void TFFDecoder::FreeFilterGraph() {
  Ffilter_graph.reset();
  Fbuffersrc_ctx = nullptr;
  Fbuffersink_ctx = nullptr;
}

void TFFDecoder::ForgetDecoderInput() {
  FVideoDrainSent = FAudioDrainSent = FVideoDrained = FAudioDrained = false;
  if (FPendingVideoPacket && av_packet_unref)
    av_packet_unref(FPendingVideoPacket.get());
}

void TFFDecoder::ResetFrameInfo() {
  if (FPicture.PTS != AV_NOPTS_VALUE)
    FLastPTS = FPicture.PTS;
  FPicture.PixFmt = -1;
  FPicture.Width = -1;
  FPicture.Height = -1;
  FPicture.StreamIndex = -1;
  FPicture.Position = -1;
  FPicture.IsKeyFrame = false;
  FPicture.IsInterlaced = false;
  FPicture.IsTopFieldFirst = false;
  FPicture.PictureType = 0;
  FPicture.PTS = AV_NOPTS_VALUE;
  FPicture.OriginalDTS = AV_NOPTS_VALUE;
  FPicture.OriginalPTS = AV_NOPTS_VALUE;
  FPicture.Ready = false;
  FPicture.Frame = nullptr;
  Flast_vfilters.clear();
  FreeFilterGraph();
}

void TFFDecoder::ResetWaveInfo() {
  FWaveInfo.Channels = FDesireAudioChannels;
  FWaveInfo.SampleRate = FDesireAudioSampleRate;
  FWaveInfo.SampleFormat = FDesireAudioSampleFormat;
  FWaveInfo.BytesPerSample =
      av_get_bytes_per_sample ? av_get_bytes_per_sample(FDesireAudioSampleFormat) : 0;
  FWaveInfo.BytesPerSecond = FWaveInfo.SampleRate * FWaveInfo.Channels * FWaveInfo.BytesPerSample;
  FWaveInfo.PTS = AV_NOPTS_VALUE;
  FWaveInfo.OriginalDTS = AV_NOPTS_VALUE;
  FWaveInfo.OriginalPTS = AV_NOPTS_VALUE;
  FWaveInfo.StreamIndex = -1;
  FWaveInfo.Ready = false;
  FWaveInfo.Buffer = nullptr;
  FWaveInfo.Size = 0;
  FWaveInfo.Duration = AV_NOPTS_VALUE;
  // What ReadAudio still had to hand out belonged to the block just dropped.
  FRemainsAudioSize = 0;
}

void TFFDecoder::FreeResampler() {
  FAudioParam.swr_ctx.reset();
}

void TFFDecoder::CloseFile() {
  FSeekIndex = -1;
  FDesireVideoIndex = -1;
  FFrameRate = AVRational{0, 0};
  FEOF = false;
  FEOFpkt = false;
  ResetFrameInfo();
  FLastPTS = AV_NOPTS_VALUE;
  FDesireAudioIndex = -1;
  ResetWaveInfo();
  FRemainsAudioSize = 0;
  FAudioParam.channels = -1;
  FAudioParam.freq = -1;
  FAudioParam.fmt = -1;
  if (av_channel_layout_uninit)
    av_channel_layout_uninit(&FAudioParam.channel_layout);
  FAudioParam.channel_layout = AVChannelLayout{};
  FAudioParam.st_idx = -1;
  FreeResampler();
  FVideoCodec.reset();
  FVideoCodecIndex = -1;
  FAudioCodec.reset();
  FAudioCodecIndex = -1;
  ForgetDecoderInput();
  FMultiFrameLogged = false;
  TCustomDecoder::CloseFile();
}

void TFFDecoder::SetDesireAudioChannels(int32_t AValue) {
  if (AValue == FDesireAudioChannels)
    return;
  FDesireAudioChannels = AValue;
  FDesireChannelLayout = 0;
  ResetWaveInfo();
  FreeResampler();
}

void TFFDecoder::SetDesireAudioSampleRate(int32_t AValue) {
  if (AValue == FDesireAudioSampleRate)
    return;
  FDesireAudioSampleRate = AValue;
  ResetWaveInfo();
  FreeResampler();
}

void TFFDecoder::SetDesireAudioSampleFormat(AVSampleFormat AValue) {
  // All audio of a block is handed out as one interleaved run of bytes; a
  // planar format would need one buffer per channel, so its interleaved
  // twin is used.
  if (av_get_packed_sample_fmt && av_sample_fmt_is_planar(AValue))
    AValue = av_get_packed_sample_fmt(AValue);
  if (AValue == FDesireAudioSampleFormat)
    return;
  FDesireAudioSampleFormat = AValue;
  ResetWaveInfo();
  FreeResampler();
}

int TFFDecoder::BitmapBitsPixel() const {
  return FFormatConv->BitsPixel();
}

void TFFDecoder::SetBitmapBitsPixel(int AValue) {
  FFormatConv->SetBitsPixel(AValue);
}

int64_t TFFDecoder::Position() {
  if (!FFileHandle || !FFileHandle->pb) {
    ReportError(LevelWarning, "cannot get position");
    return -1;
  }
  return IOPosition(FFileHandle->pb);
}

bool TFFDecoder::CheckSeekable() {
  if (!FFileHandle) {
    ReportError(LevelWarning, "file not loaded.");
    return false;
  }
  if (!FOwnHandle) {
    ReportError(LevelWarning, "file cannot be seeked, handle is readonly.");
    throw Exception("file cannot be seeked, handle is readonly.");
  }
  return true;
}

bool TFFDecoder::SelectVideoStream(int AIndex) {
  if (!CheckSeekable())
    return false;
  if (AIndex < 0)
    AIndex = FDesireVideoIndex >= 0 ? FDesireVideoIndex : FFirstVideoStreamIndex;
  if (AIndex < 0) {
    ReportError(LevelError, "no video stream.");
    return false;
  }
  if (AIndex >= static_cast<int>(FFileHandle->nb_streams)) {
    ReportErrorFmt(LevelError, "stream index #%d is invalid.", AIndex);
    return false;
  }
  AVStream *Stream = FFileHandle->streams[AIndex];
  if (Stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
    ReportErrorFmt(LevelError, "stream #%d is not video stream.", AIndex);
    return false;
  }
  if (AIndex != FDesireVideoIndex) {
    ResetFrameInfo();
    if (ValidRate(Stream->avg_frame_rate)) {
      FFrameRate = Stream->avg_frame_rate;
    } else {
      // Without an average rate the decoder's own idea of the rate is only
      // known once it is open; the container's base rate stands in.
      if (FVideoCodec && FVideoCodecIndex == AIndex && FVideoCodec->framerate.den != 0) {
        const AVRational Codec = FVideoCodec->framerate;
        const AVRational Base = Stream->r_frame_rate;
        if (Codec.den == Base.den && Codec.num == Base.num * FVideoCodec->ticks_per_frame) {
          FFrameRate = Codec;
        } else {
          Log(llInfo, Format("Seems stream %d codec frame rate differs from container frame rate: "
                             "%2.2f (%d/%d) -> %2.2f (%d/%d)",
                             AIndex, av_q2d(Codec), Codec.num, Codec.den, av_q2d(Base), Base.num,
                             Base.den));
          FFrameRate = Base;
        }
      } else {
        FFrameRate = Stream->r_frame_rate;
      }
    }
    FDesireVideoIndex = AIndex;
    FSeekIndex = AIndex;
  }
  return true;
}

bool TFFDecoder::SelectAudioStream(int AIndex) {
  if (!CheckSeekable())
    return false;
  if (AIndex < 0)
    AIndex = FDesireAudioIndex >= 0 ? FDesireAudioIndex : FFirstAudioStreamIndex;
  if (AIndex < 0) {
    ReportError(LevelError, "no audio stream.");
    return false;
  }
  if (AIndex >= static_cast<int>(FFileHandle->nb_streams)) {
    ReportErrorFmt(LevelError, "stream index #%d is invalid.", AIndex);
    return false;
  }
  if (FFileHandle->streams[AIndex]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
    ReportErrorFmt(LevelError, "stream #%d is not audio stream.", AIndex);
    return false;
  }
  if (AIndex != FDesireAudioIndex) {
    ResetWaveInfo();
    FreeResampler();
    FDesireAudioIndex = AIndex;
    FSeekIndex = AIndex;
  }
  return true;
}

int64_t TFFDecoder::FrameDuration() const {
  if (FFrameRate.num != 0 && FFrameRate.den != 0)
    return int64_t(FFrameRate.den) * 1000000 / FFrameRate.num;
  return 40000;
}

AVCodecContext *TFFDecoder::OpenDecoder(int AIndex, TCodecContextPtr &ACodec, int &AOpenIndex) {
  if (ACodec && AOpenIndex == AIndex)
    return ACodec.get();
  ACodec.reset();
  AOpenIndex = -1;
  AVStream *Stream = FFileHandle->streams[AIndex];
  const AVCodec *Codec = avcodec_find_decoder(Stream->codecpar->codec_id);
  if (!Codec) {
    ReportErrorFmt(LevelError, "Unsupported codec (id=%d) for input file stream #%d",
                   Stream->codecpar->codec_id, AIndex);
    return nullptr;
  }
  TCodecContextPtr Context(avcodec_alloc_context3(Codec));
  if (!Context || avcodec_parameters_to_context(Context.get(), Stream->codecpar) < 0) {
    ReportErrorFmt(LevelError, "Error while opening codec for input file stream #%d", AIndex);
    return nullptr;
  }
  // Frames then carry their times in the stream's time base.
  Context->pkt_timebase = Stream->time_base;
  AVDictionary *Opts = codec_opts_for_stream(FOptions->codec_opts(), Stream->codecpar->codec_id,
                                             FFileHandle, Stream, Codec);
  const int Ret = avcodec_open2(Context.get(), Codec, &Opts);
  av_dict_free(&Opts);
  if (Ret < 0) {
    ReportErrorFmt(LevelError, "Error while opening codec for input file stream #%d", AIndex);
    return nullptr;
  }
  ACodec = std::move(Context);
  AOpenIndex = AIndex;
  return ACodec.get();
}

AVCodecContext *TFFDecoder::OpenVideoDecoder(int AIndex) {
  const AVCodecParameters *Par = FFileHandle->streams[AIndex]->codecpar;
  OSTRELIX_ASSERT(Par->codec_type == AVMEDIA_TYPE_VIDEO);
  if (Par->width == 0 || Par->height == 0) {
    ReportError(LevelError, "frame size of codec is invalid.");
    return nullptr;
  }
  if (!(FVideoCodec && FVideoCodecIndex == AIndex)) {
    FVideoDrainSent = FVideoDrained = false;
  }
  return OpenDecoder(AIndex, FVideoCodec, FVideoCodecIndex);
}

AVCodecContext *TFFDecoder::OpenAudioDecoder(int AIndex) {
  OSTRELIX_ASSERT(FFileHandle->streams[AIndex]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO);
  if (!(FAudioCodec && FAudioCodecIndex == AIndex)) {
    FAudioDrainSent = FAudioDrained = false;
    FMultiFrameLogged = false;
  }
  return OpenDecoder(AIndex, FAudioCodec, FAudioCodecIndex);
}

int TFFDecoder::ConfigureDecoderVideoFilters(const std::string &AFilters, AVStream *AStream) {
  if (AFilters == Flast_vfilters) {
    if (AFilters.empty())
      FreeFilterGraph();
    return 0;
  }
  FreeFilterGraph();
  Flast_vfilters.clear();
  if (AFilters.empty())
    return 0;

  TFilterGraphPtr Graph(avfilter_graph_alloc());
  if (!Graph)
    return AVERROR(ENOMEM);
  const AVFrame *Frame = FDecodedFrame.get();
  AVRational SAR = Frame->sample_aspect_ratio;
  if (SAR.den < 1)
    SAR.den = 1;
  std::string Args = Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
                            Frame->width, Frame->height, Frame->format, AStream->time_base.num,
                            AStream->time_base.den, SAR.num, SAR.den);
  const AVRational Rate = GuessFrameRate(FFileHandle, AStream);
  if (Rate.num != 0 && Rate.den != 0)
    Args += Format(":frame_rate=%d/%d", Rate.num, Rate.den);

  AVFilterContext *Source = nullptr;
  AVFilterContext *Sink = nullptr;
  int Ret = avfilter_graph_create_filter(&Source, avfilter_get_by_name("buffer"), "in",
                                         Args.c_str(), nullptr, Graph.get());
  if (Ret < 0) {
    Log(llError, "Cannot create buffer source");
    return Ret;
  }
  Ret = avfilter_graph_create_filter(&Sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                     nullptr, Graph.get());
  if (Ret < 0) {
    Log(llError, "Cannot create buffer sink");
    return Ret;
  }
  const AVPixelFormat PixFmts[] = {static_cast<AVPixelFormat>(Frame->format), AV_PIX_FMT_NONE};
  Ret = av_opt_set_int_list(Sink, "pix_fmts", PixFmts, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
  if (Ret < 0) {
    Log(llError, "Cannot set output pixel format");
    return Ret;
  }

  TFilterInOutPtr Outputs(avfilter_inout_alloc());
  TFilterInOutPtr Inputs(avfilter_inout_alloc());
  if (!Outputs || !Inputs)
    return AVERROR(ENOMEM);
  Outputs->name = av_strdup("in");
  Outputs->filter_ctx = Source;
  Outputs->pad_idx = 0;
  Outputs->next = nullptr;
  Inputs->name = av_strdup("out");
  Inputs->filter_ctx = Sink;
  Inputs->pad_idx = 0;
  Inputs->next = nullptr;
  AVFilterInOut *InputsRaw = Inputs.release();
  AVFilterInOut *OutputsRaw = Outputs.release();
  Ret = avfilter_graph_parse_ptr(Graph.get(), AFilters.c_str(), &InputsRaw, &OutputsRaw, nullptr);
  // The parser leaves in the lists what it did not link; they stay ours.
  Inputs.reset(InputsRaw);
  Outputs.reset(OutputsRaw);
  if (Ret < 0)
    return Ret;
  Ret = avfilter_graph_config(Graph.get(), nullptr);
  if (Ret < 0)
    return Ret;

  Ffilter_graph = std::move(Graph);
  Fbuffersrc_ctx = Source;
  Fbuffersink_ctx = Sink;
  Flast_vfilters = AFilters;
  return 0;
}

void TFFDecoder::FillFrameInfo(AVFrame *AFrame) {
  AVStream *Stream = FFileHandle->streams[FDesireVideoIndex];
  const int Size = std::max(av_image_get_buffer_size(static_cast<AVPixelFormat>(AFrame->format),
                                                     AFrame->width, AFrame->height, 1),
                            0);
  if (Size > FPictureBufSize) {
    FPictureBuffer.reset(static_cast<uint8_t *>(av_malloc(static_cast<size_t>(Size))));
    FPictureBufSize = FPictureBuffer ? Size : 0;
  }

  FPicture.PixFmt = AFrame->format;
  FPicture.Width = AFrame->width;
  FPicture.Height = AFrame->height;
  FPicture.IsKeyFrame = AFrame->key_frame != 0;
  FPicture.IsInterlaced = AFrame->interlaced_frame != 0;
  FPicture.IsTopFieldFirst = AFrame->top_field_first != 0;
  FPicture.PictureType = AFrame->pict_type;
  FPicture.Frame = AFrame;

  // The decoder holds pictures back (B-frames, frame threads), so the time of
  // the packet just sent is not this picture's; the frame carries its own.
  int64_t Raw = AFrame->best_effort_timestamp;
  if (Raw == AV_NOPTS_VALUE)
    Raw = AFrame->pts;
  if (Raw == AV_NOPTS_VALUE)
    Raw = AFrame->pkt_dts;

  const int64_t Previous = FPicture.PTS;
  const int64_t BeforePrevious = FLastPTS;
  if (Previous != AV_NOPTS_VALUE)
    FLastPTS = Previous;
  if (Raw == AV_NOPTS_VALUE) {
    // Drained pictures may come without times; continue the last step.
    if (FEOFpkt && BeforePrevious != AV_NOPTS_VALUE && Previous != AV_NOPTS_VALUE)
      FPicture.PTS = Previous + (Previous - BeforePrevious);
    else
      FPicture.PTS = AV_NOPTS_VALUE;
  } else {
    FixTimeBase(Stream);
    if (Stream->start_time != AV_NOPTS_VALUE)
      Raw -= Stream->start_time;
    FPicture.PTS = av_rescale_q(Raw, Stream->time_base, MicroBase);
    GetLogger()->Log(this, llDebug, "decode PTS: %0.3f", FPicture.PTS / 1000000.0);
  }

  FPicture.OriginalDTS = AFrame->pkt_dts;
  FPicture.OriginalPTS = AFrame->pts;
  FPicture.StreamIndex = FDesireVideoIndex;
  FPicture.Position = AFrame->pkt_pos;
  FPicture.Picture = TPicture();
  FPicture.Buffer = FPictureBuffer.get();
  FPicture.Size = FPictureBuffer ? Size : 0;
  if (FPictureBuffer && Size > 0) {
    av_image_fill_arrays(FPicture.Picture.data, FPicture.Picture.linesize, FPictureBuffer.get(),
                         static_cast<AVPixelFormat>(AFrame->format), AFrame->width, AFrame->height,
                         1);
    av_image_copy(FPicture.Picture.data, FPicture.Picture.linesize,
                  const_cast<const uint8_t **>(AFrame->data), AFrame->linesize,
                  static_cast<AVPixelFormat>(AFrame->format), AFrame->width, AFrame->height);
  }
  FPicture.Ready = true;
}

// Takes the next picture the decoder (and the filter graph) can give without
// more input: 1 a picture is in FPicture, 0 more input is needed,
// AVERROR_EOF the decoder is drained, another negative code a decode error.
int TFFDecoder::ReceiveVideoFrame() {
  if (!FDecodedFrame)
    FDecodedFrame.reset(av_frame_alloc());
  if (!FFilteredFrame)
    FFilteredFrame.reset(av_frame_alloc());
  if (!FDecodedFrame || !FFilteredFrame)
    return AVERROR(ENOMEM);
  AVStream *Stream = FFileHandle->streams[FDesireVideoIndex];
  for (;;) {
    if (Ffilter_graph) {
      av_frame_unref(FFilteredFrame.get());
      const int Ret = av_buffersink_get_frame(Fbuffersink_ctx, FFilteredFrame.get());
      if (Ret >= 0) {
        FillFrameInfo(FFilteredFrame.get());
        return 1;
      }
    }
    av_frame_unref(FDecodedFrame.get());
    int Ret = avcodec_receive_frame(FVideoCodec.get(), FDecodedFrame.get());
    if (Ret == AVERROR(EAGAIN))
      return 0;
    if (Ret == AVERROR_EOF) {
      // Pictures a graph still holds (e.g. rate changing filters) come out
      // once its source is closed.
      if (Ffilter_graph && av_buffersrc_add_frame_flags(Fbuffersrc_ctx, nullptr, 0) >= 0) {
        av_frame_unref(FFilteredFrame.get());
        if (av_buffersink_get_frame(Fbuffersink_ctx, FFilteredFrame.get()) >= 0) {
          FillFrameInfo(FFilteredFrame.get());
          return 1;
        }
      }
      return AVERROR_EOF;
    }
    if (Ret < 0)
      return Ret;

    AVFrame *Frame = FDecodedFrame.get();
    // Formatted only when the logger keeps debug lines: this runs per picture.
    GetLogger()->Log(this, llDebug,
                     "pkt.st_idx=%d, dts=%" PRId64 ", pts=%" PRId64 ", flags=%d, pict_type=%d(%s)",
                     FDesireVideoIndex, Frame->pkt_dts, Frame->pts, Frame->flags,
                     static_cast<int>(Frame->pict_type), PictureTypeText(Frame->pict_type).c_str());
    Frame->pts = Frame->best_effort_timestamp;

    if (ConfigureDecoderVideoFilters(Fvfilters, Stream) < 0) {
      Log(llError, "Error while configuring the filtergraph: " + Fvfilters);
      Fvfilters.clear();
      FreeFilterGraph();
      Flast_vfilters.clear();
    }
    if (!Ffilter_graph) {
      FillFrameInfo(Frame);
      return 1;
    }
    if (av_buffersrc_add_frame_flags(Fbuffersrc_ctx, Frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) {
      Log(llError, "Error while feeding the filtergraph");
      FillFrameInfo(Frame);
      return 1;
    }
    // Loop: the sink may now have a picture, or the graph wants more.
  }
}

int TFFDecoder::ConvertAudioFrame(int AOffset, AVFrame *AFrame) {
  AVChannelLayout Layout{};
  if (AFrame->ch_layout.nb_channels > 0 && AFrame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_copy(&Layout, &AFrame->ch_layout);
  else
    av_channel_layout_default(&Layout, AFrame->ch_layout.nb_channels);
  const int Channels = AFrame->ch_layout.nb_channels;

  if (av_channel_layout_compare(&Layout, &FAudioParam.channel_layout) != 0 ||
      Channels != FAudioParam.channels || AFrame->sample_rate != FAudioParam.freq ||
      AFrame->format != FAudioParam.fmt) {
    if (FAudioParam.fmt >= 0) {
      Log(llInfo, Format("Audio stream #%d frame changed from %d Hz %s %d channels to %d Hz %s %d "
                         "channels",
                         FDesireAudioIndex, FAudioParam.freq,
                         SampleFormatName(FAudioParam.fmt).c_str(), FAudioParam.channels,
                         AFrame->sample_rate, SampleFormatName(AFrame->format).c_str(), Channels));
      FreeResampler();
    }
    av_channel_layout_uninit(&FAudioParam.channel_layout);
    av_channel_layout_copy(&FAudioParam.channel_layout, &Layout);
    FAudioParam.channels = Channels;
    FAudioParam.freq = AFrame->sample_rate;
    FAudioParam.fmt = AFrame->format;
    FAudioParam.st_idx = FDesireAudioIndex;
  }

  AVChannelLayout Desired{};
  if (FDesireChannelLayout == 0) {
    av_channel_layout_default(&Desired, FDesireAudioChannels);
    if (Desired.order == AV_CHANNEL_ORDER_NATIVE)
      FDesireChannelLayout = Desired.u.mask;
  } else {
    av_channel_layout_from_mask(&Desired, FDesireChannelLayout);
  }

  const int OutBytesPerSample = av_get_bytes_per_sample(FDesireAudioSampleFormat);
  const uint8_t *Source = nullptr;
  int Bytes = 0;
  if (av_channel_layout_compare(&Layout, &Desired) == 0 && Channels == FDesireAudioChannels &&
      AFrame->sample_rate == FDesireAudioSampleRate && AFrame->format == FDesireAudioSampleFormat) {
    Source = AFrame->data[0];
    Bytes = AFrame->nb_samples * Channels * OutBytesPerSample;
  } else {
    if (!FAudioParam.swr_ctx) {
      SwrContext *Swr = nullptr;
      if (swr_alloc_set_opts2(&Swr, &Desired, FDesireAudioSampleFormat, FDesireAudioSampleRate,
                              &Layout, static_cast<AVSampleFormat>(AFrame->format),
                              AFrame->sample_rate, 0, nullptr) >= 0) {
        FAudioParam.swr_ctx.reset(Swr);
        if (swr_init(Swr) < 0) {
          Log(llFatal, "swr_init() failed");
          FreeResampler();
        }
      } else {
        swr_free(&Swr);
      }
      if (!FAudioParam.swr_ctx) {
        ReportErrorFmt(LevelError, "Can not resample %d Hz %s %d channels to %d Hz %s %d channels",
                       AFrame->sample_rate, SampleFormatName(AFrame->format).c_str(), Channels,
                       FDesireAudioSampleRate, SampleFormatName(FDesireAudioSampleFormat).c_str(),
                       FDesireAudioChannels);
        av_channel_layout_uninit(&Layout);
        av_channel_layout_uninit(&Desired);
        return -1;
      }
      Log(llInfo,
          Format("need resample %d Hz %s %d channels to %d Hz %s %d channels", AFrame->sample_rate,
                 SampleFormatName(AFrame->format).c_str(), Channels, FDesireAudioSampleRate,
                 SampleFormatName(FDesireAudioSampleFormat).c_str(), FDesireAudioChannels));
    }
    const int Room = static_cast<int>(int64_t(AFrame->nb_samples) * FDesireAudioSampleRate /
                                      AFrame->sample_rate) +
                     256;
    const int RoomBytes = av_samples_get_buffer_size(nullptr, FDesireAudioChannels, Room,
                                                     FDesireAudioSampleFormat, 0);
    uint8_t *Scratch = FResampledBuffer.release();
    av_fast_malloc(&Scratch, &FResampledSize, static_cast<size_t>(std::max(RoomBytes, 0)));
    FResampledBuffer.reset(Scratch);
    if (!Scratch || RoomBytes < 0) {
      ReportError(LevelError, "av_fast_malloc() failed");
      av_channel_layout_uninit(&Layout);
      av_channel_layout_uninit(&Desired);
      return AVERROR(ENOMEM);
    }
    uint8_t *Out = Scratch;
    const int Converted =
        swr_convert(FAudioParam.swr_ctx.get(), &Out, Room,
                    const_cast<const uint8_t **>(AFrame->extended_data), AFrame->nb_samples);
    if (Converted < 0) {
      ReportError(LevelError, GetErrorText(Converted, "swr_convert() failed"));
      av_channel_layout_uninit(&Layout);
      av_channel_layout_uninit(&Desired);
      return Converted;
    }
    if (Converted == Room) {
      ReportError(LevelError, "warning: audio buffer is probably too small");
      swr_init(FAudioParam.swr_ctx.get());
    }
    Source = Scratch;
    Bytes = Converted * FDesireAudioChannels * OutBytesPerSample;
  }
  av_channel_layout_uninit(&Layout);
  av_channel_layout_uninit(&Desired);

  if (AOffset + Bytes > FAudioSize) {
    uint8_t *Grown = static_cast<uint8_t *>(
        av_realloc(FAudioBuffer.get(), static_cast<size_t>(AOffset + Bytes)));
    if (!Grown) {
      ReportError(LevelError, "av_fast_malloc() failed");
      return AVERROR(ENOMEM);
    }
    (void)FAudioBuffer.release();
    FAudioBuffer.reset(Grown);
    FAudioSize = AOffset + Bytes;
  }
  if (Bytes > 0)
    std::memcpy(FAudioBuffer.get() + AOffset, Source, static_cast<size_t>(Bytes));
  FWaveInfo.Buffer = FAudioBuffer.get();
  FWaveInfo.Size = AOffset + Bytes;
  return Bytes;
}

// Sends APacket (nullptr: the drain) to the audio decoder and converts all
// it gives into one block: 1 a block is ready, 0 nothing yet, negative a
// conversion failure.
int TFFDecoder::ReceiveAudioFrames(const AVPacket *APacket) {
  ResetWaveInfo();
  if (!FAudioDecodedFrame)
    FAudioDecodedFrame.reset(av_frame_alloc());
  if (!FAudioDecodedFrame)
    return AVERROR(ENOMEM);
  AVCodecContext *Codec = FAudioCodec.get();
  if (APacket) {
    const int Ret = avcodec_send_packet(Codec, APacket);
    if (Ret < 0 && Ret != AVERROR(EAGAIN)) {
      // A damaged packet is skipped; the stream goes on.
      Log(llError,
          GetErrorText(Ret,
                       Format("Error while decoding audio stream #%d", FDesireAudioIndex).c_str()));
      return 0;
    }
  } else if (!FAudioDrainSent) {
    avcodec_send_packet(Codec, nullptr);
    FAudioDrainSent = true;
  }

  int Offset = 0;
  int Frames = 0;
  int64_t FirstTime = AV_NOPTS_VALUE;
  int64_t FirstDTS = AV_NOPTS_VALUE;
  int64_t FirstPTS = AV_NOPTS_VALUE;
  AVFrame *Frame = FAudioDecodedFrame.get();
  for (;;) {
    av_frame_unref(Frame);
    const int Ret = avcodec_receive_frame(Codec, Frame);
    if (Ret == AVERROR(EAGAIN))
      break;
    if (Ret == AVERROR_EOF) {
      FAudioDrained = true;
      break;
    }
    if (Ret < 0) {
      Log(llError,
          GetErrorText(Ret,
                       Format("Error while decoding audio stream #%d", FDesireAudioIndex).c_str()));
      break;
    }
    if (Frames++ == 0) {
      FirstTime = Frame->best_effort_timestamp != AV_NOPTS_VALUE ? Frame->best_effort_timestamp
                                                                 : Frame->pts;
      FirstDTS = Frame->pkt_dts;
      FirstPTS = Frame->pts;
    }
    const int Bytes = ConvertAudioFrame(Offset, Frame);
    if (Bytes < 0) {
      av_frame_unref(Frame);
      return Bytes;
    }
    Offset += Bytes;
  }
  av_frame_unref(Frame);
  if (Frames > 1 && APacket && !FMultiFrameLogged) {
    FMultiFrameLogged = true;
    Log(llWarning, Format("Multiple frames in a packet from stream %d", FDesireAudioIndex));
  }
  if (Offset <= 0)
    return 0;

  AVStream *Stream = FFileHandle->streams[FDesireAudioIndex];
  if (FirstTime == AV_NOPTS_VALUE && APacket)
    FirstTime = APacket->dts != AV_NOPTS_VALUE ? APacket->dts : APacket->pts;
  if (FirstTime != AV_NOPTS_VALUE) {
    FixTimeBase(Stream);
    if (Stream->start_time != AV_NOPTS_VALUE)
      FirstTime -= Stream->start_time;
    FWaveInfo.PTS = av_rescale_q(FirstTime, Stream->time_base, MicroBase);
  }
  FWaveInfo.OriginalDTS = FirstDTS;
  FWaveInfo.OriginalPTS = FirstPTS;
  FWaveInfo.StreamIndex = FDesireAudioIndex;
  FWaveInfo.Ready = true;
  if (FWaveInfo.BytesPerSample > 0 && FDesireAudioSampleRate > 0 && FDesireAudioChannels > 0)
    FWaveInfo.Duration =
        std::llround(double(FWaveInfo.Size) * 1000000.0 / FWaveInfo.BytesPerSample /
                     FDesireAudioSampleRate / FDesireAudioChannels);
  return 1;
}

TFFDecoder::TReadResult TFFDecoder::ReadLoop(const std::string &AMethod, bool AVideo, bool AAudio) {
  const std::string Class = ClassName();
  if (FEOF && FEOFpkt) {
    ReportErrorFmt(LevelInfo, "%s.%s: stream eof reached.", Class.c_str(), AMethod.c_str());
    return rrFailed;
  }
  if (AVideo && !OpenVideoDecoder(FDesireVideoIndex))
    return rrFailed;
  if (AAudio && !OpenAudioDecoder(FDesireAudioIndex))
    return rrFailed;

  TPacketPtr Packet(av_packet_alloc());
  if (!Packet) {
    ReportError(LevelError, GetErrorText(AVERROR(ENOMEM)));
    return rrFailed;
  }
  if (!FPendingVideoPacket)
    FPendingVideoPacket.reset(av_packet_alloc());
  int DecodeErrors = 0;
  for (;;) {
    // What the decoders hold comes before new input: a packet may carry
    // several pictures, and after the end of input the drain gives them all.
    if (AVideo && !FVideoDrained) {
      const int Ret = ReceiveVideoFrame();
      if (Ret == 1)
        return rrVideo;
      if (Ret == AVERROR_EOF || (Ret == 0 && FVideoDrainSent)) {
        FVideoDrained = true;
      } else if (Ret < 0) {
        // A damaged picture: the decoder may still hold good ones. One that
        // only fails while draining has nothing more to give.
        if (++DecodeErrors < 64)
          continue;
        if (FVideoDrainSent)
          FVideoDrained = true;
      }
      if (!FVideoDrained && FPendingVideoPacket && FPendingVideoPacket->size > 0) {
        avcodec_send_packet(FVideoCodec.get(), FPendingVideoPacket.get());
        av_packet_unref(FPendingVideoPacket.get());
        continue;
      }
    }
    if (FEOFpkt) {
      if (AVideo && !FVideoDrainSent) {
        avcodec_send_packet(FVideoCodec.get(), nullptr);
        FVideoDrainSent = true;
        continue;
      }
      if (AAudio && !FAudioDrained) {
        const int Ret = ReceiveAudioFrames(nullptr);
        if (Ret > 0)
          return rrAudio;
        if (Ret < 0)
          return rrFailed;
        // A decoder that never answers the drain would keep us here.
        FAudioDrained = true;
      }
      if (AVideo && !FVideoDrained)
        continue;
    }

    TouchLastRead();
    const int Ret = av_read_frame(FFileHandle, Packet.get());
    if (Ret == AVERROR(EAGAIN)) {
      ReportErrorFmt(LevelInfo, "%s.%s: no data, please try again.", Class.c_str(),
                     AMethod.c_str());
      return rrFailed;
    }
    if (Ret < 0) {
      if (!FEOFpkt) {
        // End of input (or a read failure): the decoders still hold what
        // their delay kept back; drain them all before reporting the end.
        FEOFpkt = true;
        continue;
      }
      if (Ret != AVERROR(EPIPE) && Ret != AVERROR_EOF &&
          !(FFileHandle->pb && avio_feof(FFileHandle->pb))) {
        ReportErrorFmt(LevelInfo, "%s.%s: unknown error #%d.", Class.c_str(), AMethod.c_str(), Ret);
        return rrFailed;
      }
      ReportErrorFmt(LevelInfo, "%s.%s: stream eof reached.", Class.c_str(), AMethod.c_str());
      FEOF = true;
      return rrFailed;
    }
    if (FEOFpkt) {
      // The input grew or recovered after the drain: decode it afresh.
      if (FVideoCodec)
        avcodec_flush_buffers(FVideoCodec.get());
      if (FAudioCodec)
        avcodec_flush_buffers(FAudioCodec.get());
      ForgetDecoderInput();
      FEOFpkt = false;
    }

    if (AVideo && Packet->stream_index == FDesireVideoIndex) {
      // Decode errors of single pictures are skipped; reading goes on.
      if (avcodec_send_packet(FVideoCodec.get(), Packet.get()) == AVERROR(EAGAIN) &&
          FPendingVideoPacket) {
        av_packet_unref(FPendingVideoPacket.get());
        av_packet_move_ref(FPendingVideoPacket.get(), Packet.get());
      }
      av_packet_unref(Packet.get());
      continue;
    }
    if (AAudio && Packet->stream_index == FDesireAudioIndex) {
      const int Got = ReceiveAudioFrames(Packet.get());
      av_packet_unref(Packet.get());
      if (Got > 0)
        return rrAudio;
      if (Got < 0)
        return rrFailed;
      continue;
    }
    av_packet_unref(Packet.get());
  }
}

bool TFFDecoder::Decode(int AStreamIndex) {
  if (!SelectVideoStream(AStreamIndex))
    return false;
  if (FPicture.Ready && FFileHandle->iformat &&
      strcasecmp(FFileHandle->iformat->name, "image2") == 0)
    return true;
  return ReadLoop("Decode() for video", true, false) == rrVideo;
}

TDecodeResult TFFDecoder::Decode(TDecodeType AType) {
  if (!CheckSeekable())
    return drError;
  const bool Video = AType != dtAudio && FVideoStreamCount > 0;
  const bool Audio = AType != dtVideo && FAudioStreamCount > 0;
  if (!Video && !Audio)
    return drError;
  if (Video && !SelectVideoStream(-1))
    return drError;
  if (Audio && !SelectAudioStream(-1))
    return drError;
  switch (ReadLoop("Decode() for video and/or audio", Video, Audio)) {
  case rrVideo:
    return drVideo;
  case rrAudio:
    return drAudio;
  default:
    return drError;
  }
}

bool TFFDecoder::DecodeAudio(int AStreamIndex) {
  if (!SelectAudioStream(AStreamIndex))
    return false;
  FLastPTS = AV_NOPTS_VALUE;
  return ReadLoop("DecodeAudio()", false, true) == rrAudio;
}

int32_t TFFDecoder::ReadAudio(uint8_t *ABuffer, int32_t ACount, int AStreamIndex) {
  if (FRemainsAudioSize <= 0) {
    if (!DecodeAudio(AStreamIndex))
      return -1;
    FRemainsAudioSize = FWaveInfo.Size;
  }
  if (ACount <= 0)
    return 0;
  const int32_t Count = std::min(ACount, FRemainsAudioSize);
  if (ABuffer) {
    std::memcpy(ABuffer, FWaveInfo.Buffer + (FWaveInfo.Size - FRemainsAudioSize),
                static_cast<size_t>(Count));
    FRemainsAudioSize -= Count;
  }
  return Count;
}

bool TFFDecoder::Seek(int64_t APTS, TSeekFlags ASeekFlags) {
  if (!CheckSeekable())
    return false;
  const std::string Where = ClassName() + ".Seek()";
  if (FFileHandle->iformat && strcasecmp(FFileHandle->iformat->name, "image2") == 0) {
    ReportError(LevelInfo, "\"image2\" format cannot to be seeked.");
    return false;
  }
  if (FFileHandle->pb)
    Log(llDebug, Format("%s: current position %" PRId64 " bytes", Where.c_str(),
                        IOPosition(FFileHandle->pb)));

  int64_t Target = APTS;
  const bool VideoSeek =
      FSeekIndex >= 0 &&
      FFileHandle->streams[FSeekIndex]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
  // A first picture that starts a little before zero must still be found.
  if (APTS == 0 && FFrameRate.den != 0 && VideoSeek)
    Target -= FrameDuration() / 2;
  if (!ASeekFlags.Contains(sfByte)) {
    if (FSeekIndex >= 0) {
      AVStream *Stream = FFileHandle->streams[FSeekIndex];
      FixTimeBase(Stream);
      Target = av_rescale_q(Target, MicroBase, Stream->time_base);
      if (Stream->start_time != AV_NOPTS_VALUE)
        Target += Stream->start_time;
    } else if (FFileHandle->start_time != AV_NOPTS_VALUE) {
      Target += FFileHandle->start_time;
    }
  }

  if (FVideoCodec)
    avcodec_flush_buffers(FVideoCodec.get());
  if (FAudioCodec)
    avcodec_flush_buffers(FAudioCodec.get());
  ForgetDecoderInput();
  FEOF = false;
  FEOFpkt = false;
  ResetFrameInfo();
  ResetWaveInfo();

  auto DoSeek = [&](TSeekFlags AFlags) {
    TouchLastRead();
    if (FFileHandle->iformat && FFileHandle->iformat->read_seek2)
      return avformat_seek_file(FFileHandle, FSeekIndex, INT64_MIN, Target, INT64_MAX,
                                AFlags.Bits());
    return av_seek_frame(FFileHandle, FSeekIndex, Target, AFlags.Bits());
  };
  int Ret = DoSeek(ASeekFlags);
  if (Ret < 0)
    Ret = DoSeek(ASeekFlags.Toggled(sfBackward));
  if (Ret < 0) {
    if (ASeekFlags.Contains(sfByte))
      ReportErrorFmt(LevelError, "%s: could not seek to position %" PRId64 " bytes", Where.c_str(),
                     APTS);
    else
      ReportErrorFmt(LevelError, "%s: could not seek to position %0.3f seconds", Where.c_str(),
                     APTS / 1000000.0);
    return false;
  }
  if (FFileHandle->pb)
    Log(llDebug, Format("%s: seek to position %" PRId64 " bytes", Where.c_str(),
                        IOPosition(FFileHandle->pb)));
  return true;
}

bool TFFDecoder::DecodeNextKeyFrame(int AStreamIndex) {
  if (!SelectVideoStream(AStreamIndex))
    return false;
  int64_t Target = FrameDuration();
  if (FPicture.PTS != AV_NOPTS_VALUE && FPicture.PTS > 0)
    Target += FPicture.PTS;
  return Seek(Target, TSeekFlags()) && Decode(AStreamIndex);
}

bool TFFDecoder::DecodePreviousKeyFrame(int AStreamIndex) {
  if (!SelectVideoStream(AStreamIndex))
    return false;
  const int64_t FD = FrameDuration();
  int64_t R = 0;
  if (FPicture.PTS != AV_NOPTS_VALUE)
    R = FPicture.PTS;
  else if (FLastPTS != AV_NOPTS_VALUE)
    R = FLastPTS;
  else if (FFileHandle->duration != AV_NOPTS_VALUE)
    R = FFileHandle->duration;
  AVIOContext *Pb = FFileHandle->pb;
  const int64_t S = Pb ? IOPosition(Pb) : -1;

  // The limit on byte positions: not yet in use, armed to take the position
  // of the next seek, or that position.
  enum { lsUnset, lsArmed, lsPosition } LimitState = lsUnset;
  int64_t Limit = 0;

  for (int64_t N = 1;; ++N) {
    const int64_t P0 = Pb ? IOPosition(Pb) : -1;
    const bool BeforeStart = R < N * FD;
    if (!Seek(R - N * FD, TSeekFlags{sfBackward}))
      break;
    const int64_t P1 = Pb ? IOPosition(Pb) : -1;
    if (Pb) {
      // The seek moved but did not land before where the search started:
      // the key frame found is the current one; try further back.
      if (!BeforeStart && S >= 1 && P1 >= S && P1 != P0)
        continue;
      if (LimitState == lsArmed) {
        LimitState = lsPosition;
        Limit = P1;
      } else if (LimitState == lsPosition && Limit > 0 && P1 >= Limit && !BeforeStart) {
        continue;
      }
    }
    if (LimitState == lsUnset)
      LimitState = lsArmed;

    if (Decode(AStreamIndex)) {
      const int64_t T = FPicture.PTS;
      if (T < R || T < 1 || (T == R && BeforeStart))
        return true;
      // A seek before the start gives the first picture of the stream; when
      // even that comes after the reference, no earlier key frame exists and
      // further passes would only repeat it.
      if (BeforeStart)
        break;
      if (T >= R && LimitState == lsPosition && Limit > P1)
        LimitState = lsArmed;
    } else if (BeforeStart || FEOF) {
      break;
    }
  }
  FLastErrMsg = "Could not seek to the previous key-frame. " + FLastErrMsg;
  return false;
}

bool TFFDecoder::DecodePreviousFrame(int AStreamIndex) {
  if (!SelectVideoStream(AStreamIndex))
    return false;
  int64_t R = 0;
  if (FPicture.PTS != AV_NOPTS_VALUE)
    R = FPicture.PTS;
  else if (FLastPTS != AV_NOPTS_VALUE)
    R = FLastPTS;
  const int64_t G = R - 2 * FrameDuration();
  int64_t M = AV_NOPTS_VALUE;

  if (!DecodePreviousKeyFrame(AStreamIndex))
    return false;
  for (;;) {
    if (FPicture.PTS != AV_NOPTS_VALUE && G < FPicture.PTS)
      return true;
    if (!Decode(AStreamIndex))
      return false;
    if (FPicture.PTS < R)
      M = FPicture.PTS;
    else if (FPicture.PTS == R && DecodePreviousKeyFrame(AStreamIndex))
      break;
  }
  if (M != AV_NOPTS_VALUE)
    while (Decode(AStreamIndex) && FPicture.PTS < M) {
    }
  return true;
}

bool TFFDecoder::CopyToBitmap(TBitmap &ABitmap) {
  if (!FPicture.Ready) {
    ReportError(LevelError, "picture not ready, please decode first");
    return false;
  }
  if (FFormatConv->PictureToRGB(FPicture.Picture.data, FPicture.Picture.linesize,
                                static_cast<AVPixelFormat>(FPicture.PixFmt), FPicture.Width,
                                FPicture.Height, true)) {
    ABitmap.Assign(*FFormatConv->Bitmap());
    return true;
  }
  ABitmap.SetSize(FPicture.Width, FPicture.Height);
  ABitmap.Fill(RGBColor(0, 0, 0));
  ReportError(LevelError, FFormatConv->LastErrMsg());
  return false;
}

const TDIB *TFFDecoder::GetBitmapPtr() {
  if (!FPicture.Ready) {
    ReportError(LevelError, "picture not ready, please decode first");
    return nullptr;
  }
  if (!FFormatConv->PictureToRGB(FPicture.Picture.data, FPicture.Picture.linesize,
                                 static_cast<AVPixelFormat>(FPicture.PixFmt), FPicture.Width,
                                 FPicture.Height, false)) {
    ReportError(LevelError, FFormatConv->LastErrMsg());
    return nullptr;
  }
  return FFormatConv->DIB();
}

} // namespace ostrelix
