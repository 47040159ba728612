// Shared media utilities: the option parser used by every component, the
// picture converter between media pictures and bitmaps, the system's own
// format registry, the text and guess helpers for media information, and
// sample mixing. The implementation is split by concern into FFUtils*.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../foundation/AVCodecStubs.h"
#include "../foundation/AVFormatStubs.h"
#include "../platform/Classes.h"
#include "../platform/Graphics.h"
#include "FFDeleters.h"

namespace ostrelix {

// ---- Option parser ---------------------------------------------------------
//
// The parser of option strings shared by the components: words are matched
// against an option table, values are converted and stored, and everything
// the table does not know is sorted into the media libraries' option
// dictionaries. A TFFOptions object is used by one thread at a time, the one
// that configures its component.

// Flags of an option table row; several may be combined.
enum : uint32_t {
  ofHasArg = 0x00001,   // takes the next word as its value
  ofBool = 0x00002,     // 32-bit 1, or 0 through the "no" prefix
  ofExpert = 0x00004,   // classification only
  ofString = 0x00008,   // newly allocated C string (av_strdup)
  ofVideo = 0x00010,    // classification only
  ofAudio = 0x00020,    // classification only
  ofInt = 0x00080,      // 32-bit signed integer
  ofFloat = 0x00100,    // 32-bit float
  ofSubtitle = 0x00200, // classification only
  ofInt64 = 0x00400,    // 64-bit integer
  ofExit = 0x00800,     // informational row: only the handler runs
  ofData = 0x01000,     // classification only
  ofPerFile = 0x02000,  // belongs to the file group
  ofOffset = 0x04000,   // target is a byte offset into the per-file record
  ofSpec = 0x08000,     // target (an offset) is a value list; name may carry ":spec"
  ofTime = 0x10000,     // duration parsed into 64-bit microseconds
  ofDouble = 0x20000,   // 64-bit float
  ofInput = 0x40000,    // allowed for input files
  ofOutput = 0x80000    // allowed for output files
};

// The code of "Option not found" (the media libraries' tagged error).
constexpr int OPTION_NOT_FOUND = AVERROR_OPTION_NOT_FOUND;

// A row handler: AObject is the table's object (nil for plain procedures), o
// the per-file record or nil, opt the option name as written, arg its value.
// Negative results are errors.
using TOptionHandlerCode = int (*)(void *AObject, void *o, const char *opt, const char *arg);
struct Tfunc_arg {
  void *Object;
  TOptionHandlerCode Code;
};

// Handler of a method: OptionMethod<&TMyEngine::opt_map>(this).
template <auto AMethod, typename TClass> Tfunc_arg OptionMethod(TClass *AObject) {
  return {AObject, [](void *AObj, void *o, const char *opt, const char *arg) -> int {
            return (static_cast<TClass *>(AObj)->*AMethod)(o, opt, arg);
          }};
}
// Handler of a plain procedure: OptionProc<&set_loglevel_option>().
template <int (*AProc)(void *, const char *, const char *)> Tfunc_arg OptionProc() {
  return {nullptr, [](void *, void *o, const char *opt, const char *arg) -> int {
            return AProc(o, opt, arg);
          }};
}

// Target of a row: dst_ptr for rows without ofOffset and ofSpec, off (byte
// offset into the per-file record) for rows with either, func_arg for rows
// of no value type.
union TOptionDefUnion {
  void *dst_ptr;
  size_t off;
  Tfunc_arg func_arg;
};

// One row; a table ends with a row whose name is nil.
// min and max bound a numeric row's value; both 0 means the whole range of
// the row's type.
struct TOptionDef {
  const char *name;
  uint32_t flags;
  TOptionDefUnion u;
  const char *help;
  const char *argname;
  double min = 0;
  double max = 0;
};

// One entry of a value list. A value list in a per-file record is a
// TSpecifierValue pointer immediately followed by an int32_t count; the
// entries and their strings (av_malloc'ed) belong to that record.
struct TSpecifierValue {
  char *specifier; // text after the first ":" of the option name, "" when none
  union {
    char *str;
    int32_t i;
    int64_t i64;
    float f;
    double dbl;
  } u;
};
static_assert(sizeof(TSpecifierValue) == 16, "value list entries are 16 bytes");

// One matched option. key and val point into the caller's word list (or at
// static texts), which must outlive the parse context.
struct TOption {
  const TOptionDef *opt;
  const char *key;
  const char *val;
};

struct TOptionGroup {
  TOption *opts;
  int32_t nb_opts;
  AVDictionary *codec_opts;
  AVDictionary *format_opts;
  AVDictionary *sws_dict;
  AVDictionary *swr_opts;
};

struct TOptionParseContext {
  TOptionGroup global_opts;
  TOptionGroup file_opts;
};

// The last error text of option handling. It is per thread: it means
// something only right after the call that set it, in the thread that made
// that call.
extern thread_local std::string LastOptionMessage;

class TFFOptions : public TObject {
public:
  TFFOptions();
  ~TFFOptions() override;
  TFFOptions(const TFFOptions &) = delete;
  TFFOptions &operator=(const TFFOptions &) = delete;
  std::string ClassName() const override { return "TFFOptions"; }

