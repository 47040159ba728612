// The decoder component: opens one media file (or borrows a format context
// the application opened), describes its format, programs and streams, and
// decodes pictures and audio synchronously in the caller's thread: seeking,
// stepping by key frames and back by one frame, pictures to bitmaps, audio
// converted to one requested PCM layout and handed out in pieces of any size.
//
// Threads: a decoder is used by one thread at a time (normally the main
// thread). The read time-out callback runs in that thread inside the media
// libraries' blocking calls; OnBeforeFindStreamInfo may be handed to the main
// thread and waited for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../foundation/FFBaseComponent.h"
#include "../foundation/FFLoad.h"
#include "../logging/FFLog.h"
#include "../platform/Graphics.h"
#include "../utilities/FFDeleters.h"
#include "../utilities/FFUtils.h"

namespace ostrelix {

using TBeforeFindStreamInfoEvent =
    std::function<void(TObject *Sender, AVFormatContext *AFormatContext)>;

struct TFileStreamInfo {
  int64_t StartTime = AV_NOPTS_VALUE; // microseconds
  int64_t Duration = -1;              // microseconds
  int32_t BitRate = -1;
  int32_t Year = -1;
  int32_t Track = -1;
  std::string Title;
  std::string Author;
  std::string Copyright;
  std::string Comment;
  std::string Album;
  std::string Genre;
};

struct TAudioStreamInfo {
  std::string Language;
  std::string CodecName;
  int64_t StartTime = -1;       // stream time base
  int64_t Duration = -1;        // stream time base
  int64_t StartTimeScaled = -1; // microseconds
  int64_t DurationScaled = -1;  // microseconds
  int32_t BitRate = -1;
  int32_t Channels = -1;
  int32_t SampleRate = -1;
  int32_t SampleFormat = -1; // AVSampleFormat
};

struct TVideoStreamInfo {
  std::string Language;
  std::string CodecName;
  int64_t StartTime = -1;
  int64_t StartTimeScaled = -1;
  int64_t Duration = -1;
  int64_t DurationScaled = -1;
  int32_t BitRate = -1;
  int32_t Height = -1;
  int32_t Width = -1;
  float SampleAspectRatio = -1.0f;
  float DisplayAspectRatio = -1.0f;
  AVRational SAR{0, 1};
  AVRational DAR{0, 1};
  int32_t PixFmt = -1; // AVPixelFormat
  AVRational FrameRate{0, 1};
};

struct TSubtitleStreamInfo {
  std::string Language;
  std::string CodecName;
  int32_t SubFormat = -1; // 0 bitmap, 1 text, -1 unknown
};

// A self-contained copy of one program of the file: it holds its own stream
// list and metadata, so it stays valid after the file is closed.
struct TAVProgram {
  int id = -1;
  int flags = -1;
  int discard = AVDISCARD_NONE;
  std::vector<unsigned int> stream_index;
  unsigned int nb_stream_indexes = 0;
  std::vector<std::pair<std::string, std::string>> metadata;
  int program_num = 0;
  int pmt_pid = 0;
  int pcr_pid = 0;
  int pmt_version = 0;
  int64_t start_time = 0;
  int64_t end_time = 0;
  int64_t pts_wrap_reference = 0;
  int pts_wrap_behavior = 0;
};

// Plane pointers and line sizes of a picture.
struct TPicture {
  uint8_t *data[4] = {nullptr, nullptr, nullptr, nullptr};
  int linesize[4] = {0, 0, 0, 0};
};

// One decoded picture. Buffer and Picture point into storage owned by the
// decoder; they stay valid until the next decode, seek or CloseFile.
struct TFrameInfo {
  int32_t PixFmt = -1;
  int32_t Width = -1;
  int32_t Height = -1;
  bool IsKeyFrame = false;
  bool IsInterlaced = false;
  bool IsTopFieldFirst = false;
  int32_t PictureType = 0;      // AVPictureType
  int64_t PTS = AV_NOPTS_VALUE; // microseconds from the stream start
  int64_t OriginalDTS = AV_NOPTS_VALUE;
  int64_t OriginalPTS = AV_NOPTS_VALUE;
  int32_t StreamIndex = -1;
  int64_t Position = -1;
  bool Ready = false;
  TPicture Picture;
  uint8_t *Buffer = nullptr;
  int32_t Size = 0;
  AVFrame *Frame = nullptr; // the decoder's frame; borrowed
};

// One block of converted audio. Buffer is owned by the decoder and valid
// until the next audio decode, seek or CloseFile.
struct TWaveInfo {
  int32_t Channels = 0;
  int32_t SampleRate = 0;
  int32_t SampleFormat = AV_SAMPLE_FMT_NONE;
  int32_t BytesPerSample = 0;
  int32_t BytesPerSecond = 0;
  int64_t PTS = AV_NOPTS_VALUE; // microseconds from the stream start
  int64_t OriginalDTS = AV_NOPTS_VALUE;
  int64_t OriginalPTS = AV_NOPTS_VALUE;
  int32_t StreamIndex = -1;
  bool Ready = false;
  uint8_t *Buffer = nullptr;
  int32_t Size = 0;
  int64_t Duration = AV_NOPTS_VALUE; // microseconds
};

enum TSeekFlag { sfBackward, sfByte, sfAny, sfFrame };

// A set of TSeekFlag; bit n stands for the member with ordinal n, which is
// also the media libraries' seek flag value (1, 2, 4, 8).
class TSeekFlags {
public:
  constexpr TSeekFlags() = default;
  constexpr TSeekFlags(std::initializer_list<TSeekFlag> AItems) {
    for (TSeekFlag F : AItems)
      FBits |= 1 << F;
  }
  constexpr bool Contains(TSeekFlag F) const { return (FBits >> F) & 1; }
  constexpr int Bits() const { return FBits; }
  constexpr TSeekFlags Toggled(TSeekFlag F) const {
    TSeekFlags R = *this;
    R.FBits ^= 1 << F;
    return R;
  }

private:
  int FBits = 0;
};

enum TDecodeType { dtBoth, dtVideo, dtAudio };
enum TDecodeResult { drVideo, drAudio, drError };

// The open file and its description. Used by one thread at a time (the one
// that opens the file); all fields belong to that thread, FLastRead is also
// read by InterruptCallback, which runs in the same thread.
class TCustomDecoder : public TFFBaseComponent {
public:
  explicit TCustomDecoder(TComponent *AOwner = nullptr);
  ~TCustomDecoder() override;

