// The playback engine of the player without its display (TFFBasePlayer):
// the opening of an input, the reading thread that fills the packet
// queues, the decoding threads with their filter graphs, the audio output,
// the component's controls and its event rings. The state of one opened
// input is in FFBasePlayState.h, its queues and clocks in
// FFBasePlayQueues.h.
//
// Threads: the application's thread (normally the main thread) calls the
// public methods. Per opened input the reading thread ("read_thread") owns
// the format context and produces packets; decoding threads ("decoder")
// consume them and run the filter graphs; SDL's audio thread plays the
// audio frames; a failure thread reports a failed open.
//
// Ownership: the player owns the attached playback state (FVideoState); it
// is attached under FDataLock and freed only by CloseStream under
// FDataLock, by the thread that closes the playback, after that playback's
// threads were joined. Every control reaches the state through
// WithPlayback. The pending-event ring of each playback is shared with the
// event thread that delivers it; failure threads are joined by the next
// open and by the destructor.
//
// The implementation is split by stage: FFBasePlayQueues.cpp (queues,
// clocks, synchronisation arithmetic), FFBasePlayRead.cpp (opening and
// reading), FFBasePlayDecode.cpp (stream components and decoding threads),
// FFBasePlayFilters.cpp (filter graphs and filter commands),
// FFBasePlayAudio.cpp (audio device, callback, resampling, tempo and
// pitch), FFBasePlay.cpp (the component and its controls).
#pragma once

#include "FFBasePlayState.h"

namespace ostrelix {

// Where a picture goes inside a display area, keeping its aspect ratio
// (AAspect > 0 forces one), centred, sizes even and at least 1.
struct TDisplayRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};
TDisplayRect CalculateDisplayRect(int AAreaLeft, int AAreaTop, int AAreaWidth, int AAreaHeight,
                                  int APicWidth, int APicHeight, AVRational APicSar, float AAspect);

// A rectangle of window or picture pixels; Right and Bottom lie outside it.
struct TRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool operator==(const TRect &) const = default;
};

// ---- Events of the component ------------------------------------------------------

using TFileOpenEvent = std::function<void(TObject *Sender, int64_t ADuration, int AFrameWidth,
                                          int AFrameHeight, int &AScreenWidth, int &AScreenHeight)>;
using TPositionEvent = std::function<void(TObject *Sender, int64_t APTS)>;
using TPlayStateEvent = std::function<void(TObject *Sender, TPlayState APlayState)>;
// An output block of the audio device before it is played: ASample may be
// changed in place. Raised in SDL's audio thread.
using TAudioHookEvent = std::function<void(TObject *Sender, int64_t APTS, uint8_t *ASample,
                                           int ASize, int ASampleRate, int AChannels)>;
// ABitmap holds the picture; clearing AUpdate leaves the picture unchanged.
using TVideoHookEvent =
    std::function<void(TObject *Sender, TBitmap *ABitmap, int64_t APTS, bool &AUpdate)>;
// APicture and ALinesize are the decoded planes, changeable in place.
using TFrameHookEvent =
    std::function<void(TObject *Sender, uint8_t *const APicture[], const int ALinesize[],
                       AVPixelFormat APixFmt, int AWidth, int AHeight, int64_t APTS)>;

// Pending events for the event thread: positions and states, the newest of a
// kind replacing an unread one of the same kind. Any thread.
class TPlayEvent {
public:
  enum : int { etNone = 0, etPosition = 1, etState = 2, etEnd = 3 };
  struct TItem {
    int Type = etNone;
    int64_t Value = 0;
  };
  void Push(int AType, int64_t AValue);
  TItem Pop();
  void Clear();
  TEvent &Event() { return FEvent; }

private:
  static constexpr int Capacity = 10;
  std::mutex FLock;
  TEvent FEvent{true, false};
  TItem FEvents[Capacity];
  int FHeader = 0; // guarded by FLock
  int FCount = 0;  // guarded by FLock
};

// Requests to the play thread: window events and the player's own requests.
// Any thread.
class TEventQueue {
public:
  static constexpr uint32_t StreamAbortRequest = 32770;
  static constexpr uint32_t RefreshRequest = 32771;
  static constexpr uint32_t RefreshRequest2 = 32772;
  // The repeat action, for the play thread to run.
  static constexpr uint32_t RepeatRequest = 32773;
  // When full, the oldest entry is overwritten.
  void Push(const SDL_Event &AItem);
  // Takes the oldest entry; false when empty.
  bool Popup(SDL_Event &AItem);
  // Takes the oldest entry of AType; false when there is none.
  bool Get(SDL_Event &AItem, uint32_t AType);
  void Reset();
  TEvent &Event() { return FEvent; }

private:
  static constexpr int Capacity = 128;
  std::mutex FLock;
  TEvent FEvent{true, false};
  SDL_Event FList[Capacity]{};
  int FHeader = 0; // guarded by FLock
  int FCount = 0;  // guarded by FLock
};

