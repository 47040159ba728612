// The output-side option handlers: -map, -map_channel, -streamid,
// -timestamp and -target.
//
// Threads: the configuring thread only (see FFmpegOpt.h).
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "FFmpegOpt.h"

namespace ostrelix {

namespace {

constexpr int EINVAL_CODE = -EINVAL;

} // namespace

// ---- Option handlers -----------------------------------------------------------------

namespace {

// A whole decimal integer within [AMin, AMax].
bool DecimalInRange(const std::string &AText, long long AMin, long long AMax, long long &AValue) {
  if (AText.empty())
    return false;
  char *End = nullptr;
  errno = 0;
  AValue = std::strtoll(AText.c_str(), &End, 10);
  return *End == '\0' && errno == 0 && AValue >= AMin && AValue <= AMax;
}

bool IsDecimal(const std::string &AText) {
  long long Ignored = 0;
  return DecimalInRange(AText, LLONG_MIN, LLONG_MAX, Ignored);
}

} // namespace

int TCustomFFmpegOpt::opt_map(void *o, const char *, const char *arg) {
  auto &File = *static_cast<TPerFileOptions *>(o);
  std::string Map = arg ? arg : "";
  const bool Negative = !Map.empty() && Map[0] == '-';
  if (Negative)
    Map.erase(0, 1);

  int SyncFile = -1, SyncStream = -1;
  const size_t Comma = Map.find(',');
  if (Comma != std::string::npos) {
    const std::string Sync = Map.substr(Comma + 1);
    Map.resize(Comma);
    char *Rest = nullptr;
    SyncFile = static_cast<int>(std::strtol(Sync.c_str(), &Rest, 0));
    if (SyncFile < 0 || SyncFile >= Fnb_input_files())
      FatalErrorFmt("Invalid sync file index: %d.", SyncFile);
    const char *Spec = *Rest == ':' ? Rest + 1 : Rest;
    AVFormatContext *Context = Finput_files[SyncFile]->ctx.get();
    for (unsigned I = 0; I < Context->nb_streams && SyncStream < 0; ++I)
      if (check_stream_specifier(Context, Context->streams[I], Spec) == 1)
        SyncStream = static_cast<int>(I);
    if (SyncStream < 0)
      FatalErrorFmt("Sync stream specification in map %s does not match any streams.", arg);
  }

  auto Append = [&File]() -> TStreamMapEntry & {
    File.stream_maps = static_cast<TStreamMapEntry *>(enlarge_array(
        File.stream_maps, sizeof(TStreamMapEntry), File.nb_stream_maps, File.nb_stream_maps + 1));
    return File.stream_maps[File.nb_stream_maps - 1];
  };
  if (!Map.empty() && Map[0] == '[') {
    const size_t Close = Map.find(']');
    if (Close == std::string::npos)
      FatalErrorFmt("Invalid output link label: %s.", Map.c_str());
    char *Label = av_strdup(Map.substr(1, Close - 1).c_str());
    if (!Label)
      FatalError("av_strdup() failed");
    Append().linklabel = Label;
    return 0;
  }

  const bool AllowUnused = !Map.empty() && Map.back() == '?';
  if (AllowUnused)
    Map.pop_back();
  char *Rest = nullptr;
  const int FileIndex = static_cast<int>(std::strtol(Map.c_str(), &Rest, 0));
  if (FileIndex < 0 || FileIndex >= Fnb_input_files())
    FatalErrorFmt("Invalid input file index: %d.", FileIndex);
  const char *Spec = *Rest == ':' ? Rest + 1 : Rest;
  AVFormatContext *Context = Finput_files[FileIndex]->ctx.get();
  bool Matched = false, MatchedDisabled = false;
  if (Negative) {
    Matched = File.nb_stream_maps > 0;
    for (int32_t I = 0; I < File.nb_stream_maps; ++I) {
      TStreamMapEntry &Entry = File.stream_maps[I];
      if (!Entry.linklabel && Entry.file_index == FileIndex &&
          check_stream_specifier(Context, Context->streams[Entry.stream_index], Spec) > 0)
        Entry.disabled = 1;
    }
  } else
    for (unsigned I = 0; I < Context->nb_streams; ++I) {
      if (check_stream_specifier(Context, Context->streams[I], Spec) <= 0)
        continue;
      if (Finput_streams[Finput_files[FileIndex]->ist_index + I]->user_set_discard ==
          AVDISCARD_ALL) {
        MatchedDisabled = true;
        continue;
      }
      TStreamMapEntry &Entry = Append();
      Entry.file_index = FileIndex;
      Entry.stream_index = static_cast<int32_t>(I);
      Entry.sync_file_index = SyncFile >= 0 ? SyncFile : FileIndex;
      Entry.sync_stream_index = SyncFile >= 0 ? SyncStream : static_cast<int32_t>(I);
      Matched = true;
    }
  if (!Matched && MatchedDisabled) {
    if (!AllowUnused)
      FatalErrorFmt("Stream map \"%s\" matches disabled streams.\r\nTo ignore this, add a "
                    "trailing \"?\" to the map.",
                    arg);
    Log(llVerbose, Format("Stream map \"%s\" matches disabled streams; ignoring.", arg));
  } else if (!Matched) {
    if (!AllowUnused)
      FatalErrorFmt("Stream map \"%s\" matches no streams.\r\nTo ignore this, add a trailing "
                    "\"?\" to the map.",
                    arg);
    Log(llVerbose, Format("Stream map \"%s\" matches no streams; ignoring.", arg));
  }
  return 0;
}

int TCustomFFmpegOpt::opt_map_channel(void *o, const char *, const char *arg) {
  auto &File = *static_cast<TPerFileOptions *>(o);
  TAVString Copy(av_strdup(arg ? arg : ""));
  if (!Copy)
    return AVERROR(ENOMEM);
  File.audio_channel_maps = static_cast<TAudioChannelMapEntry *>(
      enlarge_array(File.audio_channel_maps, sizeof(TAudioChannelMapEntry),
                    File.nb_audio_channel_maps, File.nb_audio_channel_maps + 1));
  TAudioChannelMapEntry &Map = File.audio_channel_maps[File.nb_audio_channel_maps - 1];

  // A muted channel: "-1" or "-1:ofile.ostream".
  int Count =
      std::sscanf(Copy.get(), "%d:%d.%d", &Map.channel_idx, &Map.ofile_idx, &Map.ostream_idx);
  if ((Count == 1 || Count == 3) && Map.channel_idx == -1) {
    Map.file_idx = Map.stream_idx = -1;
    if (Count == 1)
      Map.ofile_idx = Map.ostream_idx = -1;
    return 0;
  }
  char *Question = std::strchr(Copy.get(), '?');
  if (Question)
    *Question = '\0';
  Count = std::sscanf(Copy.get(), "%d.%d.%d:%d.%d", &Map.file_idx, &Map.stream_idx,
                      &Map.channel_idx, &Map.ofile_idx, &Map.ostream_idx);
  if (Count != 3 && Count != 5)
    FatalError("Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]");
  if (Count != 5)
    Map.ofile_idx = Map.ostream_idx = -1;
  if (Map.file_idx < 0 || Map.file_idx >= Fnb_input_files())
    FatalErrorFmt("mapchan: invalid input file index: %d", Map.file_idx);
  const TInputFile &Input = *Finput_files[Map.file_idx];
  if (Map.stream_idx < 0 || Map.stream_idx >= static_cast<int>(Input.ctx->nb_streams))
    FatalErrorFmt("mapchan: invalid input file stream index #%d.%d", Map.file_idx, Map.stream_idx);
  const AVStream *st = Input.ctx->streams[Map.stream_idx];
  if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
    FatalErrorFmt("mapchan: stream #%d.%d is not an audio stream.", Map.file_idx, Map.stream_idx);
  if (Map.channel_idx < 0 || Map.channel_idx >= st->codecpar->ch_layout.nb_channels) {
    const std::string Message = Format("mapchan: invalid audio channel #%d.%d.%d", Map.file_idx,
                                       Map.stream_idx, Map.channel_idx);
    if (!Question)
      FatalError(Message);
    Log(llVerbose, Message);
  }
  return 0;
}

int TCustomFFmpegOpt::opt_streamid(void *o, const char *opt, const char *arg) {
  auto &File = *static_cast<TPerFileOptions *>(o);
  const std::string Text = arg ? arg : "";
  const size_t Colon = Text.find(':');
  const std::string IndexText = Colon == std::string::npos ? Text : Text.substr(0, Colon);
  const std::string ValueText = Colon == std::string::npos ? "" : Text.substr(Colon + 1);
  if (Colon == std::string::npos || !IsDecimal(IndexText) || !IsDecimal(ValueText))
    return OptionFailure(llError,
                         Format("Invalid value \"%s\" for option \"%s\", required syntax is "
                                "\"index:value\"",
                                Text.c_str(), opt),
                         EINVAL_CODE);
  long long Index = 0, Value = 0;
  if (!DecimalInRange(IndexText, 0, 1023, Index))
    return OptionFailure(llError,
                         Format("The value for \"%s\" was \"%s\" which is not within %d - %d",
                                "streamid", IndexText.c_str(), 0, 1023),
                         EINVAL_CODE);
  if (!DecimalInRange(ValueText, 0, INT_MAX, Value))
    return OptionFailure(llError,
                         Format("The value for \"%s\" was \"%s\" which is not within %d - %d",
                                "streamid", ValueText.c_str(), 0, INT_MAX),
                         EINVAL_CODE);
  if (Index >= File.nb_streamid_map)
    File.streamid_map = static_cast<int32_t *>(enlarge_array(
        File.streamid_map, sizeof(int32_t), File.nb_streamid_map, static_cast<int>(Index) + 1));
  File.streamid_map[Index] = static_cast<int32_t>(Value);
  return 0;
}

// The creation time goes out as ISO-8601 UTC, the form muxers read back.
int TCustomFFmpegOpt::opt_timestamp(void *o, const char *opt, const char *arg) {
  int64_t Microseconds = 0;
  if (av_parse_time(&Microseconds, arg ? arg : "", 0) < 0)
    FatalErrorFmt("Invalid %s specification for \"%s\": \"%s\"", "date", opt, arg ? arg : "");
  const time_t Seconds = static_cast<time_t>(std::llround(Microseconds / 1000000.0));
  tm Utc{};
  if (!gmtime_r(&Seconds, &Utc))
    FatalErrorFmt("Invalid %s specification for \"%s\": \"%s\"", "date", opt, arg ? arg : "");
  char Text[64];
  std::strftime(Text, sizeof(Text), "creation_time=%Y-%m-%dT%H:%M:%S.000000Z", &Utc);
  const int Ret = ReenterOption(o, "metadata", Text);
  Log(llWarning, Format("%s is deprecated, set the \"creation_time\" metadata tag instead.", opt));
  return Ret;
}

namespace {

enum TNorm { nmPAL, nmNTSC, nmFilm, nmUnknown };

} // namespace

int TCustomFFmpegOpt::opt_target(void *o, const char *, const char *arg) {
  auto &File = *static_cast<TPerFileOptions *>(o);
  std::string Target = arg ? arg : "";
  TNorm Norm = nmUnknown;
  for (const auto &[Prefix, Value] :
       {std::pair<const char *, TNorm>{"pal-", nmPAL}, {"ntsc-", nmNTSC}, {"film-", nmFilm}})
    if (Target.rfind(Prefix, 0) == 0) {
      Norm = Value;
      Target.erase(0, std::strlen(Prefix));
      break;
    }
  if (Norm == nmUnknown) {
    Norm = static_cast<TNorm>(NormOfInputs());
    if (Norm == nmUnknown)
      FatalError("Could not determine norm (PAL/NTSC/NTSC-Film) for target.\r\nPlease prefix "
                 "target with \"pal-\", \"ntsc-\" or \"film-\",\r\nor set a framerate with \"-r "
                 "xxx\".");
    Log(llInfo, Format("Assuming %s for target.", Norm == nmPAL ? "PAL" : "NTSC"));
  }
  const bool Pal = Norm == nmPAL;
  const char *Rate = Pal ? "25" : Norm == nmNTSC ? "30000/1001" : "24000/1001";
  const char *Gop = Pal ? "15" : "18";
  std::vector<std::pair<const char *, const char *>> Table, Library;
  if (Target == "vcd") {
    Table = {
        {"c:v", "mpeg1video"}, {"c:a", "mp2"},  {"f", "vcd"}, {"s", Pal ? "352x288" : "352x240"},
        {"r", Rate},           {"ar", "44100"}, {"ac", "2"}};
    Library = {{"g", Gop},
               {"b:v", "1150000"},
               {"maxrate:v", "1150000"},
               {"minrate:v", "1150000"},
               {"bufsize:v", "327680"},
               {"b:a", "224000"},
               {"packetsize", "2324"},
               {"muxrate", "1411200"}};
    File.mux_preload = 0.44f;
  } else if (Target == "svcd") {
    Table = {{"c:v", "mpeg2video"}, {"c:a", "mp2"},
             {"f", "svcd"},         {"s", Pal ? "480x576" : "480x480"},
             {"r", Rate},           {"pix_fmt", "yuv420p"},
             {"ar", "44100"}};
    Library = {{"g", Gop},         {"b:v", "2040000"},       {"maxrate:v", "2516000"},
               {"minrate:v", "0"}, {"bufsize:v", "1835008"}, {"scan_offset", "1"},
               {"b:a", "224000"},  {"packetsize", "2324"}};
  } else if (Target == "dvd") {
    Table = {{"c:v", "mpeg2video"}, {"c:a", "ac3"},
             {"f", "dvd"},          {"s", Pal ? "720x576" : "720x480"},
             {"r", Rate},           {"pix_fmt", "yuv420p"},
             {"ar", "48000"}};
    Library = {{"g", Gop},
               {"b:v", "6000000"},
               {"maxrate:v", "9000000"},
               {"minrate:v", "0"},
               {"bufsize:v", "1835008"},
               {"packetsize", "2048"},
               {"muxrate", "10080000"},
               {"b:a", "448000"}};
  } else if (Target == "dv" || Target == "dv50") {
    Table = {{"f", "dv"},
             {"s", Pal ? "720x576" : "720x480"},
             {"pix_fmt", Target == "dv50" ? "yuv422p"
                         : Pal            ? "yuv420p"
                                          : "yuv411p"},
             {"r", Rate},
             {"ar", "48000"},
             {"ac", "2"}};
  } else
    return OptionFailure(llError, Format("Unknown target: %s", Target.c_str()), EINVAL_CODE);

  for (const auto &[Name, Value] : Table) {
    const int Ret = ReenterOption(o, Name, Value);
    if (Ret < 0)
      return Ret;
  }
  // Fixed values: one that this build's codecs or muxers do not know (a
  // private option of a missing encoder) is left out, not an error.
  for (const auto &[Name, Value] : Library)
    if (FOptions.opt_default(Name, Value) < 0)
      Log(llVerbose, Format("Target option %s not available, left out", Name));
  av_dict_copy(&File.g->codec_opts, FOptions.codec_opts(), AV_DICT_DONT_OVERWRITE);
  av_dict_copy(&File.g->format_opts, FOptions.format_opts(), AV_DICT_DONT_OVERWRITE);
  FOptions.init_opts();
  return 0;
}

// The norm of the first input video stream whose time base says 25 or
// 29.97/23.976 frames a second.
int TCustomFFmpegOpt::NormOfInputs() {
  for (const auto &Input : Finput_files)
    for (unsigned I = 0; I < Input->ctx->nb_streams; ++I) {
      const AVStream *st = Input->ctx->streams[I];
      if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || st->time_base.num <= 0)
        continue;
      const long long Rate = std::llround(1000.0 * st->time_base.den / st->time_base.num);
      if (Rate == 25000)
        return nmPAL;
      if (Rate == 29970 || Rate == 23976)
        return nmNTSC;
    }
  return nmUnknown;
}

} // namespace ostrelix
