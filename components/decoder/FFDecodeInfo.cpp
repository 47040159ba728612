// The decoder's description of the open file: stream and program records
// and the file information text.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "../foundation/AVCodecStubs.h"
#include "../foundation/AVFormatStubs.h"
#include "../foundation/AVUtilStubs.h"
#include "../foundation/MyUtils.h"
#include "FFDecode.h"
#include "FFDecodePrivate.h"

namespace ostrelix {

using namespace decoder_detail;

// Turns the open AVFormatContext in FFileHandle into records for callers and into one multi-line
// text. The getters follow one pattern: without an open file, or for an index that doesn't fit,
// they report through ReportError or ReportErrorFmt and hand back a default-constructed result.
// The three stream getters share LookupStream for choosing and checking the stream, and
// FillStreamTimes or CodecNameOf for common fields. GetFileInfoText checks the handle and then
// runs BuildFileInfo, which collects lines from FormatStreamLine and FormatMetadataLines and joins
// them. These helpers use FFileHandle unchecked, so that check has to come first.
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
  // A negative index is an error here, unlike in LookupStream, where it asks for the first stream
  // of a kind.
  if (Index < 0 || Index >= static_cast<int>(FFileHandle->nb_programs)) {
    ReportErrorFmt(LevelError, "program index #%d is invalid.", Index);
    return Result;
  }
  const AVProgram *P = FFileHandle->programs[Index];
  Result.id = P->id;
  Result.flags = P->flags;
  Result.discard = P->discard;
  // The indexes are copied out, so this list doesn't depend on the program's own array staying
  // alive.
  Result.stream_index.assign(P->stream_index, P->stream_index + P->nb_stream_indexes);
  Result.nb_stream_indexes = P->nb_stream_indexes;
  const AVDictionaryEntry *E = nullptr;
  // Passing the previous entry back in makes each call continue after it; null ends the walk. An
  // entry without a value is stored with an empty one.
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

// The three stream getters all name codecs through here, so they follow the same FGetLongCodecName
// setting.
std::string TCustomDecoder::CodecNameOf(const AVCodecParameters *APar) {
  return CodecNameText(APar, false, FGetLongCodecName);
}

namespace {

// Raw times in the stream's time base and their microsecond forms, which
// stay -1 where the raw value has none.
void FillStreamTimes(AVStream *AStream, int64_t &AStart, int64_t &ADuration, int64_t &AStartScaled,
                     int64_t &ADurationScaled) {
  // The raw values are handed over as they are, so an unknown time reaches the caller as
  // AV_NOPTS_VALUE.
  AStart = AStream->start_time;
  ADuration = AStream->duration;
  // Must run before the rescaling below, which divides by the denominator. It changes the stream
  // itself: n/0 becomes n/n, one second per tick, and 0/0 becomes 0/1. With a normal base of
  // 1/90000, a start of 180000 scales to 2000000 microseconds.
  FixTimeBase(AStream);
  if (AStart != AV_NOPTS_VALUE)
    AStartScaled = av_rescale_q(AStart, AStream->time_base, MicroBase);
  if (ADuration != AV_NOPTS_VALUE)
    ADurationScaled = av_rescale_q(ADuration, AStream->time_base, MicroBase);
}

} // namespace

// Finds the stream for a getter, or reports why there is none and returns null. A negative AIndex
// stands for AFirstIndex. The stream still belongs to FFileHandle, so the pointer must not be
// freed or kept after the file is closed.
AVStream *TCustomDecoder::LookupStream(int AIndex, int AFirstIndex, AVMediaType AType,
                                       const char *ATypeName) {
  if (!FFileHandle) {
    ReportError(LevelWarning, "file not loaded.");
    return nullptr;
  }
  if (AIndex < 0) {
    AIndex = AFirstIndex;
    // Still negative means that no first stream of this kind is known, which gets its own message
    // instead of an invalid index.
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
  // The default index goes through this check too, so a getter can rely on the kind of stream it
  // receives.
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
  // The ratio set on the stream wins over the one in the codec parameters; a numerator of 0 means
  // that it is unknown.
  Result.SAR =
      Stream->sample_aspect_ratio.num != 0 ? Stream->sample_aspect_ratio : Par->sample_aspect_ratio;
  if (Result.SAR.den != 0)
    Result.SampleAspectRatio = static_cast<float>(Result.SAR.num) / Result.SAR.den;
  if (Result.SAR.num != 0 && Result.SAR.den != 0 && Par->height > 0) {
    // Display ratio is width times SAR over height times SAR. 720x576 with SAR 16:15 gives
    // 11520:8640, reduced to 4:3. The products are taken in 64 bits because they can exceed an
    // int, and av_reduce keeps both terms within 1048576.
    av_reduce(&Result.DAR.num, &Result.DAR.den, int64_t(Par->width) * Result.SAR.num,
              int64_t(Par->height) * Result.SAR.den, 1024 * 1024);
    if (Result.DAR.den != 0)
      Result.DisplayAspectRatio = static_cast<float>(Result.DAR.num) / Result.DAR.den;
  }
  // The fallback is taken unchecked, so the result can still have a zero term when neither rate is
  // known.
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
  // Bitmap is tested first and gives 0, text gives 1. With neither property, or with no descriptor
  // for the codec, SubFormat keeps its initial value.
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
  // Container times are already in microseconds, so nothing is rescaled. An unknown start stays
  // AV_NOPTS_VALUE, whereas an unknown duration becomes -1.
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
  // Both the input format and its name may be null; either case gives an empty string without a
  // report.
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
  return Guarded(MethodName("GetFileInfoText()"), std::string(), [&] { return BuildFileInfo(); });
}

// Appends a heading and one or more lines per entry to ALines, indented by AIndent. BuildFileInfo
// uses it for the file, chapters, programs and streams.
void TCustomDecoder::FormatMetadataLines(std::vector<std::string> &ALines, AVDictionary *ADict,
                                         const std::string &AIndent) {
  const int Count = av_dict_count(ADict);
  // The language tag is left out of the list, so a dictionary holding just that tag must not leave
  // a heading with nothing below it. FormatStreamLine shows a stream's language in its own line.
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
      // Copies text up to the next control character. A carriage return becomes a space, a line
      // feed starts a new line with a blank key column, and backspace, vertical tab and form feed
      // are dropped. So "a\r\nb" gives "a " and, aligned below it, "b".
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
      // Steps over the control character but not over the terminator, where the loop has to stop.
      if (*P)
        ++P;
    }
    ALines.push_back(Line);
  }
}

