/*
 * Opens a media file, or takes over a format context for inspection, and turns the file's packets
 * into pictures and blocks of interleaved audio. TCustomDecoder looks after library loading,
 * options, the file handle and the stream counts; TFFDecoder adds stream selection, one decoder
 * each for video and audio, and the loop that drives them. A decode call selects its streams, then
 * ReadLoop takes what the decoders hold before it reads more packets, and leaves the result in
 * FPicture or FWaveInfo. A file must be loaded first, and choosing a different stream drops the
 * result of the old one.
 */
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
#include "FFDecodePrivate.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

namespace ostrelix {

using namespace decoder_detail;

// ==== TCustomDecoder =======================================================

TCustomDecoder::TCustomDecoder(TComponent *AOwner)
    : TFFBaseComponent(AOwner), FOptions(std::make_unique<TFFOptions>()) {
  // Without a file this only sets the counts to -1 and calls no library, so a decoder can be
  // constructed before the libraries are loaded.
  UpdateStreamCounts();
}

TCustomDecoder::~TCustomDecoder() {
  TCustomDecoder::CloseFile();
}

bool TCustomDecoder::LoadAVLib(const std::string &APath) {
  return Guarded(MethodName("LoadAVLib()"), false, [&] {
    FFLoader.SetLibraryPath(APath);
    // The option defaults are built only after a successful load; on failure the loader's text
    // becomes the last error.
    const bool Result = FFLoader.Load(DecoderLibraries);
    if (Result)
      FOptions->init_opts();
    else
      FLastErrMsg = FFLoader.LastErrMsg();
    return Result;
  });
}

bool TCustomDecoder::AVLibLoaded() const {
  return FFLoader.Loaded(DecoderLibraries);
}

void TCustomDecoder::UnloadAVLib() {
  // The own file cannot outlive the libraries; files of other components
  // make the loader refuse.
  CloseFile();
  FFLoader.Unload(DecoderLibraries);
  // CloseFile has already given back this decoder's own use, which would otherwise be counted
  // here.
  if (FFLoader.Loaded(avUtil) && TLibraryUse::Count() > 0)
    ReportError(LevelWarning, FFLoader.LastErrMsg());
}

// Runs inside LoadFile's catch handlers, so a second exception must not escape. A null text is
// replaced, because a string cannot be built from a null pointer.
void TCustomDecoder::ReportCaught(const std::string &APrefix, const char *AText) noexcept {
  try {
    ReportError(LevelError, APrefix + ": " + (AText ? AText : ""));
  } catch (...) {
    // Logging failed too; the text is kept where possible.
  }
}

void TCustomDecoder::Log(TLogLevel ALevel, const std::string &AText) {
  GetLogger()->Log(this, ALevel, AText);
}

// The text is stored before it is logged, so it is available even if the logger throws.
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

// Restarts the time limit, in microseconds of a clock that ignores changes of the system time, and
// allows one more timeout message. Called just before library calls that may block.
void TCustomDecoder::TouchLastRead() {
  FLastRead = av_gettime_relative();
  FTimeoutLogged = false;
}

// The libraries poll this during blocking I/O; 1 aborts the operation. An FLastRead of INT64_MAX
// or a timeout of 0 or less switches the check off, and an FLastRead of 0 is logged as a
// cancellation. The timeout is in milliseconds: 5000 becomes 5000000 microseconds, widened first
// because 32 bits would overflow above 2147483 ms.
int TCustomDecoder::InterruptCallback(void *AOpaque) noexcept {
  try {
    auto *Self = static_cast<TCustomDecoder *>(AOpaque);
    if (!Self || Self->FLastRead == INT64_MAX || Self->FReadTimeout <= 0)
      return 0;
    if (av_gettime_relative() - Self->FLastRead <= int64_t(Self->FReadTimeout) * 1000)
      return 0;
    // The libraries poll again after we said stop (closing, retrying);
    // once per blocking call is enough for the log.
    if (!Self->FTimeoutLogged) {
      Self->FTimeoutLogged = true;
      Self->Log(llInfo, Self->FLastRead == 0 ? "connecting/reading canceled"
                                             : "connecting/reading timeout");
    }
    return 1;
  } catch (...) {
    // The media libraries cannot take an exception; abort the pending I/O.
    return 1;
  }
}

bool TCustomDecoder::LoadFile(const std::string &AFileName, const std::string &AFormatName) {
  // Stands outside the try block, so an exception from this check reaches the caller, while
  // failures of the opening itself become a result of false.
  FFLoader.CheckLibAV(DecoderLibraries);
  try {
    return LoadFileUnguarded(AFileName, AFormatName);
  } catch (const std::exception &E) {
    ReportCaught(AFileName, E.what());
  } catch (...) {
    ReportCaught(AFileName, "unexpected failure");
  }
  // A failed open ends closed, and its options do not stay for the next.
  try {
    // Has its own try block so that CloseFile below is reached even when resetting the options
    // throws.
    FOptions->init_opts();
  } catch (...) {
  }
  CloseFile();
  return false;
}

bool TCustomDecoder::LoadFileUnguarded(const std::string &AFileName,
                                       const std::string &AFormatName) {
  CloseFile();
  // Options are built here only if there are none yet; otherwise those set before the call would
  // be lost.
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
  // The context is allocated by hand because the callback must be in place before
  // avformat_open_input does its first I/O.
  Context->interrupt_callback.callback = &TCustomDecoder::InterruptCallback;
  Context->interrupt_callback.opaque = this;
  // Set before opening, so CloseFile undoes both on failure. FFileHandle is still null then, which
  // keeps CloseFile away from the context that avformat_open_input has already freed.
  FOwnHandle = true;
  FLibraryUse = TLibraryUse::Acquire();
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
  // An empty key with this flag matches every entry, and passing the previous entry moves on to
  // the next. What is left was not used by the format; it is logged and does not fail the load.
  while ((Entry = av_dict_get(FormatOpts, "", Entry, AV_DICT_IGNORE_SUFFIX)))
    Log(llError, Format("Option %s not found, ignored.", Entry->key));
  av_dict_free(&FormatOpts);

  // Lets av_read_frame answer EAGAIN when an input has nothing yet, which ReadLoop reports as "no
  // data".
  FFileHandle->flags |= AVFMT_FLAG_NONBLOCK;

  FOnBeforeFindStreamInfo.Raise(this, FFileHandle);

  // Taken before probing, because the option array has one entry per stream known now. Probing can
  // add streams, and looping to the new count would run past the array.
  const unsigned ProbeCount = FFileHandle->nb_streams;
  AVDictionary **ProbeOpts = stream_probe_opts(FFileHandle, FOptions->codec_opts());
  // Opening and the event handler may have used up the time limit, so probing gets a fresh one.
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
  // Must precede init_opts: TFFDecoder's version reads the scaler flags from the options that the
  // next line resets.
  FileLoaded();
  FOptions->init_opts();
  FForceFormat = AFormatName;
  return true;
}

// Closes only a context this object opened; one set from outside is just forgotten. The function
// pointer is tested because the libraries may not be loaded, and their use is released last since
// closing needs them. Calling it again does no harm.
void TCustomDecoder::CloseFile() {
  if (FFileHandle && FOwnHandle && avformat_close_input)
    avformat_close_input(&FFileHandle);
  FFileHandle = nullptr;
  FOwnHandle = false;
  FLibraryUse.Release();
  UpdateStreamCounts();
}

// The caller keeps ownership of the context and must keep it alive while it is set here. The
// stream queries work on it, but CheckSeekable refuses to select or decode from it. Setting the
// current handle again changes nothing.
void TCustomDecoder::SetFileHandle(AVFormatContext *AValue) {
  if (AValue == FFileHandle)
    return;
  FFLoader.CheckLibAV(DecoderLibraries);
  CloseFile();
  FOwnHandle = false;
  FFileHandle = AValue;
  if (AValue)
    FLibraryUse = TLibraryUse::Acquire();
  Guarded(MethodName("SetFileHandle()"), 0, [&] {
    UpdateStreamCounts();
    return 0;
  });
}

bool TCustomDecoder::opt_default(const std::string &opt, const std::string &arg) {
  if (!AVLibLoaded()) {
    ReportError(LevelError, "FFmpeg libraries not loaded.");
    return false;
  }
  return Guarded(MethodName("opt_default()"), false,
                 [&] { return FOptions->opt_default(opt, arg) == 0; });
}

bool TCustomDecoder::DefaultOptions(const std::string &AOptions) {
  return Guarded(MethodName("DefaultOptions()"), false,
                 [&] { return DefaultOptionsUnguarded(AOptions); });
}

bool TCustomDecoder::DefaultOptionsUnguarded(const std::string &AOptions) {
  // Remembered before parsing, so the text stays even if an option is refused. An empty text
  // succeeds and leaves options set earlier as they are.
  FDefaultOptions = AOptions;
  if (AOptions.empty())
    return true;
  Log(llInfo, "ParseOptions: " + AOptions);

  return WalkDefaultOptions(
      AOptions,
      [this](const char *AName, const char *AValue) { return opt_default(AName, AValue); },
      [this](const char *) {
        Log(llError, "Invalid option found while parsing options, ignore\n");
      });
}

// A value of -1 means that no file is set, while 0 means that the file has no such stream or that
// its size is unknown.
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
  // Formats flagged NOFILE do not read through pb, so its size is not asked for. When this yields
  // nothing, the size on disk is used, provided the name is an existing file.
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

// The result is false both for a stream of another kind and for a missing file or a bad index;
// only the latter two report an error.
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
  return Guarded(MethodName("IsAudioStream()"), false,
                 [&] { return IsStreamKind(AStreamIndex, AVMEDIA_TYPE_AUDIO); });
}