  void init_opts();
  void uninit_opts();
  // Sorts one media-library option into the codec, format, scaler or
  // resampler dictionary: 0 when taken, OPTION_NOT_FOUND when nobody knows
  // it, another negative code when its value is refused.
  int opt_default(const char *opt, const char *arg);
  int opt_default(const std::string &opt, const std::string &arg);
  void init_parse_context();
  void uninit_parse_context();
  // Parses argc words (the closing empty word not counted) against AOptions
  // into the parse context; optctx is the per-file record.
  int parse_options(void *optctx, int argc, char **argv, const TOptionDef *AOptions,
                    const char *inout, bool AReturnOnInvalidOption);
  int FetchSwsFlags();

  int sws_flags() const { return Fsws_flags; }
  AVDictionary *sws_dict() const { return Fsws_dict; }
  AVDictionary *swr_opts() const { return Fswr_opts; }
  AVDictionary *format_opts() const { return Fformat_opts; }
  AVDictionary *codec_opts() const { return Fcodec_opts; }
  TOptionParseContext *OptionParseContext() { return &Foctx; }

private:
  void close_option_group();

  int Fsws_flags;
  AVDictionary *Fsws_dict;
  AVDictionary *Fswr_opts;
  AVDictionary *Fformat_opts;
  AVDictionary *Fcodec_opts;
  TOptionParseContext Foctx;
};

// The row of AOptions named like AName up to its first ":", or the closing
// row (name nil) when there is none.
const TOptionDef *lookup_option(const TOptionDef *AOptions, const char *AName);
// Index of the word that gives option AName, or -1.
int scan_for_option(int argc, char **argv, const TOptionDef *AOptions, const char *AName);
void verify_option_table(const TOptionDef *AOptions);
// Applies "-loglevel" (or "-v") of the words before the real parse.
void early_loglevel(int argc, char **argv, const TOptionDef *AOptions);
int set_loglevel_option(void *o, const char *opt, const char *arg);
int apply_option_group(void *optctx, const TOptionGroup *g, const char *inout,
                       const char *AFileName, uint32_t AFlagFilter);
// 1 when the option took arg, 0 when not, negative on error.
int apply_single_option(void *optctx, const char *opt, const char *arg, const TOptionDef *AOptions);
int store_option_value(void *optctx, const TOptionDef *po, const char *opt, const char *arg);
// Reads a numeric option value the way the command-line tools do: decimal,
// exponent or hexadecimal, with an optional SI suffix (K, M, G, with "i" for
// powers of 1024 and a trailing "B" for bytes-to-bits), a sign where the
// range allows. ATypeFlag is ofInt, ofInt64, ofFloat or ofDouble (ofBool
// reads as ofInt); AMin and AMax bound the value (both 0: the type's range).
// Integer types must get a whole number. Raises the type's "Expected ..."
// text for what is not a number and "The value for ..." for a value out of
// range.
double parse_option_number(const char *opt, const char *arg, uint32_t ATypeFlag, double AMin,
                           double AMax);
// Grows an av_malloc'ed array to ANewSize zeroed elements; returns it.
void *enlarge_array(void *AArray, int AElemSize, int32_t &ASize, int ANewSize);
// >0 match, 0 no match, negative error. The format context must hold AStream.
int check_stream_specifier(AVFormatContext *s, AVStream *st, const char *spec);
// The options of opts that apply to st, specifiers resolved; the caller frees
// the result with av_dict_free.
AVDictionary *codec_opts_for_stream(AVDictionary *opts, AVCodecID codec_id, AVFormatContext *s,
                                    AVStream *st, const AVCodec *codec);
// One dictionary per stream (av_mallocz'ed array), nil without streams.
AVDictionary **stream_probe_opts(AVFormatContext *s, AVDictionary *codec_opts);
// The media libraries' text of ACode, "prefix: text" with a prefix.
void GetErrorText(std::string &AText, const char *APrefix, int ACode);
std::string GetErrorText(int ACode, const char *APrefix = nullptr);

// Splits AText into words by the command-line rules of option strings:
// blanks and tabs separate words outside double quotes; a run of backslashes
// before a quote yields half as many backslashes, and the quote toggles
// quoting when the run is even (two quotes in a row inside quotes give one
// literal quote) or is literal when it is odd; other backslashes are plain.
// Call it first with AArgv and AArgs nil to count, then with a block of
// ANumArgs pointers followed by ANumChars characters. The word list ends with
// one extra empty word, counted in ANumArgs: parse ANumArgs - 1 words.
void split_option_words(const char *AText, char **AArgv, char *AArgs, int &ANumArgs,
                        int &ANumChars);

// Walks the words of a default-option text ("-name value" pairs): AApply gets
// each name without its "-" and the following word (the empty text after the
// last word); any other word goes to AInvalidWord. False when AApply failed
// for one of them; the walk goes on regardless.
bool WalkDefaultOptions(const std::string &AOptions,
                        const std::function<bool(const char *AName, const char *AValue)> &AApply,
                        const std::function<void(const char *AWord)> &AInvalidWord);

// ---- Picture format converter ----------------------------------------------
//
// Moves pictures between the media libraries' pixel formats and TBitmap: a
// decoded picture is scaled (same size, other format) into an RGB buffer laid
// out like a bitmap row of the chosen depth and optionally copied into the
// converter's bitmap; an RGB buffer (from the bitmap or filled by the
// application) is scaled back into a picture of any format.
//
// The RGB buffer has the libraries' own layout: aligned, each row padded to
// that alignment (DIB().bmWidthBytes is the padded row size).
//
// Threads: one converter is used by one thread at a time, which does all of
// its work itself; the bitmap is plain memory and is not handed to the main
// thread.

// The bitmap depths a converter can produce: pf8bit to pf32bit.
using TBMPPixelFormat = TPixelFormat;

// Describes the RGB buffer the way a device-independent bitmap is described:
// type (0), size, bytes per row, planes (1), bits per pixel, the pixels.
struct TDIB {
  int32_t bmType;
  int32_t bmWidth;
  int32_t bmHeight;
  int32_t bmWidthBytes;
  uint16_t bmPlanes;
  uint16_t bmBitsPixel;
  void *bmBits;
};

// Plane pointers and line sizes of one picture (5.1 dropped AVPicture).
struct TAVPicture {
  uint8_t *data[4];
  int linesize[4];
};

class TFormatConverter : public TObject {
public:
  TFormatConverter();
  ~TFormatConverter() override;
  TFormatConverter(const TFormatConverter &) = delete;
  TFormatConverter &operator=(const TFormatConverter &) = delete;

