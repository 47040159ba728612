// The transcoding engine's option context: the records of one set of inputs
// and outputs (files, streams, filter graphs), the engine-wide settings that
// global options change, and the transcoder's option table with its handlers
// and presets.
//
// Threads: everything here is configured by the thread that sets a task up
// (normally the main one) while the engine does not convert; a run then uses
// the records from the one thread that runs it. The few flags that other
// threads read while a run goes on (FBroken, the time-outs, the read and
// write clocks) are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../foundation/FFLoad.h"
#include "../logging/FFLog.h"
#include "../utilities/FFDeleters.h"
#include "../utilities/FFUtils.h"

namespace ostrelix {

// Raised where the command-line transcoder would end the process; ends the
// current open operation or run (see FatalError).
class FFmpegException : public Exception {
public:
  using Exception::Exception;
};

// The media libraries' no-timestamp value.
constexpr int64_t NOPTS = AV_NOPTS_VALUE;

enum THWAccelID {
  HWACCEL_NONE,
  HWACCEL_AUTO,
  HWACCEL_GENERIC,
  HWACCEL_VIDEOTOOLBOX,
  HWACCEL_QSV,
  HWACCEL_CUVID
};

// One named hardware device of an engine (-init_hw_device, or made for a
// decoder); the engine's device list owns it.
struct THWDevice {
  TAVMemPtr<char> name;
  AVHWDeviceType type_ = AV_HWDEVICE_TYPE_NONE;
  TBufferRefPtr device_ref;
};

// One named hardware acceleration of decoders with the initialiser that the
// format negotiation calls (FFmpegHW.cpp); the table ends with a row without
// name.
struct THWAccel {
  const char *name;
  int (*init)(AVCodecContext *s);
  THWAccelID id;
  AVPixelFormat pix_fmt;
};
extern const THWAccel hwaccels[];

struct TInputStream;
struct TOutputStream;
class TEncoderThread;
class TFilterGraphThread;
struct TFilterGraph;

// A C string allocated by the media libraries (av_strdup and friends).
using TAVString = TAVMemPtr<char>;

// An AVSubtitle value that frees its rectangles when it goes.
struct TSubtitleHolder {
  AVSubtitle subtitle{};
  TSubtitleHolder() = default;
  ~TSubtitleHolder() { Free(); }
  TSubtitleHolder(const TSubtitleHolder &) = delete;
  TSubtitleHolder &operator=(const TSubtitleHolder &) = delete;
  void Free() {
    if (avsubtitle_free)
      avsubtitle_free(&subtitle);
  }
};

// ---- Records of a run --------------------------------------------------------
//
// Created while options are parsed (input and output opening, filter graphs),
// owned by the engine through its record arrays and freed only by its
// cleanup. Records refer to each other by index and by plain pointer; a
// pointer always names a record of the same engine, which outlives the
// reference.

// One input file.
struct TInputFile {
  TFormatInputPtr ctx;
  int32_t eof_reached = 0;
  int32_t eagain = 0;
  int32_t ist_index = 0; // first stream of this file in the input stream array
  int32_t loop = 0;
  int64_t duration = 0;
  AVRational time_base{1, 1};
  int64_t input_ts_offset = 0;
  int64_t ts_offset = 0;
  // Where reading starts (the file's start time plus -ss, unless
  // -seek_timestamp): ts_offset follows from it and from -copyts.
  int64_t start_point = 0;
  int64_t last_ts = 0;
  int64_t start_time = 0;
  int32_t seek_timestamp = 0;
  int64_t recording_time = 0;
  int32_t nb_streams = 0;
  int32_t nb_streams_warn = 0;
  int32_t rate_emu = 0;
  float readrate = 0; // speed of the frame-rate emulation; 0 counts as 1
  int32_t accurate_seek = 0;
  // Microsecond reference for switching frame-rate emulation on mid-run.
  int64_t last_pts = NOPTS;
};

struct TISprev_sub {
  int32_t got_output = 0;
  int32_t ret = 0;
  TSubtitleHolder subtitle;
};

struct TISsub2video {
  int64_t last_pts = 0;
  int64_t end_pts = 0;
  std::deque<std::unique_ptr<TSubtitleHolder>> sub_queue;
  TFramePtr frame;
  int32_t w = 0;
  int32_t h = 0;
};

struct TInputFilter;

// One stream of an input file.
struct TInputStream {
  int32_t file_index = 0;
  AVStream *st = nullptr; // belongs to the input file's format context
  int32_t discard = 0;
  int32_t user_set_discard = 0;
  int32_t decoding_needed = 0; // bit 0: for encoding, bit 1: for a filter graph
  TCodecContextPtr dec_ctx;
  const AVCodec *avdec = nullptr;
  TFramePtr decoded_frame;
  TFramePtr filter_frame;
  int64_t start = 0;
  int64_t next_dts = 0;
  int64_t dts = 0;
  int64_t next_pts = 0;
  int64_t pts = 0;
  int32_t wrap_correction_done = 0;
  int64_t filter_in_rescale_delta_last = 0;
  int64_t min_pts = 0;
  int64_t max_pts = 0;
  int64_t cfr_next_pts = 0;
  int64_t nb_samples = 0;
  double ts_scale = 0;
  int32_t saw_first_ts = 0;
  TDictionary decoder_opts;
  AVRational framerate{0, 0};
  int32_t top_field_first = 0;
  int32_t guess_layout_max = 0;
  int32_t autorotate = 0;
  int32_t fix_sub_duration = 0;
  TISprev_sub prev_sub;
  TISsub2video sub2video;
  int32_t dr1 = 0;
  std::vector<TInputFilter *> filters; // owned by their filter graphs
  int32_t reinit_filters = 0;
  THWAccelID hwaccel_id = HWACCEL_NONE;
  AVHWDeviceType hwaccel_device_type = AV_HWDEVICE_TYPE_NONE;
  TAVString hwaccel_device;
  AVPixelFormat hwaccel_output_format = AV_PIX_FMT_NONE;
  void *hwaccel_ctx = nullptr;
  void (*hwaccel_uninit)(AVCodecContext *AContext) = nullptr;
  int (*hwaccel_get_buffer)(AVCodecContext *AContext, AVFrame *AFrame, int AFlags) = nullptr;
  int (*hwaccel_retrieve_data)(AVCodecContext *AContext, AVFrame *AFrame) = nullptr;
  AVPixelFormat hwaccel_pix_fmt = AV_PIX_FMT_NONE;
  AVPixelFormat hwaccel_retrieved_pix_fmt = AV_PIX_FMT_NONE;
  TBufferRefPtr hw_frames_ctx;
  int64_t data_size = 0;
  int64_t nb_packets = 0;
  int64_t frames_decoded = 0;
  int64_t samples_decoded = 0;
  std::vector<int64_t> dts_buffer;
  int32_t got_output = 0;
  TBufferRefPtr *hw_device_ctx = nullptr; // the engine's shared device context
  char **qsv_device = nullptr;            // the engine's QSV device name
  int32_t frame_number = 0;
};

// One output file.
struct TOutputFile {
  TOutputFile() = default;
  // Closes an I/O context that the cleanup did not close (a record freed on
  // another path); the cleanup closes it first and removes an empty file.
  ~TOutputFile();
  TOutputFile(const TOutputFile &) = delete;
  TOutputFile &operator=(const TOutputFile &) = delete;

