// The option context: construction, the transcoder's option table with its
// handlers, the parse of one file's options and presets, per-stream lookups,
// the fatal-error path and the I/O interrupt callbacks.
#include "FFmpegOpt.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>

#include "../foundation/MyUtils.h"

namespace ostrelix {

// Defined with the run machinery: asserts that the engine's libraries are loaded.
void AssertEngineLibrariesLoaded();

// Reads the steady clock, so a change of the system time cannot trip or stretch a timeout. Its
// zero point is unspecified: use differences between two readings, as the interrupt checks do. The
// unit is microseconds, while the timeouts compared with it are kept in milliseconds.
int64_t MonotonicMicroseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// Negative, because callers of the handlers recognise a failure by a result below zero.
constexpr int EINVAL_CODE = -EINVAL;

// Strips blanks, tabs, CR and LF from both ends and leaves inner ones alone. For "  a b " First is
// 2 and Last is 4, so three characters from index 2 are kept: "a b".
std::string TrimText(const std::string &AText) {
  const size_t First = AText.find_first_not_of(" \t\r\n");
  // Text that is empty or entirely blank has no first character to keep; going on with npos would
  // make substr throw.
  if (First == std::string::npos)
    return std::string();
  const size_t Last = AText.find_last_not_of(" \t\r\n");
  return AText.substr(First, Last - First + 1);
}

// Changes A to Z alone and does not consult the locale, so bytes of multi-byte characters pass
// through unchanged.
std::string LowerText(std::string AText) {
  for (char &C : AText)
    if (C >= 'A' && C <= 'Z')
      C = static_cast<char>(C - 'A' + 'a');
  return AText;
}

// The search resumes behind the inserted text, so an ATo that itself contains AFrom is not
// replaced again. AFrom must not be empty: an empty text is found at each position and, with a
// non-empty ATo, the loop would not end.
void ReplaceAll(std::string &AText, const std::string &AFrom, const std::string &ATo) {
  for (size_t P = AText.find(AFrom); P != std::string::npos; P = AText.find(AFrom, P + ATo.size()))
    AText.replace(P, AFrom.size(), ATo);
}

// CR LF, lone CR and lone LF all become ABreak.
std::string NormalisedBreaks(const std::string &AText, const std::string &ABreak) {
  std::string Result;
  Result.reserve(AText.size());
  for (size_t I = 0; I < AText.size(); ++I) {
    if (AText[I] == '\r') {
      // Skipping the LF of a CR LF pair makes the pair count as one break. "a\r\n\rb" therefore
      // gives two breaks between a and b, not three.
      if (I + 1 < AText.size() && AText[I + 1] == '\n')
        ++I;
      Result += ABreak;
    } else if (AText[I] == '\n')
      Result += ABreak;
    else
      Result += AText[I];
  }
  return Result;
}

// Knows LF as the one separator, so callers normalise the breaks first. Inner empty lines are
// kept, but a final LF adds none: "a\n\nb\n" gives "a", "" and "b", since Start is then 5, the
// size of the text. Empty text gives an empty list.
std::vector<std::string> SplitLines(const std::string &AText) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  while (Start < AText.size()) {
    size_t End = AText.find('\n', Start);
    if (End == std::string::npos)
      End = AText.size();
    Lines.push_back(AText.substr(Start, End - Start));
    Start = End + 1;
  }
  return Lines;
}

// A path without a slash is returned whole; one that ends in a slash gives an empty name.
std::string FileNameOnly(const std::string &APath) {
  const size_t Slash = APath.find_last_of('/');
  return Slash == std::string::npos ? APath : APath.substr(Slash + 1);
}

// A whole decimal integer, nothing before or after it.
bool StrictInt32(const char *AText, int32_t &AValue) {
  if (!AText)
    return false;
  const char *End = AText + std::strlen(AText);
  // from_chars skips no leading blanks, takes no plus sign and reports a number outside 32 bits as
  // an error, which gives the strictness wanted here. For "12x" it stores 12 and stops at the x,
  // so the result is false although AValue has changed: use AValue after a true result alone.
  const auto Result = std::from_chars(AText, End, AValue);
  return End != AText && Result.ec == std::errc() && Result.ptr == End;
}

// Frees the entries of one value list; AStrings when the values are strings.
void FreeValueList(TSpecifierValue *&AList, int32_t &ACount, bool AStrings) {
  // The list pointer and the count are references into the record, so both are reset there. A
  // second call on the same field finds a null list and a count of zero and does nothing.
  for (int32_t I = 0; I < ACount; ++I) {
    av_freep(&AList[I].specifier);
    // A numeric entry holds no allocation; freeing its bits as a pointer would corrupt the heap.
    // AStrings must therefore match the kind of row the list belongs to.
    if (AStrings)
      av_freep(&AList[I].u.str);
  }
  av_freep(&AList);
  ACount = 0;
}

// Turns the byte offset stored in an option row into a pointer into the record. Nothing checks the
// type: T must be the type of the field at that offset, or the caller reads and writes the wrong
// bytes.
template <typename T> T *FieldAt(TPerFileOptions &o, size_t AOffset) {
  return reinterpret_cast<T *>(reinterpret_cast<uint8_t *>(&o) + AOffset);
}

} // namespace

// ---- Construction --------------------------------------------------------------

TCustomFFmpegOpt::TCustomFFmpegOpt() {
  AssertEngineLibrariesLoaded();
  FLibraryUse = TLibraryUse::Acquire();
  // Both callbacks carry this object's address as their opaque value and cast it back to
  // TCustomFFmpegOpt. The object must therefore stay at its address, and outlive whatever I/O
  // context was opened with them.
  FReadCallback = {&TCustomFFmpegOpt::ReadInterruptCallback, this};
  FWriteCallback = {&TCustomFFmpegOpt::WriteInterruptCallback, this};
}

TCustomFFmpegOpt::~TCustomFFmpegOpt() {
  // The records go first, while the rest of the object still exists. The three names after them
  // are plain C strings from the media library's allocator, which have no owner object, so they
  // are released by hand; av_freep accepts null for a name that was not set.
  ClearRecordArrays();
  av_freep(&Fvstats_filename);
  av_freep(&Fsdp_filename);
  av_freep(&Fqsv_device);
}

// Destroys the records themselves, so references handed out by the New... methods below are
// dangling after this call.
void TCustomFFmpegOpt::ClearRecordArrays() {
  // Graphs first: their inputs and outputs point at streams.
  Ffiltergraphs.clear();
  Foutput_files.clear();
  Foutput_streams.clear();
  Finput_files.clear();
  Finput_streams.clear();
}

void TCustomFFmpegOpt::Log(TLogLevel ALevel, const std::string &AText) {
  GetLogger()->Log(this, ALevel, AText);
}

// The list owns the record through a unique_ptr, so the returned reference stays good when the
// list grows and its elements move. It ends with ClearRecordArrays. The four methods that follow
// work the same way, and the newest record is the last one, which is how AppendFilterGraph derives
// its index.
TInputFile &TCustomFFmpegOpt::NewInputFile() {
  Finput_files.push_back(std::make_unique<TInputFile>());
  return *Finput_files.back();
}
TInputStream &TCustomFFmpegOpt::NewInputStream() {
  Finput_streams.push_back(std::make_unique<TInputStream>());
  return *Finput_streams.back();
}
TOutputFile &TCustomFFmpegOpt::NewOutputFile() {
  Foutput_files.push_back(std::make_unique<TOutputFile>());
  return *Foutput_files.back();
}
TOutputStream &TCustomFFmpegOpt::NewOutputStream() {
  Foutput_streams.push_back(std::make_unique<TOutputStream>());
  return *Foutput_streams.back();
}
TFilterGraph &TCustomFFmpegOpt::NewFilterGraph() {
  Ffiltergraphs.push_back(std::make_unique<TFilterGraph>());
  return *Ffiltergraphs.back();
}

// The texts that point the user at the log instead of saying what failed.
const char *const LogPointerHint =
    "Please check error log message(reported by VERaveru) to find out more detail information.";

std::string TCustomFFmpegOpt::WithLibraryReasons(const std::string &AText) {
  // Joins the media library's own messages to a failure text. With no messages noted, the text is
  // returned untouched, including its pointer to the log.
  const std::vector<std::string> Reasons = LibraryErrorsSinceMark();
  if (Reasons.empty())
    return AText;
  // With the reasons at hand, the pointer to the log says nothing more.
  std::string Text = AText;
  // Cuts from the hint to the end of the text, then takes off the blanks and full stops left
  // before it. "Cannot open. " followed by the hint becomes "Cannot open", to which the reasons
  // are added on lines of their own.
  const size_t Hint = Text.find(LogPointerHint);
  if (Hint != std::string::npos) {
    Text.erase(Hint);
    while (!Text.empty() && (Text.back() == ' ' || Text.back() == '.'))
      Text.pop_back();
  }
  // The search runs over the text as it grows, so a reason that the message already quotes, or
  // that came up earlier in the list, is not added again. If the hint was the whole text, the
  // first reason starts without a line break.
  for (const std::string &Reason : Reasons)
    if (Text.find(Reason) == std::string::npos)
      Text += (Text.empty() ? "" : "\r\n") + Reason;
  return Text;
}

// Does not return: MatchList and CheckStreamSpecifiers count on the exception to leave their
// loops. The log gets the bare message, while FLastErrMsg and the exception carry the same text
// with the library's reasons added.
void TCustomFFmpegOpt::FatalError(const std::string &AMessage) {
  Log(llFatal, AMessage);
  FLastErrMsg = WithLibraryReasons(AMessage);
  throw FFmpegException(FLastErrMsg);
}

void TCustomFFmpegOpt::FatalErrorFmt(const char *AFormat, ...) {
  va_list Args;
  va_start(Args, AFormat);
  // The message is built and the argument list closed before FatalError throws; a throw between
  // va_start and va_end would skip the closing.
  const std::string Message = VFormat(AFormat, Args);
  va_end(Args);
  FatalError(Message);
}

// ---- Interrupt callbacks (the thread doing the I/O) ----------------------------

int TCustomFFmpegOpt::ReadInterrupted() {
  // Tested before the timeout, so a stop ends a blocked read even when no timeout is set. A result
  // other than zero makes the media library give up the I/O operation it is waiting in.
  if (FBroken) {
    Log(llInfo, "reading/writing broken");
    return 1;
  }
  // Both fields are copied once, so the tests and the log text below work on the same values even
  // if a field changes in the meantime.
  const int64_t Stamp = FLastRead;
  const int32_t Timeout = FReadTimeout;
  // A stamp of INT64_MAX switches the check off, as does a timeout of zero or less.
  if (Stamp == INT64_MAX || Timeout <= 0)
    return 0;
  // The timeout is widened to 64 bits before the multiplication, since 3000000 ms times 1000 would
  // overflow 32 bits. With a timeout of 5000, exactly 5000000 microseconds still pass and one more
  // interrupts.
  if (MonotonicMicroseconds() - Stamp <= static_cast<int64_t>(Timeout) * 1000)
    return 0;
  // A stamp of zero makes the elapsed time equal to the whole clock reading, which normally lies
  // far beyond the timeout. The log calls that case a cancellation rather than a timeout.
  Log(llInfo, Stamp == 0 ? "connecting/reading canceled" : "connecting/reading timeout");
  return 1;
}