// ---- The component -----------------------------------------------------------------

// The player engine without display. The application's thread calls the
// public methods; the reading thread reads the settings that shape an open
// (set them before opening). FVideoState is attached and detached under
// FDataLock; FPendingLock guards the state that is still being opened.
class TFFBasePlayer : public TFFBaseComponent {
public:
  explicit TFFBasePlayer(TComponent *AOwner = nullptr);
  ~TFFBasePlayer() override;
  std::string ClassName() const override { return "TFFBasePlayer"; }

  // Libraries and SDL.
  bool AVLibLoaded();
  bool LoadAVLib(const std::string &APath);
  void UnloadAVLib();
  bool InitSDL();
  bool SDLWasInit();
  void QuitSDL();

  // Opening: Open waits for the outcome and starts playback; TryOpen starts
  // opening and reports through OnFileOpen or OnOpenFailed.
  bool Open(const std::string &AFileName, uintptr_t AScreenHandle = 0, bool APaused = false);
  bool TryOpen(const std::string &AFileName, uintptr_t AScreenHandle = 0, bool APaused = false);
  // With AWaitForStop, returns once the playback has ended, unless called
  // from a handler that the reading or the audio thread raised (OnFileOpen,
  // OnBeforeFindStreamInfo, OnAudioHook): that stop is asked and goes on
  // after the handler. A handler must not destroy its player, except one of
  // OnState and OnPosition.
  void Stop(bool AWaitForStop);
  void Pause();
  void Resume();
  void TogglePause();
  void Seek(int64_t APTS, TSeekFlags ASeekFlags = TSeekFlags(), bool AWaitForSeekEnd = false);
  void FlushQueue();

  bool opt_default(const std::string &AName, const std::string &AValue);