  TFormatContextPtr ctx;
  TDictionary opts;
  int32_t ost_index = 0;
  int64_t recording_time = 0;
  int64_t start_time = 0;
  int64_t limit_filesize = 0;
  int32_t shortest = 0;
  int32_t header_written = 0;
  // The open created the file (it did not exist before): only then may an
  // empty one be removed again, and only while the path still names that
  // file (its device and inode as the open found them), not a later file of
  // the same name.
  bool created_file = false;
  uint64_t created_dev = 0;
  uint64_t created_ino = 0;
};

struct TOutputFilter;

// One stream of an output file.
struct TOutputStream {
  TOutputStream();
  ~TOutputStream();
  TOutputStream(const TOutputStream &) = delete;
  TOutputStream &operator=(const TOutputStream &) = delete;

  int32_t file_index = 0;
  int32_t index = 0;
  int32_t source_index = -1; // -1: fed by a complex filter graph
  AVStream *st = nullptr;    // belongs to the output file's format context
  int32_t encoding_needed = 0;
  int32_t frame_number = 0;
  TInputStream *sync_ist = nullptr;
  int64_t sync_opts = 0;
  int64_t first_pts = 0;
  int64_t last_mux_dts = 0;
  // Output time (microseconds) of the last frame handed to a stage on
  // another thread: the stream is that far along, muxed or not yet.
  int64_t sent_position = NOPTS;
  AVRational mux_timebase{0, 0};
  AVRational enc_timebase{0, 0};
  std::vector<TBSFContextPtr> bsf_ctx; // the bitstream filter chain
  TCodecContextPtr enc_ctx;
  // The video encoder's own thread, when it has one; it goes before the
  // encoder context does.
  std::unique_ptr<TEncoderThread> encoder_thread;
  TCodecParametersPtr ref_par;
  const AVCodec *enc = nullptr;
  int64_t max_frames = 0;
  TFramePtr filtered_frame;
  TFramePtr last_frame;
  int32_t last_dropped = 0;
  int32_t last_nb0_frames[3] = {0, 0, 0};
  void *hwaccel_ctx = nullptr;
  AVRational frame_rate{0, 0};
  // Video: -fps_mode of this stream, or -vsync's method when none is given.
  int32_t vsync_method = -1;
  int32_t is_cfr = 0;
  int32_t force_fps = 0;
  int32_t top_field_first = 0;
  int32_t rotate_overridden = 0;
  double rotate_override_value = 0;
  AVRational frame_aspect_ratio{0, 0};
  std::vector<int64_t> forced_kf_pts;
  int32_t forced_kf_count = 0;
  int32_t forced_kf_index = 0;
  TAVString forced_keyframes;
  TExprPtr forced_keyframes_pexpr;
  double forced_keyframes_expr_const_values[6] = {0, 0, 0, 0, 0, 0};
  std::vector<int32_t> audio_channels_map;
  int32_t audio_channels_mapped = 0;
  TAVString logfile_prefix;
  FILE *logfile = nullptr;         // two-pass log; closed by the transcode cleanup
  TOutputFilter *filter = nullptr; // owned by its filter graph
  TAVString avfilter;
  TAVString filters;
  TAVString filters_script;
  TDictionary encoder_opts;
  TDictionary sws_dict;
  TDictionary swr_opts;
  TDictionary resample_opts;
  TAVString apad;
  int32_t finished = 0; // bit 0: encoder done, bit 1: muxer done
  int32_t unavailable = 0;
  int32_t stream_copy = 0;
  int32_t initialized = 0;
  int32_t inputs_done = 0;
  TAVString attachment_filename; // taken over from the per-file record
  int32_t copy_initial_nonkeyframes = 0;
  int32_t copy_prior_start = 0;
  TAVString disposition;
  int32_t keep_pix_fmt = 0;
  int64_t data_size = 0;
  int64_t packets_written = 0;
  int64_t frames_encoded = 0;
  int64_t samples_encoded = 0;
  int32_t quality = 0;
  // Packets that may wait for the muxer to start; the queue holds whole
  // packets (the packet struct is not ABI-stable, so no FIFO of structs).
  int32_t max_muxing_queue_size = 0;
  std::deque<TPacketPtr> muxing_queue;
  int32_t pict_type = 0;
  int64_t error[4] = {0, 0, 0, 0};
  int32_t is_filter_codec_opts = 0;
  int32_t is_avcodec_opened = 0;
};

// One input of a filter graph.
struct TInputFilter {
  AVFilterContext *filter = nullptr; // belongs to the graph
  TInputStream *ist = nullptr;
  TFilterGraph *graph = nullptr;
  TAVString name;
  AVMediaType type_ = AVMEDIA_TYPE_UNKNOWN;
  std::deque<TFramePtr> frame_queue; // frames waiting for the graph to be configured
  int32_t format = -1;
  int32_t width = 0;
  int32_t height = 0;
  AVRational sample_aspect_ratio{0, 1};
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int64_t channel_layout = 0;
  TBufferRefPtr hw_frames_ctx;
  int32_t eof = 0;
};

// One output of a filter graph.
struct TOutputFilter {
  AVFilterContext *filter = nullptr; // belongs to the graph
  TOutputStream *ost = nullptr;
  TFilterGraph *graph = nullptr;
  TAVString name;
  TFilterInOutPtr out_tmp; // unconnected output until it is bound to a stream
  AVMediaType type_ = AVMEDIA_TYPE_UNKNOWN;
  int32_t width = 0;
  int32_t height = 0;
  AVRational frame_rate{0, 0};
  int32_t format = -1;
  int32_t sample_rate = 0;
  int64_t channel_layout = 0;
  // A channel count without a standard layout (-ac 9): the graph must give
  // that many channels, in no particular order.
  int32_t channels = 0;
  // Lists ended as the media libraries expect (-1 or 0).
  TAVMemPtr<int> formats;
  TAVMemPtr<uint64_t> channel_layouts;
  TAVMemPtr<int> sample_rates;
};

// A simple (graph_desc empty) or complex filter graph.
struct TFilterGraph {
  TFilterGraph();
  ~TFilterGraph();
  int32_t index = 0;
  TAVString graph_desc;
  TFilterGraphPtr graph;
  // Runs the configured graph where it runs on a thread of its own; it goes
  // before the graph does.
  std::unique_ptr<TFilterGraphThread> thread;
  // The graph's slice threads as the options asked for them (0: the
  // library's choice).
  int32_t asked_threads = 0;
  int32_t reconfiguration = 0;
  std::vector<std::unique_ptr<TInputFilter>> inputs;
  std::vector<std::unique_ptr<TOutputFilter>> outputs;
};

// ---- Per-file options --------------------------------------------------------

// One -map result.
struct TStreamMapEntry {
  int32_t disabled;
  int32_t file_index;
  int32_t stream_index;
  int32_t sync_file_index;
  int32_t sync_stream_index;
  char *linklabel; // owned (av_strdup), freed with the per-file record
};

// One -map_channel result; -1 in channel_idx mutes, -1 on the output side
// means any.
struct TAudioChannelMapEntry {
  int32_t file_idx;
  int32_t stream_idx;
  int32_t channel_idx;
  int32_t ofile_idx;
  int32_t ostream_idx;
};

// A value list as the option parser fills it: entries then their count.
#define OSTRELIX_VALUE_LIST(name)                                                                  \
  TSpecifierValue *name;                                                                           \
  int32_t nb_##name

// The options of one file being opened. The option parser writes into it by
// byte offset, so it stays a plain record: InitPerFileOptions sets it up,
// FreePerFileOptions releases what the options allocated.
struct TPerFileOptions {
  TOptionGroup *g; // the parse context's file group (codec and format dictionaries)
  int64_t start_time;
  int64_t start_time_eof;
  int32_t seek_timestamp;
  char *format;
  OSTRELIX_VALUE_LIST(codec_names);
  OSTRELIX_VALUE_LIST(audio_channels);
  OSTRELIX_VALUE_LIST(audio_sample_rate);
  OSTRELIX_VALUE_LIST(frame_rates);
  OSTRELIX_VALUE_LIST(frame_sizes);
  OSTRELIX_VALUE_LIST(frame_pix_fmts);
  int64_t input_ts_offset;
  int32_t loop;
  int32_t rate_emu;
  int32_t accurate_seek;
  int32_t thread_queue_size;
  OSTRELIX_VALUE_LIST(ts_scale);
  OSTRELIX_VALUE_LIST(dump_attachment);
  OSTRELIX_VALUE_LIST(hwaccels);
  OSTRELIX_VALUE_LIST(hwaccel_devices);
  OSTRELIX_VALUE_LIST(hwaccel_output_formats);
  OSTRELIX_VALUE_LIST(autorotate);
  TStreamMapEntry *stream_maps;
  int32_t nb_stream_maps;
  TAudioChannelMapEntry *audio_channel_maps;
  int32_t nb_audio_channel_maps;
  int32_t metadata_global_manual;
  int32_t metadata_streams_manual;
  int32_t metadata_chapters_manual;
  char **attachments; // each a copy owned by this record
  int32_t nb_attachments;
  int32_t chapters_input_file;
  int64_t recording_time;
  int64_t stop_time;
  int64_t limit_filesize;
  float mux_preload;
  float mux_max_delay;
  int32_t shortest;
  int32_t bitexact;
  int32_t video_disable;
  int32_t audio_disable;
  int32_t subtitle_disable;
  int32_t data_disable;
  int32_t *streamid_map; // indexed by output stream index
  int32_t nb_streamid_map;
  OSTRELIX_VALUE_LIST(metadata);
  OSTRELIX_VALUE_LIST(max_frames);
  OSTRELIX_VALUE_LIST(bitstream_filters);
  OSTRELIX_VALUE_LIST(codec_tags);
  OSTRELIX_VALUE_LIST(sample_fmts);
  OSTRELIX_VALUE_LIST(qscale);
  OSTRELIX_VALUE_LIST(forced_key_frames);
  OSTRELIX_VALUE_LIST(force_fps);
  OSTRELIX_VALUE_LIST(frame_aspect_ratios);
  OSTRELIX_VALUE_LIST(rc_overrides);
  OSTRELIX_VALUE_LIST(intra_matrices);
  OSTRELIX_VALUE_LIST(inter_matrices);
  OSTRELIX_VALUE_LIST(chroma_intra_matrices);
  OSTRELIX_VALUE_LIST(top_field_first);
  OSTRELIX_VALUE_LIST(metadata_map);
  OSTRELIX_VALUE_LIST(copy_initial_nonkeyframes);
  OSTRELIX_VALUE_LIST(copy_prior_start);
  OSTRELIX_VALUE_LIST(filters);
  OSTRELIX_VALUE_LIST(filter_scripts);
  OSTRELIX_VALUE_LIST(reinit_filters);
  OSTRELIX_VALUE_LIST(fix_sub_duration);
  OSTRELIX_VALUE_LIST(canvas_sizes);
  OSTRELIX_VALUE_LIST(pass);
  OSTRELIX_VALUE_LIST(passlogfiles);
  OSTRELIX_VALUE_LIST(max_muxing_queue_size);
  OSTRELIX_VALUE_LIST(guess_layout_max);
  OSTRELIX_VALUE_LIST(apad);
  OSTRELIX_VALUE_LIST(discard);
  OSTRELIX_VALUE_LIST(disposition);
  OSTRELIX_VALUE_LIST(program);
  OSTRELIX_VALUE_LIST(time_bases);
  OSTRELIX_VALUE_LIST(enc_time_bases);
  // Added after the rows of the older table.
  float readrate; // -readrate: input read speed, 0 = not given
  OSTRELIX_VALUE_LIST(fps_modes);
};
#undef OSTRELIX_VALUE_LIST

// The words of -vsync and -fps_mode (cfr, vfr, passthrough, drop, auto, in any
// case) as a video sync method; false for any other text.
bool SyncMethodFromWord(const char *AWord, int32_t &AMethod);

// "Input file" and "output file" flag filters of ParseFileOptions.
constexpr uint32_t PerFileInputFlags = ofInput;
constexpr uint32_t PerFileOutputFlags = ofOutput;

// ---- The option context ------------------------------------------------------

class TCustomFFmpegOpt : public TObject, public ILogOwnedReporter {
  // Held for the engine's whole life: records, converters and the option
  // parser keep objects of the libraries, so they must not be unloaded
  // meanwhile. First member: released after everything else is freed.
  TLibraryUse FLibraryUse;

public:
  // The media libraries must be loaded (assertion naming FFmpeg otherwise).
  TCustomFFmpegOpt();
  ~TCustomFFmpegOpt() override;
  TCustomFFmpegOpt(const TCustomFFmpegOpt &) = delete;
  TCustomFFmpegOpt &operator=(const TCustomFFmpegOpt &) = delete;

