// Opening one output of a task: the output context, its streams (chosen
// automatically or from -map entries and complex filter graph outputs; the
// stream records themselves are FFmpegOptOutputStreams.cpp), attachments,
// metadata, chapters and programs, the opening of the file for writing, and
// the clean-up of a failed open. The output-side option handlers are
// FFmpegOptOutputOptions.cpp.
//
// Threads: the configuring thread only (see FFmpegOpt.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "FFmpegOpt.h"

namespace ostrelix {

namespace {

// The negated errno is the form libav functions return, so GetErrorText can take it and
// ParseMetaType can hand it on as a failure.
constexpr int EINVAL_CODE = -EINVAL;
// A bit in decoding_needed. It is combined with OR, so other reasons to decode the same input
// stream are preserved.
constexpr int DecodingForOutput = 1;

// The path behind an output name when it is a local file, else "".
std::string LocalFilePath(const char *AName) {
  // Both "file:/tmp/a.mkv" and "/tmp/a.mkv" give "/tmp/a.mkv"; "pipe:1" belongs to another
  // protocol and gives "". Callers read the empty result as "there is no file on disk to check".
  if (!AName || !*AName)
    return std::string();
  const char *Protocol = avio_find_protocol_name(AName);
  if (!Protocol || std::strcmp(Protocol, "file") != 0)
    return std::string();
  return std::strncmp(AName, "file:", 5) == 0 ? std::string(AName + 5) : std::string(AName);
}

bool PathExists(const std::string &APath) {
  // lstat does not follow links, so a dangling symbolic link counts as existing. The output is
  // then not recorded as a file created by this open, and the clean-up leaves it alone.
  struct stat Info {};
  return !APath.empty() && lstat(APath.c_str(), &Info) == 0;
}

// A native channel layout's mask, 0 for other orders.
uint64_t LayoutMask(const AVChannelLayout &ALayout) {
  // The mask shares a union with other data and is meaningful only for native order.
  return ALayout.order == AV_CHANNEL_ORDER_NATIVE ? ALayout.u.mask : 0;
}

uint64_t DefaultLayoutMask(int AChannels) {
  AVChannelLayout Layout{};
  // Two channels give the stereo mask 0x3. A count without a native default yields a layout of
  // unspecified order, and so 0, which callers must treat as "no mask".
  av_channel_layout_default(&Layout, AChannels);
  const uint64_t Mask = LayoutMask(Layout);
  av_channel_layout_uninit(&Layout);
  return Mask;
}

// Copies a list ended by ATerminator into a new av_malloc'ed array.
template <typename T> T *CopyTerminatedList(const T *AList, T ATerminator) {
  // The terminator is not counted but is copied: {44100, 48000, 0} gives a count of 2 and three
  // copied elements. A list without its terminator would be read past its end. The result is null
  // when the allocation fails, so the caller has to check it.
  size_t Count = 0;
  while (AList[Count] != ATerminator)
    ++Count;
  T *Copy = static_cast<T *>(av_malloc_array(Count + 1, sizeof(T)));
  if (Copy)
    std::memcpy(Copy, AList, (Count + 1) * sizeof(T));
  return Copy;
}

// The part after the last "/", else after the last "\", else the whole name.
const char *AttachmentBaseName(const char *AName) {
  // The result points into AName and lives no longer than it does. A backslash matters only when
  // there is no slash: "C:\fonts\a.ttf" gives "a.ttf", but "dir/a\b.ttf" gives "a\b.ttf".
  const char *Slash = std::strrchr(AName, '/');
  if (!Slash)
    Slash = std::strrchr(AName, '\\');
  return Slash ? Slash + 1 : AName;
}

} // namespace

// ---- Opening -------------------------------------------------------------------------

// What a failed open must take back: the file record, the streams it added,
// the simple graphs made for them, and the complex graph outputs bound to
// them.
struct TOutputOpenUndo {
  // Counts taken before the open. Files, streams and graphs are only ever appended while it runs,
  // so everything at or beyond a count belongs to the failed output.
  int32_t FileCount;
  int32_t StreamCount;
  int32_t GraphCount;
};

namespace {

// The order follows who points at whom. Simple graphs go first, as input streams hold plain
// pointers into them; then the surviving graphs let go of the streams; then the streams are
// dropped, and last the files, whose contexts own the AVStreams those streams refer to.
void UndoOutputOpen(TCustomFFmpegOpt &AEngine, const TOutputOpenUndo &AUndo) {
  while (AEngine.Fnb_filtergraphs() > AUndo.GraphCount) {
    TFilterGraph &Graph = *AEngine.Ffiltergraphs.back();
    // The input stream lists its filters by plain pointer. Without this removal the list would
    // keep pointers to objects that pop_back destroys.
    for (auto &Input : Graph.inputs) {
      auto &Filters = Input->ist->filters;
      Filters.erase(std::remove(Filters.begin(), Filters.end(), Input.get()), Filters.end());
    }
    AEngine.Ffiltergraphs.pop_back();
  }
  // The graphs left at this point existed before the open. Their outputs may have been bound to
  // one of the new streams and must be unbound, or they would point at destroyed records.
  for (int32_t I = AUndo.StreamCount; I < AEngine.Fnb_output_streams(); ++I)
    for (auto &Graph : AEngine.Ffiltergraphs)
      for (auto &Output : Graph->outputs)
        if (Output->ost == AEngine.Foutput_streams[I].get())
          Output->ost = nullptr;
  AEngine.Foutput_streams.resize(AUndo.StreamCount);
  while (AEngine.Fnb_output_files() > AUndo.FileCount) {
    TOutputFile &File = *AEngine.Foutput_files.back();
    AVFormatContext *Context = File.ctx.get();
    // Formats with AVFMT_NOFILE do their own I/O, so there is no context to close and no created
    // file to look for.
    if (Context && Context->oformat && !(Context->oformat->flags & AVFMT_NOFILE)) {
      if (Context->flags & AVFMT_FLAG_CUSTOM_IO)
        Context->pb = nullptr; // the engine's own I/O context
      else
        avio_closep(&Context->pb);
      // Done after the close, which flushes buffered bytes, so the size checked is the final one.
      TCustomFFmpegOpt::RemoveEmptyCreatedFile(File);
    }
    AEngine.Foutput_files.pop_back();
  }
}

} // namespace

// Deletes the output only if this open created it and nothing was written. It must still be a
// regular, empty file with the recorded device and inode, so a file that was replaced or filled
// meanwhile stays.
void TCustomFFmpegOpt::RemoveEmptyCreatedFile(const TOutputFile &AOutput) {
  const AVFormatContext *Context = AOutput.ctx.get();
  if (!AOutput.created_file || !Context)
    return;
  const std::string Path = LocalFilePath(Context->url);
  struct stat Info {};
  if (!Path.empty() && lstat(Path.c_str(), &Info) == 0 && S_ISREG(Info.st_mode) &&
      Info.st_size == 0 && static_cast<uint64_t>(Info.st_dev) == AOutput.created_dev &&
      static_cast<uint64_t>(Info.st_ino) == AOutput.created_ino)
    unlink(Path.c_str());
}

int TCustomFFmpegOpt::OpenOutputFile(TPerFileOptions &o, const std::string &AOptions,
                                     const std::string &APresets, const std::string &AFileName) {
  // A failure names what the media libraries refused while it was opened.
  return NamingLibraryReasons(
      [&] { return OpenOutputFileParsed(o, AOptions, APresets, AFileName); });
}

int TCustomFFmpegOpt::OpenOutputFileParsed(TPerFileOptions &o, const std::string &AOptions,
                                           const std::string &APresets,
                                           const std::string &AFileName) {
  // Returns the index of the new output file, or a negative value. Options, complex filters and
  // the recording time are settled first; nothing has been added for this output until the counts
  // below are taken.
  const std::string MediaName = FileNameToMedia(AFileName);
  int Ret =
      ParseFileOptions(o, AOptions, APresets, "output file", MediaName.c_str(), PerFileOutputFlags);
  if (Ret < 0)
    return Ret;
  Ret = InitComplexFilters();
  if (Ret < 0) {
    FLastErrMsg = "Error initializing complex filters: " + GetErrorText(Ret);
    Log(llError, FLastErrMsg);
    return Ret;
  }
  if (ResolveRecordingTime(o, false) < 0)
    return -1;

  // Taken after InitComplexFilters, so the complex graphs are below the count and survive a failed
  // open; only their bindings to new streams are undone.
  const TOutputOpenUndo Undo{Fnb_output_files(), Fnb_output_streams(), Fnb_filtergraphs()};
  try {
    if (OpenOutputFileSteps(o, MediaName))
      return Fnb_output_files() - 1;
  } catch (...) {
    // Fatal errors leave the steps as exceptions, unlike refusals, which return false with
    // FLastErrMsg set. Both ways must restore the lists before the caller sees the failure.
    UndoOutputOpen(*this, Undo);
    throw;
  }
  Log(llError, FLastErrMsg);
  UndoOutputOpen(*this, Undo);
  return -1;
}

bool TCustomFFmpegOpt::OpenOutputFileSteps(TPerFileOptions &o, const std::string &AName) {
  const char *Name = AName.c_str();
  const AVOutputFormat *Registered = o.format ? FindOutputFormat(o.format) : nullptr;
  AVFormatContext *oc = nullptr;
  // A registered format is passed as a pointer and the name is left out. Otherwise the library
  // gets the name as given, or null to guess the format from the file name.
  int Ret = avformat_alloc_output_context2(&oc, Registered, Registered ? nullptr : o.format, Name);
  if (Ret < 0 || !oc) {
    FLastErrMsg = AName + ": " + GetErrorText(Ret < 0 ? Ret : AVERROR(ENOMEM));
    return false;
  }
  // The file record must exist before any stream is made: NewOutputStream takes the file index
  // from the count. From here on the undo owns the clean-up of oc too.
  TOutputFile &of = NewOutputFile();
  of.ctx.reset(oc);
  // The streams of this output run from this index to the end of the engine's list. The later
  // steps loop over that range, which holds because no other output is opened in between.
  of.ost_index = Fnb_output_streams();
  of.recording_time = o.recording_time;
  of.start_time = o.start_time;
  of.limit_filesize = o.limit_filesize;
  of.shortest = o.shortest;
  av_dict_copy(of.opts.Ref(), o.g->format_opts, 0);
  // INT64_MAX means no time limit. FOutputDuration keeps the longest limit among the outputs: 60 s
  // followed by 30 s leaves it at 60 s.
  if (o.recording_time != INT64_MAX) {
    oc->duration = o.recording_time;
    if (o.recording_time > FOutputDuration)
      FOutputDuration = o.recording_time;
  }
  oc->interrupt_callback = FWriteCallback;
  if (!oc->chapters)
    oc->nb_chapters = 0;
  if (o.bitexact)
    oc->flags |= AVFMT_FLAG_BITEXACT;

  // Has to come first: it sets the disable flags that automatic selection and the stream maps
  // obey.
  BindUnlabelledFilterOutputs(o, oc);
  if (o.nb_stream_maps == 0)
    SelectStreamsAutomatically(o, oc);
  else if (!CreateMappedStreams(o, oc))
    return false;
  if (!AddAttachments(o, oc))
    return false;
  CheckStreamSpecifiers(o, oc);
  ApplyCopyFlags(o, oc, of);
  // Some formats are valid without any stream. For the others an empty output is refused here,
  // before the file on disk is touched.
  if (oc->nb_streams == 0 && !(oc->oformat->flags & AVFMT_NOSTREAMS)) {
    av_dump_format(oc, Fnb_output_files() - 1, oc->url, 1);
    FLastErrMsg = Format("Output file #%d does not contain any stream", Fnb_output_files() - 1);
    return false;
  }
  if (CheckCodecOptionsUsed(o, true, of.ost_index, AName) < 0)
    return false;
  if (!BindSimpleFilterGraphs(of))
    return false;
  // Opening truncates an existing file, so it follows the checks of streams, options and filter
  // graphs; a mistake found there leaves the old file intact.
  if (!OpenOutputForWriting(of, AName))
    return false;
  // Seconds become microseconds: a preload of 0.5 is passed to the muxer as 500000.
  if (o.mux_preload != 0.0f)
    av_dict_set_int(of.opts.Ref(), "preload", static_cast<int64_t>(o.mux_preload * AV_TIME_BASE),
                    0);
  oc->max_delay = static_cast<int>(o.mux_max_delay * AV_TIME_BASE);
  // The order sets the precedence. Explicit maps run first and mark which kinds are under manual
  // control; chapters and the default copy read those marks and do not overwrite mapped keys.
  // Programs must exist before the metadata options can address them, and those options come last
  // because they replace what is there. The comma expression lets the void step join the chain.
  return ApplyMetadataMaps(o, oc) && ApplyChapters(o, of) && (CopyDefaultMetadata(o, of), true) &&
         AddPrograms(o, oc) && ApplyMetadataOptions(o, oc);
}

// Complex graph outputs without a label go to the first output opened after
// the graph; their type is then not chosen automatically any more.
void TCustomFFmpegOpt::BindUnlabelledFilterOutputs(TPerFileOptions &o, AVFormatContext *oc) {
  for (auto &Graph : Ffiltergraphs)
    for (auto &Output : Graph->outputs) {
      // Outputs with a label wait for a stream map naming them, and one without out_tmp has no
      // pending pad to bind.
      if (!Output->out_tmp || Output->out_tmp->name)
        continue;
      switch (Output->type_) {
      case AVMEDIA_TYPE_VIDEO:
        // The flag also makes CreateMappedStreams skip mapped input streams of this type, so the
        // graph output takes the place of those as well.
        o.video_disable = 1;
        break;
      case AVMEDIA_TYPE_AUDIO:
        o.audio_disable = 1;
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        o.subtitle_disable = 1;
        break;
      default:
        break;
      }
      InitOutputFilter(*Output, o, oc);
    }
}

// ---- Automatic stream selection -----------------------------------------------------

namespace {

// Whether the stream's parameters were probed from at least one packet.
bool SwitchedOff(const TInputStream &ist) { return ist.user_set_discard == AVDISCARD_ALL; }

// Parameters confirmed by real packets are worth 100000000 points in the selection, far more than
// usual picture sizes or channel counts add, so a stream known just from the header loses to one
// that was seen.
bool ProbedFromPackets(const AVStream *st) {
  return (st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) != 0;
}

// The file's own choice outweighs size and channel count, but not a stream
// that was never seen in a packet.
int64_t DefaultBonus(const AVStream *st) {
  // For video the bonus competes with the picture area: a default 1280x720 stream scores 921600 +
  // 5000000 = 5921600 and beats 1920x1080 with 2073600, but 3840x2160 with 8294400 still wins when
  // both were probed alike.
  return (st->disposition & AV_DISPOSITION_DEFAULT) ? 5000000 : 0;
}

} // namespace

void TCustomFFmpegOpt::SelectStreamsAutomatically(TPerFileOptions &o, AVFormatContext *oc) {
  const AVOutputFormat *Format = oc->oformat;
  if (!o.video_disable &&
      av_guess_codec(Format, nullptr, oc->url, nullptr, AVMEDIA_TYPE_VIDEO) != AV_CODEC_ID_NONE) {
    const int Query = avformat_query_codec(Format, Format->video_codec, 0);
    // A muxer that accepts video only as attached pictures answers the query with this tag instead
    // of yes or no. Ordinary video streams are then left out and cover art competes by size.
    const bool PicturesOnly = Query == static_cast<int>(MakeTag('A', 'P', 'I', 'C'));
    int64_t Best = 0;
    int Chosen = -1;
    for (int I = 0; I < Fnb_input_streams(); ++I) {
      const AVStream *st = Finput_streams[I]->st;
      if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || SwitchedOff(*Finput_streams[I]))
        continue;
      const bool Cover = (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
      if (PicturesOnly && !Cover)
        continue;
      // One factor is widened to 64 bits before the multiplication, so large dimensions cannot
      // overflow an int.
      int64_t Score = int64_t(st->codecpar->width) * st->codecpar->height +
                      (ProbedFromPackets(st) ? 100000000 : 0) + DefaultBonus(st);
      // Cover art in a normal video output is a last resort: a score of 1 beats the starting value
      // of 0 but loses to any real picture.
      if (Cover && !PicturesOnly)
        Score = 1;
      // The strict comparison keeps the earlier stream on a tie and rejects a score of zero, such
      // as an unprobed stream without dimensions or default mark.
      if (Score > Best) {
        Best = Score;
        Chosen = I;
      }
    }
    if (Chosen >= 0)
      NewVideoStream(o, oc, Chosen);
  }

  if (!o.audio_disable &&
      av_guess_codec(Format, nullptr, oc->url, nullptr, AVMEDIA_TYPE_AUDIO) != AV_CODEC_ID_NONE) {
    int64_t Best = 0;
    int Chosen = -1;
    for (int I = 0; I < Fnb_input_streams(); ++I) {
      const AVStream *st = Finput_streams[I]->st;
      if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || SwitchedOff(*Finput_streams[I]))
        continue;
      // Channels count one point each, so among streams equal in probing and default mark a 5.1
      // stream with 6 beats stereo with 2.
      const int64_t Score =
          st->codecpar->ch_layout.nb_channels + (ProbedFromPackets(st) ? 100000000 : 0) +
          DefaultBonus(st);
      if (Score > Best) {
        Best = Score;
        Chosen = I;
      }
    }
    if (Chosen >= 0)
      NewAudioStream(o, oc, Chosen);
  }