  // Properties.
  // A copy: the player's threads may write it meanwhile.
  std::string LastErrMsg() const {
    std::lock_guard<std::mutex> Guard(FLastErrLock);
    return FLastErrMsg;
  }
  std::string FileName() const {
    std::lock_guard<std::mutex> Guard(FTextSettingsLock);
    return FFileName;
  }
  // The open input's format context (the property AVFormatContext).
  AVFormatContext *FormatContext() const { return FAVFormatContext.load(); }
  TFFDecoder *Decoder() const { return FDecoder.get(); }
  TPlayState PlayState() const { return FPlayState.load(); }
  bool Paused();
  bool Seeking() const { return FSeeking.load(); }
  bool DisableAudio() const { return Faudio_disable; }
  void SetDisableAudio(bool AValue) { Faudio_disable = AValue; }
  bool DisableVideo() const { return Fvideo_disable; }
  void SetDisableVideo(bool AValue) { Fvideo_disable = AValue; }
  bool DisableSubtitle() const { return Fsubtitle_disable; }
  void SetDisableSubtitle(bool AValue) { Fsubtitle_disable = AValue; }
  bool DisableDisplay() const { return Fdisplay_disable; }
  void SetDisableDisplay(bool AValue) { Fdisplay_disable = AValue; }
  std::string ForceFormat() const;
  // Own registry first ("waveinput", "frameinput"), then the media library;
  // an unknown name raises Exception("Unknown input format: %s").
  void SetForceFormat(const std::string &AValue);
  const std::string &wanted_video_stream_spec() const { return Fwanted_stream_spec[0]; }
  void Setwanted_video_stream_spec(const std::string &AValue) { Fwanted_stream_spec[0] = AValue; }
  const std::string &wanted_audio_stream_spec() const { return Fwanted_stream_spec[1]; }
  void Setwanted_audio_stream_spec(const std::string &AValue) { Fwanted_stream_spec[1] = AValue; }
  const std::string &wanted_subtitle_stream_spec() const { return Fwanted_stream_spec[3]; }
  void Setwanted_subtitle_stream_spec(const std::string &AValue) {
    Fwanted_stream_spec[3] = AValue;
  }
  bool FindStreamInfo() const { return Ffind_stream_info; }
  void SetFindStreamInfo(bool AValue) { Ffind_stream_info = AValue; }
  bool genpts() const { return Fgenpts; }
  void Setgenpts(bool AValue) { Fgenpts = AValue; }
  int decoder_reorder_pts() const { return Fdecoder_reorder_pts; }
  void Setdecoder_reorder_pts(int AValue) { Fdecoder_reorder_pts = AValue; }
  int framedrop() const { return Fframedrop; }
  void Setframedrop(int AValue) { Fframedrop = AValue; }
  int seek_by_bytes() const { return Fseek_by_bytes; }
  void Setseek_by_bytes(int AValue) { Fseek_by_bytes = AValue; }
  int64_t StartTime() const { return Fstart_time; }
  void SetStartTime(int64_t AValue);
  int infinite_buffer() const { return Finfinite_buffer; }
  void Setinfinite_buffer(int AValue) { Finfinite_buffer = AValue; }
  bool OpenInCallerThread() const { return FOpenInCallerThread; }
  void SetOpenInCallerThread(bool AValue) { FOpenInCallerThread = AValue; }
  bool CheckIOEOF() const { return FCheckIOEOF; }
  void SetCheckIOEOF(bool AValue) { FCheckIOEOF = AValue; }
  bool CheckIOERR() const { return FCheckIOERR; }
  void SetCheckIOERR(bool AValue) { FCheckIOERR = AValue; }
  // On resume the video clock is unfrozen only when this is set and the
  // input's read-pause did not answer "not supported".
  bool CheckReadPause() const { return FCheckReadPause; }
  void SetCheckReadPause(bool AValue) { FCheckReadPause = AValue; }
  bool NegativeOneAsEOF() const { return FNegativeOneAsEOF; }
  void SetNegativeOneAsEOF(bool AValue) { FNegativeOneAsEOF = AValue; }
  TRepeatType RepeatType() const { return FRepeatType; }
  void SetRepeatType(TRepeatType AValue) { FRepeatType = AValue; }
  const std::string &AudioDriver() const { return FAudioDriver; }
  void SetAudioDriver(const std::string &AValue) { FAudioDriver = AValue; }
  const std::string &VideoDriver() const { return FVideoDriver; }
  void SetVideoDriver(const std::string &AValue) { FVideoDriver = AValue; }
  std::vector<std::string> AudioDrivers() const { return SDLLoader().AudioDrivers(); }
  std::vector<std::string> VideoDrivers() const { return SDLLoader().VideoDrivers(); }
  std::vector<std::string> AudioDevices() const { return SDLLoader().AudioDevices(); }
  float AudioPitch() const { return FAudioPitch; }
  void SetAudioPitch(float AValue);
  double PlaybackSpeed() const { return FPlaybackSpeed; }
  void SetPlaybackSpeed(double AValue);
  Tav_sync_type SyncType() const { return FSyncType; }
  void SetSyncType(Tav_sync_type AValue);
  TShowMode ShowMode() const { return FShowMode; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool AValue) { FTriggerEventInMainThread = AValue; }
  // Filters and decoders (read when a stream opens or a graph is built).
  std::string VideoFilters() const;
  void SetVideoFilters(const std::string &AValue);
  std::string AudioFilters() const;
  void SetAudioFilters(const std::string &AValue);
  bool DisableVideoFilter() const { return FDisableVideoFilter; }
  void SetDisableVideoFilter(bool AValue) { FDisableVideoFilter = AValue; }
  bool DisableAudioFilter() const { return FDisableAudioFilter; }
  void SetDisableAudioFilter(bool AValue) { FDisableAudioFilter = AValue; }
  bool ResetFilterAfterSeeking() const { return FResetFilterAfterSeeking; }
  void SetResetFilterAfterSeeking(bool AValue) { FResetFilterAfterSeeking = AValue; }
  // Decoder speed-ups for video: a lower resolution level (clamped to the
  // decoder's maximum) and non-compliant shortcuts.
  // Decoders forced by name for each stream type (empty: the codec's own).
  const std::string &audio_codec_name() const { return Faudio_codec_name; }
  void Setaudio_codec_name(const std::string &AValue) { Faudio_codec_name = AValue; }
  const std::string &video_codec_name() const { return Fvideo_codec_name; }
  void Setvideo_codec_name(const std::string &AValue) { Fvideo_codec_name = AValue; }
  const std::string &subtitle_codec_name() const { return Fsubtitle_codec_name; }
  void Setsubtitle_codec_name(const std::string &AValue) { Fsubtitle_codec_name = AValue; }
  int lowres() const { return Flowres; }
  void Setlowres(int AValue) { Flowres = AValue; }
  bool fast() const { return Ffast; }
  void Setfast(bool AValue) { Ffast = AValue; }
  bool AutoRotate() const { return Fautorotate; }
  void SetAutoRotate(bool AValue) { Fautorotate = AValue; }
  bool VerticalFlip() const { return FVerticalFlip; }
  // A change rebuilds the video graph at the next picture.
  void SetVerticalFlip(bool AValue);
  // Commands to the running graphs; false with LastErrMsg on failure.
  bool SendVideoFilterCommand(const std::string &ATarget, const std::string &ACmd,
                              const std::string &AArg, int AFlags);
  bool SendAudioFilterCommand(const std::string &ATarget, const std::string &ACmd,
                              const std::string &AArg, int AFlags);
  bool QueueVideoFilterCommand(const std::string &ATarget, const std::string &ACmd,
                               const std::string &AArg, int AFlags, double ATime);
  bool QueueAudioFilterCommand(const std::string &ATarget, const std::string &ACmd,
                               const std::string &AArg, int AFlags, double ATime);