  std::string ClassName() const override { return "TCustomFFmpegOpt"; }

  // Lines are logged under the owning component's class and name when one is
  // set (the encoder that holds this engine as a task).
  TComponent *LogOwnerComponent() const override { return FLogOwner; }
  void SetLogOwner(TComponent *AOwner) { FLogOwner = AOwner; }

  // ---- Option table and per-file parsing (configuring thread) ----
  void BuildOptionTable();
  const TOptionDef *OptionDef() const { return FOptionDef; }
  void InitPerFileOptions(TPerFileOptions &o);
  void FreePerFileOptions(TPerFileOptions &o);
  // AKind: "input file" or "output file"; AFlags: ofInput or ofOutput.
  int ParseFileOptions(TPerFileOptions &o, const std::string &AOptions, const std::string &APresets,
                       const std::string &AKind, const char *AFileName, uint32_t AFlags);
  // -t with -to keeps -t; -to alone becomes a duration from the start time.
  // -22 with LastErrMsg "-to value smaller than -ss; aborting." when the stop
  // is not after the start (logged at llError with ALogFailure).
  int ResolveRecordingTime(TPerFileOptions &o, bool ALogFailure);
  int ApplyPresetText(TPerFileOptions &o, const std::string &APresets, const std::string &AKind);
  int SetPresetOption(TPerFileOptions &o, const char *AKey, const char *AValue);