  std::string ClassName() const override { return "TFormatConverter"; }

  // 8, 15, 16, 24 or 32 select the depth; reads back 8, 16, 16, 24 or 32.
  // Other values raise "Invalid BitsPixel %d".
  int BitsPixel() const { return FBitsPixel; }
  void SetBitsPixel(int AValue);
  // pf8bit to pf32bit; other values raise "Invalid PixelFormat %d".
  TBMPPixelFormat BMPPixFmt() const { return FBMPPixFmt; }
  void SetBMPPixFmt(TBMPPixelFormat AValue);
  // The media pixel format of the RGB buffer at the current depth.
  AVPixelFormat AVPixFmt() const { return FAVPixFmt; }
  // The converter owns the bitmap; it lives as long as the converter.
  TBitmap *Bitmap() const { return FBitmap.get(); }
  const TDIB *DIB() const { return &FDIB; }
  TDIB *GetDIB() { return &FDIB; }
  TAVPicture *RGBPicture() { return &FRGBPicture; }
  TAVPicture *GetRGBPicture() { return &FRGBPicture; }
  // Set once a conversion to RGB succeeded, nullptr before and after a
  // change of depth.
  TAVPicture *RGBPictureRef() const { return FRGBPictureRef; }
  // Scaler flags (SWS_*), 4 (bicubic) at first.
  int sws_flags() const { return Fsws_flags; }
  void Setsws_flags(int AValue) { Fsws_flags = AValue; }
  const std::string &LastErrMsg() const { return FLastErrMsg; }