  std::string ClassName() const override { return "TCustomDecoder"; }

  bool LoadAVLib(const std::string &APath);
  bool AVLibLoaded() const;
  // Closes the own file first. While files of other components are open the
  // libraries stay loaded and LastErrMsg says so.
  void UnloadAVLib();

  bool LoadFile(const std::string &AFileName, const std::string &AFormatName = std::string());
  virtual void CloseFile();

  bool opt_default(const std::string &opt, const std::string &arg);
  bool DefaultOptions(const std::string &AOptions);

  bool IsAudioStream(int AStreamIndex);
  bool IsVideoStream(int AStreamIndex);
  bool IsSubtitleStream(int AStreamIndex);

  TAVProgram GetProgrames(int Index);
  TAudioStreamInfo GetAudioStreamInfos(int Index);
  TVideoStreamInfo GetVideoStreamInfos(int Index);
  TSubtitleStreamInfo GetSubtitleStreamInfos(int Index);
  TFileStreamInfo GetFileStreamInfo();
  std::string GetFileInfoText();
  std::string GetFileName();
  std::string GetFormatName();
  std::string GetFormatLongName();

  // Properties.
  AVFormatContext *FileHandle() const { return FFileHandle; }
  // Borrows AValue: the context must outlive its use by this decoder, which
  // never closes or seeks it.
  virtual void SetFileHandle(AVFormatContext *AValue);
  const std::string &LastErrMsg() const { return FLastErrMsg; }
  const std::string &ForceFormat() const { return FForceFormat; }
  int64_t FileSize() const { return FFileSize; }
  int32_t StreamCount() const { return FStreamCount; }
  int32_t ProgramCount() const { return FProgramCount; }
  int32_t AudioStreamCount() const { return FAudioStreamCount; }
  int32_t VideoStreamCount() const { return FVideoStreamCount; }
  int32_t SubtitleStreamCount() const { return FSubtitleStreamCount; }
  int32_t FirstAudioStreamIndex() const { return FFirstAudioStreamIndex; }
  int32_t FirstVideoStreamIndex() const { return FFirstVideoStreamIndex; }
  int32_t FirstSubtitleStreamIndex() const { return FFirstSubtitleStreamIndex; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool AValue) { FTriggerEventInMainThread = AValue; }
  bool EventsInMainThread() const override { return FTriggerEventInMainThread; }
  bool GetLongCodecName() const { return FGetLongCodecName; }
  void SetGetLongCodecName(bool AValue) { FGetLongCodecName = AValue; }
  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo() const {
    return FOnBeforeFindStreamInfo.Get();
  }
  void SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent AValue) {
    FOnBeforeFindStreamInfo.Set(std::move(AValue));
  }