  // Per-stream lookups: the value of the last entry whose specifier matches
  // the stream; AValue keeps what it had when none matches.
  void MatchPerStreamOption(AVFormatContext *s, AVStream *st, const TSpecifierValue *AList,
                            int32_t ACount, int32_t &AValue);
  void MatchPerStreamOption(AVFormatContext *s, AVStream *st, const TSpecifierValue *AList,
                            int32_t ACount, int64_t &AValue);
  void MatchPerStreamOption(AVFormatContext *s, AVStream *st, const TSpecifierValue *AList,
                            int32_t ACount, double &AValue);
  void MatchPerStreamOption(AVFormatContext *s, AVStream *st, const TSpecifierValue *AList,
                            int32_t ACount, const char *&AValue);
  // A new dictionary with every key cut at its first ":"; the caller frees it.
  static AVDictionary *StripSpecifiers(AVDictionary *ADict);
  // Codec options given with the file just opened (its streams from
  // AFirstStream on) that no stream's codec took: a warning each, or -22 with
  // LastErrMsg for one that does not work in this direction at all.
  int CheckCodecOptionsUsed(TPerFileOptions &o, bool AOutput, int32_t AFirstStream,
                            const std::string &AFileName);

  // ---- Output files (FFmpegOptOutputs.cpp; configuring thread) ----
  // Opens one output after the task's inputs: the index of the new output
  // file, the parse result when parsing fails, or -1 with LastErrMsg set.
  // FFmpegException leaves it for the fatal failures (stream creation, maps,
  // option values); the records this open added are removed either way.
  int OpenOutputFile(TPerFileOptions &o, const std::string &AOptions, const std::string &APresets,
                     const std::string &AFileName);
  int OpenOutputFileParsed(TPerFileOptions &o, const std::string &AOptions,
                           const std::string &APresets, const std::string &AFileName);
  // Adds a media stream of AType to oc and its output stream record; ASource
  // is the input stream index or -1.
  TOutputStream &NewOutputStream(TPerFileOptions &o, AVFormatContext *oc, AVMediaType AType,
                                 int ASource);
  TOutputStream &NewVideoStream(TPerFileOptions &o, AVFormatContext *oc, int ASource);
  TOutputStream &NewAudioStream(TPerFileOptions &o, AVFormatContext *oc, int ASource);
  TOutputStream &NewSubtitleStream(TPerFileOptions &o, AVFormatContext *oc, int ASource);
  TOutputStream &NewDataStream(TPerFileOptions &o, AVFormatContext *oc, int ASource);
  TOutputStream &NewAttachmentStream(TPerFileOptions &o, AVFormatContext *oc, int ASource);
  TOutputStream &NewUnknownStream(TPerFileOptions &o, AVFormatContext *oc, int ASource);
  int ChooseEncoder(TPerFileOptions &o, AVFormatContext *oc, TOutputStream &ost);
  TAVString GetOutputFilterText(TPerFileOptions &o, AVFormatContext *oc, TOutputStream &ost);
  void CheckStreamCopyFilters(TPerFileOptions &o, AVFormatContext *oc, TOutputStream &ost,
                              AVMediaType AType);
  void ParseMatrixCoeffs(uint16_t *ADest, const char *AText);
  // 0, or -1 with LastErrMsg.
  int CopyMetadata(const char *AOutSpec, const char *AInSpec, AVFormatContext *oc,
                   AVFormatContext *ic, TPerFileOptions &o);
  // AType: 'g', 's', 'c' or 'p'; AStreamSpec points into ASpec. 0 or -22.
  int ParseMetaType(const char *ASpec, char &AType, int &AIndex, const char *&AStreamSpec);
  int CopyChapters(TInputFile &AInput, TOutputFile &AOutput, bool ACopyMetadata);
  // Removes the file of AOutput when the open created it and it is still an
  // empty regular file; the I/O context must be closed.
  static void RemoveEmptyCreatedFile(const TOutputFile &AOutput);