  // Scales the picture into the RGB buffer (and into Bitmap when
  // AToBitmap). False with LastErrMsg when no scaler can be set up, also for
  // a format the scaler cannot read (AV_PIX_FMT_NONE among them).
  bool PictureToRGB(const uint8_t *const AData[], const int ALinesize[], AVPixelFormat APixFmt,
                    int AWidth, int AHeight, bool AToBitmap = true);
  // Copy the RGB buffer into Bitmap, or Bitmap into the RGB buffer. Both need
  // a successful PictureToRGB first (assertion otherwise).
  void RGBToBitmap();
  void BitmapToRGB();
  // Scales the RGB buffer into the target planes (same size). Needs a
  // successful PictureToRGB first (assertion otherwise). False with
  // LastErrMsg for a format the scaler cannot write.
  bool RGBToPicture(uint8_t *const AData[], const int ALinesize[], AVPixelFormat APixFmt,
                    int AWidth, int AHeight);

private:
  void ApplyDepth();
  // Lays the RGB picture out for AWidth x AHeight, growing the buffer when
  // needed. False with LastErrMsg.
  bool AllocateRGBPicture(int AWidth, int AHeight);
  // Copies the shared rows between the RGB buffer and the bitmap.
  void CopyRows(bool AToBitmap);

  AVPixelFormat FAVPixFmt = AV_PIX_FMT_NONE;
  int FBitsPixel = 0;
  std::unique_ptr<TBitmap> FBitmap;
  uint8_t *FScanLine = nullptr; // first scan line of FBitmap, fetched before copying
  TBMPPixelFormat FBMPPixFmt = pf32bit;
  TDIB FDIB{};
  TAVMemPtr<uint8_t> FRGBBuffer;
  int FRGBBufSize = 0;
  TAVPicture FRGBPicture{};
  TAVPicture *FRGBPictureRef = nullptr;
  int Fsws_flags = SWS_BICUBIC;
  TSwsContextPtr FtoRGB_convert_ctx;
  TSwsContextPtr FfromRGB_convert_ctx;
  std::string FLastErrMsg;
};

// ---- Own format registry ---------------------------------------------------
//
// Formats that this system defines itself (the wave and frame input adapters'
// demuxers). Filled once, normally at start-up, and read afterwards; a lock
// keeps a late registration safe all the same.

// Appends AFormat unless it is already registered; the record must outlive
// every use of the registry (the adapters' records are static).
void RegisterInputFormat(const AVInputFormat *AFormat);
void RegisterOutputFormat(const AVOutputFormat *AFormat);
// The first registered format whose name equals AName exactly (case matters);
// nullptr when there is none or AName is nullptr.
const AVInputFormat *FindInputFormat(const char *AName);
const AVOutputFormat *FindOutputFormat(const char *AName);
// Option class "FFFormatContext": given to a format context opened with a
// registered format, so the format's private options stay reachable; also
// searched for format options after the media library's own class.
extern const AVClass FormatContextClass;

// ---- File names ------------------------------------------------------------

// The image codec of a file name judged by its extension (as the image2
// format does), AV_CODEC_ID_NONE (0) when it is no image name.
int IsImageSequenceName(const char *AFileName);
// A file name as the media libraries take it: UTF-8 (image names would be
// in the ANSI code page, which is UTF-8 here), at most 2047 bytes.
std::string FileNameToMedia(const std::string &AFileName);
std::string FileNameFromMedia(const char *AFileName);

// ---- Texts -------------------------------------------------------------------

// "none" for no codec, the descriptor's name ("name(long name)" with
// ALong), else the encoder's or decoder's, else "unknown_codec".
std::string CodecNameText(AVCodecID ACodecID, bool AEncoder, bool ALong);
std::string CodecNameText(const AVCodecContext *AContext, bool AEncoder, bool ALong);
std::string CodecNameText(const AVCodecParameters *AParams, bool AEncoder, bool ALong);
std::string MediaTypeText(AVMediaType AType);
std::string PictureTypeText(AVPictureType AType);
// "hh:mm:ss.mmm" of microseconds (hours not limited), "N/A" for NOPTS.
std::string TimeText(int64_t AMicroseconds);
// TimeText of a value in ATimeBase.
std::string TimeBaseTimeText(int64_t AValue, AVRational ATimeBase);
// "s.uuuuuu" (with "-" when negative) of a value in ATimeBase; "" for NOPTS.
std::string StartTimeText(int64_t AValue, AVRational ATimeBase);
// "29.97 fps", "25 fps", "90k tbn", "0.0010 fps".
std::string RateText(double AValue, const std::string &AUnit);
// "UTC" or "UTC+hh:mm"/"UTC-hh:mm" of the local time zone now.
std::string UtcOffsetText();
// Seconds since 1970 (UTC) as a local date-time value (days since 1899-12-30).
double UnixTimeToLocal(int64_t ASeconds);
// A byte count for people: "%d Byte" up to 1024, then KB, MB and GB with two
// decimals (1025 gives "1.00 KB", 1048576 gives "1024.00 KB").
std::string SizeText(int64_t ABytes);

// ---- Audio samples ---------------------------------------------------------

// Adds ASize / 2 signed 16-bit samples of ASource, scaled by AVolume / 128,
// into ADestination with saturation. Volume 0 leaves the destination as it is.
void MixSamples16(const void *ASource, void *ADestination, int ASize, int AVolume);

// ---- Other helpers ---------------------------------------------------------

// The entry's value, or ADefault when ADict has no entry AKey.
std::string DictValue(const AVDictionary *ADict, const char *AKey, const std::string &ADefault);
constexpr uint32_t MakeTag(uint8_t A, uint8_t B, uint8_t C, uint8_t D) {
  return static_cast<uint32_t>(A) | (static_cast<uint32_t>(B) << 8) |
         (static_cast<uint32_t>(C) << 16) | (static_cast<uint32_t>(D) << 24);
}
// The stream's sample aspect ratio when it has one, else the frame's (the
// stream parameters' without a frame); an invalid ratio counts as 0/1.
AVRational GuessSampleAspectRatio(AVFormatContext *AFormat, AVStream *AStream, AVFrame *AFrame);
// The stream's frame rate, corrected for field-based codecs and for base
// rates far above the average one.
AVRational GuessFrameRate(AVFormatContext *AFormat, AVStream *AStream);
// Clockwise degrees to turn the stored picture for display, in [0, 360); 0
// without a display matrix. Logs a warning for angles not near 90 multiples.
double StreamRotation(const AVStream *AStream);

// ==== Decoding core ========================================================
//
// The pieces every component that decodes needs once: one stream's decoder
// with its send/receive state, and the converter of decoded audio into one
// requested PCM layout. Both hold no locks: an owner uses each object from
// one thread at a time (the decoder component from its caller's thread, an
// engine or player from the thread that decodes that stream).

// Streams and their decoders -------------------------------------------------

// The codec context of one input stream and the state of feeding it:
//
//   dsIdle      no decoder open
//   dsDecoding  packets go in, frames come out
//   dsDraining  the input ended: the empty packet went in (or goes in once a
//               held-back packet got in) and the decoder gives what it holds
//   dsEnded     the decoder said it has nothing more; Flush starts it again
//
// A packet the decoder refuses (it still holds output, typically after a
// decode error) is held back and sent by the next ReceiveFrame, once output
// was taken. Decode errors are counted; a caller bounds its work with
// ErrorBudgetSpent. The stream and its format context are borrowed: they
// must outlive the open decoder.
class TStreamDecoder {
public:
  enum TState { dsIdle, dsDecoding, dsDraining, dsEnded };
  static constexpr int DefaultErrorBudget = 64;