  if (!o.subtitle_disable)
    SelectSubtitleStream(o, oc);

  if (!o.data_disable) {
    const AVCodecID DataCodec =
        av_guess_codec(Format, nullptr, oc->url, nullptr, AVMEDIA_TYPE_DATA);
    // No scoring here: the first data stream that already has the container's codec is taken,
    // since data streams can only be copied.
    if (DataCodec != AV_CODEC_ID_NONE)
      for (int I = 0; I < Fnb_input_streams(); ++I) {
        const AVCodecParameters *Par = Finput_streams[I]->st->codecpar;
        if (Par->codec_type == AVMEDIA_TYPE_DATA && Par->codec_id == DataCodec &&
            !SwitchedOff(*Finput_streams[I])) {
          NewDataStream(o, oc, I);
          break;
        }
      }
  }
}

void TCustomFFmpegOpt::SelectSubtitleStream(TPerFileOptions &o, AVFormatContext *oc) {
  const char *ForcedCodec = nullptr;
  // Only the exact specifier "s" counts as a forced subtitle codec, and the last such entry wins.
  // With one, the first subtitle stream that is not switched off is accepted without comparing
  // kinds.
  for (int32_t I = 0; I < o.nb_codec_names; ++I)
    if (std::strcmp(o.codec_names[I].specifier, "s") == 0)
      ForcedCodec = o.codec_names[I].u.str;
  const AVCodec *DefaultEncoder = avcodec_find_encoder(oc->oformat->subtitle_codec);
  if (!ForcedCodec && !DefaultEncoder)
    return;
  constexpr int Kinds = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
  const AVCodecDescriptor *Out =
      DefaultEncoder ? avcodec_descriptor_get(DefaultEncoder->id) : nullptr;
  for (int I = 0; I < Fnb_input_streams(); ++I) {
    const AVCodecParameters *Par = Finput_streams[I]->st->codecpar;
    if (Par->codec_type != AVMEDIA_TYPE_SUBTITLE || SwitchedOff(*Finput_streams[I]))
      continue;
    const AVCodecDescriptor *In = avcodec_descriptor_get(Par->codec_id);
    // Subtitles are either text or bitmaps, and no conversion between the two is attempted. A
    // SubRip input suits a text encoder, while a PGS input does not; a codec without a descriptor
    // has no kind at all.
    const int InKinds = In ? In->props & Kinds : 0;
    const int OutKinds = Out ? Out->props & Kinds : 0;
    // A stream with neither property (teletext) goes to any subtitle encoder.
    if (ForcedCodec || (InKinds & OutKinds) || (In && Out && (!In->props || !Out->props))) {
      NewSubtitleStream(o, oc, I);
      return;
    }
  }
}