  // ---- Hardware devices (FFmpegHW.cpp) ----
  // The list is this engine's own: options add to it in the configuring
  // thread, decoder set-up in the running thread, and the end of the run
  // empties it; no other engine sees it.
  THWDevice *HwDeviceGetByName(const char *AName);
  // The only device of that type; nil when none or several have it.
  THWDevice *HwDeviceGetByType(AVHWDeviceType AType);
  THWDevice *HwDeviceAdd();
  // "<type name><n>" with the first n from 0 to 999 not in use; nil when
  // all are taken.
  TAVMemPtr<char> HwDeviceDefaultName(AVHWDeviceType AType);
  // type[=name][:device[,key=value,...]] or type[=name]@source: 0 with the
  // new device in *ADevice (when given), or a negative code.
  int HwDeviceInitFromString(const char *ASpec, THWDevice **ADevice = nullptr);
  // A device of that type from ADevice (nil: the default one), named by
  // HwDeviceDefaultName.
  int HwDeviceInitFromType(AVHWDeviceType AType, const char *ADevice,
                           THWDevice **AResult = nullptr);
  // The first device of the list that one of the codec's hardware
  // configurations with a device context can use.
  THWDevice *HwDeviceMatchByCodec(const AVCodec *ACodec);
  void HwDeviceFreeAll();
  int HwDeviceCount() const { return static_cast<int>(Fhw_devices.size()); }
  // Gives the stream's decoder (before it is opened) the device its
  // acceleration needs; the running thread.
  int HwDeviceSetupForDecode(TInputStream &ist);
  // Gives the stream's encoder (before it is opened) a device of the list it
  // can use; the running thread.
  int HwDeviceSetupForEncode(TOutputStream &ost);

  // ---- Filter graph binding (FFmpegOptFilters.cpp; configuring thread) ----
  int InitSimpleFilterGraph(TInputStream &ist, TOutputStream &ost);
  int InitComplexFilters();
  int InitComplexFilterGraph(TFilterGraph &fg);
  void InitInputFilter(TFilterGraph &fg, AVFilterInOut *in);
  void InitOutputFilter(TOutputFilter &ofilter, TPerFileOptions &o, AVFormatContext *oc);
  static bool FilterGraphIsSimple(const TFilterGraph &fg) { return !fg.graph_desc; }
  // The filter instance's name, with ":" and the pad name when that side of
  // the filter has several pads.
  TAVString DescribeFilterLink(TFilterGraph &fg, AVFilterInOut *AInOut, bool AIsInput);

  // Stores AMessage in LastErrMsg, logs it at llFatal and raises
  // FFmpegException.
  [[noreturn]] void FatalError(const std::string &AMessage);
  // AText followed by the media libraries' error lines logged in this thread
  // since the last MarkLibraryErrors (those it does not hold already); a
  // pointer to the log at its end is dropped when there are any.
  std::string WithLibraryReasons(const std::string &AText);
  // Runs AStep; when it fails (< 0), LastErrMsg gets the libraries' error
  // lines logged meanwhile. Returns AStep's result.
  template <typename TStep> int NamingLibraryReasons(TStep AStep) {
    MarkLibraryErrors();
    const int Ret = AStep();
    if (Ret < 0)
      FLastErrMsg = WithLibraryReasons(FLastErrMsg);
    return Ret;
  }
  [[noreturn]] void FatalErrorFmt(const char *AFormat, ...) __attribute__((format(printf, 2, 3)));