// Builds the one-line description of a stream. AIndex must be a valid stream index, as it is used
// unchecked.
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

  // This context is never opened; it is filled from the parameters because avcodec_string
  // describes a context.
  TCodecContextPtr Codec(avcodec_alloc_context3(nullptr));
  // Stays 0/0 when the context can't be set up, and ValidRate then drops the "tbc" entry below.
  AVRational CodecTimeBase{0, 0};
  if (Codec && avcodec_parameters_to_context(Codec.get(), Par) >= 0) {
    if (FFileHandle->dump_separator) {
      // The old string is freed before its pointer is replaced, and the new one is a duplicate, so
      // the two contexts never share one allocation.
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

  // Adds the stream's ratio just where it differs from the codec's, which the codec text already
  // covers.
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
    // A time base is seconds per tick, so its inverse is shown: 1/90000 gives 90000. ValidRate
    // keeps a zero term out of both divisions.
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
  // Flags are tested independently, so a stream can get several texts, in table order, such as "
  // (default) (forced)".
  for (const auto &D : Dispositions)
    if (Stream->disposition & D.Flag)
      Line += D.Text;

  // Needed before the two time texts below, which convert with this base.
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
  // Formats marked AVFMT_NOFILE don't use the I/O context, so it isn't asked for a size. A
  // negative avio_size is an error code and counts as 0.
  if (Ctx->pb && !(Ctx->iformat && (Ctx->iformat->flags & AVFMT_NOFILE)))
    Size = std::max<int64_t>(avio_size(Ctx->pb), 0);
  // Second try, by name on disk. If this fails as well, the size is given as 0.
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
  // Whole kilobits, rounded down: 128500 gives "128 kb/s".
  Duration +=
      Ctx->bit_rate <= 0 ? std::string("N/A") : Format("%" PRId64 " kb/s", Ctx->bit_rate / 1000);
  Lines.push_back(Duration);

  for (unsigned I = 0; I < Ctx->nb_chapters; ++I) {
    const AVChapter *Ch = Ctx->chapters[I];
    // Each chapter has its own time base; a start of 5000 at 1/1000 prints as 5.000000 seconds.
    Lines.push_back(Format("Chapter #%u: ", I) +
                    Format("start %.6f, ", Ch->start * av_q2d(Ch->time_base)) +
                    Format("end %.6f", Ch->end * av_q2d(Ch->time_base)));
    FormatMetadataLines(Lines, Ch->metadata, "  ");
  }

  // Marks streams already listed under a program, so that the last loop adds just the others. A
  // stream belonging to two programs is listed under both.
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
        // Skips a program entry that points past the stream array, which would otherwise be read
        // out of bounds here and in Printed.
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
  // Without programs nothing is marked, and this loop lists all streams in file order.
  for (unsigned I = 0; I < Ctx->nb_streams; ++I) {
    if (Printed[I])
      continue;
    Lines.push_back(FormatStreamLine(static_cast<int>(I)));
    FormatMetadataLines(Lines, Ctx->streams[I]->metadata, "  ");
  }

  std::string Text;
  for (size_t I = 0; I < Lines.size(); ++I) {
    // The line break goes between lines, so the text doesn't end with one.
    if (I > 0)
      Text += "\r\n";
    Text += Lines[I];
  }
  return Text;
}

} // namespace ostrelix