// ---- Mapped streams ------------------------------------------------------------------

bool TCustomFFmpegOpt::CreateMappedStreams(TPerFileOptions &o, AVFormatContext *oc) {
  // Output streams are created in map order, which fixes their numbers in the file. An entry
  // either names a graph output by label or an input stream by file and stream number.
  for (int32_t I = 0; I < o.nb_stream_maps; ++I) {
    const TStreamMapEntry &Map = o.stream_maps[I];
    if (Map.disabled)
      continue;
    if (Map.linklabel) {
      // The first output with the label wins, over all graphs in their order. Outputs without a
      // name were bound earlier and cannot match here.
      TOutputFilter *Bound = nullptr;
      for (auto &Graph : Ffiltergraphs) {
        for (auto &Output : Graph->outputs)
          if (Output->out_tmp && Output->out_tmp->name &&
              std::strcmp(Output->out_tmp->name, Map.linklabel) == 0) {
            Bound = Output.get();
            break;
          }
        if (Bound)
          break;
      }
      if (!Bound) {
        FLastErrMsg = Format("Output with label \"%s\" does not exist in any defined filter graph, "
                             "or was already used elsewhere.",
                             Map.linklabel);
        return false;
      }
      InitOutputFilter(*Bound, o, oc);
      continue;
    }
    // Turns a number within the file into an engine-wide index: if a file's streams start at 3,
    // its stream 1 is input stream 4.
    const int Source = Finput_files[Map.file_index]->ist_index + Map.stream_index;
    TInputStream &ist = *Finput_streams[Source];
    const AVMediaType Type = ist.st->codecpar->codec_type;
    // A type that was disabled, by option or by an unlabelled graph output, is skipped without an
    // error even if it was mapped explicitly.
    if ((o.video_disable && Type == AVMEDIA_TYPE_VIDEO) ||
        (o.audio_disable && Type == AVMEDIA_TYPE_AUDIO) ||
        (o.subtitle_disable && Type == AVMEDIA_TYPE_SUBTITLE) ||
        (o.data_disable && Type == AVMEDIA_TYPE_DATA))
      continue;
    TOutputStream *ost = nullptr;
    switch (Type) {
    case AVMEDIA_TYPE_VIDEO:
      ost = &NewVideoStream(o, oc, Source);
      break;
    case AVMEDIA_TYPE_AUDIO:
      ost = &NewAudioStream(o, oc, Source);
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      ost = &NewSubtitleStream(o, oc, Source);
      break;
    case AVMEDIA_TYPE_DATA:
      ost = &NewDataStream(o, oc, Source);
      break;
    case AVMEDIA_TYPE_ATTACHMENT:
      ost = &NewAttachmentStream(o, oc, Source);
      break;
    // Unless copying of unknown streams was requested, ost stays null and the entry adds nothing;
    // this is not treated as a failure.
    case AVMEDIA_TYPE_UNKNOWN:
      if (Fcopy_unknown_streams)
        ost = &NewUnknownStream(o, oc, Source);
      break;
    default:
      if (Fignore_unknown_streams) {
        Log(llWarning, Format("Cannot map stream #%d:%d - unsupported type.", Map.file_index,
                              Map.stream_index));
        break;
      }
      FLastErrMsg = Format("Cannot map stream #%d:%d - unsupported type.\r\nIf you want "
                           "unsupported types ignored instead of failing, please use the "
                           "-ignore_unknown option\r\nIf you want them copied, please use "
                           "-copy_unknown",
                           Map.file_index, Map.stream_index);
      return false;
    }
    // Replaces the source stream set by NewOutputStream with the one the map names for
    // synchronisation. It may lie in a different file, so its index is computed the same way.
    if (ost)
      ost->sync_ist =
          Finput_streams[Finput_files[Map.sync_file_index]->ist_index + Map.sync_stream_index]
              .get();
  }
  return true;
}