  std::string FileName() { return GetFileName(); }
  std::string FormatName() { return GetFormatName(); }
  std::string FormatLongName() { return GetFormatLongName(); }
  TFileStreamInfo FileStreamInfo() { return GetFileStreamInfo(); }
  std::string FileInfoText() { return GetFileInfoText(); }
  TAudioStreamInfo FirstAudioStreamInfo() { return GetAudioStreamInfos(-1); }
  TVideoStreamInfo FirstVideoStreamInfo() { return GetVideoStreamInfos(-1); }
  TSubtitleStreamInfo FirstSubtitleStreamInfo() { return GetSubtitleStreamInfos(-1); }
  TAVProgram Programs(int Index) { return GetProgrames(Index); }
  TAudioStreamInfo AudioStreamInfos(int Index) { return GetAudioStreamInfos(Index); }
  TVideoStreamInfo VideoStreamInfos(int Index) { return GetVideoStreamInfos(Index); }
  TSubtitleStreamInfo SubtitleStreamInfos(int Index) { return GetSubtitleStreamInfos(Index); }

protected:
  // Keeps AText in LastErrMsg and logs it at the level converted from the
  // media libraries' numeric ALevel.
  void ReportError(int ALevel, const std::string &AText);
  void ReportErrorFmt(int ALevel, const char *AFormat, ...) __attribute__((format(printf, 3, 4)));
  void Log(TLogLevel ALevel, const std::string &AText);
  void UpdateStreamCounts();
  // Called at the end of a successful LoadFile, before the options are reset.
  virtual void FileLoaded() {}
  // Marks the start of a blocking read for the time-out.
  void TouchLastRead();

  // Runs AWork at the boundary of a public method: an exception of the
  // media or option layers (never one of the misuse checks, which run
  // before) is reported at error level as "APrefix: text" and the method
  // answers AFailure.
  template <typename TResult, typename TWork>
  TResult Guarded(const std::string &APrefix, TResult AFailure, TWork &&AWork) noexcept {
    try {
      return AWork();
    } catch (const std::exception &E) {
      ReportCaught(APrefix, E.what());
    } catch (...) {
      ReportCaught(APrefix, "unexpected failure");
    }
    return AFailure;
  }
  void ReportCaught(const std::string &APrefix, const char *AText) noexcept;
  // "TFFDecoder.AMethod"
  std::string MethodName(const char *AMethod) const { return ClassName() + "." + AMethod; }

  // Runs inside the media libraries' blocking I/O; must not throw.
  static int InterruptCallback(void *AOpaque) noexcept;