  // ---- Records (configuring thread; the running thread during a run) ----
  // Each appends a new record and returns it; the index is the count before.
  TInputFile &NewInputFile();
  TInputStream &NewInputStream();
  TOutputFile &NewOutputFile();
  TOutputStream &NewOutputStream();
  TFilterGraph &NewFilterGraph();
  int32_t Fnb_input_files() const { return static_cast<int32_t>(Finput_files.size()); }
  int32_t Fnb_input_streams() const { return static_cast<int32_t>(Finput_streams.size()); }
  int32_t Fnb_output_files() const { return static_cast<int32_t>(Foutput_files.size()); }
  int32_t Fnb_output_streams() const { return static_cast<int32_t>(Foutput_streams.size()); }
  int32_t Fnb_filtergraphs() const { return static_cast<int32_t>(Ffiltergraphs.size()); }

  // ---- Inputs (configuring thread; FFmpegOptInputs.cpp) ----
  // Opens one input with its option string and appends its file and stream
  // records: the new file's index, or a negative code with LastErrMsg. Some
  // failures raise FFmpegException instead (see FatalError); nothing of the
  // input stays in the records then.
  int OpenInputFile(TPerFileOptions &o, const std::string &AOptions, const std::string &APresets,
                    const std::string &AFileName);
  int OpenInputFileSteps(TPerFileOptions &o, const std::string &AOptions,
                         const std::string &APresets, const std::string &AFileName);
  // One input stream record per stream of the opened input ic.
  void AddInputStreams(TPerFileOptions &o, AVFormatContext *ic);
  // The decoder forced for st by -c, or the default one of its codec (may be
  // none); a forced decoder's id is written into the stream's parameters.
  const AVCodec *ChooseDecoder(TPerFileOptions &o, AVFormatContext *s, AVStream *st);
  // The codec of that name (or of that codec descriptor name) and type;
  // raises "Unknown ..." or "Invalid ... type" otherwise.
  const AVCodec *FindCodecOrDie(const char *AName, AVMediaType AType, bool AEncoder);
  // Writes the stream's extradata into a file; a name taken from the
  // stream's own "filename" tag is reduced to a plain file name here.
  void DumpAttachment(const AVStream *st, const char *AFileName);
  // Gives a decoder without channel layout the default one of its channel
  // count (up to guess_layout_max channels); false when none results.
  bool GuessInputChannelLayout(TInputStream &ist);
  // False (with LastErrMsg) when a local file of that name exists and -y is
  // not given; raises when both -y and -n are given.
  bool CheckOutputFileName(const char *AFileName);

  const std::string &LastErrMsg() const { return FLastErrMsg; }
  bool HaltOnInvalidOption() const { return FHaltOnInvalidOption; }
  void SetHaltOnInvalidOption(bool AValue) { FHaltOnInvalidOption = AValue; }
  int32_t ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int32_t AValue) { FReadTimeout = AValue; }
  int32_t WriteTimeout() const { return FWriteTimeout; }
  void SetWriteTimeout(int32_t AValue) { FWriteTimeout = AValue; }
  TFFOptions &Options() { return FOptions; }

  // Bits per pixel of both video-hook converters; the engine supplies it.
  virtual void SetHookBitsPixel(int AValue) = 0;

  // ---- Engine-wide settings (global options write them) ----
  TBufferRefPtr Fhw_device_ctx;
  THWDevice *Ffilter_hw_device = nullptr; // an entry of Fhw_devices
  std::vector<std::unique_ptr<THWDevice>> Fhw_devices;
  char *Fvstats_filename = nullptr;
  char *Fsdp_filename = nullptr;
  float Faudio_drift_threshold = 0.1f;
  float Fdts_delta_threshold = 10.0f;
  float Fdts_error_threshold = 108000.0f;
  int32_t Faudio_volume = 256;
  int32_t Faudio_sync_method = 0;
  int32_t Fvideo_sync_method = -1;
  float Fframe_drop_threshold = 0;
  int32_t Fdo_deinterlace = 0;
  int32_t Fdo_hex_dump = 0;
  int32_t Fdo_pkt_dump = 0;
  int32_t Fcopy_ts = 0;
  int32_t Fstart_at_zero = 0;
  int32_t Fcopy_tb = -1;
  int32_t Fdebug_ts = 0;
  int32_t Fexit_on_error = 0;
  int32_t Fprint_stats = -1;
  int32_t Fqp_hist = 0;
  int32_t Fframe_bits_per_raw_sample = 0;
  float Fmax_error_rate = 2.0f / 3;
  int32_t Ffilter_nbthreads = 0;
  int32_t Ffilter_complex_nbthreads = 0;
  int32_t Fvstats_version = 2;
  int32_t Fintra_only = 0;
  int32_t Ffile_overwrite = 0;
  int32_t Fno_file_overwrite = 0;
  int32_t Fdo_psnr = 0;
  int32_t Finput_sync = 0;
  int32_t Finput_stream_potentially_available = 0;
  int32_t Fignore_unknown_streams = 0;
  int32_t Fcopy_unknown_streams = 0;
  int32_t Ffind_stream_info = 1;
  char *Fqsv_device = nullptr;
  int32_t Fhide_banner = 0; // the hide_banner word lands here and is not used
  int32_t Fstdin_interaction = 1; // -stdin/-nostdin: no interaction on standard input here
  TIOContextPtr Fprogress_avio;