  TStreamDecoder();
  ~TStreamDecoder();
  TStreamDecoder(const TStreamDecoder &) = delete;
  TStreamDecoder &operator=(const TStreamDecoder &) = delete;

  // Opens the decoder of the stream's codec with the options of ACodecOpts
  // that apply to the stream (specifiers resolved). Without a "threads"
  // option it decodes with automatic frame and slice threading. 0, or
  // AVERROR_DECODER_NOT_FOUND when no decoder exists for the codec, or the
  // media library's code of the failed open; the decoder stays closed then.
  // AForcedCodec replaces the codec's default decoder. With AUnusedOption
  // given, an option the decoder did not take fails the open with
  // AVERROR_OPTION_NOT_FOUND and its name in *AUnusedOption.
  int Open(AVFormatContext *AFormat, int AStreamIndex, AVDictionary *ACodecOpts,
           const AVCodec *AForcedCodec = nullptr, std::string *AUnusedOption = nullptr);
  void Close();
  bool IsOpen() const { return FState != dsIdle; }
  AVCodecContext *Context() const { return FContext.get(); }
  int StreamIndex() const { return FStreamIndex; }
  TState State() const { return FState; }

  // 0 the packet went in; 1 the decoder must give output first: the packet's
  // data moved into the held-back packet (APacket is left empty); negative a
  // decode error, counted. AVERROR(EAGAIN) while a held-back packet still
  // waits (take output first); AVERROR_EOF once the drain started.
  int SendPacket(AVPacket *APacket);
  // The input ended: the decoder is to give out everything it holds.
  void StartDrain();
  // 1 a frame is in AFrame; 0 the decoder needs a packet; AVERROR_EOF the
  // decoder is drained (state dsEnded); another negative code a decode
  // error, counted (the decoder may still hold good frames). A decoder whose
  // error budget is spent while draining counts as drained.
  int ReceiveFrame(AVFrame *AFrame);
  // After a seek or a restart of the input: drops what the decoder holds and
  // the held-back packet, and decodes afresh.
  void Flush();
  bool HasHeldPacket() const { return FHeldPacket && FHeldPacket->size > 0; }
  // Packets whose time (stream time base) is below ALimit then decode without
  // the pictures no other picture refers to: a picture wanted at or after
  // ALimit comes out the same, with less work. AV_NOPTS_VALUE, Flush or
  // Close end it. A decoder told to skip at least as much keeps its setting.
  void SkipNonReferenceBefore(int64_t ALimit);