// A stop does not abort writing: trailers are still written after Stop.
int TCustomFFmpegOpt::WriteInterrupted() {
  // Apart from leaving out FBroken this is the read check with its own stamp and timeout. Whoever
  // starts a write operation has to set FLastWrite first, as opt_progress does, or the wait is
  // measured from an older moment.
  const int64_t Stamp = FLastWrite;
  const int32_t Timeout = FWriteTimeout;
  if (Stamp == INT64_MAX || Timeout <= 0)
    return 0;
  if (MonotonicMicroseconds() - Stamp <= static_cast<int64_t>(Timeout) * 1000)
    return 0;
  Log(llInfo, Stamp == 0 ? "connecting/writing canceled" : "connecting/writing timeout");
  return 1;
}

// No exception may cross the media libraries' callback.
int TCustomFFmpegOpt::ReadInterruptCallback(void *AOpaque) {
  try {
    // The cast must name the class whose address the constructor stored; a void pointer keeps no
    // type that could correct a different one.
    return static_cast<TCustomFFmpegOpt *>(AOpaque)->ReadInterrupted();
  } catch (...) {
    // An exception, from logging for instance, counts as an interruption: the operation ends with
    // an error instead of waiting on without a working check.
    return 1;
  }
}

int TCustomFFmpegOpt::WriteInterruptCallback(void *AOpaque) {
  try {
    return static_cast<TCustomFFmpegOpt *>(AOpaque)->WriteInterrupted();
  } catch (...) {
    return 1;
  }
}

// ---- The option table ----------------------------------------------------------