  // ---- Record arrays: indices stay stable; records are freed once ----
  std::vector<std::unique_ptr<TInputStream>> Finput_streams;
  std::vector<std::unique_ptr<TInputFile>> Finput_files;
  std::vector<std::unique_ptr<TOutputStream>> Foutput_streams;
  std::vector<std::unique_ptr<TOutputFile>> Foutput_files;
  std::vector<std::unique_ptr<TFilterGraph>> Ffiltergraphs;

  int32_t Frate_emu = 0;
  // Read by the run's interrupt callbacks (the running thread) and written
  // by configuration; the clocks are monotonic microseconds, INT64_MAX = idle.
  std::atomic<int64_t> FLastRead{INT64_MAX};
  std::atomic<int64_t> FLastWrite{INT64_MAX};
  AVIOInterruptCB FReadCallback{};
  AVIOInterruptCB FWriteCallback{};
  int64_t FInputDuration = -1;
  int64_t FOutputDuration = -1;
  // Called with an input's format context just before its streams are probed.
  TEventSlot<void(TObject *Sender, AVFormatContext *AContext)> FOnBeforeFindStreamInfo;

protected:
  // Logs through the process's logger with this engine as sender.
  void Log(TLogLevel ALevel, const std::string &AText);
  // Frees the five record arrays in the order of the run's cleanup.
  void ClearRecordArrays();
  // Opens AContext->pb for writing AName (the engine's custom I/O): 0 or a
  // negative code.
  virtual int OpenOutputIO(AVFormatContext *AContext, const char *AName,
                           AVDictionary **AOptions) = 0;
  // The interrupt callbacks: non-zero aborts the blocking read or write.
  virtual int ReadInterrupted();
  virtual int WriteInterrupted();
  // avformat_open_input with the read interrupt callback installed and
  // FLastRead stamped (the engine also serves application stream names).
  virtual int OpenInputContext(AVFormatContext **AContext, const char *AName,
                               const AVInputFormat *AFormat, AVDictionary **AOptions) = 0;

  std::string FLastErrMsg;
  std::atomic<bool> FBroken{false};
  std::atomic<int32_t> FReadTimeout{30000};
  std::atomic<int32_t> FWriteTimeout{30000};

private:
  // ---- Handlers of the table (configuring thread) ----
  int opt_not_supported_ignore(void *o, const char *opt, const char *arg);
  int opt_not_supported(void *o, const char *opt, const char *arg);
  int opt_removed(void *o, const char *opt, const char *arg);
  int opt_nothing(void *o, const char *opt, const char *arg);
  int opt_video_hook_bits_pixel(void *o, const char *opt, const char *arg);
  int opt_time_start(void *o, const char *opt, const char *arg);
  int opt_time_length(void *o, const char *opt, const char *arg);
  int opt_codec_alias(void *o, const char *opt, const char *arg);
  int opt_frames_alias(void *o, const char *opt, const char *arg);
  int opt_filter_alias(void *o, const char *opt, const char *arg);
  int opt_audio_qscale(void *o, const char *opt, const char *arg);
  int opt_letter_alias(void *o, const char *opt, const char *arg);
  int opt_qscale(void *o, const char *opt, const char *arg);
  int opt_timecode(void *o, const char *opt, const char *arg);
  int opt_bitrate(void *o, const char *opt, const char *arg);
  int opt_profile(void *o, const char *opt, const char *arg);
  int opt_channel_layout(void *o, const char *opt, const char *arg);
  int opt_vsync(void *o, const char *opt, const char *arg);
  // Raises when a per-stream option of o carries a specifier that does not
  // parse (checked against the first stream of s).
  void CheckStreamSpecifiers(TPerFileOptions &o, AVFormatContext *s);
  // Bounds of the numeric rows (part of building the table).
  void SetOptionRanges();
  int opt_vstats(void *o, const char *opt, const char *arg);
  int opt_vstats_file(void *o, const char *opt, const char *arg);
  int opt_sdp_file(void *o, const char *opt, const char *arg);
  int opt_progress(void *o, const char *opt, const char *arg);
  int opt_filter_complex(void *o, const char *opt, const char *arg);
  int opt_filter_complex_script(void *o, const char *opt, const char *arg);
  int opt_max_alloc(void *o, const char *opt, const char *arg);
  int opt_cpuflags(void *o, const char *opt, const char *arg);
  int opt_capture_deprecated(void *o, const char *opt, const char *arg);
  int opt_preset_file(void *o, const char *opt, const char *arg);
  int opt_attach(void *o, const char *opt, const char *arg);
  int opt_map(void *o, const char *opt, const char *arg);
  int opt_map_channel(void *o, const char *opt, const char *arg);
  int opt_streamid(void *o, const char *opt, const char *arg);
  int opt_timestamp(void *o, const char *opt, const char *arg);
  int opt_target(void *o, const char *opt, const char *arg);
  int opt_init_hw_device(void *o, const char *opt, const char *arg);
  int opt_filter_hw_device(void *o, const char *opt, const char *arg);