  // Audio output. Volume, mute and the hook flag are read by every audio
  // callback, so a change is heard within one device buffer.
  // SDL's output device name; empty: the default device (filled in with
  // the first listed device once a device opened).
  std::string AudioDevice() const;
  void SetAudioDevice(const std::string &AValue);
  int AudioVolume() const { return FAudioVolume; }
  // 0 .. 128 (clamped); 128 plays the samples unchanged.
  void SetAudioVolume(int AValue);
  bool Mute() const { return FMute; }
  void SetMute(bool AValue) { FMute = AValue; }
  bool UseSoundTouch() const { return FUseSoundTouch; }
  void SetUseSoundTouch(bool AValue) { FUseSoundTouch = AValue; }
  bool AudioHook() const { return FAudioHook; }
  void SetAudioHook(bool AValue) { FAudioHook = AValue; }
  TAudioHookEvent OnAudioHook() const { return FOnAudioHook.Get(); }
  // Raised in SDL's audio thread; returns once a call in flight has ended.
  void SetOnAudioHook(TAudioHookEvent AValue) { FOnAudioHook.Set(std::move(AValue)); }

  int QueueSize();
  int AudioQueueSize();
  int VideoQueueSize();
  int SubtitleQueueuSize();

  // Every handler setter returns once calls of the earlier handler in other
  // threads have ended; a handler may set its own event (it is not waited for).
  TFileOpenEvent OnFileOpen() const { return FOnFileOpen.Get(); }
  void SetOnFileOpen(TFileOpenEvent AValue) { FOnFileOpen.Set(std::move(AValue)); }
  TNotifyEvent OnOpenFailed() const { return FOnOpenFailed.Get(); }
  void SetOnOpenFailed(TNotifyEvent AValue) { FOnOpenFailed.Set(std::move(AValue)); }
  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo() const {
    return FOnBeforeFindStreamInfo.Get();
  }
  void SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent AValue) {
    FOnBeforeFindStreamInfo.Set(std::move(AValue));
  }
  // Raised by the event thread.
  TPlayStateEvent OnState() const { return FOnState.Get(); }
  void SetOnState(TPlayStateEvent AValue) { FOnState.Set(std::move(AValue)); }

  // ---- Position and the picture shown (FFBasePlay.cpp) ----
  TPositionEvent OnPosition() const { return FOnPosition.Get(); }
  void SetOnPosition(TPositionEvent AValue) { FOnPosition.Set(std::move(AValue)); }
  // Microseconds from the input's start; -1 when none.
  int64_t CurrentPTS() const { return FCurrentPTS.load(); }
  // Byte position of the last shown picture or audio frame; -1 when none.
  int64_t CurrentPos() const { return FCurrentPos.load(); }
  int64_t PositionInterval() const { return FPositionInterval; }
  void SetPositionInterval(int64_t AValue) { FPositionInterval = AValue; }
  bool UseAudioPosition() const { return FUseAudioPosition; }
  void SetUseAudioPosition(bool AValue) { FUseAudioPosition = AValue; }
  // AV_NOPTS_VALUE: no limit.
  int64_t PlayTime() const { return FPlayTime; }
  void SetPlayTime(int64_t AValue) { FPlayTime = AValue; }
  int FrameWidth() const { return FFrameWidth.load(); }
  int FrameHeight() const { return FFrameHeight.load(); }
  // A new reference to the frame shown last (nullptr when none); the caller
  // owns it.
  TFramePtr CurrentAVFrame();
  // The frame inside the video hooks; valid only during a hook call.
  AVFrame *HookingAVFrame() const { return FHookingAVFrame.load(); }