void TCustomFFmpegOpt::BuildOptionTable() {
  // Builds the table once for this object; the methods that work on a per-file record call it at
  // their start, so the order of those calls does not matter. The rows hold the addresses of this
  // object's fields and handlers bound to it, so a table cannot be shared between two engines.
  if (FOptionDef)
    return;
  using O = TPerFileOptions;
  using E = TCustomFFmpegOpt;
  // Three makers for three kinds of row. This one stores straight into a field of the engine, so
  // the value applies to the whole run; the field's type must fit the type bits in the flags,
  // since the target is an untyped address.
  auto Field = [](const char *AName, uint32_t AFlags, void *ATarget, const char *AHelp,
                  const char *AArg) {
    TOptionDef D{AName, AFlags, {.dst_ptr = ATarget}, AHelp, AArg};
    return D;
  };
  // A row of this kind stores at an offset inside the record of the file being parsed. For rows
  // flagged ofSpec the offset must be that of a list pointer with its 32-bit count directly behind
  // it, because FreePerFileOptions and CheckStreamSpecifiers find the count that way.
  auto Off = [](const char *AName, uint32_t AFlags, size_t AOffset, const char *AHelp,
                const char *AArg) {
    TOptionDef D{AName, AFlags, {.off = AOffset}, AHelp, AArg};
    return D;
  };
  // A row of this kind calls a handler with the record, the option's name as typed and its
  // argument. One handler can serve several rows because it can tell them apart by the name.
  auto Run = [](const char *AName, uint32_t AFlags, Tfunc_arg AHandler, const char *AHelp,
                const char *AArg) {
    TOptionDef D{AName, AFlags, {.func_arg = AHandler}, AHelp, AArg};
    return D;
  };
  // Handlers used by more than one row are bound once here. Ignore logs and lets the parse go on,
  // Refuse logs and fails, and Nothing accepts the word without a message; choosing among them
  // decides whether an unsupported option stops the parse.
  const Tfunc_arg Ignore = OptionMethod<&E::opt_not_supported_ignore>(this);
  const Tfunc_arg Refuse = OptionMethod<&E::opt_not_supported>(this);
  const Tfunc_arg InitHWDevice = OptionMethod<&E::opt_init_hw_device>(this);
  const Tfunc_arg FilterHWDevice = OptionMethod<&E::opt_filter_hw_device>(this);
  const Tfunc_arg Nothing = OptionMethod<&E::opt_nothing>(this);
  // These alias handlers build the new name from the first letter of the old one, so rows using
  // them must have names that begin with the stream letter: acodec leads to codec:a, vf to
  // filter:v.
  const Tfunc_arg CodecAlias = OptionMethod<&E::opt_codec_alias>(this);
  const Tfunc_arg FramesAlias = OptionMethod<&E::opt_frames_alias>(this);
  const Tfunc_arg FilterAlias = OptionMethod<&E::opt_filter_alias>(this);
  const Tfunc_arg LetterAlias = OptionMethod<&E::opt_letter_alias>(this);
  const Tfunc_arg Bitrate = OptionMethod<&E::opt_bitrate>(this);
  const Tfunc_arg PresetFile = OptionMethod<&E::opt_preset_file>(this);
  const Tfunc_arg FilterComplex = OptionMethod<&E::opt_filter_complex>(this);
  // A free function instead of a method of this class, hence the other wrapper, which takes no
  // object.
  const Tfunc_arg LogLevel = OptionProc<&set_loglevel_option>();
  const Tfunc_arg TimeStart = OptionMethod<&E::opt_time_start>(this);
  const Tfunc_arg TimeLength = OptionMethod<&E::opt_time_length>(this);
  const Tfunc_arg Removed = OptionMethod<&E::opt_removed>(this);

  // clang-format off
  _OptionDef = {
    // Program information and general
    Run("L", 0x800, Ignore, "show license", nullptr),
    Run("h", 0x800, Ignore, "show help", "topic"),
    Run("?", 0x800, Ignore, "show help", "topic"),
    Run("help", 0x800, Ignore, "show help", "topic"),
    Run("-help", 0x800, Ignore, "show help", "topic"),
    Run("version", 0x800, Ignore, "show version", nullptr),
    Run("buildconf", 0x800, Ignore, "show build configuration", nullptr),
    Run("formats", 0x800, Ignore, "show available formats", nullptr),
    Run("muxers", 0x800, Ignore, "show available muxers", nullptr),
    Run("demuxers", 0x800, Ignore, "show available demuxers", nullptr),
    Run("devices", 0x800, Ignore, "show available devices", nullptr),
    Run("codecs", 0x800, Ignore, "show available codecs", nullptr),
    Run("decoders", 0x800, Ignore, "show available decoders", nullptr),
    Run("encoders", 0x800, Ignore, "show available encoders", nullptr),
    Run("bsfs", 0x800, Ignore, "show available bit stream filters", nullptr),
    Run("protocols", 0x800, Ignore, "show available protocols", nullptr),
    Run("filters", 0x800, Ignore, "show available filters", nullptr),
    Run("pix_fmts", 0x800, Ignore, "show available pixel formats", nullptr),
    Run("layouts", 0x800, Ignore, "show standard channel layouts", nullptr),
    Run("sample_fmts", 0x800, Ignore, "show available audio sample formats", nullptr),
    Run("colors", 0x800, Ignore, "show available color names", nullptr),
    Run("loglevel", 0x1, LogLevel, "set logging level", "loglevel"),
    Run("v", 0x1, LogLevel, "set logging level", "loglevel"),
    Run("report", 0x0, Refuse, "generate a report", nullptr),
    Run("max_alloc", 0x1, OptionMethod<&E::opt_max_alloc>(this), "set maximum size of a single allocated block", "bytes"),
    Run("cpuflags", 0x1, OptionMethod<&E::opt_cpuflags>(this), "force specific cpu flags", "flags"),
    // A boolean row stores through its target; the scratch field keeps the
    // word harmless.
    Field("hide_banner", 0x6, &Fhide_banner, "do not show program banner", "hide_banner"),
    // Main options
    Off("f", 0xC4009, offsetof(O, format), "force format", "fmt"),
    Field("y", 0x2, &Ffile_overwrite, "overwrite output files", nullptr),
    Field("n", 0x2, &Fno_file_overwrite, "never overwrite output files", nullptr),
    Field("ignore_unknown", 0x2, &Fignore_unknown_streams, "Ignore unknown stream types", nullptr),
    Field("copy_unknown", 0x6, &Fcopy_unknown_streams, "Copy unknown stream types", nullptr),
    Off("c", 0xC8009, offsetof(O, codec_names), "codec name", "codec"),
    Off("codec", 0xC8009, offsetof(O, codec_names), "codec name", "codec"),
    Run("pre", 0x800, Refuse, "preset name", "preset"),
    Run("map", 0x82005, OptionMethod<&E::opt_map>(this), "set input stream mapping", "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]"),
    Run("map_channel", 0x82005, OptionMethod<&E::opt_map_channel>(this), "map an audio channel from one stream to another", "file.stream.channel[:syncfile.syncstream]"),
    Off("map_metadata", 0x88009, offsetof(O, metadata_map), "set metadata information of outfile from infile", "outfile[,metadata]:infile[,metadata]"),
    Off("map_chapters", 0x84085, offsetof(O, chapters_input_file), "set chapters mapping", "input_file_index"),
    Off("t", 0xD4001, offsetof(O, recording_time), "record or transcode \"duration\" seconds of audio/video", "duration"),
    Off("t_microsecond", 0xC4401, offsetof(O, recording_time), "record or transcode \"duration\" seconds of audio/video", "duration"),
    Off("to", 0xD4001, offsetof(O, stop_time), "record or transcode stop time", "time_stop"),
    Off("to_microsecond", 0x84401, offsetof(O, stop_time), "record or transcode stop time", "time_stop"),
    Off("fs", 0x84401, offsetof(O, limit_filesize), "set the limit file size in bytes", "limit_size"),
    Off("ss", 0xD4001, offsetof(O, start_time), "set the start time offset", "time_off"),
    Off("ss_microsecond", 0xC4401, offsetof(O, start_time), "set the start time offset", "time_off"),
    Off("sseof", 0xD4001, offsetof(O, start_time_eof), "set the start time offset relative to EOF", "time_off"),
    Off("seek_timestamp", 0x44081, offsetof(O, seek_timestamp), "enable/disable seeking by timestamp with -ss", nullptr),
    Off("accurate_seek", 0x44006, offsetof(O, accurate_seek), "enable/disable accurate seeking with -ss", nullptr),
    Off("itsoffset", 0x54005, offsetof(O, input_ts_offset), "set the input ts offset", "time_off"),
    Off("itsoffset_microsecond", 0x44405, offsetof(O, input_ts_offset), "set the input ts offset", "time_off"),
    Off("itsscale", 0x68005, offsetof(O, ts_scale), "set the input ts scale", "scale"),
    Run("timestamp", 0x82001, OptionMethod<&E::opt_timestamp>(this), "set the recording timestamp ('now' to set the current time)", "time"),
    Off("metadata", 0x88009, offsetof(O, metadata), "add metadata", "string=string"),
    Off("program", 0x88009, offsetof(O, program), "add program with specified streams", "title=string:st=number..."),
    Run("dframes", 0x82005, FramesAlias, "set the number of data frames to output", "number"),
    Run("benchmark", 0x800, Refuse, "add timings for benchmarking", nullptr),
    Run("benchmark_all", 0x800, Refuse, "add timings for each task", nullptr),
    Run("progress", 0x5, OptionMethod<&E::opt_progress>(this), "write program-readable progress information", "url"),
    // The engine never reads standard input: -stdin and -nostdin are accepted
    // and change nothing.
    Field("stdin", 0x6, &Fstdin_interaction, "enable or disable interaction on standard input", nullptr),
    Run("timelimit", 0x800, Refuse, "set max runtime in seconds", "limit"),
    Field("dump", 0x6, &Fdo_pkt_dump, "dump each input packet", nullptr),
    Field("hex", 0x6, &Fdo_hex_dump, "when dumping packets, also dump the payload", nullptr),
    Off("re", 0x44006, offsetof(O, rate_emu), "read input at native frame rate", nullptr),
    Run("target", 0x82001, OptionMethod<&E::opt_target>(this), "specify target file type", "type"),
    Run("vsync", 0x5, OptionMethod<&E::opt_vsync>(this), "video sync method", ""),
    Field("frame_drop_threshold", 0x105, &Fframe_drop_threshold, "frame drop threshold", ""),
    Field("async", 0x85, &Faudio_sync_method, "audio sync method", ""),
    Field("adrift_threshold", 0x105, &Faudio_drift_threshold, "audio drift threshold", "threshold"),
    Field("copyts", 0x6, &Fcopy_ts, "copy timestamps", nullptr),
    Field("start_at_zero", 0x6, &Fstart_at_zero, "shift input timestamps to start at 0 when using copyts", nullptr),
    Field("copytb", 0x85, &Fcopy_tb, "copy input stream time base when stream copying", "mode"),
    Off("shortest", 0x84006, offsetof(O, shortest), "finish encoding within shortest input", nullptr),
    Off("bitexact", 0xC4006, offsetof(O, bitexact), "bitexact mode", nullptr),
    Off("apad", 0x88009, offsetof(O, apad), "audio pad", ""),
    Field("dts_delta_threshold", 0x105, &Fdts_delta_threshold, "timestamp discontinuity delta threshold", "threshold"),
    Field("dts_error_threshold", 0x105, &Fdts_error_threshold, "timestamp error delta threshold", "threshold"),
    Field("xerror", 0x6, &Fexit_on_error, "exit on error", "error"),
    Run("abort_on", 0x5, Ignore, "abort on the specified condition flags", "flags"),
    Off("copyinkf", 0x88006, offsetof(O, copy_initial_nonkeyframes), "copy initial non-keyframes", nullptr),
    Off("copypriorss", 0x88085, offsetof(O, copy_prior_start), "copy or discard frames before start time", nullptr),
    Off("frames", 0x88401, offsetof(O, max_frames), "set the number of frames to output", "number"),
    Off("tag", 0xC800D, offsetof(O, codec_tags), "force codec tag/fourcc", "fourcc/tag"),
    Off("q", 0xA8005, offsetof(O, qscale), "use fixed quality scale (VBR)", "q"),
    Run("qscale", 0x82005, OptionMethod<&E::opt_qscale>(this), "use fixed quality scale (VBR)", "q"),
    Run("profile", 0x82005, OptionMethod<&E::opt_profile>(this), "set profile", "profile"),
    Off("filter", 0x88009, offsetof(O, filters), "set stream filtergraph", "filter_graph"),
    Field("filter_threads", 0x81, &Ffilter_nbthreads, "number of non-complex filter threads", nullptr),
    Off("filter_script", 0x88009, offsetof(O, filter_scripts), "read stream filtergraph description from a file", "filename"),
    Off("reinit_filter", 0x48081, offsetof(O, reinit_filters), "reinit filtergraph on input parameter changes", ""),
    Run("filter_complex", 0x5, FilterComplex, "create a complex filtergraph", "graph_description"),
    Field("filter_complex_threads", 0x81, &Ffilter_complex_nbthreads, "number of threads for -filter_complex", nullptr),
    Run("lavfi", 0x5, FilterComplex, "create a complex filtergraph", "graph_description"),
    Run("filter_complex_script", 0x5, OptionMethod<&E::opt_filter_complex_script>(this), "read complex filtergraph description from a file", "filename"),
    Field("stats", 0x2, &Fprint_stats, "print progress report during encoding", nullptr),
    Run("attach", 0x82005, OptionMethod<&E::opt_attach>(this), "add an attachment to the output file", "filename"),
    Off("dump_attachment", 0x4800D, offsetof(O, dump_attachment), "extract an attachment into a file", "filename"),
    Off("stream_loop", 0x44085, offsetof(O, loop), "set number of times input stream shall be looped", "loop count"),
    Field("debug_ts", 0x6, &Fdebug_ts, "print timestamp debugging info", nullptr),
    Field("max_error_rate", 0x101, &Fmax_error_rate, "ratio of errors (0.0: no errors, 1.0: 100% errors) above which the run fails", "maximum error rate"),
    Off("discard", 0x48009, offsetof(O, discard), "discard", ""),
    Off("disposition", 0x88009, offsetof(O, disposition), "disposition", ""),
    Off("thread_queue_size", 0x44085, offsetof(O, thread_queue_size), "set the maximum number of queued packets from the demuxer", nullptr),
    Field("find_stream_info", 0x42006, &Ffind_stream_info, "read and decode the streams to fill missing information with heuristics", nullptr),
    // Video options
    Run("vframes", 0x82011, FramesAlias, "set the number of video frames to output", "number"),
    Off("r", 0xC8019, offsetof(O, frame_rates), "set frame rate (Hz value, fraction or abbreviation)", "rate"),
    Off("s", 0xC8219, offsetof(O, frame_sizes), "set frame size (WxH or abbreviation)", "size"),
    Off("aspect", 0x88019, offsetof(O, frame_aspect_ratios), "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect"),
    Off("pix_fmt", 0xC801D, offsetof(O, frame_pix_fmts), "set pixel format", "format"),
    Field("bits_per_raw_sample", 0x91, &Fframe_bits_per_raw_sample, "set the number of bits per raw sample", "number"),
    Field("intra", 0x16, &Fintra_only, "deprecated use -g 1", nullptr),
    Off("vn", 0xC4012, offsetof(O, video_disable), "disable video", nullptr),
    Off("rc_override", 0x8801D, offsetof(O, rc_overrides), "rate control override for specific intervals", "override"),
    Run("vcodec", 0xC2011, CodecAlias, "force video codec ('copy' to copy stream)", "codec"),
    Run("sameq", 0x14, Removed, "Removed", nullptr),
    Run("same_quant", 0x14, Removed, "Removed", nullptr),
    Run("timecode", 0x82011, OptionMethod<&E::opt_timecode>(this), "set initial TimeCode value.", "hh:mm:ss[:;.]ff"),
    Off("pass", 0x88091, offsetof(O, pass), "select the pass number (1 to 3)", "n"),
    Off("passlogfile", 0x8801D, offsetof(O, passlogfiles), "select two pass log file name prefix", "prefix"),
    Field("deinterlace", 0x16, &Fdo_deinterlace, "this option is deprecated, use the yadif filter instead", nullptr),
    Field("psnr", 0x16, &Fdo_psnr, "calculate PSNR of compressed frames", nullptr),
    Run("vstats", 0x14, OptionMethod<&E::opt_vstats>(this), "dump video coding statistics to file", nullptr),
    Run("vstats_file", 0x15, OptionMethod<&E::opt_vstats_file>(this), "dump video coding statistics to file", "file"),
    Field("vstats_version", 0x95, &Fvstats_version, "Version of the vstats format to use.", nullptr),
    Run("vf", 0x82011, FilterAlias, "set video filters", "filter_graph"),
    Off("intra_matrix", 0x8801D, offsetof(O, intra_matrices), "specify intra matrix coeffs", "matrix"),
    Off("inter_matrix", 0x8801D, offsetof(O, inter_matrices), "specify inter matrix coeffs", "matrix"),
    Off("chroma_intra_matrix", 0x8801D, offsetof(O, chroma_intra_matrices), "specify intra matrix coeffs", "matrix"),
    Off("top", 0xC8095, offsetof(O, top_field_first), "top=1/bottom=0/auto=-1 field first", ""),
    Run("vtag", 0x82015, LetterAlias, "force video tag/fourcc", "fourcc/tag"),
    Field("qphist", 0x16, &Fqp_hist, "show QP histogram", nullptr),
    Off("force_fps", 0x88016, offsetof(O, force_fps), "force the selected framerate, disable the best supported framerate selection", nullptr),
    Run("streamid", 0x82015, OptionMethod<&E::opt_streamid>(this), "set the value of an outfile streamid", "streamIndex:value"),
    Off("force_key_frames", 0x8801D, offsetof(O, forced_key_frames), "force key frames at specified timestamps", "timestamps"),
    Run("ab", 0x82021, Bitrate, "audio bitrate (please use -b:a)", "bitrate"),
    Run("b", 0x82011, Bitrate, "video bitrate (please use -b:v)", "bitrate"),
    Off("hwaccel", 0x4801D, offsetof(O, hwaccels), "use HW accelerated decoding", "hwaccel name"),
    Off("hwaccel_device", 0x4801D, offsetof(O, hwaccel_devices), "select a device for HW acceleration", "devicename"),
    Off("hwaccel_output_format", 0x4801D, offsetof(O, hwaccel_output_formats), "select output format used with HW accelerated decoding", "format"),
    Run("hwaccels", 0x800, Refuse, "show available HW acceleration methods", nullptr),
    Off("autorotate", 0x48007, offsetof(O, autorotate), "automatically insert correct rotate filters", nullptr),
    // Audio options
    Run("aframes", 0x82021, FramesAlias, "set the number of audio frames to output", "number"),
    Run("aq", 0x82021, OptionMethod<&E::opt_audio_qscale>(this), "set audio quality (codec-specific)", "quality"),
    Off("ar", 0xC80A1, offsetof(O, audio_sample_rate), "set audio sampling rate (in Hz)", "rate"),
    Off("ac", 0xC80A1, offsetof(O, audio_channels), "set number of audio channels", "channels"),
    Off("an", 0xC4022, offsetof(O, audio_disable), "disable audio", nullptr),
    Run("acodec", 0xC2021, CodecAlias, "force audio codec ('copy' to copy stream)", "codec"),
    Run("atag", 0x82025, LetterAlias, "force audio tag/fourcc", "fourcc/tag"),
    Field("vol", 0xA1, &Faudio_volume, "change audio volume (256=normal)", "volume"),
    Off("sample_fmt", 0xC802D, offsetof(O, sample_fmts), "set sample format", "format"),
    Run("channel_layout", 0xC2025, OptionMethod<&E::opt_channel_layout>(this), "set channel layout", "layout"),
    Run("af", 0x82021, FilterAlias, "set audio filters", "filter_graph"),
    Off("guess_layout_max", 0x480A5, offsetof(O, guess_layout_max), "set the maximum number of channels to try to guess the channel layout", nullptr),
    // Subtitle options
    Off("sn", 0xC4202, offsetof(O, subtitle_disable), "disable subtitle", nullptr),
    Run("scodec", 0xC2201, CodecAlias, "force subtitle codec ('copy' to copy stream)", "codec"),
    Run("stag", 0x82205, LetterAlias, "force subtitle tag/fourcc", "fourcc/tag"),
    Off("fix_sub_duration", 0x48206, offsetof(O, fix_sub_duration), "fix subtitles duration", nullptr),
    Off("canvas_size", 0x48209, offsetof(O, canvas_sizes), "set canvas size (WxH or abbreviation)", "size"),
    // Capture options
    Run("vc", 0x15, OptionMethod<&E::opt_capture_deprecated>(this), "deprecated, use -channel", "channel"),
    Run("tvstd", 0x15, OptionMethod<&E::opt_capture_deprecated>(this), "deprecated, use -standard", "standard"),
    Field("isync", 0x6, &Finput_sync, "this option is deprecated and does nothing", ""),
    // Muxing, bitstream filters, presets, data and hardware
    Off("muxdelay", 0x84105, offsetof(O, mux_max_delay), "set the maximum demux-decode delay", "seconds"),
    Off("muxpreload", 0x84105, offsetof(O, mux_preload), "set the initial demux-decode delay", "seconds"),
    Run("sdp_file", 0x80005, OptionMethod<&E::opt_sdp_file>(this), "specify a file in which to print sdp information", "file"),
    Off("time_base", 0x8800D, offsetof(O, time_bases), "set the desired time base hint for output stream (1:24, 1:48000 or 0.04166, 2.0833e-5)", "ratio"),
    Off("enc_time_base", 0x8800D, offsetof(O, enc_time_bases), "set the desired time base for the encoder (1:24, 1:48000 or 0.04166, 2.0833e-5). two special values are defined - 0 = use frame rate (video) or sample rate (audio),-1 = match source time base", "ratio"),
    Off("bsf", 0x8800D, offsetof(O, bitstream_filters), "A comma-separated list of bitstream filters", "bitstream_filters"),
    Run("absf", 0x82025, LetterAlias, "deprecated", "audio bitstream_filters"),
    Run("vbsf", 0x82015, LetterAlias, "deprecated", "video bitstream_filters"),
    Run("apre", 0x82025, PresetFile, "set the audio options to the indicated preset", "preset"),
    Run("vpre", 0x82015, PresetFile, "set the video options to the indicated preset", "preset"),
    Run("spre", 0x82205, PresetFile, "set the subtitle options to the indicated preset", "preset"),
    Run("fpre", 0x82005, PresetFile, "set options from indicated preset file", "filename"),
    Off("max_muxing_queue_size", 0x88085, offsetof(O, max_muxing_queue_size), "maximum number of packets that can be buffered while waiting for all streams to initialize", "packets"),
    Run("dcodec", 0xC3005, CodecAlias, "force data codec ('copy' to copy stream)", "codec"),
    Off("dn", 0xC4012, offsetof(O, data_disable), "disable data", nullptr),
    Field("qsv_device", 0xD, &Fqsv_device, "set QSV hardware device (DirectX adapter index, DRM path or X11 display name)", "device"),
    Run("init_hw_device", 0x5, InitHWDevice, "initialise hardware device", "args"),
    Run("filter_hw_device", 0x5, FilterHWDevice, "set hardware device used when filtering", "device"),
    // Rows of the newer tool
    Off("fps_mode", 0x8801D, offsetof(O, fps_modes), "set framerate mode for matching video streams; overrides vsync", ""),
    Off("readrate", 0x44105, offsetof(O, readrate), "read input at specified rate", "speed"),
    // Added by this system
    Run("VideoHookBitsPixel", 0x15, OptionMethod<&E::opt_video_hook_bits_pixel>(this), "VideoHookBitsPixel", "bpp"),
    Run("TimeStart", 0x5, TimeStart, "TimeStart", nullptr),
    Run("timestart", 0x5, TimeStart, "timestart", nullptr),
    Run("TimeLength", 0x5, TimeLength, "TimeLength", nullptr),
    Run("timelength", 0x5, TimeLength, "timelength", nullptr),
    Run("AudioInputHook", 0x800, Nothing, "AudioInputHook", nullptr),
    Run("AudioOutputHook", 0x800, Nothing, "AudioOutputHook", nullptr),
    Run("VideoInputHook", 0x800, Nothing, "VideoInputHook", nullptr),
    Run("VideoOutputHook", 0x800, Nothing, "VideoOutputHook", nullptr),
    Run("FrameInputHook", 0x800, Nothing, "FrameInputHook", nullptr),
    Run("FrameOutputHook", 0x800, Nothing, "FrameOutputHook", nullptr),
    Field(nullptr, 0, nullptr, nullptr, nullptr),
  };
  // clang-format on
  SetOptionRanges();
  // Set last, since a non-null FOptionDef is the sign that the table is complete; if filling it
  // throws, the next call starts over. It points into the vector's storage, so no row may be added
  // or removed afterwards. Walks over it stop at the final row, whose name is null.
  FOptionDef = _OptionDef.data();
}