// ---- Attachments ---------------------------------------------------------------------

bool TCustomFFmpegOpt::AddAttachments(TPerFileOptions &o, AVFormatContext *oc) {
  for (int32_t I = 0; I < o.nb_attachments; ++I) {
    const char *Name = o.attachments[I];
    FLastRead = MonotonicMicroseconds();
    AVIOContext *Input = nullptr;
    if (avio_open2(&Input, Name, AVIO_FLAG_READ, &FReadCallback, nullptr) < 0) {
      FLastErrMsg = Format("Could not open attachment file %s.", Name);
      return false;
    }
    // From here each return closes the input, including the error returns and a fatal error thrown
    // while the stream is created.
    TIOContextPtr InputOwner(Input);
    // The whole file is loaded at once, so its size must be known and positive. Empty files and
    // sources that cannot report a size are refused.
    const int64_t Size = avio_size(Input);
    if (Size <= 0) {
      FLastErrMsg = Format("Could not get size of the attachment %s.", Name);
      return false;
    }
    // Extradata sizes are int, and decoders may read a padding past the end.
    TAVMemPtr<uint8_t> Data(Size > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE
                                ? nullptr
                                : static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(Size) +
                                                                    AV_INPUT_BUFFER_PADDING_SIZE)));
    if (!Data) {
      FLastErrMsg = Format("Attachment %s too large to fit into memory.", Name);
      return false;
    }
    FLastRead = MonotonicMicroseconds();
    avio_read(Input, Data.get(), static_cast<int>(Size));
    // There is no input stream behind the attachment, hence -1. Later steps see this as a negative
    // source_index and neither decode nor copy metadata for it.
    TOutputStream &ost = NewAttachmentStream(o, oc, -1);
    // Tells it apart from an attachment copied out of an input. ApplyCopyFlags still reaches it
    // through attachment_filename.
    ost.stream_copy = 0;
    ost.attachment_filename.reset(o.attachments[I]);
    o.attachments[I] = nullptr; // the stream keeps the name beyond the per-file record
    // Ownership passes to the encoder context, which frees its extradata. The size excludes the
    // padding, whose bytes were zeroed by the allocation.
    ost.enc_ctx->extradata = Data.release();
    ost.enc_ctx->extradata_size = static_cast<int>(Size);
    av_dict_set(&ost.st->metadata, "filename", AttachmentBaseName(ost.attachment_filename.get()),
                AV_DICT_DONT_OVERWRITE);
  }
  return true;
}