protected:
  // Cancels an open in flight, detaches the events (no handler runs from
  // here on) and stops playback, waiting. The playback threads make virtual
  // calls: the destructor of a class that overrides any calls it first.
  // Calling it again is harmless.
  void StopForDestruction();
  // ---- Seams for the later stages ----
  // Starts the decoder of a stream component: its packet queue, then its
  // decoding thread. 0, or -12 when the thread could not be created.
  virtual int StartDecoder(TVideoState *AState, TDecoder &ADecoder, AVMediaType AType);
  // Threads that run an opened file (the play and event threads); the base
  // runs none.
  virtual void StartPlaybackThreads() {}
  // Raises OnFileOpen.
  virtual void AnnounceFileOpen();
  // Releases the display when playback closes.
  virtual void CloseDisplay() {}
  // Stop with waiting has seen the playback end: its threads may be joined.
  virtual void AfterStopped() {}
  virtual void SetShowMode(TShowMode AValue) { FShowMode = AValue; }
  // Sets PlayState and queues the state for the event thread.
  virtual void PostState(TPlayState AState);
  // Works out the playing position from the clocks, keeps it in CurrentPTS
  // and queues it for OnPosition when it moved by more than
  // PositionInterval. Called by the display's refresh and at the end of a
  // stream.
  void ReportPosition(TVideoState *AState);
  void ReportPositionAtEndOfStream(TVideoState *AState);

  // ---- Opening and reading (FFBasePlayRead.cpp) ----
  bool DoOpen(const std::string &AFileName, uintptr_t AScreenHandle, bool APaused, bool AWait);
  bool WaitForPendingOpen();
  bool OpenStream(const std::string &AFileName, const AVInputFormat *AFormat, bool APaused,
                  bool AWait);
  int OpenInput(TVideoState *AState);
  int ReadInput(TVideoState *AState);
  void AfterReading(TVideoState *AState, int AResult);
  // Posts a seek to the reading thread of AState (under the data lock, or
  // from a thread of that playback); false while a seek is still pending.
  bool RequestSeekLocked(TVideoState *AState, int64_t APos, int64_t ARel, TSeekFlags AFlags);
  // Waits (without the data lock) until the seek posted to AState is served
  // and, with video, its first picture shown, or the playback has gone.
  void WaitForSeek(TVideoState *AState);
  // The action of RepeatType at the end of playback or of PlayTime. The
  // threads of a playback ask for it through RequestRepeatAction, which the
  // display hands to its play thread; the engine alone runs it at once.
  virtual void RequestRepeatAction() { RunRepeatAction(); }
  void RunRepeatAction();
  void SeekToStart();
  static int InterruptCallback(void *AOpaque) noexcept;
  void TouchLastRead();

  // ---- Stream components (FFBasePlayDecode.cpp) ----
  int OpenStreamComponent(TVideoState *AState, int AStreamIndex);
  void CloseStreamComponent(TVideoState *AState, int AStreamIndex);

  // ---- Control (FFBasePlay.cpp) ----
  void StartPlayback();
  void CloseStream();
  // Hands a decoded picture to the picture queue; -1 when the queue was
  // aborted. The display replaces it with its own (hooks, conversion).
  virtual int QueuePicture(TVideoState *AState, AVFrame *AFrame, double APts, double ADuration,
                           int64_t APos, int ASerial);

  // ---- Filter graphs (FFBasePlayFilters.cpp) ----
  // Builds AGraph from the frame's geometry, the user's filter text and the
  // player's own rotation, crop and flip filters. 0 or an error code.
  int ConfigureVideoFilters(TVideoState *AState, AVFilterGraph *AGraph, const std::string &AFilters,
                            const AVFrame *AFrame);
  // Rebuilds the audio graph for audio_filter_src; AForceOutputFormat makes
  // it give audio_tgt. 0 or an error code (the graph is freed then).
  int ConfigureAudioFilters(TVideoState *AState, const std::string &AFilters,
                            bool AForceOutputFormat);
  int BuildAudioGraphLocked(TVideoState *AState, const std::string &AFilters,
                            bool AForceOutputFormat);
  static int ForceAudioSinkFormat(AVFilterContext *ASink, const TAudioParams &ATarget);
  // The layout of audio parameters: their mask when it has their channel
  // count, else the count's default layout. The caller uninits it.
  static AVChannelLayout AudioLayoutOf(const TAudioParams &AParams);

  // ---- Audio output (FFBasePlayAudio.cpp) ----
  // Opens the SDL audio device (paused) for the wanted format, falling back
  // through channel counts and rates; ATarget gets what the device plays.
  // The device's buffer size in bytes, or -1. Called under the SDL loader's lock.
  virtual int OpenAudioOutput(TVideoState *AState, int64_t AWantedLayout, int AWantedChannels,
                              int AWantedSampleRate, TAudioParams &ATarget);
  void CloseAudioOutput();
  // Fills ALength bytes of the device buffer (SDL's audio thread).
  void AudioCallback(TVideoState *AState, uint8_t *AStream, int ALength);
  // The size in bytes of the next output block in audio_buf, or negative;
  // AEndOfFile tells that the input has ended.
  int DecodeAudioFrame(TVideoState *AState, bool &AEndOfFile);

  // ---- Decoding threads (FFBasePlayDecode.cpp) ----
  // 1 a frame (or subtitle) delivered, 0 end of stream for the current
  // serial, -1 aborted. ASubtitle set: a subtitle decoder.
  int DecodeFrame(TVideoState *AState, TDecoder &ADecoder, AVFrame *AFrame, AVSubtitle *ASubtitle);
  int VideoThread(TVideoState *AState);
  int AudioThread(TVideoState *AState);
  int SubtitleThread(TVideoState *AState);

  // Stops the threads of AState and frees it; the reading thread is joined first.
  void FreeVideoState(TVideoState *AState);
  void ResetPlayerState();
  void PostStreamAbort();
  bool PlaybackWaitsForThisThread() const;
  // Flips the pause of AState and its clocks; under the data lock.
  void StreamTogglePauseLocked(TVideoState *AState);
  // Pauses or resumes; false when nothing plays, it is closing or already so.
  bool SetPausedTo(bool APause);

  // Runs ABody (a callable taking the state and answering bool) under the
  // data lock on the attached playback, when there is one that is not
  // closing and, with AExpected, is that one; false ("not playing")
  // otherwise. Every control on a playback goes through here: the state is
  // freed only under the same lock, by the thread that closes it.
  template <typename TBody> bool WithPlayback(TBody &&ABody, TVideoState *AExpected = nullptr) {
    auto Data = LockPlayback();
    if (!Data.owns_lock())
      return false;
    TVideoState *is = FVideoState;
    if (!is || is->closing || is->abort_request || (AExpected && is != AExpected))
      return false;
    return ABody(is);
  }
  void ReportError(const std::string &AText, bool ASetLastError = true);
  void Log(TLogLevel ALevel, const std::string &AText);
  // Sleeps in AStepMs steps; in the main thread it serves queued main-thread
  // calls meanwhile.
  static void WaitStep(uint32_t AStepMs);
  // The data lock; a main thread keeps serving main-thread calls while it waits.
  std::unique_lock<std::recursive_mutex> LockData();
  // As LockData, but another thread gives up (the lock not owned) once no
  // playback is attached: the thread closing a playback holds the lock while
  // it joins that playback's threads, which may be the caller.
  std::unique_lock<std::recursive_mutex> LockPlayback();

  // Attached after a successful open; under FDataLock.
  std::atomic<TVideoState *> FVideoState{nullptr};
  // The state being opened, reached by Stop to cancel the open; under FPendingLock.
  TVideoState *FPendingState = nullptr;
  std::mutex FPendingLock;
  std::recursive_mutex FDataLock;
  // Counts closed states, so that a waiter can tell its state is gone.
  std::atomic<uint64_t> FStateGeneration{0};

  // Settings: written by the application's thread, read by the playback's
  // threads (atomic where a playback reads them while it runs).
  const AVInputFormat *Ffile_iformat = nullptr;
  bool Fis_custom_format = false;
  std::string Fwanted_stream_spec[AVMEDIA_TYPE_NB];
  std::atomic<bool> Faudio_disable{false};
  std::atomic<bool> Fvideo_disable{false};
  std::atomic<bool> Fsubtitle_disable{false};
  std::atomic<bool> Fdisplay_disable{false};
  std::atomic<bool> Ffind_stream_info{true};
  std::atomic<bool> Fgenpts{false};
  std::atomic<int> Fseek_by_bytes{-1};
  // -1 best-effort picture times, 0 decoding times, 1 the decoder's own.
  std::atomic<int> Fdecoder_reorder_pts{-1};
  // > 0 always drop late pictures, 0 never, < 0 unless video is the master.
  std::atomic<int> Fframedrop{-1};
  std::atomic<int64_t> Fstart_time{AV_NOPTS_VALUE};
  std::atomic<int> Finfinite_buffer{-1};
  std::atomic<bool> FOpenInCallerThread{false};
  std::atomic<bool> FCheckIOEOF{true};
  std::atomic<bool> FCheckIOERR{true};
  std::atomic<bool> FNegativeOneAsEOF{true};
  std::atomic<bool> FCheckReadPause{false};
  std::atomic<TRepeatType> FRepeatType{rtNone};
  std::string FAudioDriver;
  std::string FVideoDriver;
  std::atomic<float> FAudioPitch{1.0f};
  std::atomic<double> FPlaybackSpeed{1.0};
  std::atomic<Tav_sync_type> FSyncType{stAudio};
  std::atomic<TShowMode> FShowMode{smDefault};
  std::atomic<bool> FTriggerEventInMainThread{true};
  std::unique_ptr<TFFOptions> FOptions;
  // The decoding thread sets them from the first picture, the display reads them.
  std::atomic<int> Fdefault_width{640};
  std::atomic<int> Fdefault_height{480};
  std::atomic<int> Fscreen_width{0};
  std::atomic<int> Fscreen_height{0};
  uintptr_t FScreenHandle = 0;

  // Shared with the player's threads.
  std::atomic<int64_t> FLastRead{INT64_MAX}; // 0 cancels the pending input operation
  std::atomic<bool> FTryOpen{false};
  std::atomic<bool> FSeeking{false};
  std::atomic<TPlayState> FPlayState{psStop};
  std::atomic<AVFormatContext *> FAVFormatContext{nullptr};
  std::atomic<bool> FStoppingForOpen{false};
  TEvent FSeekEvent{true, true};
  TEvent FPictureEvent{true, true};
  TEvent FStopEvent{true, true};
  // The pending-event ring of the current playback (a new one per
  // playback; the event thread of a playback keeps its own).
  std::shared_ptr<TPlayEvent> CurrentPlayEvents();
  std::shared_ptr<TPlayEvent> NewPlayEvents();
  std::mutex FPlayEventsLock;
  std::shared_ptr<TPlayEvent> FPlayEvents = std::make_shared<TPlayEvent>(); // under FPlayEventsLock
  TEventQueue FEventQueue;
  std::unique_ptr<TFFDecoder> FDecoder;
  // Threads that report failed opens; joined before the next one and at destruction.
  std::mutex FFailThreadsLock;
  std::vector<std::unique_ptr<TThread>> FFailThreads;

  void SetLastErrMsg(const std::string &AText) {
    std::lock_guard<std::mutex> Guard(FLastErrLock);
    FLastErrMsg = AText;
  }
  mutable std::mutex FLastErrLock;
  std::string FLastErrMsg; // under FLastErrLock
  std::string FFileName; // under FTextSettingsLock
  // Returns the name before.
  std::string SetFileName(std::string AName) {
    std::lock_guard<std::mutex> Guard(FTextSettingsLock);
    return std::exchange(FFileName, std::move(AName));
  }

  TEventSlot<void(TObject *, int64_t, int, int, int &, int &)> FOnFileOpen;
  TEventSlot<void(TObject *)> FOnOpenFailed;
  TEventSlot<void(TObject *, AVFormatContext *)> FOnBeforeFindStreamInfo;
  TEventSlot<void(TObject *, TPlayState)> FOnState;
  TEventSlot<void(TObject *, int64_t)> FOnPosition;

  // ---- Position and the picture shown ----
  // Written by whichever thread reports the position (the play thread, a
  // decoding thread at the end of its stream); read by any.
  std::atomic<int64_t> FCurrentPTS{-1};
  std::atomic<int64_t> FCurrentPos{-1};
  std::atomic<int64_t> FLastPosition{AV_NOPTS_VALUE}; // last queued for OnPosition
  std::atomic<int64_t> FPositionInterval{30000};
  std::atomic<bool> FUseAudioPosition{false};
  std::atomic<int64_t> FPlayTime{AV_NOPTS_VALUE};
  // Size of the last queued picture (the video decoding thread's).
  std::atomic<int> FFrameWidth{0};
  std::atomic<int> FFrameHeight{0};
  std::atomic<AVFrame *> FHookingAVFrame{nullptr};
  // Guards FCurrentAVFrame and its time: the display takes a reference to
  // the frame it shows, so a reader never points into a queue slot.
  std::mutex FAVFrameLock;
  TFramePtr FCurrentAVFrame;      // under FAVFrameLock; allocated on first use
  double FCurrentFramePts = NAN;  // under FAVFrameLock: seconds of FCurrentAVFrame
  int64_t FCurrentFrameStart = 0; // under FAVFrameLock: the input's start time then

  // Filter settings: written by the application's thread; the texts (and
  // the audio device name) are read by the player's threads under
  // FTextSettingsLock.
  mutable std::mutex FTextSettingsLock;
  std::string Fvfilters;
  std::string Fafilters;
  bool FDisableAudioFilter = false;
  bool FDisableVideoFilter = false;
  bool FResetFilterAfterSeeking = false;
  bool Fautorotate = true;
  std::string Faudio_codec_name;
  std::string Fvideo_codec_name;
  std::string Fsubtitle_codec_name;
  int Flowres = 0;
  bool Ffast = false;
  std::atomic<bool> FVerticalFlip{false};
  // Counts the changes of settings the video graph is built from (the flip):
  // the video thread rebuilds when its graph was built from an older count.
  // A count, not a flag, so that a change made while a rebuild is under way
  // is not cleared by that rebuild.
  std::atomic<unsigned> FVideoGraphSettings{0};
  // The pixel formats the video graph may give, ended by the first
  // AV_PIX_FMT_NONE; fixed at creation.
  std::array<AVPixelFormat, 21> FFrameTgtFmts = [] {
    std::array<AVPixelFormat, 21> Formats;
    Formats.fill(AV_PIX_FMT_NONE);
    Formats[0] = AV_PIX_FMT_YUV420P;
    return Formats;
  }();

  // Audio output settings: written by the application's thread, read by SDL's
  // audio thread without a lock (atomics) or when the device opens.
  std::string FAudioDevice; // under FTextSettingsLock
  std::atomic<SDL_AudioDeviceID> FAudioDeviceID{0};
  std::atomic<int> FAudioVolume{SDL_MIX_MAXVOLUME};
  std::atomic<bool> FMute{false};
  std::atomic<bool> FUseSoundTouch{true};
  std::atomic<bool> FAudioHook{false};
  std::atomic<int64_t> Faudio_callback_time{0}; // microseconds
  // Kernel ids of the thread reading the input (0 when none) and of the
  // device's audio thread while the device is open (0 when none).
  std::atomic<TThreadID> FReadThreadID{0};
  std::atomic<TThreadID> FAudioThreadID{0};
  TEventSlot<void(TObject *, int64_t, uint8_t *, int, int, int)> FOnAudioHook;