// Rows whose values reach fields of the media libraries, or times and
// counts the engine computes with, are bounded by what those accept; a
// value outside is refused while the options are parsed.
void TCustomFFmpegOpt::SetOptionRanges() {
  // Ranges are tied to rows by name. A name here that matches no row has no effect and raises no
  // message, so renaming a row means renaming its range too.
  struct TRange {
    const char *Name;
    double Min, Max;
  };
  constexpr double IntMax = INT32_MAX;
  // Quality scales become lambda values (118 per step) in an int field.
  constexpr double QMax = INT32_MAX / 118.0;
  // The limits follow from the conversions. For muxdelay, INT32_MAX / 1e6 is about 2147.48
  // seconds, the most whose microseconds fit an int. 9.2e12 seconds are 9.2e18 microseconds, just
  // under the 64-bit limit of about 9.22e18. For q, 2147483647 / 118 is about 18.2 million.
  static const TRange Ranges[] = {
      // The graph's thread count: the library starts that many threads at
      // once and takes any number up to the largest int, which no process
      // survives.
      {"filter_threads", 0, 1024},
      {"filter_complex_threads", 0, 1024},
      {"ar", 0, IntMax},                  // 0: the source's rate
      {"ac", 0, 512},                     // 0: the source's channels; 512: the codecs' limit
      {"thread_queue_size", 0, IntMax},
      {"stream_loop", -1, IntMax},        // -1: for ever
      {"max_error_rate", 0, std::numeric_limits<double>::infinity()},
      {"readrate", 0, std::numeric_limits<double>::infinity()},
      {"q", -QMax, QMax},
      {"itsscale", -1e9, 1e9},
      // Seconds that become microseconds in an int field.
      {"muxdelay", -INT32_MAX / 1e6, INT32_MAX / 1e6},
      {"muxpreload", -INT32_MAX / 1e6, INT32_MAX / 1e6},
      // Seconds that become microseconds in 64-bit arithmetic.
      {"dts_delta_threshold", -9.2e12, 9.2e12},
      {"dts_error_threshold", -9.2e12, 9.2e12},
      {"adrift_threshold", -9.2e12, 9.2e12},
      {"frame_drop_threshold", -9.2e12, 9.2e12},
      {"max_muxing_queue_size", 0, IntMax},
  };
  // The inner loop does not stop at a match, so rows that share a name would all be bounded. The
  // test for a null name keeps strcmp away from the closing row.
  for (const TRange &R : Ranges)
    for (TOptionDef &Row : _OptionDef)
      if (Row.name && std::strcmp(Row.name, R.Name) == 0) {
        // Both bounds are written together, replacing whatever the row makers left in the two
        // fields.
        Row.min = R.Min;
        Row.max = R.Max;
      }
}

// ---- Per-file record -----------------------------------------------------------

void TCustomFFmpegOpt::InitPerFileOptions(TPerFileOptions &o) {
  BuildOptionTable();
  // Overwrites the record without freeing anything, so a record already used must go through
  // FreePerFileOptions first or its lists leak. Clearing by bytes also requires that the record
  // hold plain data: pointers, numbers and counts, no objects with constructors.
  std::memset(&o, 0, sizeof(o));
  // Zero is a real start time, so "not given" needs a mark of its own. ResolveRecordingTime relies
  // on it and counts from zero when it finds the mark.
  o.start_time = NOPTS;
  o.start_time_eof = NOPTS;
  o.accurate_seek = 1;
  // Zero is a usable file index, so the value for "no file chosen" lies beyond what an index
  // reaches.
  o.chapters_input_file = INT32_MAX;
  // INT64_MAX stands for "no limit". ResolveRecordingTime compares both times with exactly this
  // value to see whether -t or -to was given, so another default here would change its decisions.
  o.recording_time = INT64_MAX;
  o.stop_time = INT64_MAX;
  o.limit_filesize = INT64_MAX;
  o.mux_max_delay = 0.7f;
  // The context must be started before the address of its file group is taken. The record borrows
  // that group and does not own it: the pointer is good until FreePerFileOptions ends the context.
  FOptions.init_parse_context();
  o.g = &FOptions.OptionParseContext()->file_opts;
}

