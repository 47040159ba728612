// The state of one opened input (TVideoState): its reading control, clocks,
// queues, decoders, audio output, visualisation, filters and the
// host-facing fields.
//
// Ownership: the thread that opens allocates it; the player attaches it
// under the data lock once the input is open; it is freed only by the
// thread that closes the playback (the play thread, or a stopping or
// destroying caller), under the data lock, after the reading and decoding
// threads have been joined. Controls reach it only under the data lock
// (TFFBasePlayer::WithPlayback). The playback's own threads (reading,
// decoding, SDL's audio callback, the play thread) use it without that lock
// while they run, each field group marked with the thread that owns it.
#pragma once

#include <mutex>

#include "FFBasePlayQueues.h"

namespace ostrelix {

// ---- The state of one opened input -------------------------------------------------

// Allocated at open, owned by the player, freed by closing the stream after
// the reading thread has been joined. Flags that several threads touch are
// atomic; the rest belongs to the thread named at its group.
struct TVideoState {
  TVideoState() = default;
  TVideoState(const TVideoState &) = delete;
  TVideoState &operator=(const TVideoState &) = delete;

  // Reading control: requests from the controlling threads, served by the
  // reading thread.
  // Written by the opening thread while it holds read_tid_lock, which it
  // takes before the thread starts: a stop that the reading thread's own
  // playback makes at once still finds the handle to join.
  std::mutex read_tid_lock;
  SDL_Thread *read_tid = nullptr; // under read_tid_lock
  const AVInputFormat *iformat = nullptr;
  std::atomic<int> abort_request{0};
  std::atomic<int> force_refresh{0};
  std::atomic<int> paused{0};
  int last_paused = 0;
  std::atomic<int> queue_attachments_req{0};
  std::atomic<int> seek_req{0};
  int seek_flags = 0;
  int64_t seek_pos = 0;
  int64_t seek_rel = 0;
  std::atomic<int> read_pause_return{0}; // the reading thread's; read by resuming
  AVFormatContext *ic = nullptr; // owned from a successful open on
  int realtime = 0;

  TClock audclk;
  TClock vidclk;
  TClock extclk;

  TFrameQueue pictq;
  TFrameQueue subpq;
  TFrameQueue sampq;

  TDecoder auddec;
  TDecoder viddec;
  TDecoder subdec;

  // Audio (the audio output's, except the stream choice).
  std::atomic<int> audio_stream{-1};
  _Tav_sync_type av_sync_type = AV_SYNC_AUDIO_MASTER;
  double audio_clock = 0;
  int audio_clock_serial = -1;
  double audio_diff_cum = 0;
  double audio_diff_avg_coef = 0;
  double audio_diff_threshold = 0;
  int audio_diff_avg_count = 0;
  AVStream *audio_st = nullptr;
  TPacketQueue audioq;
  int audio_hw_buf_size = 0;
  // Written by the audio output (SDL's audio thread) while the device runs;
  // by the opening and closing thread while it is closed.
  uint8_t *audio_buf = nullptr;  // the current block: one of the two below or a frame's plane
  TAVMemPtr<uint8_t> audio_buf1; // resampler output
  TAVMemPtr<uint8_t> audio_buf2; // tempo and pitch output
  unsigned audio_buf_size = 0;
  unsigned audio_buf1_size = 0;
  unsigned audio_buf2_size = 0;
  int audio_buf_index = 0;
  std::atomic<int> audio_write_buf_size{0}; // the display reads it too
  TAudioParams audio_src;
  TAudioParams audio_filter_src;
  TAudioParams audio_tgt;
  TSwrContextPtr swr_ctx;

  // Statistics and visualisation.
  int frame_drops_early = 0;
  int frame_drops_late = 0;
  _TShowMode show_mode = SHOW_MODE_AUTO;
  // The audio output writes the samples shown, the display reads them:
  // both under sample_lock.
  std::mutex sample_lock;
  std::vector<int16_t> sample_array = std::vector<int16_t>(SampleArraySize);
  int sample_array_index = 0;
  int last_i_start = 0;
  RDFTContext *rdft = nullptr;
  int rdft_bits = 0;
  FFTSample *rdft_data = nullptr;
  int xpos = 0;
  double last_vis_time = 0;
  SDL_Texture *vis_texture = nullptr;
  SDL_Texture *sub_texture = nullptr;
  SDL_Texture *vid_texture = nullptr;

  // Subtitles.
  std::atomic<int> subtitle_stream{-1};
  AVStream *subtitle_st = nullptr;
  TPacketQueue subtitleq;