  int ErrorCount() const { return FErrors; }
  void ResetErrors() { FErrors = 0; }
  int ErrorBudget() const { return FErrorBudget; }
  void SetErrorBudget(int AValue) { FErrorBudget = AValue; }
  bool ErrorBudgetSpent() const { return FErrors >= FErrorBudget; }
  // The code of the last counted error, 0 when none.
  int LastError() const { return FLastError; }

private:
  int CountError(int ACode);
  // Sets the skipping for the packet about to be sent.
  void ChooseSkip(const AVPacket *APacket);

  TCodecContextPtr FContext;
  TPacketPtr FHeldPacket;
  TState FState = dsIdle;
  int FStreamIndex = -1;
  bool FDrainSent = false;
  int FErrors = 0;
  int FErrorBudget = DefaultErrorBudget;
  int FLastError = 0;
  int64_t FSkipLimit = AV_NOPTS_VALUE;
  AVDiscard FOwnSkip = AVDISCARD_DEFAULT;
};

// Audio conversion --------------------------------------------------------------

// Sample rate, channels and sample format of audio; the layout is owned.
struct TAudioFormat {
  int SampleRate = -1;
  AVChannelLayout Layout{}; // zeroed: none
  int Format = -1;          // AVSampleFormat, -1 none

  TAudioFormat() = default;
  TAudioFormat(const TAudioFormat &AOther);
  TAudioFormat &operator=(const TAudioFormat &AOther);
  ~TAudioFormat();
  int Channels() const { return Layout.nb_channels > 0 ? Layout.nb_channels : -1; }
  bool operator==(const TAudioFormat &AOther) const;
  bool operator!=(const TAudioFormat &AOther) const { return !(*this == AOther); }
  // The format of a decoded frame; a frame without a usable layout gets the
  // default layout of its channel count.
  static TAudioFormat OfFrame(const AVFrame *AFrame);
};

// Limits of a requested output that the resampler can serve.
constexpr int MaxAudioChannels = 64;
constexpr int MaxAudioSampleRate = 1000000;
// "" when the channel count and rate can be produced, otherwise why not.
std::string CheckAudioOutput(int AChannels, int ASampleRate);

// Turns decoded audio frames into one requested interleaved PCM format:
// frames already in it are passed through, others go through a resampler
// built for the frames' format. A change of the input format mid-stream
// drops the resampler (its held samples are lost, as the format they were
// in is gone) and builds a new one. At the end of the input Flush gives the
// samples the resampler still holds (its filter delay).
//
// Threads: one thread at a time; owns its resampler and buffers.
class TAudioConverter {
public:
  enum TStatus { csOk, csSetupFailed, csInitFailed, csNoMemory, csConvertFailed };