void TCustomFFmpegOpt::FreePerFileOptions(TPerFileOptions &o) {
  // The table tells which fields of the record own memory, so it has to exist here even if nothing
  // was parsed. The fields filled by handlers and not by offset rows are unknown to it and are
  // released one by one after the walk.
  BuildOptionTable();
  // Rows sharing a target find it already freed (null, count 0).
  for (const TOptionDef *Po = FOptionDef; Po->name; ++Po) {
    // A list field is a pointer with its count directly behind it: where pointers take 8 bytes, a
    // list at offset 64 has its count at offset 72. Stepping one pointer further reaches it, so
    // moving a count away from its list in the record would break this line.
    if (Po->flags & ofSpec)
      FreeValueList(*FieldAt<TSpecifierValue *>(o, Po->u.off),
                    *reinterpret_cast<int32_t *>(FieldAt<TSpecifierValue *>(o, Po->u.off) + 1),
                    (Po->flags & ofString) != 0);
    else if ((Po->flags & ofOffset) && (Po->flags & ofString))
      av_freep(FieldAt<char *>(o, Po->u.off));
  }
  // The labels belong to the entries and must go before the array that holds them. Resetting the
  // count keeps a repeated call from walking the null array.
  for (int32_t I = 0; I < o.nb_stream_maps; ++I)
    av_freep(&o.stream_maps[I].linklabel);
  av_freep(&o.stream_maps);
  o.nb_stream_maps = 0;
  av_freep(&o.audio_channel_maps);
  o.nb_audio_channel_maps = 0;
  av_freep(&o.streamid_map);
  o.nb_streamid_map = 0;
  // The names are the copies that opt_attach made, so they are freed one by one before their
  // array.
  for (int32_t I = 0; I < o.nb_attachments; ++I)
    av_freep(&o.attachments[I]);
  av_freep(&o.attachments);
  o.nb_attachments = 0;
  // Last, because it ends the file group the record points to. With the pointer cleared, a late
  // call of SetCodecOption or SetPresetOption stops at its assertion instead of writing into a
  // group that is gone.
  FOptions.uninit_parse_context();
  o.g = nullptr;
}

// ---- Parsing one file's options ------------------------------------------------

int TCustomFFmpegOpt::ParseFileOptions(TPerFileOptions &o, const std::string &AOptions,
                                       const std::string &APresets, const std::string &AKind,
                                       const char *AFileName, uint32_t AFlags) {
  // Works in a fixed order: split the words, sort them into groups, apply the global options, then
  // the presets, then this file's own table options. As the later entry of a list wins in
  // MatchList, -c:a on the option line beats an acodec line in a preset. A failure in one step
  // skips the steps after it.
  BuildOptionTable();
  // Clears FParsingFile on the way out, also when a handler throws. Otherwise a later option could
  // be stored in a record that no longer exists.
  struct TParsingGuard {
    TPerFileOptions *&Slot;
    ~TParsingGuard() { Slot = nullptr; }
  } Guard{FParsingFile};
  // Lets handlers that are called without a record, as those of global options are, still reach
  // the file; ReenterOption and opt_capture_deprecated use it.
  FParsingFile = &o;

  // The groups keep pointers into the words: they live until the parse ends.
  std::vector<char> WordBlock;
  TOptionParseContext *Context = FOptions.OptionParseContext();
  int Ret = 0;
  if (!AOptions.empty()) {
    Log(llInfo, Format("ParseOptions for %s: %s", AKind.c_str(), AOptions.c_str()));
    // The splitter runs twice: with null targets it just measures, and the second run fills the
    // block that was sized from the result.
    int Count = 0, Chars = 0;
    split_option_words(AOptions.c_str(), nullptr, nullptr, Count, Chars);
    // One block holds the pointers first and the characters behind them. With a Count of 3 and
    // 8-byte pointers the characters start at byte 24. Having the pointers in front keeps them
    // aligned. The block must not be resized after the second split, or the pointers would refer
    // to freed memory.
    WordBlock.resize(static_cast<size_t>(Count) * sizeof(char *) + static_cast<size_t>(Chars));
    char **Argv = reinterpret_cast<char **>(WordBlock.data());
    split_option_words(AOptions.c_str(), Argv,
                       WordBlock.data() + static_cast<size_t>(Count) * sizeof(char *), Count,
                       Chars);
    // Count is one higher than the number of arguments handed to the parser, so the last pointer
    // slot is not an argument.
    const int Argc = Count - 1;
    // Done ahead of the real parse so that a log level given anywhere in the line already governs
    // the messages of that parse.
    early_loglevel(Argc, Argv, FOptionDef);
    // Handlers leave their explanation in this text. Without clearing it, a failure below could be
    // reported with the message of an earlier parse.
    LastOptionMessage.clear();
    Ret = FOptions.parse_options(&o, Argc, Argv, FOptionDef, AKind.c_str(), FHaltOnInvalidOption);
    if (Ret >= 0 && Context->global_opts.nb_opts > 0) {
      // Global options are applied with a null record. Handlers behind them must not expect one
      // and reach the file through FParsingFile.
      Ret = apply_option_group(nullptr, &Context->global_opts, "global", "", 0);
      // A global option after an input's -i still applies to that input.
      UpdateInputTsOffsets();
    }
  }
  // Applied after the globals and before the file's own table options, so a preset supplies values
  // that the option line can still overrule in the table's fields. Presets are applied even when
  // the option line is empty.
  if (Ret >= 0)
    Ret = ApplyPresetText(o, APresets, AKind);
  // The file group holds pointers into WordBlock, which is why it has to be applied before this
  // method returns.
  if (Ret >= 0 && !AOptions.empty() && Context->file_opts.nb_opts > 0)
    Ret = apply_option_group(&o, &Context->file_opts, AKind.c_str(), AFileName, AFlags);

  if (Ret < 0) {
    const std::string Text = GetErrorText(Ret);
    Log(llFatal, Text);
    // The handler's own words come first and the general error text follows on the next line.
    // Without a handler message the error text stands alone. FLastErrMsg is left as it was when
    // invalid options are tolerated.
    if (FHaltOnInvalidOption)
      FLastErrMsg = LastOptionMessage.empty() ? Text : LastOptionMessage + "\r\n" + Text;
  }
  // With halting on, a failure such as -22 is passed on and a positive result becomes 0. With
  // halting off the failure has been logged and the caller sees 0, although the steps after the
  // failing one were skipped.
  return FHaltOnInvalidOption ? std::min(Ret, 0) : 0;
}

// ---- Recording time ------------------------------------------------------------

int TCustomFFmpegOpt::ResolveRecordingTime(TPerFileOptions &o, bool ALogFailure) {
  // INT64_MAX means "not given", so this is the case where both were given. The stop time is reset
  // in the record, which keeps later code from seeing two limits that disagree.
  if (o.stop_time != INT64_MAX && o.recording_time != INT64_MAX) {
    o.stop_time = INT64_MAX;
    Log(llWarning, "-t and -to cannot be used together; using -t.");
  }
  if (o.stop_time != INT64_MAX && o.recording_time == INT64_MAX) {
    // The stop time is a position and the recording time a length, so the start has to be taken
    // off. -ss 10 with -to 25 gives 25000000 - 10000000 = 15000000 microseconds, or 15 seconds;
    // without -ss the start counts as 0.
    const int64_t Start = o.start_time == NOPTS ? 0 : o.start_time;
    // Equal times are refused as well, since they would leave a length of zero.
    if (o.stop_time <= Start) {
      // The text is stored in any case; ALogFailure decides just whether it is logged here too,
      // for a caller that does its own reporting.
      FLastErrMsg = "-to value smaller than -ss; aborting.";
      if (ALogFailure)
        Log(llError, FLastErrMsg);
      return EINVAL_CODE;
    }
    o.recording_time = o.stop_time - Start;
  }
  return 0;
}

// ---- Presets -------------------------------------------------------------------

int TCustomFFmpegOpt::ApplyPresetText(TPerFileOptions &o, const std::string &APresets,
                                      const std::string &AKind) {
  if (APresets.empty())
    return 0;
  // The log shows the presets as they were given, before trimming and before "<CRLF>" is expanded,
  // with the breaks turned into CR LF.
  Log(llInfo, Format("ParsePresets for %s:%s%s", AKind.c_str(), "\r\n",
                     NormalisedBreaks(APresets, "\r\n").c_str()));
  // "<CRLF>" lets a one-line option string carry several preset lines.
  std::string Text = NormalisedBreaks(TrimText(APresets), "\n");
  // Must come before the split. "b=1<CRLF>g=50" becomes two lines here; the marker is matched
  // exactly, capitals included.
  ReplaceAll(Text, "<CRLF>", "\n");
  // The empty path tells ApplyPresetLines that the lines come from no file, so its messages carry
  // no name in front.
  return ApplyPresetLines(o, SplitLines(Text), std::string());
}

int TCustomFFmpegOpt::ApplyPresetLines(TPerFileOptions &o, const std::vector<std::string> &ALines,
                                       const std::string &APath) {
  // Two prefixes for two messages: a line with bad syntax is reported with the whole path, a
  // refused option with the bare file name. Both are empty for presets given as text.
  const std::string Prefix = APath.empty() ? std::string() : APath + ": ";
  const std::string OptionPrefix = APath.empty() ? std::string() : FileNameOnly(APath) + ": ";
  for (const std::string &Raw : ALines) {
    // Trimming also removes the CR that stays behind when a file with CR LF ends is read line by
    // line. Empty lines and lines starting with # are comments or spacing and are passed over.
    const std::string Line = TrimText(Raw);
    if (Line.empty() || Line[0] == '#')
      continue;
    // Splits at the first equals sign, so the value may contain more of them: "a=b=c" gives the
    // key "a" and the value "b=c". Blanks next to the sign stay part of the key or value, because
    // only the ends of the line were trimmed.
    const size_t Equal = Line.find('=');
    const std::string Key = Equal == std::string::npos ? Line : Line.substr(0, Equal);
    const std::string Value = Equal == std::string::npos ? std::string() : Line.substr(Equal + 1);
    // A line without an equals sign has an empty value and ends here too. When invalid options are
    // tolerated the message is logged and the line still goes on to the setters below, which give
    // their own verdict.
    if (Key.empty() || Value.empty()) {
      const std::string Message = Prefix + Format("Invalid syntax: \"%s\"", Line.c_str());
      Log(llError, Message);
      if (FHaltOnInvalidOption) {
        LastOptionMessage = Message;
        return EINVAL_CODE;
      }
    }
    Log(llDebug, Format("Applying preset %s with argument %s.\n", Key.c_str(), Value.c_str()));
    // Cleared for each line, so that the text joined to a failure below stems from this line and
    // not from one before it.
    LastOptionMessage.clear();
    const std::string LowerKey = LowerText(Key);
    int Ret;
    // These four are rows of the option table, found in whatever case they are written, and fill
    // the record's codec list through their alias handler. Other keys go to the parser as codec or
    // format options with their case kept.
    if (LowerKey == "acodec" || LowerKey == "vcodec" || LowerKey == "scodec" ||
        LowerKey == "dcodec")
      Ret = apply_single_option(&o, LowerKey.c_str(), Value.c_str(), FOptionDef);
    else
      Ret = SetPresetOption(o, Key.c_str(), Value.c_str());
    if (Ret < 0) {
      const std::string Message =
          OptionPrefix + Format("Invalid option or argument: \"%s\", parsed as \"%s\" = \"%s\"",
                                Line.c_str(), Key.c_str(), Value.c_str());
      Log(llError, Message);
      if (FHaltOnInvalidOption) {
        // A handler's own message is the more exact one, so it stays in front and the line as it
        // was read follows below it.
        LastOptionMessage =
            LastOptionMessage.empty() ? Message : LastOptionMessage + "\r\n" + Message;
        // Ends at the first refused line with that line's code. What earlier lines set stays in
        // the record.
        return Ret;
      }
    }
  }
  return 0;
}