  AVFormatContext *FFileHandle = nullptr; // owned when FOwnHandle
  std::unique_ptr<TFFOptions> FOptions;
  bool FOwnHandle = false;
  std::string FLastErrMsg;
  std::string FForceFormat;
  int64_t FFileSize = -1;
  int32_t FStreamCount = -1;
  int32_t FProgramCount = -1;
  int32_t FAudioStreamCount = -1;
  int32_t FVideoStreamCount = -1;
  int32_t FSubtitleStreamCount = -1;
  int32_t FFirstAudioStreamIndex = -1;
  int32_t FFirstVideoStreamIndex = -1;
  int32_t FFirstSubtitleStreamIndex = -1;
  std::atomic<bool> FTriggerEventInMainThread{true};
  bool FGetLongCodecName = true;
  int64_t FLastRead = 0; // monotonic microseconds; INT64_MAX disables the time-out
  TEventSlot<void(TObject *, AVFormatContext *)> FOnBeforeFindStreamInfo{
      this, "OnBeforeFindStreamInfo"};
  std::string FDefaultOptions;
  // The time-out was logged for the blocking call that FLastRead started.
  bool FTimeoutLogged = false;
  // Held while FFileHandle is set: the libraries stay loaded under it.
  TLibraryUse FLibraryUse;

private:
  bool LoadFileUnguarded(const std::string &AFileName, const std::string &AFormatName);
  bool DefaultOptionsUnguarded(const std::string &AOptions);
  // The stream exists and is of AType; a missing file or bad index is reported.
  bool IsStreamKind(int AStreamIndex, AVMediaType AType);
  // The stream of AType at AIndex (-1: AFirstIndex), or nullptr after
  // reporting why there is none; ATypeName names the type in the messages.
  AVStream *LookupStream(int AIndex, int AFirstIndex, AVMediaType AType, const char *ATypeName);
  std::string BuildFileInfo();
  void FormatMetadataLines(std::vector<std::string> &ALines, AVDictionary *ADict,
                           const std::string &AIndent);
  std::string FormatStreamLine(int AIndex);
  std::string CodecNameOf(const AVCodecParameters *APar);
};

// Decoding on top of the description: the same single caller thread owns
// the codec contexts, frames, filter graph, resampler and buffers.
class TFFDecoder : public TCustomDecoder {
public:
  explicit TFFDecoder(TComponent *AOwner = nullptr);
  ~TFFDecoder() override;

  std::string ClassName() const override { return "TFFDecoder"; }

  void CloseFile() override;

  bool Decode(int AStreamIndex = -1);
  TDecodeResult Decode(TDecodeType AType);
  bool DecodeAudio(int AStreamIndex = -1);
  // Bytes of converted audio copied into ABuffer (at most ACount, never more
  // than what is left of the current block), or -1 when no block can be
  // decoded. Without ABuffer nothing is consumed.
  int32_t ReadAudio(uint8_t *ABuffer, int32_t ACount, int AStreamIndex = -1);
  bool DecodeNextKeyFrame(int AStreamIndex = -1);
  bool DecodePreviousFrame(int AStreamIndex = -1);
  bool DecodePreviousKeyFrame(int AStreamIndex = -1);
  bool Seek(int64_t APTS, TSeekFlags ASeekFlags = TSeekFlags());
  // The picture shown at APTS (microseconds from the start): the first whose
  // time is past APTS less half a frame, or the last one when the stream
  // ends before. Seeks back to the key frame before it and decodes on from
  // there; without video filters the pictures before it are neither kept
  // nor, when no other picture refers to them, decoded at all.
  bool DecodeAt(int64_t APTS, int AStreamIndex = -1);
  bool CopyToBitmap(TBitmap &ABitmap);
  // The converter's description of the converted picture, or nullptr.
  const TDIB *GetBitmapPtr();

  int BitmapBitsPixel() const;
  void SetBitmapBitsPixel(int AValue);
  // The end-of-stream property; EOF itself is a macro of the C library.
  bool Eof() const { return FEOF; }
  const TFrameInfo &FrameInfo() const { return FPicture; }
  int64_t Position();
  const std::string &VideoFilters() const { return Fvfilters; }
  void SetVideoFilters(const std::string &AValue) { Fvfilters = AValue; }
  const TWaveInfo &WaveInfo() const { return FWaveInfo; }
  int32_t DesireAudioChannels() const { return FDesireAudioChannels; }
  void SetDesireAudioChannels(int32_t AValue);
  int32_t DesireAudioSampleRate() const { return FDesireAudioSampleRate; }
  void SetDesireAudioSampleRate(int32_t AValue);
  AVSampleFormat DesireAudioSampleFormat() const { return FDesireAudioSampleFormat; }
  void SetDesireAudioSampleFormat(AVSampleFormat AValue);