private:
  friend class TFailThread;
  static int ReadThreadMain(void *AState);
  static int VideoThreadMain(void *AState);
  static int AudioThreadMain(void *AState);
  static int SubtitleThreadMain(void *AState);
  bool DropEarlyPicture(TVideoState *AState, double APts);
  void AfterPicture(TVideoState *AState);
  int QueueAudioFrame(TVideoState *AState, AVFrame *AFrame, AVRational ATimeBase);
  int OpenAudioComponent(TVideoState *AState, AVCodecContext *AContext);
  void AddDecoderSpeedOptions(const AVStream *AStream, TDictionary &AOptions);
  // The video thread's graph step: rebuilds the graph when needed, feeds
  // AFrame and queues what comes out. False ends the thread.
  struct TVideoGraphState;
  bool FilterPicture(TVideoState *AState, TVideoGraphState &AGraph, AVFrame *AFrame);
  bool RebuildVideoGraph(TVideoState *AState, TVideoGraphState &AGraph, const AVFrame *AFrame);
  bool FilterAudioFrame(TVideoState *AState, int &ARememberedSerial, AVFrame *AFrame);
  bool SendFilterCommand(bool AVideo, const std::string &ATarget, const std::string &ACmd,
                         const std::string &AArg, int AFlags);
  bool QueueFilterCommand(bool AVideo, const std::string &ATarget, const std::string &ACmd,
                          const std::string &AArg, int AFlags, double ATime);
  // Runs ABody on the running graph of that type under the graph lock; false
  // with "filter is not available" when there is none.
  bool WithFilterGraph(bool AVideo, const std::function<bool(AVFilterGraph *)> &ABody);
  static void SDLCALL AudioCallbackMain(void *AState, Uint8 *AStream, int ALength) noexcept;
  // The next audio frame of the current serial, or nullptr (AEndOfFile set
  // when the input has ended).
  TFFFrame *NextAudioFrame(TVideoState *AState, bool &AEndOfFile);
  int ResampleAudioFrame(TVideoState *AState, AVFrame *AFrame, int AWantedSamples);
  int ChangeTempoAndPitch(TVideoState *AState, int ASize);
  // At the end of the audio: what the tempo and pitch stage still holds, as
  // the next block (its size), or -1 when it is empty.
  int DrainTempoAndPitch(TVideoState *AState);
  bool SoundTouchUsable(const TVideoState *AState) const;
  void RunAudioHook(TVideoState *AState, uint8_t *ABlock, int ASize);
  // Sets a decoded frame's time: pictures per decoder_reorder_pts, audio in
  // 1/sample rate, continued from the previous frame when unknown.
  void StampFrameTime(TDecoder &ADecoder, AVFrame *AFrame);
  // As DecodeFrame for the packet in ADecoder.pkt: 1 a subtitle, 0 the end of
  // stream, AVERROR(EAGAIN) nothing yet.
  int DecodeSubtitlePacket(TDecoder &ADecoder, AVSubtitle *ASubtitle);
  // One round of the reading loop: 0 go on, 1 leave, < 0 leave with an error.
  int ReadStep(TVideoState *AState, AVPacket *APacket, SDL_mutex *AWaitMutex);
  void StartFailThread(TVideoState *AState, bool AWait);
  void JoinFinishedFailThreads(bool AAll);
  bool InitQueues(TVideoState *AState);
  void ChooseStreams(TVideoState *AState, int AStreamIndex[AVMEDIA_TYPE_NB]);
  void OpenComponents(TVideoState *AState, const int AStreamIndex[AVMEDIA_TYPE_NB]);
  void ServeSeekRequest(TVideoState *AState);
  void ServeFlushRequest(TVideoState *AState);
  void FlushQueuesForSeek(TVideoState *AState);
  bool BufferingFull(TVideoState *AState);
  bool PlaybackEnded(TVideoState *AState);
  bool HandleReadError(TVideoState *AState, int ARet, AVPacket *APacket);
  void HandleEndOfInput(TVideoState *AState, AVPacket *APacket);
  void RouteReadPacket(TVideoState *AState, AVPacket *APacket);
  bool QueueAttachments(TVideoState *AState, AVPacket *APacket);
  void WaitContinueRead(TVideoState *AState, SDL_mutex *AWaitMutex);
};

} // namespace ostrelix