// The parser sorts the option into its own dictionaries; what it produced for
// the codec and format layers is merged into the file group (later values
// replace earlier ones), and the parser's dictionaries start empty again.
int TCustomFFmpegOpt::SetPresetOption(TPerFileOptions &o, const char *AKey, const char *AValue) {
  // Without a file group there would be nowhere to merge the result; the group exists between
  // InitPerFileOptions and FreePerFileOptions.
  OSTRELIX_ASSERT(o.g);
  // The result is held back until the end: the dictionaries are merged and reset after a refusal
  // as well, so nothing of this option is left in the parser for the next one.
  const int Ret = FOptions.opt_default(AKey, AValue);
  if (FOptions.codec_opts())
    av_dict_copy(&o.g->codec_opts, FOptions.codec_opts(), 0);
  if (FOptions.format_opts())
    av_dict_copy(&o.g->format_opts, FOptions.format_opts(), 0);
  FOptions.init_opts();
  return Ret;
}

// ---- Per-stream lookups ----------------------------------------------------------

namespace {

// Looks through the whole list without stopping at a match, so the last fitting entry wins: with
// "-c copy -c:a aac" an audio stream gets first copy and then aac, a video stream keeps copy. When
// nothing fits, AValue stays as it was, so the caller must put the default in it first.
template <typename T, typename TGet>
void MatchList(TCustomFFmpegOpt &AEngine, AVFormatContext *s, AVStream *st,
               const TSpecifierValue *AList, int32_t ACount, T &AValue, TGet AGet) {
  for (int32_t I = 0; I < ACount; ++I) {
    // Above zero means the specifier fits the stream, zero that it does not, below zero that it
    // cannot be read. The last ends the run through FatalError, which throws.
    const int Ret = check_stream_specifier(s, st, AList[I].specifier);
    if (Ret > 0)
      AValue = AGet(AList[I]);
    else if (Ret < 0)
      AEngine.FatalError(GetErrorText(Ret, "check_stream_specifier"));
  }
}

} // namespace

// The type of AValue picks the overload, and with it the member that is read from each entry.
// Nothing compares it with the row's flags: a caller must pass a variable of the type the option
// was stored with, or it gets misread bits.
void TCustomFFmpegOpt::MatchPerStreamOption(AVFormatContext *s, AVStream *st,
                                            const TSpecifierValue *AList, int32_t ACount,
                                            int32_t &AValue) {
  MatchList(*this, s, st, AList, ACount, AValue, [](const TSpecifierValue &V) { return V.u.i; });
}
void TCustomFFmpegOpt::MatchPerStreamOption(AVFormatContext *s, AVStream *st,
                                            const TSpecifierValue *AList, int32_t ACount,
                                            int64_t &AValue) {
  MatchList(*this, s, st, AList, ACount, AValue, [](const TSpecifierValue &V) { return V.u.i64; });
}
void TCustomFFmpegOpt::MatchPerStreamOption(AVFormatContext *s, AVStream *st,
                                            const TSpecifierValue *AList, int32_t ACount,
                                            double &AValue) {
  MatchList(*this, s, st, AList, ACount, AValue, [](const TSpecifierValue &V) { return V.u.dbl; });
}
// The text is not copied. It belongs to the list and lasts until FreePerFileOptions, so a caller
// that needs it longer has to duplicate it.
void TCustomFFmpegOpt::MatchPerStreamOption(AVFormatContext *s, AVStream *st,
                                            const TSpecifierValue *AList, int32_t ACount,
                                            const char *&AValue) {
  MatchList(*this, s, st, AList, ACount, AValue,
            [](const TSpecifierValue &V) -> const char * { return V.u.str; });
}

// A per-stream option may match no stream of a file and so never be looked
// at; its specifier is still checked against the file, so that a malformed
// one fails whichever streams the file has.
void TCustomFFmpegOpt::CheckStreamSpecifiers(TPerFileOptions &o, AVFormatContext *s) {
  // The check below needs some stream to test against, so a file without streams is passed over.
  // FOptionDef must be set by now, which InitPerFileOptions has seen to.
  if (!s || s->nb_streams == 0)
    return;
  // The metadata rows take their own kind of specifier after the name
  // (g, s[:stream], c:index, p:index), read where the metadata is set.
  static const char *const OwnSpecifierRows[] = {"metadata", "map_metadata", "program"};
  for (const TOptionDef *Po = FOptionDef; Po->name; ++Po) {
    if (!(Po->flags & ofSpec) ||
        std::any_of(std::begin(OwnSpecifierRows), std::end(OwnSpecifierRows),
                    [Po](const char *AName) { return std::strcmp(Po->name, AName) == 0; }))
      continue;
    // Reads the list and the count behind it in the same way as FreePerFileOptions, so both depend
    // on the same field order in the record.
    const TSpecifierValue *List = *FieldAt<TSpecifierValue *>(o, Po->u.off);
    const int32_t Count =
        *reinterpret_cast<const int32_t *>(FieldAt<TSpecifierValue *>(o, Po->u.off) + 1);
    // The first stream serves as a probe. Whether the specifier fits it is of no interest, as zero
    // and above both pass; a negative result marks a malformed specifier. Entries with none, or
    // with an empty one, apply to any stream and need no check.
    for (int32_t I = 0; I < Count; ++I)
      if (List[I].specifier && List[I].specifier[0] &&
          check_stream_specifier(s, s->streams[0], List[I].specifier) < 0)
        FatalErrorFmt("Invalid stream specifier \"%s\" in option -%s:%s", List[I].specifier,
                      Po->name, List[I].specifier);
  }
}

// Returns a new dictionary that the caller has to free and leaves ADict unchanged. "b:a" and "b:v"
// both become "b", the later value replacing the earlier; that is enough for
// CheckCodecOptionsUsed, which looks at the names.
AVDictionary *TCustomFFmpegOpt::StripSpecifiers(AVDictionary *ADict) {
  AVDictionary *Result = nullptr;
  const AVDictionaryEntry *E = nullptr;
  // An empty key together with the ignore-suffix flag matches any entry, so passing the previous
  // entry back steps through the whole dictionary. A null dictionary yields no entries.
  while ((E = av_dict_get(ADict, "", E, AV_DICT_IGNORE_SUFFIX))) {
    const char *Colon = std::strchr(E->key, ':');
    const std::string Key =
        Colon ? std::string(E->key, static_cast<size_t>(Colon - E->key)) : std::string(E->key);
    av_dict_set(&Result, Key.c_str(), E->value, 0);
  }
  return Result;
}