  // The open decoders (nullptr when none); for inspection.
  AVCodecContext *VideoCodec() const { return FVideoDecoder.Context(); }
  AVCodecContext *AudioCodec() const { return FAudioDecoder.Context(); }

protected:
  void FileLoaded() override;

private:
  enum TReadResult { rrFailed, rrVideo, rrAudio };

  void ResetFrameInfo();
  void ResetWaveInfo();
  void FreeResampler();
  bool CheckSeekable();
  bool SelectVideoStream(int AIndex);
  bool SelectAudioStream(int AIndex);
  int64_t FrameDuration() const;
  bool OpenVideoDecoder(int AIndex);
  bool OpenAudioDecoder(int AIndex);
  bool OpenDecoder(int AIndex, TStreamDecoder &ADecoder);
  // Streams this read does not decode are skipped by the demuxer.
  void DiscardUnreadStreams(bool AVideo, bool AAudio);
  TReadResult ReadLoop(const std::string &AMethod, bool AVideo, bool AAudio,
                       bool AFailOnAudioError);
  int ReceiveVideoFrame();
  int ReceiveAudioBlock(bool AFailOnError);
  bool AppendAudio(int AOffset, const uint8_t *AData, int ABytes);
  int ConfigureDecoderVideoFilters(const std::string &AFilters, AVStream *AStream);
  bool FillFrameInfo(AVFrame *AFrame);
  // The frame's time in microseconds from the stream's start, or
  // AV_NOPTS_VALUE when it carries none.
  int64_t PictureTime(const AVFrame *AFrame);
  // Skips the pictures whose time is at or before ALast (microseconds),
  // and lets the decoder skip those of them no picture refers to;
  // AV_NOPTS_VALUE ends it.
  void SkipPicturesUpTo(int64_t ALast);
  bool DecodeAtUnguarded(int64_t APTS);
  int ConvertAudioFrame(int AOffset, AVFrame *AFrame);
  void FreeFilterGraph();
  void RestartDecoders();
  bool SeekUnguarded(int64_t APTS, TSeekFlags ASeekFlags);

  // All fields belong to the caller's thread.
  TStreamDecoder FVideoDecoder;
  std::unique_ptr<TFormatConverter> FFormatConv;
  int32_t FDesireVideoIndex = -1;
  TFramePtr FDecodedFrame;
  TFramePtr FFilteredFrame;
  bool FEOF = false;
  bool FEOFpkt = false;
  TFrameInfo FPicture;
  TAVMemPtr<uint8_t> FPictureBuffer;
  int32_t FPictureBufSize = 0;
  int64_t FLastPTS = AV_NOPTS_VALUE;
  int64_t FSkipPicturesUpTo = AV_NOPTS_VALUE; // DecodeAt's pictures to pass by
  std::string Fvfilters;
  std::string Flast_vfilters;
  AVFilterContext *Fbuffersink_ctx = nullptr; // owned by Ffilter_graph
  AVFilterContext *Fbuffersrc_ctx = nullptr;  // owned by Ffilter_graph
  TFilterGraphPtr Ffilter_graph;
  TWaveInfo FWaveInfo;
  int32_t FDesireAudioChannels = 2;
  int32_t FDesireAudioSampleRate = 44100;
  AVSampleFormat FDesireAudioSampleFormat = AV_SAMPLE_FMT_S16;
  int32_t FDesireAudioIndex = -1;
  TStreamDecoder FAudioDecoder;
  TAudioConverter FAudioConv;
  TFramePtr FAudioDecodedFrame;
  TAVMemPtr<uint8_t> FAudioBuffer;
  int32_t FAudioSize = 0;
  int32_t FRemainsAudioSize = 0;
  AVRational FFrameRate{0, 0};
  int32_t FSeekIndex = -1;
  bool FMultiFrameLogged = false;
};

} // namespace ostrelix