void TCustomFFmpegOpt::ApplyCopyFlags(TPerFileOptions &o, AVFormatContext *oc, TOutputFile &of) {
  // AV_DICT_IGNORE_SUFFIX also finds keys with a stream specifier, such as "flags:v". One entry is
  // looked up and then tested against each stream of this output.
  const AVDictionaryEntry *Flags =
      av_dict_get(o.g->codec_opts, "flags", nullptr, AV_DICT_IGNORE_SUFFIX);
  if (!Flags)
    return;
  for (int I = of.ost_index; I < Fnb_output_streams(); ++I) {
    TOutputStream &ost = *Foutput_streams[I];
    if (!ost.stream_copy && !ost.attachment_filename)
      continue;
    // The name "flags" has five characters, so key[5] is the end of the text or the separator. For
    // "flags:v" the specifier passed on is "v"; a plain "flags" applies to each copied or attached
    // stream.
    if (Flags->key[5] && check_stream_specifier(oc, ost.st, Flags->key + 6) <= 0)
      continue;
    if (av_opt_set(ost.enc_ctx.get(), "flags", Flags->value, 0) < 0)
      FatalError("failed to set flags");
  }
}

// Every encoded stream with a source is decoded for it; video and audio get
// a simple graph. Each graph output (complex ones too) learns what its
// encoder accepts.
bool TCustomFFmpegOpt::BindSimpleFilterGraphs(TOutputFile &of) {
  for (int I = of.ost_index; I < Fnb_output_streams(); ++I) {
    TOutputStream &ost = *Foutput_streams[I];
    // A negative source means a complex graph feeds the stream or it is an attachment, so nothing
    // has to be decoded on its behalf here. Subtitles are marked for decoding but get no graph.
    if (ost.encoding_needed && ost.source_index >= 0) {
      TInputStream &ist = *Finput_streams[ost.source_index];
      ist.decoding_needed |= DecodingForOutput;
      const AVMediaType Type = ost.st->codecpar->codec_type;
      if (Type == AVMEDIA_TYPE_VIDEO || Type == AVMEDIA_TYPE_AUDIO) {
        // The check of the graph's text leaves its reason here.
        FLastErrMsg.clear();
        if (InitSimpleFilterGraph(ist, ost) < 0) {
          // Saved before the general message overwrites it; the specific cause then follows on a
          // second line.
          const std::string Reason = FLastErrMsg;
          FLastErrMsg =
              Format("Error initializing a simple filtergraph between streams %d:%d->%d:%d",
                     ist.file_index, ist.st->index, Fnb_output_files() - 1, ost.index);
          if (!Reason.empty())
            FLastErrMsg += "\r\n" + Reason;
          return false;
        }
      }
    }
    if (ost.filter)
      FillFilterWishes(ost);
  }
  return true;
}