  // Shared steps of the handlers.
  int ReenterOption(void *o, const std::string &AName, const char *AArg);
  int SetCodecOption(void *o, const char *AKey, const char *AValue);
  int SecondsToMicrosecondsOption(void *o, const char *AReentered, const char *arg);
  int AppendFilterGraph(const char *ADescription);
  // Steps 4 to 8 of a presets text for its lines; APath names a preset file
  // in the messages ("" for a presets text).
  int ApplyPresetLines(TPerFileOptions &o, const std::vector<std::string> &ALines,
                       const std::string &APath);
  // Steps of opening an input (FFmpegOptInputs.cpp).
  const AVInputFormat *FindForcedInputFormat(const char *AName);
  void ForceDecoders(TPerFileOptions &o, AVFormatContext *ic);
  void CheckDemuxerOptionsUsed(TPerFileOptions &o);
  void SeekInputToStart(AVFormatContext *ic, int64_t ATimestamp, const char *AName);
  // The timestamp offsets of every open input from the global -copyts and
  // -start_at_zero, which may stand anywhere in a task's options.
  void UpdateInputTsOffsets();
  int32_t ParseDiscard(const char *AValue);
  void SetUpInputVideoStream(TPerFileOptions &o, AVFormatContext *ic, TInputStream &ist);
  void ChooseHWAccel(TInputStream &ist, const char *AName);
  // Appends a device that was just created and hands it to *AResult.
  void AddCreatedDevice(TAVMemPtr<char> AName, AVHWDeviceType AType, TBufferRefPtr ADeviceRef,
                        THWDevice **AResult);
  // The device -hwaccel auto uses for the stream, or nil.
  THWDevice *FindAutoHwDevice(TInputStream &ist);
  // Stores AMessage in LastOptionMessage and logs it; returns ACode.
  int OptionFailure(TLogLevel ALevel, const std::string &AMessage, int ACode);
  // Steps of OpenOutputFile (FFmpegOptOutputs.cpp): false with FLastErrMsg.
  bool OpenOutputFileSteps(TPerFileOptions &o, const std::string &AName);
  void BindUnlabelledFilterOutputs(TPerFileOptions &o, AVFormatContext *oc);
  void SelectStreamsAutomatically(TPerFileOptions &o, AVFormatContext *oc);
  void SelectSubtitleStream(TPerFileOptions &o, AVFormatContext *oc);
  bool CreateMappedStreams(TPerFileOptions &o, AVFormatContext *oc);
  bool AddAttachments(TPerFileOptions &o, AVFormatContext *oc);
  void ApplyCopyFlags(TPerFileOptions &o, AVFormatContext *oc, TOutputFile &of);
  bool BindSimpleFilterGraphs(TOutputFile &of);
  void FillFilterWishes(TOutputStream &ost);
  bool OpenOutputForWriting(TOutputFile &of, const std::string &AName);
  // False, with the reason in LastErrMsg, when the existing file APath of
  // the output of (the last one) is an input or another output of the task.
  bool CheckOutputIsNewFile(const TOutputFile &of, const std::string &APath);
  bool ApplyMetadataMaps(TPerFileOptions &o, AVFormatContext *oc);
  bool ApplyChapters(TPerFileOptions &o, TOutputFile &of);
  void CopyDefaultMetadata(TPerFileOptions &o, TOutputFile &of);
  bool AddPrograms(TPerFileOptions &o, AVFormatContext *oc);
  bool ApplyMetadataOptions(TPerFileOptions &o, AVFormatContext *oc);
  void SetStreamMetadata(TOutputStream &ost, const char *AKey, const char *AValue);
  // Per-stream settings of NewOutputStream and the per-type routines.
  void ApplyStreamTimeBases(TPerFileOptions &o, AVFormatContext *oc, TOutputStream &ost);
  void AddBitstreamFilters(TPerFileOptions &o, AVFormatContext *oc, TOutputStream &ost);
  void TakeFilterTexts(TPerFileOptions &o, AVFormatContext *oc, TOutputStream &ost);
  void SetMatrix(TPerFileOptions &o, AVFormatContext *oc, TOutputStream &ost,
                 const TSpecifierValue *AList, int32_t ACount, uint16_t *&AMatrix,
                 const char *AAllocFailure);
  void ParseRateControlOverrides(TPerFileOptions &o, AVFormatContext *oc, TOutputStream &ost);
  void SetupTwoPass(TPerFileOptions &o, AVFormatContext *oc, TOutputStream &ost);
  void CollectChannelMaps(TPerFileOptions &o, TOutputStream &ost);
  // -target without a norm prefix: the norm the inputs' video suggests.
  int NormOfInputs();
  // -22 with the simple-filtergraph message logged when ADescription does
  // not have exactly one input and one output.
  int CheckSimpleFilterGraphText(const char *ADescription);

  static int ReadInterruptCallback(void *AOpaque);
  static int WriteInterruptCallback(void *AOpaque);

  TFFOptions FOptions;
  std::vector<TOptionDef> _OptionDef;
  const TOptionDef *FOptionDef = nullptr;
  TPerFileOptions *FParsingFile = nullptr; // the record of the parse under way
  bool FHaltOnInvalidOption = true;
  TComponent *FLogOwner = nullptr;
};

// Microseconds of the monotonic clock.
int64_t MonotonicMicroseconds();

// Decoder-side hardware steps, called with a decoder context whose opaque
// pointer is its TInputStream (FFmpegHW.cpp). The initialisers install the
// stream's callbacks during format negotiation; HwaccelRetrieveData copies a
// hardware frame into memory in place.
int HwaccelDecodeInit(AVCodecContext *s);
int QsvInit(AVCodecContext *s);
int CuvidInit(AVCodecContext *s);
int HwaccelRetrieveData(AVCodecContext *s, AVFrame *AFrame);
// The callbacks of every decoder the engine opens: the format negotiation
// picks the hardware format of the stream's acceleration (else the first
// software one), the buffer callback serves it from the stream's pool.
AVPixelFormat DecoderGetFormat(AVCodecContext *s, const AVPixelFormat *AFormats);
int DecoderGetBuffer(AVCodecContext *s, AVFrame *AFrame, int AFlags);

// The codec tag of a -tag value: a number, or up to four characters filled up
// with APad.
uint32_t CodecTagFromText(const char *AText, uint8_t APad);

} // namespace ostrelix