  // Video.
  double frame_timer = 0;
  double frame_last_returned_time = 0;
  double frame_last_filter_delay = 0;
  std::atomic<int> video_stream{-1};
  AVStream *video_st = nullptr;
  TPacketQueue videoq;
  double max_frame_duration = 0;
  SwsContext *img_convert_ctx = nullptr;
  SwsContext *sub_convert_ctx = nullptr;
  std::atomic<int> eof{0}; // the reader reached the end of the input
  std::string filename;
  int width = 0;
  int height = 0;
  int xleft = 0;
  int ytop = 0;
  std::atomic<int> step{0};

  // Filters. The decoding threads build and run the graphs; filter commands
  // reach them from the application's thread. filter_graph_lock guards the
  // graph pointers and every use of a graph, so a command never meets a
  // graph that is being rebuilt or freed (lock order: the player's
  // FDataLock, then this one).
  std::mutex filter_graph_lock;
  AVFilterContext *in_video_filter = nullptr;
  AVFilterContext *out_video_filter = nullptr;
  AVFilterContext *in_audio_filter = nullptr;
  AVFilterContext *out_audio_filter = nullptr;
  TFilterGraphPtr agraph;               // owned here; rebuilt by the audio thread
  AVFilterGraph *FilterGraph = nullptr; // owned by the video thread while it runs
  int last_video_stream = -1;
  int last_audio_stream = -1;
  int last_subtitle_stream = -1;
  SDL_cond *continue_read_thread = nullptr;

  // Host-facing state.
  TFFBasePlayer *Owner = nullptr;
  // 0 opening, 1 opened, -1 failed, -2 failure being reported.
  std::atomic<int> FileOpened{0};
  int64_t StartTime = 0;      // microseconds; subtracted from reported times
  int64_t FileDuration = -1;  // microseconds
  int64_t AudioDuration = -1; // microseconds
  bool IsImage2 = false;
  bool IsDevice = false;
  std::atomic<bool> IOEOFLog{false};
  std::atomic<bool> IOERRLog{false};
  std::atomic<bool> EndEventDone{false};
  std::atomic<int> Reading{0};
  std::atomic<int> open_paused{0};
  std::atomic<int> seek_paused{0};
  std::atomic<int> seek_done{0};
  std::atomic<int> seek_flushed{0};
  std::atomic<int> flush_req{0};
  std::atomic<int> audio_frame_available{0};
  std::atomic<int> pictq_total_size{0};
  std::atomic<int> master_sync_type{AV_SYNC_AUDIO_MASTER};
  std::atomic<int> av_sync_type_ok{0};
  // Whether an audio or video stream is open: the decoding threads read these to
  // choose the master clock while the read thread or Stop opens and closes streams.
  std::atomic<bool> has_audio{false};
  std::atomic<bool> has_video{false};
  HANDLE soundtouch = nullptr;
  int st_channels = 0;
  int st_sample_rate = 0;
  double st_tempo = 1.0;
  std::atomic<float> audio_pitch{1.0f}; // set by the controls, read by the audio output
  float st_pitch = 1.0f;
  bool wait_for_stream_opened = false;
  bool open_in_caller_thread = false;
  int viddec_width = 0;
  int viddec_height = 0;
  // Set when the reading thread has left its loop (its clean-up may follow).
  std::atomic<int> read_thread_done{0};
  // Set by Stop: controls treat the playback as gone from then on.
  std::atomic<int> closing{0};
  // Set once the playback has started (its play thread runs): the end of
  // playback is not signalled before.
  std::atomic<int> playback_started{0};
  // The pause of an input opened paused has been posted.
  std::atomic<int> open_pause_posted{0};
  // The audio queue serial whose end the audio output has played out
  // (written by the audio callback, read by the reading thread).
  std::atomic<int> audio_drained_serial{-1};
  // The tempo and pitch stage was flushed at the end of the audio (audio
  // output's); cleared when samples go in again.
  bool st_flushed = false;
  // Keeps the libraries loaded while the state holds their objects.
  TLibraryUse LibraryUse;

  // ---- Synchronisation (FFBasePlayQueues.cpp) ----
  _Tav_sync_type GetMasterSyncType();
  double GetMasterClock();
  // One speed step of the external clock towards the fill of the queues.
  void CheckExternalClockSpeed();
  // The delay before the next picture, corrected towards the master clock.
  double ComputeTargetDelay(double ADelay);
  // Time between two queued pictures.
  double VpDuration(const TFFFrame &AThis, const TFFFrame &ANext) const;
  // Sets the video clock and lets the external clock follow it.
  void UpdateVideoPts(double APts, int ASerial);
  // Samples wanted from an audio frame of ANbSamples so that the audio
  // follows a master clock other than itself.
  int SynchronizeAudio(int ANbSamples);
  // Copies ASize bytes of interleaved 16-bit samples into sample_array.
  void UpdateSampleDisplay(const int16_t *ASamples, int ASize);
};


} // namespace ostrelix