void TCustomFFmpegOpt::FillFilterWishes(TOutputStream &ost) {
  // Tells the graph's output which formats to deliver. A value set in the encoder context is
  // passed as the only choice; otherwise the encoder's own list is copied, and with neither the
  // field stays as it was.
  TOutputFilter &f = *ost.filter;
  AVCodecContext *Enc = ost.enc_ctx.get();
  const AVCodec *Codec = ost.enc;
  auto Check = [this](const void *ACopy) {
    if (!ACopy)
      FatalError("av_mallocz_array() failed");
  };
  if (ost.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    f.width = Enc->width;
    f.height = Enc->height;
    f.frame_rate = ost.frame_rate;
    if (Enc->pix_fmt != AV_PIX_FMT_NONE)
      f.format = Enc->pix_fmt;
    else if (Codec && Codec->pix_fmts) {
      // The filter keeps these as int arrays, and the enum lists are reinterpreted as such. The
      // copied terminator, -1, marks the end for the reader.
      f.formats.reset(reinterpret_cast<int *>(
          CopyTerminatedList(Codec->pix_fmts, static_cast<AVPixelFormat>(AV_PIX_FMT_NONE))));
      Check(f.formats.get());
    }
    return;
  }
  if (ost.st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
    return;
  if (Enc->sample_fmt != AV_SAMPLE_FMT_NONE)
    f.format = Enc->sample_fmt;
  else if (Codec && Codec->sample_fmts) {
    f.formats.reset(reinterpret_cast<int *>(
        CopyTerminatedList(Codec->sample_fmts, static_cast<AVSampleFormat>(AV_SAMPLE_FMT_NONE))));
    Check(f.formats.get());
  }
  if (Enc->sample_rate)
    f.sample_rate = Enc->sample_rate;
  else if (Codec && Codec->supported_samplerates) {
    f.sample_rates.reset(CopyTerminatedList(Codec->supported_samplerates, 0));
    Check(f.sample_rates.get());
  }
  if (Enc->ch_layout.nb_channels) {
    // The count given by the user becomes a default layout: 2 gives the stereo mask 0x3. If there
    // is no native default the mask is 0 and the bare channel count is passed on instead.
    f.channel_layout = static_cast<int64_t>(DefaultLayoutMask(Enc->ch_layout.nb_channels));
    if (!f.channel_layout)
      f.channels = Enc->ch_layout.nb_channels;
  } else if (Codec && Codec->ch_layouts) {
    size_t Count = 0;
    while (Codec->ch_layouts[Count].nb_channels)
      ++Count;
    // One more element than there are layouts, all zero, so the list ends with a 0 however many
    // masks are stored.
    f.channel_layouts.reset(static_cast<uint64_t *>(av_mallocz((Count + 1) * sizeof(uint64_t))));
    Check(f.channel_layouts.get());
    size_t Used = 0;
    // Layouts without a native mask are left out and the rest move together. A gap of 0 would end
    // the list too early.
    for (size_t I = 0; I < Count; ++I)
      if (const uint64_t Mask = LayoutMask(Codec->ch_layouts[I]))
        f.channel_layouts.get()[Used++] = Mask;
  }
}

// ---- Writing -------------------------------------------------------------------------

bool TCustomFFmpegOpt::OpenOutputForWriting(TOutputFile &of, const std::string &AName) {
  AVFormatContext *oc = of.ctx.get();
  // Formats that write one file per picture need a number pattern in the name, such as
  // "img%03d.png".
  if ((oc->oformat->flags & AVFMT_NEEDNUMBER) && !av_filename_number_test(oc->url)) {
    FLastErrMsg = AName + ": " + GetErrorText(EINVAL_CODE);
    return false;
  }
  if (!(oc->oformat->flags & AVFMT_NOSTREAMS) && !Finput_stream_potentially_available) {
    FLastErrMsg = "No input streams but output needs an input stream";
    return false;
  }
  if (oc->oformat->flags & AVFMT_NOFILE)
    return true;
  const std::string Path = LocalFilePath(oc->url);
  // An empty path means the output is not a local file. It is treated as existing so that
  // created_file stays false and the clean-up does not try to delete anything.
  const bool Existed = Path.empty() || PathExists(Path);
  if (Existed && !CheckOutputIsNewFile(of, Path))
    return false;
  FLastWrite = MonotonicMicroseconds();
  const int Ret = OpenOutputIO(oc, oc->url, of.opts.Ref());
  if (Ret < 0) {
    FLastErrMsg = AName + ": " + GetErrorText(Ret);
    return false;
  }
  struct stat Created {};
  // Device and inode are recorded because the name alone does not prove later that the file is
  // still the same one. RemoveEmptyCreatedFile compares both.
  of.created_file = !Existed && lstat(Path.c_str(), &Created) == 0;
  if (of.created_file) {
    of.created_dev = static_cast<uint64_t>(Created.st_dev);
    of.created_ino = static_cast<uint64_t>(Created.st_ino);
  }
  return true;
}

// Opening an output truncates its file: one the task reads already would be
// destroyed under its demuxer, and one another output of the task writes
// would hold two muxers' bytes mixed. Files are compared by device and inode,
// so another spelling of the same path is found too.
bool TCustomFFmpegOpt::CheckOutputIsNewFile(const TOutputFile &of, const std::string &APath) {
  // stat follows links here, unlike the lstat used for existence, so a link pointing at an input
  // file is recognised as that file. A target that does not exist yet cannot clash with anything.
  struct stat Target {};
  if (APath.empty() || stat(APath.c_str(), &Target) != 0)
    return true;
  auto IsTarget = [&Target](const char *AUrl) {
    const std::string Path = LocalFilePath(AUrl);
    struct stat Info {};
    return !Path.empty() && stat(Path.c_str(), &Info) == 0 && Info.st_dev == Target.st_dev &&
           Info.st_ino == Target.st_ino;
  };
  const int Index = Fnb_output_files() - 1;
  for (int I = 0; I < Fnb_input_files(); ++I) {
    const AVFormatContext *Ic = Finput_files[I]->ctx.get();
    // Inputs whose format does its own I/O have no plain file behind their name and are not
    // compared.
    if (Ic && Ic->iformat && !(Ic->iformat->flags & AVFMT_NOFILE) && IsTarget(Ic->url)) {
      FLastErrMsg = Format("Output file #%d (%s) is input file #%d: a file cannot be rewritten "
                           "while it is read",
                           Index, APath.c_str(), I);
      return false;
    }
  }
  for (int I = 0; I < Fnb_output_files(); ++I) {
    const TOutputFile &Other = *Foutput_files[I];
    // The output being opened is already in the list and must not be compared with itself.
    if (&Other == &of || !Other.ctx || (Other.ctx->oformat->flags & AVFMT_NOFILE))
      continue;
    if (IsTarget(Other.ctx->url)) {
      FLastErrMsg = Format("Output file #%d (%s) is already output file #%d of this task", Index,
                           APath.c_str(), I);
      return false;
    }
  }
  return true;
}

// ---- Metadata, chapters and programs -------------------------------------------------

bool TCustomFFmpegOpt::ApplyMetadataMaps(TPerFileOptions &o, AVFormatContext *oc) {
  for (int32_t I = 0; I < o.nb_metadata_map; ++I) {
    char *Rest = nullptr;
    // In "0:s:1" the number gives input file 0 and Rest stops at the colon, so the specifier
    // handed on is "s:1". A text without a colon leaves the specifier empty, which means global
    // metadata.
    const int Index = static_cast<int>(std::strtol(o.metadata_map[I].u.str, &Rest, 0));
    if (Index >= Fnb_input_files()) {
      FLastErrMsg = Format("Invalid input file index %d while processing metadata maps", Index);
      return false;
    }
    const char *InSpec = *Rest ? Rest + 1 : Rest;
    // A negative index, as in "-1", becomes a null source. CopyMetadata then copies nothing and
    // only switches the default copying off.
    if (CopyMetadata(o.metadata_map[I].specifier, InSpec, oc,
                     Index >= 0 ? Finput_files[Index]->ctx.get() : nullptr, o) < 0)
      return false;
  }
  return true;
}

bool TCustomFFmpegOpt::ApplyChapters(TPerFileOptions &o, TOutputFile &of) {
  // INT32_MAX means that no choice was made: the first input with chapters is used, or none if
  // there is no such input. Any other number beyond the input files is an error, and a negative
  // one turns chapters off.
  if (o.chapters_input_file >= Fnb_input_files()) {
    if (o.chapters_input_file != INT32_MAX) {
      FLastErrMsg =
          Format("Invalid input file index %d in chapter mapping.", o.chapters_input_file);
      return false;
    }
    o.chapters_input_file = -1;
    for (int I = 0; I < Fnb_input_files(); ++I)
      if (Finput_files[I]->ctx->nb_chapters) {
        o.chapters_input_file = I;
        break;
      }
  }
  if (o.chapters_input_file >= 0 &&
      CopyChapters(*Finput_files[o.chapters_input_file], of, !o.metadata_chapters_manual) < 0) {
    FLastErrMsg = GetErrorText(AVERROR(ENOMEM));
    return false;
  }
  return true;
}

void TCustomFFmpegOpt::CopyDefaultMetadata(TPerFileOptions &o, TOutputFile &of) {
  AVFormatContext *oc = of.ctx.get();
  // Global metadata comes from the first input alone, and keys already set by a map are kept.
  if (!o.metadata_global_manual && Fnb_input_files() > 0) {
    av_dict_copy(&oc->metadata, Finput_files[0]->ctx->metadata, AV_DICT_DONT_OVERWRITE);
    // A null value removes the key. The source's duration would be wrong for an output with its
    // own time limit, and its creation time does not describe the new file.
    if (o.recording_time != INT64_MAX)
      av_dict_set(&oc->metadata, "duration", nullptr, 0);
    av_dict_set(&oc->metadata, "creation_time", nullptr, 0);
  }
  if (o.metadata_streams_manual)
    return;
  for (int I = of.ost_index; I < Fnb_output_streams(); ++I) {
    TOutputStream &ost = *Foutput_streams[I];
    if (ost.source_index < 0)
      continue;
    av_dict_copy(&ost.st->metadata, Finput_streams[ost.source_index]->st->metadata,
                 AV_DICT_DONT_OVERWRITE);
    // The copied tag names the encoder of the source stream, which is no longer true once the
    // stream is encoded again.
    if (!ost.stream_copy)
      av_dict_set(&ost.st->metadata, "encoder", nullptr, 0);
  }
}

namespace {

// The "key=value" parts of a program text.
std::vector<std::string> ProgramParts(const char *AText) {
  std::vector<std::string> Parts;
  std::string Part;
  // The loop also handles the closing zero, so the last part is stored without a ":" behind it:
  // "title=a:st=0" gives "title=a" and "st=0". There is no escape, so a title cannot contain a
  // colon, and an empty text gives one empty part.
  for (const char *P = AText;; ++P) {
    if (*P == ':' || *P == '\0') {
      Parts.push_back(Part);
      Part.clear();
      if (!*P)
        break;
    } else
      Part += *P;
  }
  return Parts;
}

} // namespace

bool TCustomFFmpegOpt::AddPrograms(TPerFileOptions &o, AVFormatContext *oc) {
  for (int32_t I = 0; I < o.nb_program; ++I) {
    const std::vector<std::string> Parts = ProgramParts(o.program[I].u.str);
    // Programs are numbered from 1 by position unless "program_num=" gives a number. It is
    // searched in a pass of its own because the program must be created before the other parts can
    // refer to it, wherever the number stands in the text.
    int Number = I + 1;
    for (const std::string &Part : Parts)
      if (Part.rfind("program_num=", 0) == 0)
        Number = static_cast<int>(std::strtol(Part.c_str() + 12, nullptr, 0));
    AVProgram *Program = av_new_program(oc, Number);
    if (!Program) {
      FLastErrMsg = GetErrorText(AVERROR(ENOMEM));
      return false;
    }
    for (const std::string &Part : Parts) {
      const size_t Equal = Part.find('=');
      if (Equal == std::string::npos) {
        FLastErrMsg = Format("No \"=\" character in program string %s.", Part.c_str());
        return false;
      }
      const std::string Key = Part.substr(0, Equal);
      const std::string Value = Part.substr(Equal + 1);
      if (Value.empty()) {
        FLastErrMsg = "program string is empty.";
        return false;
      }
      if (Key == "title")
        av_dict_set(&Program->metadata, "title", Value.c_str(), 0);
      else if (Key == "st")
        av_program_add_stream_index(oc, Number,
                                    static_cast<unsigned>(std::strtol(Value.c_str(), nullptr, 0)));
      else if (Key != "program_num") {
        FLastErrMsg = Format("Unknown program key %s.", Key.c_str());
        return false;
      }
    }
  }
  return true;
}

bool TCustomFFmpegOpt::ApplyMetadataOptions(TPerFileOptions &o, AVFormatContext *oc) {
  // Runs after the chapters, programs and streams are in place, as the specifiers address them by
  // index. A value given here replaces one that was copied.
  for (int32_t I = 0; I < o.nb_metadata; ++I) {
    const char *Text = o.metadata[I].u.str;
    const char *Equal = std::strchr(Text, '=');
    if (!Equal) {
      FLastErrMsg = Format("No \"=\" character in metadata string %s.", Text);
      return false;
    }
    const std::string Key(Text, static_cast<size_t>(Equal - Text));
    const char *Value = *(Equal + 1) ? Equal + 1 : nullptr; // empty: remove the key
    char Type = 'g';
    int Index = 0;
    const char *StreamSpec = nullptr;
    if (ParseMetaType(o.metadata[I].specifier, Type, Index, StreamSpec) < 0) {
      FLastErrMsg = LastOptionMessage;
      return false;
    }
    AVDictionary **Target = nullptr;
    switch (Type) {
    case 's':
      // One option may address several streams: each match gets the value, and no match is not an
      // error.
      for (unsigned S = 0; S < oc->nb_streams; ++S) {
        const int Match = check_stream_specifier(oc, oc->streams[S], StreamSpec);
        if (Match < 0) {
          FLastErrMsg = GetErrorText(Match, "check_stream_specifier");
          return false;
        }
        // This file's streams are the last ones of the engine.
        if (Match > 0)
          SetStreamMetadata(*Foutput_streams[Fnb_output_streams() - oc->nb_streams + S],
                            Key.c_str(), Value);
      }
      // The streams were written inside the loop, so the common assignment after the switch, which
      // needs a single target, is skipped.
      continue;
    case 'g':
      Target = &oc->metadata;
      break;
    case 'c':
      if (Index < 0 || Index >= static_cast<int>(oc->nb_chapters)) {
        FLastErrMsg = Format("Invalid chapter index %d in metadata specifier.", Index);
        return false;
      }
      Target = &oc->chapters[Index]->metadata;
      break;
    case 'p':
      if (Index < 0 || Index >= static_cast<int>(oc->nb_programs)) {
        FLastErrMsg = Format("Invalid program index %d in metadata specifier.", Index);
        return false;
      }
      Target = &oc->programs[Index]->metadata;
      break;
    default:
      FLastErrMsg = Format("Invalid metadata specifier %s.", o.metadata[I].specifier);
      return false;
    }
    av_dict_set(Target, Key.c_str(), Value, 0);
  }
  return true;
}

// "rotate" with a whole number is an override of the display rotation.
void TCustomFFmpegOpt::SetStreamMetadata(TOutputStream &ost, const char *AKey, const char *AValue) {
  if (AValue && std::strcmp(AKey, "rotate") == 0) {
    char *End = nullptr;
    const double Angle = std::strtod(AValue, &End);
    // The whole text has to convert: "90" and "90.5" are stored as an angle and do not become a
    // tag, while "90deg" is written as ordinary metadata. A null value, which removes a key, also
    // takes the ordinary way.
    if (!*End) {
      ost.rotate_overridden = 1;
      ost.rotate_override_value = Angle;
      return;
    }
  }
  av_dict_set(&ost.st->metadata, AKey, AValue, 0);
}

int TCustomFFmpegOpt::ParseMetaType(const char *ASpec, char &AType, int &AIndex,
                                    const char *&AStreamSpec) {
  // The results are filled in before anything is checked, so a null or empty specifier means
  // global metadata with index 0. The stream specifier points into ASpec, or at a constant, and
  // must not outlive it.
  AType = 'g';
  AIndex = 0;
  AStreamSpec = "";
  if (!ASpec || !*ASpec)
    return 0;
  AType = *ASpec;
  switch (*ASpec) {
  case 'g':
    return 0;
  case 's':
    // "s" alone gives an empty stream specifier, which matches each stream, and "s:a:0" gives
    // "a:0". Other text directly after the "s" is refused.
    if (ASpec[1] && ASpec[1] != ':')
      return OptionFailure(llError, Format("Invalid metadata specifier %s.", ASpec), EINVAL_CODE);
    AStreamSpec = ASpec[1] ? ASpec + 2 : ASpec + 1;
    return 0;
  case 'c':
  case 'p':
    // "c:2" selects index 2 and a bare "c" index 0. The range is not checked here, since the
    // number of chapters or programs is known only to the callers.
    if (ASpec[1] == ':')
      AIndex = static_cast<int>(std::strtol(ASpec + 2, nullptr, 0));
    return 0;
  default:
    return OptionFailure(llError, Format("Invalid metadata type %s.", ASpec), EINVAL_CODE);
  }
}

namespace {

// One side of a metadata map: its type, index and stream specifier.
struct TMetaSide {
  // StreamSpec is borrowed from the option text and has meaning for type 's' only; Index is used
  // for 'c' and 'p'.
  char Type;
  int Index;
  const char *StreamSpec;
};

} // namespace

int TCustomFFmpegOpt::CopyMetadata(const char *AOutSpec, const char *AInSpec, AVFormatContext *oc,
                                   AVFormatContext *ic, TPerFileOptions &o) {
  TMetaSide Out{}, In{};
  if (ParseMetaType(AOutSpec, Out.Type, Out.Index, Out.StreamSpec) < 0 ||
      ParseMetaType(AInSpec, In.Type, In.Index, In.StreamSpec) < 0) {
    FLastErrMsg = LastOptionMessage;
    return -1;
  }
  // An empty output specifier parses as 'g' and could not be told from an explicit one afterwards.
  // With a null source the difference matters: empty turns off default copying of global, stream
  // and chapter metadata, while "g" turns off the global part alone.
  const bool OutEmpty = !AOutSpec || !*AOutSpec;
  if (!ic) {
    if (Out.Type == 'g' || OutEmpty)
      o.metadata_global_manual = 1;
    if (Out.Type == 's' || OutEmpty)
      o.metadata_streams_manual = 1;
    if (Out.Type == 'c' || OutEmpty)
      o.metadata_chapters_manual = 1;
    return 0;
  }
  // Both sides count: once a kind is read from or written to by a map, its default copy is
  // switched off for this output.
  for (char Type : {In.Type, Out.Type}) {
    if (Type == 'g')
      o.metadata_global_manual = 1;
    else if (Type == 's')
      o.metadata_streams_manual = 1;
    else if (Type == 'c')
      o.metadata_chapters_manual = 1;
  }
  // Resolves one side; nullptr with LastErrMsg on failure.
  auto Resolve = [this](AVFormatContext *AContext, const TMetaSide &ASide,
                        bool &AOk) -> AVDictionary ** {
    AOk = true;
    // The address of the dictionary pointer is returned, not the dictionary, because av_dict_copy
    // may have to allocate it for a target that has no metadata yet.
    switch (ASide.Type) {
    case 'g':
      return &AContext->metadata;
    case 'c':
      if (ASide.Index < 0 || ASide.Index >= static_cast<int>(AContext->nb_chapters))
        break;
      return &AContext->chapters[ASide.Index]->metadata;
    case 'p':
      if (ASide.Index < 0 || ASide.Index >= static_cast<int>(AContext->nb_programs))
        break;
      return &AContext->programs[ASide.Index]->metadata;
    default:
      return nullptr;
    }
    FLastErrMsg = Format("Invalid %s index %d while processing metadata maps.",
                         ASide.Type == 'c' ? "chapter" : "program", ASide.Index);
    AOk = false;
    return nullptr;
  };
  bool Ok = true;
  AVDictionary **Source = nullptr;
  if (In.Type == 's') {
    // The loop stops at the first matching input stream; a map has one source even if its
    // specifier fits several streams.
    for (unsigned S = 0; S < ic->nb_streams && !Source; ++S) {
      const int Match = check_stream_specifier(ic, ic->streams[S], In.StreamSpec);
      if (Match < 0) {
        FLastErrMsg = GetErrorText(Match, "check_stream_specifier");
        return -1;
      }
      if (Match > 0)
        Source = &ic->streams[S]->metadata;
    }
    if (!Source) {
      FLastErrMsg = Format("Stream specifier %s does not match  any streams.", In.StreamSpec);
      return -1;
    }
  } else if (!(Source = Resolve(ic, In, Ok)))
    return -1;
  if (Out.Type == 's') {
    // On the output side each matching stream receives a copy. Keys already present are kept, so
    // of two maps to the same target the earlier one wins.
    for (unsigned S = 0; S < oc->nb_streams; ++S) {
      const int Match = check_stream_specifier(oc, oc->streams[S], Out.StreamSpec);
      if (Match < 0) {
        FLastErrMsg = GetErrorText(Match, "check_stream_specifier");
        return -1;
      }
      if (Match > 0)
        av_dict_copy(&oc->streams[S]->metadata, *Source, AV_DICT_DONT_OVERWRITE);
    }
    return 0;
  }
  AVDictionary **Target = Resolve(oc, Out, Ok);
  if (!Target)
    return -1;
  av_dict_copy(Target, *Source, AV_DICT_DONT_OVERWRITE);
  return 0;
}

int TCustomFFmpegOpt::CopyChapters(TInputFile &AInput, TOutputFile &AOutput, bool ACopyMetadata) {
  AVFormatContext *is = AInput.ctx.get();
  AVFormatContext *os = AOutput.ctx.get();
  // The shift from input to output time in microseconds. An unset start time counts as 0, and the
  // offset applied to the input's timestamps is taken back out.
  const int64_t Offset = (AOutput.start_time == NOPTS ? 0 : AOutput.start_time) - AInput.ts_offset;
  for (unsigned I = 0; I < is->nb_chapters; ++I) {
    const AVChapter *In = is->chapters[I];
    // Each chapter may have its own time base, so both bounds are converted per chapter. With a
    // start of 10 s, a limit of 60 s and a base of 1/1000, Start is 10000 and Limit 60000.
    const int64_t Start = av_rescale_q(Offset, AV_TIME_BASE_Q, In->time_base);
    const int64_t Limit = AOutput.recording_time == INT64_MAX
                              ? INT64_MAX
                              : av_rescale_q(AOutput.recording_time, AV_TIME_BASE_Q, In->time_base);
    if (In->end < Start)
      continue;
    // Stopping here instead of skipping relies on chapters being sorted by start time: the first
    // one beyond the window ends the copy.
    if (Limit != INT64_MAX && In->start > Start + Limit)
      break;
    AVChapter *Out = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
    if (!Out)
      return AVERROR(ENOMEM);
    Out->id = In->id;
    Out->time_base = In->time_base;
    // Times are moved to the output's origin and cut to its length. With Start 10000 and Limit
    // 60000, a chapter from 5000 to 20000 becomes 0 to 10000. INT64_MAX as the limit leaves the
    // end uncut.
    Out->start = std::max<int64_t>(0, In->start - Start);
    Out->end = std::min(Limit, In->end - Start);
    if (ACopyMetadata)
      av_dict_copy(&Out->metadata, In->metadata, 0);
    AVChapter **Grown = static_cast<AVChapter **>(
        av_realloc_array(os->chapters, os->nb_chapters + 1, sizeof(AVChapter *)));
    if (!Grown) {
      // The new chapter is not in the output context yet, so it has to be freed by hand. Chapters
      // added earlier belong to the context and are released with it.
      av_dict_free(&Out->metadata);
      av_free(Out);
      return AVERROR(ENOMEM);
    }
    os->chapters = Grown;
    os->chapters[os->nb_chapters++] = Out;
  }
  return 0;
}

} // namespace ostrelix