// Inputs and outputs run the same check with the words of their direction.
// Options the streams' codecs took are struck from a copy of the file's codec
// options; what remains and belongs to a codec, not a format, was unused.
int TCustomFFmpegOpt::CheckCodecOptionsUsed(TPerFileOptions &o, bool AOutput, int32_t AFirstStream,
                                            const std::string &AFileName) {
  TDictionary Unused;
  // Works on a stripped copy, because the options that codecs took are compared by their bare
  // names and the file's own dictionary must stay complete.
  Unused.Reset(StripSpecifiers(o.g->codec_opts));
  // Takes the streams from AFirstStream to the end of the list as this file's. It must therefore
  // run before the streams of the next file are added, and after the codecs' dictionaries have
  // been filled.
  const int32_t StreamCount = AOutput ? Fnb_output_streams() : Fnb_input_streams();
  for (int32_t I = AFirstStream; I < StreamCount; ++I) {
    AVDictionary *Taken =
        AOutput ? Foutput_streams[I]->encoder_opts.Get() : Finput_streams[I]->decoder_opts.Get();
    const AVDictionaryEntry *E = nullptr;
    // Setting a key to null removes it, so what is left in Unused was taken by none of this file's
    // streams.
    while ((E = av_dict_get(Taken, "", E, AV_DICT_IGNORE_SUFFIX)))
      av_dict_set(Unused.Ref(), E->key, nullptr, 0);
  }
  const char *Direction = AOutput ? "output" : "input";
  // The file is assumed to be the newest in its list, so its record has to be there already; with
  // three files the messages say #2.
  const int FileIndex = (AOutput ? Fnb_output_files() : Fnb_input_files()) - 1;
  const AVClass *CodecClass = avcodec_get_class();
  const AVClass *FormatClass = avformat_get_class();
  const AVDictionaryEntry *E = nullptr;
  while ((E = av_dict_get(Unused.Get(), "", E, AV_DICT_IGNORE_SUFFIX))) {
    // The search runs over the class alone, with no codec open, which is what the fake-object flag
    // permits; it expects the address of a class pointer. Searching the children as well finds
    // private options of the individual codecs.
    const AVOption *Option = av_opt_find(&CodecClass, E->key, nullptr, 0,
                                         AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    const AVOption *FormatOption = av_opt_find(&FormatClass, E->key, nullptr, 0,
                                               AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    // Names that no codec knows are not judged here, and names that a format knows as well may
    // have been meant for it, so neither leads to a message.
    if (!Option || FormatOption)
      continue;
    const char *Help = Option->help ? Option->help : "";
    const int DirectionFlag = AOutput ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    // An option for the wrong direction, such as an encoder setting on an input, could not work
    // with whichever codec is used, so it is an error. One for the right direction that no stream
    // took gives just the warning further down. The error text is stored but not logged here.
    if (!(Option->flags & DirectionFlag)) {
      FLastErrMsg = Format("Codec AVOption %s (%s) specified for %s file #%d (%s) is not %s "
                           "option.",
                           E->key, Help, Direction, FileIndex, AFileName.c_str(),
                           AOutput ? "an encoding" : "a decoding");
      return EINVAL_CODE;
    }
    // -timecode sets it for every file; an encoder without it just ignores it.
    if (AOutput && std::strcmp(E->key, "gop_timecode") == 0)
      continue;
    Log(llWarning,
        Format("Codec AVOption %s (%s) specified for %s file #%d (%s) has not been used for "
               "any stream. The most likely reason is either wrong type (e.g. a video option with "
               "no video streams) or that it is a private option of some %s which was not "
               "actually used for any stream.",
               E->key, Help, Direction, FileIndex, AFileName.c_str(),
               AOutput ? "encoder" : "decoder"));
  }
  return 0;
}

// A number in any base strtol reads; any other text stands for its first four
// characters, a shorter one filled up with APad so the text is never read
// past its end.
uint32_t CodecTagFromText(const char *AText, uint8_t APad) {
  char *Tail = nullptr;
  // Base 0 lets the prefix decide: "0x10" is 16, "010" is 8, "10" is 10. AText must not be null;
  // an empty text reads as the number 0.
  const uint32_t Number = static_cast<uint32_t>(std::strtol(AText, &Tail, 0));
  // Counts as a number only if nothing is left over. "12ab" stops at the a and is therefore taken
  // as four characters.
  if (*Tail == '\0')
    return Number;
  uint8_t Chars[4] = {APad, APad, APad, APad};
  // "avc1" fills the four places; "raw" with a blank as APad becomes "raw "; a longer text is cut
  // after the fourth character.
  for (size_t I = 0; I < 4 && AText[I]; ++I)
    Chars[I] = static_cast<uint8_t>(AText[I]);
  return MakeTag(Chars[0], Chars[1], Chars[2], Chars[3]);
}

// ---- Handlers ----------------------------------------------------------------------

int TCustomFFmpegOpt::OptionFailure(TLogLevel ALevel, const std::string &AMessage, int ACode) {
  // Keeps the message for ParseFileOptions and ApplyPresetLines, which join it to their own text,
  // and hands the code back so that a handler can log and return in one statement. A code of 0
  // makes it a mere notice.
  LastOptionMessage = AMessage;
  Log(ALevel, AMessage);
  return ACode;
}

// Global rows (TimeStart, TimeLength) are applied without a per-file record;
// the rows they lead to store into the record of the file being parsed.
int TCustomFFmpegOpt::ReenterOption(void *o, const std::string &AName, const char *AArg) {
  // The option is applied as if the other name had been typed, so the value is read and stored the
  // way that row demands. A record that was passed in takes precedence over the file being parsed.
  const int Ret = apply_single_option(o ? o : FParsingFile, AName.c_str(), AArg, FOptionDef);
  return Ret < 0 ? Ret : 0;
}

int TCustomFFmpegOpt::SetCodecOption(void *o, const char *AKey, const char *AValue) {
  auto *File = static_cast<TPerFileOptions *>(o);
  // Unlike ReenterOption this has no fallback to the file being parsed, so handlers using it need
  // a record with a live file group.
  OSTRELIX_ASSERT(File && File->g);
  // The key is stored with its specifier, as in "b:v", and a later value for the same key replaces
  // the earlier one. A null value removes the entry. Positive results are brought down to 0 to
  // suit the handlers' convention.
  return std::min(av_dict_set(&File->g->codec_opts, AKey, AValue, 0), 0);
}

int TCustomFFmpegOpt::opt_not_supported_ignore(void *, const char *opt, const char *) {
  return OptionFailure(llWarning, Format("options \"%s\" not supported, ignore", opt), 0);
}

int TCustomFFmpegOpt::opt_not_supported(void *, const char *opt, const char *) {
  return OptionFailure(llError, Format("options \"%s\" not supported", opt), EINVAL_CODE);
}

int TCustomFFmpegOpt::opt_removed(void *, const char *opt, const char *) {
  // Logged as a warning, yet the code is a failure: where invalid options halt the parse, this
  // ends it.
  return OptionFailure(llWarning,
                       Format("Option \"%s\" was removed. If you are looking for an option to "
                              "preserve the quality (which is not what -%s was for), use -qscale "
                              "0 or an equivalent quality factor option.",
                              opt, opt),
                       EINVAL_CODE);
}

// The hook words only pass the parser; the encoder reads them itself.
int TCustomFFmpegOpt::opt_nothing(void *, const char *, const char *) {
  return 0;
}

int TCustomFFmpegOpt::opt_video_hook_bits_pixel(void *, const char *, const char *arg) {
  int32_t Bits = 0;
  if (!StrictInt32(arg, Bits))
    return OptionFailure(llError, Format("'%s' is not a valid integer value", arg ? arg : ""),
                         EINVAL_CODE);
  // SetHookBitsPixel may refuse the value by throwing. The exception is turned into an ordinary
  // option failure here, so its text reaches the user in the same way as that of other handlers.
  try {
    SetHookBitsPixel(Bits);
  } catch (const std::exception &E) {
    return OptionFailure(llError, E.what(), EINVAL_CODE);
  }
  return 0;
}

// Seconds as a decimal number in the process's number format, stored as
// microseconds through the _microsecond row.
int TCustomFFmpegOpt::SecondsToMicrosecondsOption(void *o, const char *AReentered,
                                                  const char *arg) {
  const char *Text = arg ? arg : "";
  char *End = nullptr;
  // strtod sets errno on a range error but does not clear it, so an old value would look like a
  // failure of this call.
  errno = 0;
  const double Seconds = std::strtod(Text, &End);
  // Each test covers something strtod lets through: empty text reads as 0, trailing characters are
  // merely left over, and "inf" and "nan" count as numbers. The bound keeps the product at 9.2e18,
  // below the 64-bit limit, so the rounding that follows cannot overflow.
  if (!*Text || *End != '\0' || errno == ERANGE || !std::isfinite(Seconds) ||
      std::fabs(Seconds) > 9.2e12)
    return OptionFailure(llError, Format("'%s' is not a valid floating point value", Text),
                         EINVAL_CODE);
  // Halves go to the even neighbour, as the default rounding mode does.
  const long long Micro = std::llrint(Seconds * 1000000.0);
  // The other row takes its argument as text, so the number is written out again: "1.5" becomes
  // "1500000" and "-2.25" becomes "-2250000".
  return ReenterOption(o, AReentered, std::to_string(Micro).c_str());
}

// Ends up in the same field as -ss, so whichever of the two is applied last holds.
int TCustomFFmpegOpt::opt_time_start(void *o, const char *, const char *arg) {
  return SecondsToMicrosecondsOption(o, "ss_microsecond", arg);
}

// Shares its field with -t, so ResolveRecordingTime prefers it to -to as well.
int TCustomFFmpegOpt::opt_time_length(void *o, const char *, const char *arg) {
  return SecondsToMicrosecondsOption(o, "t_microsecond", arg);
}

// acodec, vcodec, scodec, dcodec -> codec:a, codec:v, codec:s, codec:d
int TCustomFFmpegOpt::opt_codec_alias(void *o, const char *opt, const char *arg) {
  return ReenterOption(o, Format("codec:%c", opt[0]), arg);
}

// vframes, aframes, dframes -> frames:v, frames:a, frames:d
int TCustomFFmpegOpt::opt_frames_alias(void *o, const char *opt, const char *arg) {
  return ReenterOption(o, Format("frames:%c", opt[0]), arg);
}

// vf, af -> filter:v, filter:a
int TCustomFFmpegOpt::opt_filter_alias(void *o, const char *opt, const char *arg) {
  return ReenterOption(o, Format("filter:%c", opt[0]), arg);
}

int TCustomFFmpegOpt::opt_audio_qscale(void *o, const char *, const char *arg) {
  return ReenterOption(o, "q:a", arg);
}

// vtag -> tag:v, absf -> bsf:a, ...
int TCustomFFmpegOpt::opt_letter_alias(void *o, const char *opt, const char *arg) {
  return ReenterOption(o, Format("%s:%c", opt + 1, opt[0]), arg);
}

int TCustomFFmpegOpt::opt_qscale(void *o, const char *opt, const char *arg) {
  // The specifier is carried over with its colon: "qscale:a:1" leads to "q:a:1". A bare qscale is
  // taken to mean video, after a warning.
  if (const char *Colon = std::strchr(opt, ':'))
    return ReenterOption(o, std::string("q") + Colon, arg);
  Log(llWarning, "Please use -q:a or -q:v, -qscale is ambiguous");
  return ReenterOption(o, "q:v", arg);
}

int TCustomFFmpegOpt::opt_timecode(void *o, const char *, const char *arg) {
  // The timecode goes to two places: the file's global metadata and the encoder's option. An
  // encoder without the latter is no cause for a message, since CheckCodecOptionsUsed passes over
  // this key.
  const int Ret = ReenterOption(o, "metadata:g", Format("timecode=%s", arg ? arg : "").c_str());
  if (Ret < 0)
    return Ret;
  return SetCodecOption(o, "gop_timecode", arg);
}

int TCustomFFmpegOpt::opt_bitrate(void *o, const char *opt, const char *arg) {
  // Yields a key that names its streams: "ab" becomes "b:a", "b:a:1" stays as it is, and a bare
  // "b" is taken as video after a warning.
  if (std::strcmp(opt, "ab") == 0)
    return SetCodecOption(o, "b:a", arg);
  // "-b:a" and the like name their streams themselves.
  if (std::strcmp(opt, "b") != 0)
    return SetCodecOption(o, opt, arg);
  Log(llWarning, "Please use -b:a or -b:v, -b is ambiguous");
  return SetCodecOption(o, "b:v", arg);
}

int TCustomFFmpegOpt::opt_profile(void *o, const char *opt, const char *arg) {
  // A name with a specifier is stored unchanged; a bare one is taken as video, the same choice
  // that opt_bitrate and opt_qscale make.
  if (std::strchr(opt, ':'))
    return SetCodecOption(o, opt, arg);
  Log(llWarning, "Please use -profile:a or -profile:v, -profile is ambiguous");
  return SetCodecOption(o, "profile:v", arg);
}

int TCustomFFmpegOpt::opt_channel_layout(void *o, const char *opt, const char *arg) {
  AVChannelLayout Layout{};
  uint64_t Mask = 0;
  // Only a layout in native order has a channel mask. Text that cannot be read and layouts of
  // another order both leave Mask at 0 and are refused below.
  if (av_channel_layout_from_string(&Layout, arg ? arg : "") >= 0 &&
      Layout.order == AV_CHANNEL_ORDER_NATIVE)
    Mask = Layout.u.mask;
  // Taken before the layout is released, since releasing it also resets its count.
  const int Channels = Layout.nb_channels;
  av_channel_layout_uninit(&Layout);
  if (Mask == 0)
    return OptionFailure(llError, Format("Unknown channel layout: %s", arg ? arg : ""),
                         EINVAL_CODE);
  auto *File = static_cast<TPerFileOptions *>(o);
  OSTRELIX_ASSERT(File);
  // Stores the mask as a decimal number and then sets the channel count to match: "stereo" gives
  // the mask 3 and 2 channels. If the mask is refused, the count is left alone.
  int Ret = SetPresetOption(*File, opt, std::to_string(Mask).c_str());
  if (Ret < 0)
    return Ret;
  const char *Colon = std::strchr(opt, ':');
  // Passes the same specifier on, so "channel_layout:a:0" sets "ac:a:0" and both values reach the
  // same streams.
  return ReenterOption(o, std::string("ac") + (Colon ? Colon : ""),
                       std::to_string(Channels).c_str());
}

bool SyncMethodFromWord(const char *AWord, int32_t &AMethod) {
  // Case does not matter and a null word counts as an empty one. AMethod is written on a match
  // alone, so a caller can pass its live setting and try another reading after a false result.
  const std::string Word = LowerText(AWord ? AWord : "");
  static const struct {
    const char *Word;
    int32_t Method;
  } Words[] = {{"cfr", 1}, {"vfr", 2}, {"passthrough", 0}, {"drop", 255}, {"auto", -1}};
  for (const auto &W : Words)
    if (Word == W.Word) {
      AMethod = W.Method;
      return true;
    }
  return false;
}

int TCustomFFmpegOpt::opt_vsync(void *, const char *, const char *arg) {
  // A word takes effect at once and replaces an earlier choice.
  if (SyncMethodFromWord(arg, Fvideo_sync_method))
    return 0;
  // A number is read just while the method still stands at -1, the automatic choice. After "cfr"
  // has set it to 1, a later "2" leaves it at 1. Accepted numbers are those the words stand for.
  if (Fvideo_sync_method == -1) {
    int32_t Value = 0;
    if (!StrictInt32(arg, Value) ||
        (Value != -1 && Value != 0 && Value != 1 && Value != 2 && Value != 255))
      return OptionFailure(
          llError,
          Format("The value for \"%s\" was \"%s\" which is invalid", "vsync", arg ? arg : ""),
          EINVAL_CODE);
    Fvideo_sync_method = Value;
  }
  return 0;
}

namespace {
void ReplaceCString(char *&ATarget, const char *AValue) {
  // The copy is made before the old text is freed, so AValue may be the old text itself, and a
  // failed allocation leaves the target as it was. A null value is stored as an empty string, not
  // as null.
  char *Copy = av_strdup(AValue ? AValue : "");
  if (!Copy)
    throw Exception("Could not alloc buffer.");
  av_freep(&ATarget);
  ATarget = Copy;
}
} // namespace

int TCustomFFmpegOpt::opt_vstats(void *, const char *, const char *) {
  const time_t Now = std::time(nullptr);
  tm Local{};
  // The variant that fills a caller's structure, because localtime's shared buffer could be
  // overwritten by another thread.
  localtime_r(&Now, &Local);
  ReplaceCString(
      Fvstats_filename,
      Format("vstats_%02d%02d%02d.log", Local.tm_hour, Local.tm_min, Local.tm_sec).c_str());
  return 0;
}

int TCustomFFmpegOpt::opt_vstats_file(void *, const char *, const char *arg) {
  ReplaceCString(Fvstats_filename, arg);
  return 0;
}

int TCustomFFmpegOpt::opt_sdp_file(void *, const char *, const char *arg) {
  ReplaceCString(Fsdp_filename, arg);
  return 0;
}

int TCustomFFmpegOpt::opt_progress(void *, const char *, const char *arg) {
  // A dash follows the usual convention for standard output, which the pipe protocol uses when it
  // is opened for writing without a number.
  const char *Url = (arg && std::strcmp(arg, "-") == 0) ? "pipe:" : (arg ? arg : "");
  // Must precede the opening: avio_open2 consults the write callback while it waits, and an old
  // stamp could let it time out at once.
  FLastWrite = MonotonicMicroseconds();
  AVIOContext *Context = nullptr;
  const int Ret = avio_open2(&Context, Url, AVIO_FLAG_WRITE, &FWriteCallback, nullptr);
  if (Ret < 0)
    return OptionFailure(
        llError, Format("Failed to open progress URL \"%s\": %s", Url, GetErrorText(Ret).c_str()),
        Ret);
  // The new context replaces the held one after a successful opening, so a failed attempt leaves
  // an earlier progress target in place.
  Fprogress_avio.reset(Context);
  return 0;
}

int TCustomFFmpegOpt::AppendFilterGraph(const char *ADescription) {
  // The text is copied before the graph is created, so running out of memory leaves no graph
  // without a description in the list.
  TAVString Description(av_strdup(ADescription ? ADescription : ""));
  if (!Description)
    return AVERROR(ENOMEM);
  TFilterGraph &Graph = NewFilterGraph();
  // The graph is already in the list, hence the minus one: the first graph gets index 0.
  Graph.index = Fnb_filtergraphs() - 1;
  Graph.graph_desc = std::move(Description);
  Finput_stream_potentially_available = 1;
  return 0;
}

int TCustomFFmpegOpt::opt_filter_complex(void *, const char *, const char *arg) {
  return AppendFilterGraph(arg);
}

int TCustomFFmpegOpt::opt_filter_complex_script(void *, const char *, const char *arg) {
  AVIOContext *Input = nullptr;
  if (avio_open(&Input, arg ? arg : "", AVIO_FLAG_READ) < 0)
    return OptionFailure(llError, Format("Error opening file %s.", arg ? arg : ""), EINVAL_CODE);
  // From here on the input is closed on each way out, including the failure just below.
  TIOContextPtr InputOwner(Input);
  AVIOContext *Buffer = nullptr;
  if (avio_open_dyn_buf(&Buffer) < 0)
    return OptionFailure(llError, "avio_open_dyn_buf() failed", EINVAL_CODE);
  uint8_t Chunk[1024];
  int Read;
  // Copies in pieces of up to 1024 bytes, so the script's size need not be known beforehand. A
  // result of zero or less ends the loop, which makes a read error look like the end of the file.
  while ((Read = avio_read(Input, Chunk, sizeof(Chunk))) > 0)
    avio_write(Buffer, Chunk, Read);
  // AppendFilterGraph reads the text as a C string, and the memory buffer does not end in a zero
  // by itself.
  avio_w8(Buffer, 0);
  uint8_t *Text = nullptr;
  // Closing the buffer hands its memory to the caller. TextOwner releases it on return, which is
  // fine because AppendFilterGraph works on a copy.
  avio_close_dyn_buf(Buffer, &Text);
  TAVMemPtr<uint8_t> TextOwner(Text);
  return AppendFilterGraph(reinterpret_cast<const char *>(Text));
}

int TCustomFFmpegOpt::opt_max_alloc(void *, const char *, const char *arg) {
  const char *Text = arg ? arg : "";
  char *End = nullptr;
  errno = 0;
  const unsigned long long Max = std::strtoull(Text, &End, 10);
  // strtoull accepts a minus sign and wraps the number round, so "-1" would become the largest
  // value there is; a leading minus is refused for that reason. Empty text, trailing characters
  // and overflow are refused too.
  if (!*Text || *End != '\0' || errno == ERANGE || Text[0] == '-')
    return OptionFailure(llFatal, Format("Invalid max_alloc \"%s\".", Text), EINVAL_CODE);
  // The limit belongs to the media library and not to this object, so it holds for other engines
  // in the process as well.
  av_max_alloc(static_cast<size_t>(Max));
  return 0;
}

int TCustomFFmpegOpt::opt_cpuflags(void *, const char *, const char *arg) {
  // Starts from the flags in force, so that an argument that adds or removes single capabilities
  // changes that set instead of an empty one.
  unsigned Flags = static_cast<unsigned>(av_get_cpu_flags());
  const int Ret = av_parse_cpu_caps(&Flags, arg ? arg : "");
  if (Ret < 0)
    return OptionFailure(
        llFatal, GetErrorText(Ret, Format("Failed to parse cpu flags \"%s\"", arg).c_str()), Ret);
  // Replaces the library's flags for the whole process, not just for this run.
  av_force_cpu_flags(static_cast<int>(Flags));
  return 0;
}

// Applied as the capture device's own option in the file being parsed.
int TCustomFFmpegOpt::opt_capture_deprecated(void *, const char *opt, const char *arg) {
  const bool Channel = std::strcmp(opt, "vc") == 0;
  Log(llWarning, Channel ? "This option is deprecated, use -channel."
                         : "This option is deprecated, use -standard.");
  // With no file being parsed the option stays in the parser's own dictionaries; otherwise
  // SetPresetOption moves it into that file's group.
  if (!FParsingFile)
    return FOptions.opt_default(std::string(Channel ? "channel" : "standard"),
                                std::string(arg ? arg : ""));
  return SetPresetOption(*FParsingFile, Channel ? "channel" : "standard", arg ? arg : "");
}

int TCustomFFmpegOpt::opt_preset_file(void *o, const char *opt, const char *arg) {
  // The four rows leading here begin with one of these letters. The letter has no further effect:
  // the lines are applied alike for audio, video, subtitle and general presets.
  OSTRELIX_ASSERT(opt[0] == 'a' || opt[0] == 'v' || opt[0] == 's' || opt[0] == 'f');
  auto *File = static_cast<TPerFileOptions *>(o);
  OSTRELIX_ASSERT(File);
  const std::string Path = arg ? arg : "";
  // Opened in binary mode, so the bytes arrive unchanged; a CR at the end of a line is trimmed
  // away in ApplyPresetLines.
  std::ifstream Stream(Path, std::ios::binary);
  if (Path.empty() || !FileExists(Path) || !Stream)
    return OptionFailure(llError, Format("Preset file \"%s\" not found", Path.c_str()),
                         EINVAL_CODE);
  std::vector<std::string> Lines;
  // The file is read to its end and closed before the first line is applied, so no handle stays
  // open while handlers run or fail.
  for (std::string Line; std::getline(Stream, Line);)
    Lines.push_back(Line);
  Stream.close();
  Log(llInfo, Format("Parse preset file: %s", Path.c_str()));
  return ApplyPresetLines(*File, Lines, Path);
}

// The words of the parse are freed when it ends: the record keeps a copy.
int TCustomFFmpegOpt::opt_attach(void *o, const char *, const char *arg) {
  auto *File = static_cast<TPerFileOptions *>(o);
  OSTRELIX_ASSERT(File);
  // The array may move when it grows, so the result has to be stored back. The count has already
  // been raised when the call returns, which is why the new place is at the count minus one.
  File->attachments = static_cast<char **>(enlarge_array(
      File->attachments, sizeof(char *), File->nb_attachments, File->nb_attachments + 1));
  File->attachments[File->nb_attachments - 1] = av_strdup(arg ? arg : "");
  // If the copy failed, the null entry stays in the array and is counted; FreePerFileOptions can
  // deal with it, since av_freep accepts null.
  return File->attachments[File->nb_attachments - 1] ? 0 : AVERROR(ENOMEM);
}

} // namespace ostrelix