bool TCustomDecoder::IsVideoStream(int AStreamIndex) {
  return Guarded(MethodName("IsVideoStream()"), false,
                 [&] { return IsStreamKind(AStreamIndex, AVMEDIA_TYPE_VIDEO); });
}

bool TCustomDecoder::IsSubtitleStream(int AStreamIndex) {
  return Guarded(MethodName("IsSubtitleStream()"), false,
                 [&] { return IsStreamKind(AStreamIndex, AVMEDIA_TYPE_SUBTITLE); });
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

// A negative answer leaves the converter's present scaler flags alone.
void TFFDecoder::FileLoaded() {
  if (FOptions->FetchSwsFlags() >= 0)
    FFormatConv->Setsws_flags(FOptions->sws_flags());
}

// The source and sink belong to the graph and die with it, so their pointers are cleared at the
// same time.
void TFFDecoder::FreeFilterGraph() {
  Ffilter_graph.reset();
  Fbuffersrc_ctx = nullptr;
  Fbuffersink_ctx = nullptr;
}

// Both decoders start afresh from the next packet (a seek, or input that
// came back after its end).
void TFFDecoder::RestartDecoders() {
  FVideoDecoder.Flush();
  FAudioDecoder.Flush();
}

void TFFDecoder::ResetFrameInfo() {
  // The time of the picture being dropped is kept. After a picture at 40000, FLastPTS becomes
  // 40000, and a second reset leaves it so because the picture no longer has a time.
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
  // Cleared together with the graph, so the remembered filter text never describes a graph that is
  // gone.
  Flast_vfilters.clear();
  FreeFilterGraph();
}

// Drops the current block and describes the next one by the desired output format. FAudioBuffer
// keeps its memory for reuse; only the record's pointer to it is cleared.
void TFFDecoder::ResetWaveInfo() {
  FWaveInfo.Channels = FDesireAudioChannels;
  FWaveInfo.SampleRate = FDesireAudioSampleRate;
  FWaveInfo.SampleFormat = FDesireAudioSampleFormat;
  // The stub is null before the libraries are loaded, as it can be during construction; the sizes
  // are then 0.
  FWaveInfo.BytesPerSample =
      av_get_bytes_per_sample ? av_get_bytes_per_sample(FDesireAudioSampleFormat) : 0;
  // Channels and rate are bounded by the setters, so the product fits.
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
  FAudioConv.DropResampler();
}

void TFFDecoder::CloseFile() {
  FSeekIndex = -1;
  FDesireVideoIndex = -1;
  FFrameRate = AVRational{0, 0};
  FEOF = false;
  FEOFpkt = false;
  ResetFrameInfo();
  // Must follow ResetFrameInfo, which copies the last picture's time into this field.
  FLastPTS = AV_NOPTS_VALUE;
  FDesireAudioIndex = -1;
  ResetWaveInfo();
  FRemainsAudioSize = 0;
  FAudioConv.Reset();
  // The decoders were opened on streams of this file, so they are closed before the base class
  // frees it.
  FVideoDecoder.Close();
  FAudioDecoder.Close();
  FMultiFrameLogged = false;
  TCustomDecoder::CloseFile();
}

void TFFDecoder::SetDesireAudioChannels(int32_t AValue) {
  if (AValue == FDesireAudioChannels)
    return;
  // The converter judges the new value first; if it refuses, the old setting and the current block
  // stay.
  if (!FAudioConv.SetOutput(AValue, FDesireAudioSampleRate, FDesireAudioSampleFormat)) {
    ReportError(LevelError, FAudioConv.LastErrMsg());
    return;
  }
  FDesireAudioChannels = AValue;
  // The current block has the old layout, so it is dropped, along with any bytes ReadAudio had not
  // handed out yet.
  ResetWaveInfo();
}

void TFFDecoder::SetDesireAudioSampleRate(int32_t AValue) {
  if (AValue == FDesireAudioSampleRate)
    return;
  if (!FAudioConv.SetOutput(FDesireAudioChannels, AValue, FDesireAudioSampleFormat)) {
    ReportError(LevelError, FAudioConv.LastErrMsg());
    return;
  }
  FDesireAudioSampleRate = AValue;
  ResetWaveInfo();
}

void TFFDecoder::SetDesireAudioSampleFormat(AVSampleFormat AValue) {
  // All audio of a block is handed out as one interleaved run of bytes; a
  // planar format would need one buffer per channel, so its interleaved
  // twin is used.
  if (av_get_packed_sample_fmt && av_sample_fmt_is_planar(AValue))
    AValue = av_get_packed_sample_fmt(AValue);
  // Compared after the planar format was replaced, so asking for s16p while s16 is set changes
  // nothing and keeps the current block.
  if (AValue == FDesireAudioSampleFormat)
    return;
  FAudioConv.SetOutput(FDesireAudioChannels, FDesireAudioSampleRate, AValue);
  FDesireAudioSampleFormat = AValue;
  ResetWaveInfo();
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

// The two refusals differ: without a file the answer is false, but a handle set from outside
// raises an exception. The decode methods call this before entering Guarded, so that exception
// reaches their caller.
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
  // A negative index means the stream already selected or, if there is none, the first video
  // stream.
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
  // Selecting the current stream again keeps its picture, filter graph and frame rate.
  if (AIndex != FDesireVideoIndex) {
    ResetFrameInfo();
    if (ValidRate(Stream->avg_frame_rate)) {
      FFrameRate = Stream->avg_frame_rate;
    } else {
      // Without an average rate the decoder's own idea of the rate is only
      // known once it is open; the container's base rate stands in.
      const AVCodecContext *Open =
          FVideoDecoder.StreamIndex() == AIndex ? FVideoDecoder.Context() : nullptr;
      if (Open && Open->framerate.den != 0) {
        const AVRational Codec = Open->framerate;
        const AVRational Base = Stream->r_frame_rate;
        // The decoder's rate is taken only if it equals the container's rate times the ticks per
        // frame. With 25/1 and 2 ticks, a codec rate of 50/1 is used; 30/1 would be logged and
        // 25/1 used.
        if (Codec.den == Base.den && Codec.num == Base.num * Open->ticks_per_frame) {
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
  // The resampler may still hold samples of the old stream, which must not leak into the new one.
  if (AIndex != FDesireAudioIndex) {
    ResetWaveInfo();
    FreeResampler();
    FDesireAudioIndex = AIndex;
    // Shared with SelectVideoStream: it names the stream that was selected last, of either kind.
    FSeekIndex = AIndex;
  }
  return true;
}

// Microseconds per frame, rounded down: 30000/1001 gives 33366. Without a usable rate the result
// is that of 25 frames per second.
int64_t TFFDecoder::FrameDuration() const {
  if (FFrameRate.num != 0 && FFrameRate.den != 0)
    return int64_t(FFrameRate.den) * 1000000 / FFrameRate.num;
  return 40000;
}

// A decoder already open on this stream is kept with its state, so successive calls continue where
// the last one stopped.
bool TFFDecoder::OpenDecoder(int AIndex, TStreamDecoder &ADecoder) {
  if (ADecoder.IsOpen() && ADecoder.StreamIndex() == AIndex)
    return true;
  const int Ret = ADecoder.Open(FFileHandle, AIndex, FOptions->codec_opts());
  if (Ret == AVERROR_DECODER_NOT_FOUND) {
    ReportErrorFmt(LevelError, "Unsupported codec (id=%d) for input file stream #%d",
                   FFileHandle->streams[AIndex]->codecpar->codec_id, AIndex);
    return false;
  }
  if (Ret < 0) {
    ReportErrorFmt(LevelError, "Error while opening codec for input file stream #%d", AIndex);
    return false;
  }
  return true;
}

bool TFFDecoder::OpenVideoDecoder(int AIndex) {
  const AVCodecParameters *Par = FFileHandle->streams[AIndex]->codecpar;
  OSTRELIX_ASSERT(Par->codec_type == AVMEDIA_TYPE_VIDEO);
  if (Par->width == 0 || Par->height == 0) {
    ReportError(LevelError, "frame size of codec is invalid.");
    return false;
  }
  return OpenDecoder(AIndex, FVideoDecoder);
}

bool TFFDecoder::OpenAudioDecoder(int AIndex) {
  OSTRELIX_ASSERT(FFileHandle->streams[AIndex]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO);
  // Allows the multiple-frames warning once more for a newly opened decoder. The test must come
  // before OpenDecoder, after which the decoder would already be open on this stream.
  if (!(FAudioDecoder.IsOpen() && FAudioDecoder.StreamIndex() == AIndex))
    FMultiFrameLogged = false;
  return OpenDecoder(AIndex, FAudioDecoder);
}

// Makes the demuxer drop packets nobody asked for. Set anew for each ReadLoop, since one call may
// want video and the next audio; packets of the other stream passed on the way are not kept.
void TFFDecoder::DiscardUnreadStreams(bool AVideo, bool AAudio) {
  for (unsigned I = 0; I < FFileHandle->nb_streams; ++I) {
    const int Index = static_cast<int>(I);
    const bool Read =
        (AVideo && Index == FDesireVideoIndex) || (AAudio && Index == FDesireAudioIndex);
    FFileHandle->streams[I]->discard = Read ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }
}

// Copies ABytes of converted audio to AOffset of the block.
bool TFFDecoder::AppendAudio(int AOffset, const uint8_t *AData, int ABytes) {
  // The buffer only grows. With 4096 bytes allocated, adding 2048 at offset 4096 enlarges it to
  // 6144, and later smaller blocks reuse that memory.
  if (AOffset + ABytes > FAudioSize) {
    uint8_t *Grown = static_cast<uint8_t *>(
        av_realloc(FAudioBuffer.get(), static_cast<size_t>(AOffset + ABytes)));
    // On failure the old memory is untouched and still owned by FAudioBuffer. On success
    // av_realloc has already dealt with it, so ownership is released before reset, which would
    // otherwise free it a second time.
    if (!Grown) {
      ReportError(LevelError, "av_fast_malloc() failed");
      return false;
    }
    (void)FAudioBuffer.release();
    FAudioBuffer.reset(Grown);
    FAudioSize = AOffset + ABytes;
  }
  if (ABytes > 0)
    std::memcpy(FAudioBuffer.get() + AOffset, AData, static_cast<size_t>(ABytes));
  // Set again after each append, because growing can move the buffer and leave earlier pointers
  // dangling.
  FWaveInfo.Buffer = FAudioBuffer.get();
  FWaveInfo.Size = AOffset + ABytes;
  return true;
}

// Converts AFrame (nullptr: what the resampler still holds at the end) and
// appends it to the block at AOffset: the bytes added, or a negative code.
int TFFDecoder::ConvertAudioFrame(int AOffset, AVFrame *AFrame) {
  const uint8_t *Data = nullptr;
  const int Bytes = AFrame ? FAudioConv.Convert(AFrame, Data) : FAudioConv.Flush(Data);
  if (AFrame && FAudioConv.InputChanged()) {
    const TAudioFormat &Old = FAudioConv.PreviousInput();
    Log(llInfo, Format("Audio stream #%d frame changed from %d Hz %s %d channels to %d Hz %s %d "
                       "channels",
                       FDesireAudioIndex, Old.SampleRate, SampleFormatName(Old.Format).c_str(),
                       Old.Channels(), AFrame->sample_rate,
                       SampleFormatName(AFrame->format).c_str(), AFrame->ch_layout.nb_channels));
  }
  if (Bytes < 0) {
    switch (FAudioConv.Status()) {
    case TAudioConverter::csSetupFailed:
    case TAudioConverter::csInitFailed: {
      if (FAudioConv.Status() == TAudioConverter::csInitFailed)
        Log(llFatal, "swr_init() failed");
      const TAudioFormat &In = FAudioConv.Input();
      ReportErrorFmt(LevelError, "Can not resample %d Hz %s %d channels to %d Hz %s %d channels",
                     In.SampleRate, SampleFormatName(In.Format).c_str(), In.Channels(),
                     FDesireAudioSampleRate, SampleFormatName(FDesireAudioSampleFormat).c_str(),
                     FDesireAudioChannels);
      return -1;
    }
    default:
      ReportError(LevelError, FAudioConv.LastErrMsg());
      return Bytes;
    }
  }
  if (FAudioConv.ResamplerCreated()) {
    const TAudioFormat &In = FAudioConv.Input();
    Log(llInfo, Format("need resample %d Hz %s %d channels to %d Hz %s %d channels", In.SampleRate,
                       SampleFormatName(In.Format).c_str(), In.Channels(), FDesireAudioSampleRate,
                       SampleFormatName(FDesireAudioSampleFormat).c_str(), FDesireAudioChannels));
  }
  if (!AppendAudio(AOffset, Data, Bytes))
    return AVERROR(ENOMEM);
  return Bytes;
}

// Takes everything the audio decoder can give without more input and
// converts it into one block: 1 a block is ready, 0 nothing yet, negative a
// failure that ends the call (reported). A decode error is logged and counted;
// it ends the call when AFailOnError or when the error budget is spent.
int TFFDecoder::ReceiveAudioBlock(bool AFailOnError) {
  ResetWaveInfo();
  if (!FAudioDecodedFrame)
    FAudioDecodedFrame.reset(av_frame_alloc());
  if (!FAudioDecodedFrame)
    return AVERROR(ENOMEM);
  // Noted before the loop consumes output. Several frames in a row are normal while draining, so
  // the warning below applies only to ordinary decoding.
  const bool Draining = FAudioDecoder.State() != TStreamDecoder::dsDecoding;
  int Offset = 0;
  int Frames = 0;
  int64_t FirstTime = AV_NOPTS_VALUE;
  int64_t FirstDTS = AV_NOPTS_VALUE;
  int64_t FirstPTS = AV_NOPTS_VALUE;
  AVFrame *Frame = FAudioDecodedFrame.get();
  for (;;) {
    av_frame_unref(Frame);
    const int Ret = FAudioDecoder.ReceiveFrame(Frame);
    // Zero means the decoder needs more input; a positive result means that Frame has been filled.
    if (Ret == 0)
      break;
    if (Ret == AVERROR_EOF) {
      // The decoder is drained: the resampler gives its filter delay.
      const int Bytes = ConvertAudioFrame(Offset, nullptr);
      if (Bytes < 0)
        return Bytes;
      Offset += Bytes;
      break;
    }
    if (Ret < 0) {
      const std::string Text = GetErrorText(
          Ret, Format("Error while decoding audio stream #%d", FDesireAudioIndex).c_str());
      // Without AFailOnError the loop tries again, since good frames may follow a damaged one; the
      // error budget keeps that from going on forever.
      if (AFailOnError || FAudioDecoder.ErrorBudgetSpent()) {
        av_frame_unref(Frame);
        ReportError(LevelError, Text);
        return Ret;
      }
      Log(llError, Text);
      continue;
    }
    // The block starts with the first frame, so only that frame's times count. The best-effort
    // time is preferred, then the presentation time, then the packet's decoding time.
    if (Frames++ == 0) {
      FirstTime = Frame->best_effort_timestamp != AV_NOPTS_VALUE ? Frame->best_effort_timestamp
                                                                 : Frame->pts;
      if (FirstTime == AV_NOPTS_VALUE)
        FirstTime = Frame->pkt_dts;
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
  if (Frames > 1 && !Draining && !FMultiFrameLogged) {
    FMultiFrameLogged = true;
    Log(llWarning, Format("Multiple frames in a packet from stream %d", FDesireAudioIndex));
  }
  // Frames may have arrived without producing output, because the resampler can hold samples back;
  // the caller then reads on.
  if (Offset <= 0)
    return 0;

  AVStream *Stream = FFileHandle->streams[FDesireAudioIndex];
  // Times are made relative to the stream's start before conversion. With a time base of 1/48000,
  // a frame at 96000 and a start of 48000, PTS is 1000000 microseconds. OriginalPTS and
  // OriginalDTS stay in stream units.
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
  // Computed in floating point and rounded, so the product cannot overflow an integer. For 4096
  // bytes of 16-bit stereo at 44100 Hz the result is 23220 microseconds.
  if (FWaveInfo.BytesPerSample > 0 && FDesireAudioSampleRate > 0 && FDesireAudioChannels > 0)
    FWaveInfo.Duration =
        std::llround(double(FWaveInfo.Size) * 1000000.0 / FWaveInfo.BytesPerSample /
                     FDesireAudioSampleRate / FDesireAudioChannels);
  return 1;
}

// Runs until one picture or one audio block is ready, and reads a packet only when the wanted
// decoders have nothing to give. FEOFpkt means input has stopped and the decoders are draining;
// FEOF means the end was also reported. Both outlive the call, so a drain can spread over several
// calls.
TFFDecoder::TReadResult TFFDecoder::ReadLoop(const std::string &AMethod, bool AVideo, bool AAudio,
                                             bool AFailOnAudioError) {
  const std::string Where = MethodName(AMethod.c_str());
  if (FEOF && FEOFpkt) {
    ReportErrorFmt(LevelInfo, "%s: stream eof reached.", Where.c_str());
    return rrFailed;
  }
  if (AVideo && !OpenVideoDecoder(FDesireVideoIndex))
    return rrFailed;
  if (AAudio && !OpenAudioDecoder(FDesireAudioIndex))
    return rrFailed;
  DiscardUnreadStreams(AVideo, AAudio);

  TPacketPtr Packet(av_packet_alloc());
  if (!Packet) {
    ReportError(LevelError, GetErrorText(AVERROR(ENOMEM)));
    return rrFailed;
  }
  // The error budgets bound the work of one call.
  FVideoDecoder.ResetErrors();
  FAudioDecoder.ResetErrors();
  for (;;) {
    if (FEOFpkt) {
      if (AVideo)
        FVideoDecoder.StartDrain();
      if (AAudio)
        FAudioDecoder.StartDrain();
    }
    // What the decoders hold comes before new input: a packet may carry
    // several pictures, and after the end of input the drain gives them all.
    if (AVideo && FVideoDecoder.State() != TStreamDecoder::dsEnded) {
      const int Ret = ReceiveVideoFrame();
      // Video is asked first, so when both kinds are ready the picture is returned and the audio
      // waits in its decoder for a later call.
      if (Ret == 1)
        return rrVideo;
      if (Ret == PictureNotStored) {
        ReportError(LevelError,
                    GetErrorText(AVERROR(ENOMEM), Format("%s: cannot keep the picture of "
                                                         "stream #%d",
                                                         Where.c_str(), FDesireVideoIndex)
                                                      .c_str()));
        return rrFailed;
      }
      // A damaged picture: the decoder may still hold good ones.
      if (Ret < 0 && Ret != AVERROR_EOF && !FVideoDecoder.ErrorBudgetSpent())
        continue;
    }
    if (AAudio && FAudioDecoder.State() != TStreamDecoder::dsEnded) {
      const int Ret = ReceiveAudioBlock(AFailOnAudioError);
      if (Ret > 0)
        return rrAudio;
      if (Ret < 0)
        return rrFailed;
    }
    // While draining, no packet is read until each wanted decoder has ended, or its last output
    // would be missed.
    if (FEOFpkt && ((AVideo && FVideoDecoder.State() != TStreamDecoder::dsEnded) ||
                    (AAudio && FAudioDecoder.State() != TStreamDecoder::dsEnded)))
      continue;

    TouchLastRead();
    const int Ret = av_read_frame(FFileHandle, Packet.get());
    // Neither end flag is set here, so the caller can simply repeat the call once data has
    // arrived.
    if (Ret == AVERROR(EAGAIN)) {
      ReportErrorFmt(LevelInfo, "%s: no data, please try again.", Where.c_str());
      return rrFailed;
    }
    if (Ret < 0) {
      if (!FEOFpkt) {
        // End of input (or a read failure): the decoders still hold what
        // their delay kept back; drain them all before reporting the end.
        FEOFpkt = true;
        continue;
      }
      // Reached when reading fails again after the drain. A real end sets FEOF, and later calls
      // fail at once; another error leaves FEOF clear, so the next call tries to read again.
      if (Ret != AVERROR(EPIPE) && Ret != AVERROR_EOF &&
          !(FFileHandle->pb && avio_feof(FFileHandle->pb))) {
        ReportError(LevelInfo, GetErrorText(Ret, (Where + ": read error").c_str()));
        return rrFailed;
      }
      ReportErrorFmt(LevelInfo, "%s: stream eof reached.", Where.c_str());
      FEOF = true;
      return rrFailed;
    }
    if (FEOFpkt) {
      // The input grew or recovered after the drain: decode it afresh.
      RestartDecoders();
      FEOFpkt = false;
    }

    if (AVideo && Packet->stream_index == FDesireVideoIndex) {
      // Damaged pictures are skipped (and counted); reading goes on. A
      // refused packet is held back by the decoder until output is taken.
      FVideoDecoder.SendPacket(Packet.get());
    } else if (AAudio && Packet->stream_index == FDesireAudioIndex) {
      const int Sent = FAudioDecoder.SendPacket(Packet.get());
      if (Sent < 0) {
        const std::string Text = GetErrorText(
            Sent, Format("Error while decoding audio stream #%d", FDesireAudioIndex).c_str());
        if (AFailOnAudioError || FAudioDecoder.ErrorBudgetSpent()) {
          av_packet_unref(Packet.get());
          ReportError(LevelError, Text);
          return rrFailed;
        }
        Log(llError, Text);
      }
    }
    // The same packet object is filled on the next turn, so its data must be released here.
    av_packet_unref(Packet.get());
  }
}

bool TFFDecoder::Decode(int AStreamIndex) {
  if (!CheckSeekable())
    return false;
  return Guarded(MethodName("Decode()"), false, [&] {
    if (!SelectVideoStream(AStreamIndex))
      return false;
    // A still image that was already decoded is handed out again instead of reading on to the end.
    // The selection comes first because changing the stream clears Ready.
    if (FPicture.Ready && FFileHandle->iformat &&
        strcasecmp(FFileHandle->iformat->name, "image2") == 0)
      return true;
    return ReadLoop("Decode() for video", true, false, false) == rrVideo;
  });
}

TDecodeResult TFFDecoder::Decode(TDecodeType AType) {
  if (!CheckSeekable())
    return drError;
  return Guarded(MethodName("Decode()"), drError, [&] {
    // A kind the file lacks is left out: asking for both on a file with only audio decodes audio.
    // The call fails only if nothing remains.
    const bool Video = AType != dtAudio && FVideoStreamCount > 0;
    const bool Audio = AType != dtVideo && FAudioStreamCount > 0;
    if (!Video && !Audio)
      return drError;
    if (Video && !SelectVideoStream(-1))
      return drError;
    if (Audio && !SelectAudioStream(-1))
      return drError;
    // The last argument makes an audio error end the call here, whereas DecodeAudio logs it and
    // goes on until the error budget is spent.
    switch (ReadLoop("Decode() for video and/or audio", Video, Audio, true)) {
    case rrVideo:
      return drVideo;
    case rrAudio:
      return drAudio;
    default:
      return drError;
    }
  });
}

bool TFFDecoder::DecodeAudio(int AStreamIndex) {
  if (!CheckSeekable())
    return false;
  return Guarded(MethodName("DecodeAudio()"), false, [&] {
    if (!SelectAudioStream(AStreamIndex))
      return false;
    FLastPTS = AV_NOPTS_VALUE;
    return ReadLoop("DecodeAudio()", false, true, false) == rrAudio;
  });
}

// Hands out the current block piece by piece and decodes a new one only when it is used up, which
// is also the only time AStreamIndex matters. With a block of 4096 bytes and a count of 3000, the
// calls return 3000, then 1096, and then a new block is decoded. Failure and end of input both
// give -1.
int32_t TFFDecoder::ReadAudio(uint8_t *ABuffer, int32_t ACount, int AStreamIndex) {
  if (FRemainsAudioSize <= 0) {
    if (!DecodeAudio(AStreamIndex))
      return -1;
    FRemainsAudioSize = FWaveInfo.Size;
  }
  if (ACount <= 0)
    return 0;
  const int32_t Count = std::min(ACount, FRemainsAudioSize);
  // A null buffer only asks how many bytes the call would give; nothing is consumed. Otherwise the
  // source offset is the part already handed out: 4096 - 1096 = 3000.
  if (ABuffer) {
    std::memcpy(ABuffer, FWaveInfo.Buffer + (FWaveInfo.Size - FRemainsAudioSize),
                static_cast<size_t>(Count));
    FRemainsAudioSize -= Count;
  }
  return Count;
}

} // namespace ostrelix