  TAudioConverter() = default;
  TAudioConverter(const TAudioConverter &) = delete;
  TAudioConverter &operator=(const TAudioConverter &) = delete;

  // The requested output; AFormat must be interleaved. False with the
  // reason in LastErrMsg when the channel count or rate is out of range (the
  // old output stays then). A change drops the resampler. Needs no library.
  bool SetOutput(int AChannels, int ASampleRate, AVSampleFormat AFormat);
  int OutputChannels() const { return FOutChannels; }
  int OutputSampleRate() const { return FOutRate; }
  AVSampleFormat OutputFormat() const { return FOutFormat; }
  // Bytes of one sample of every channel of the output.
  int BytesPerFrame() const;

  // Converts AFrame: the number of bytes at AData (valid until the next call
  // or Reset), or a negative code with Status() saying which step failed.
  int Convert(const AVFrame *AFrame, const uint8_t *&AData);
  // The samples the resampler still holds, as for Convert; 0 when none.
  int Flush(const uint8_t *&AData);
  // Drops the resampler and what it holds (a seek, a new output); the input
  // format stays known, so a later change of it is still noticed.
  void DropResampler();
  // Forgets the input format too (a new stream or file).
  void Reset();

  // What the last Convert saw: the input format changed from a previous one
  // (not set for the first frame), and a new resampler was built.
  bool InputChanged() const { return FInputChanged; }
  bool ResamplerCreated() const { return FResamplerCreated; }
  bool Resampling() const { return FResampler != nullptr; }
  const TAudioFormat &Input() const { return FInput; }
  const TAudioFormat &PreviousInput() const { return FPreviousInput; }
  TStatus Status() const { return FStatus; }
  const std::string &LastErrMsg() const { return FLastErrMsg; }

private:
  int BuildResampler();
  int Fail(TStatus AStatus, int ACode, const std::string &AText);
  uint8_t *GrowScratch(int ASamples);

  int FOutChannels = 2;
  int FOutRate = 44100;
  AVSampleFormat FOutFormat = AV_SAMPLE_FMT_S16;
  TAudioFormat FOutput; // built from the three above on first use
  TAudioFormat FInput;
  TAudioFormat FPreviousInput;
  TSwrContextPtr FResampler;
  TAVMemPtr<uint8_t> FScratch;
  unsigned int FScratchSize = 0;
  std::vector<uint8_t> FFlushed;
  bool FInputChanged = false;
  bool FResamplerCreated = false;
  TStatus FStatus = csOk;
  std::string FLastErrMsg;
};

// ==== End of decoding core =================================================

} // namespace ostrelix
