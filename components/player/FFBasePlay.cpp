// The player component: construction, libraries and SDL, control calls,
// closing a playback and the small event rings.
#include "FFBasePlay.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace ostrelix {

namespace {

// Runs the control side of a media player: loading libraries, starting, pausing, seeking and
// closing a playback, and reporting its state and position. FVideoState points to the running
// playback, and control calls reach it through WithPlayback, while the setters also store their
// value in the player. States and positions go into a small ring of play events; abort requests go
// into a separate ring of SDL events. Closing goes from Stop to CloseStream, which detaches the
// state, lets FreeVideoState join the reading thread and release everything, then resets the
// player. Waits made in the main thread keep serving queued calls, because the threads waited for
// may need them.
template <typename TProc> void Raise(bool AInMainThread, TProc AProc) {
  if (AInMainThread)
    CallInMainThread(AProc);
  else
    AProc();
}

} // namespace

// ---- Event rings ---------------------------------------------------------------------

void TPlayEvent::Push(int AType, int64_t AValue) {
  // Stores an event for the reader without ever waiting for space. FEvent is changed under the
  // same lock as the ring, so a reset in Pop cannot wipe out the signal for an item pushed at the
  // same moment.
  std::lock_guard<std::mutex> Guard(FLock);
  if (FCount > 0) {
    // The newest item sits at FHeader + FCount - 1, wrapped: with a Capacity of 8, a header of 6
    // and 3 items, that is 8 % 8 = slot 0. If it has the same type, its value is overwritten, so
    // unread positions 100 and 200 reach the reader as 200 alone. Events of another type in
    // between stop the merging, which keeps their order.
    TItem &Newest = FEvents[(FHeader + FCount - 1) % Capacity];
    if (Newest.Type == AType) {
      Newest.Value = AValue;
      FEvent.SetEvent();
      return;
    }
  }
  // A full ring gives up its oldest item, so a slow reader loses old events and the pushing thread
  // is not held up.
  if (FCount == Capacity) {
    FHeader = (FHeader + 1) % Capacity;
    --FCount;
  }
  FEvents[(FHeader + FCount) % Capacity] = TItem{AType, AValue};
  ++FCount;
  FEvent.SetEvent();
}

// Returns a default TItem when the ring is empty, so a reader woken for an item that Clear has
// since removed gets that instead of a stale value.
TPlayEvent::TItem TPlayEvent::Pop() {
  std::lock_guard<std::mutex> Guard(FLock);
  if (FCount == 0) {
    FEvent.ResetEvent();
    return TItem{};
  }
  const TItem Item = FEvents[FHeader];
  FHeader = (FHeader + 1) % Capacity;
  // The event stays set while items remain, so a reader that takes one item per wake-up is woken
  // again for the rest.
  if (--FCount == 0)
    FEvent.ResetEvent();
  return Item;
}

void TPlayEvent::Clear() {
  std::lock_guard<std::mutex> Guard(FLock);
  FHeader = FCount = 0;
  FEvent.ResetEvent();
}

// Unlike TPlayEvent::Push, equal events are not merged: each request takes its own slot, and the
// oldest is dropped when the ring is full.
void TEventQueue::Push(const SDL_Event &AItem) {
  std::lock_guard<std::mutex> Guard(FLock);
  if (FCount == Capacity) {
    FHeader = (FHeader + 1) % Capacity;
    --FCount;
  }
  FList[(FHeader + FCount) % Capacity] = AItem;
  ++FCount;
  FEvent.SetEvent();
}

// Takes the oldest event. On an empty ring it returns false and leaves AItem as it was.
bool TEventQueue::Popup(SDL_Event &AItem) {
  std::lock_guard<std::mutex> Guard(FLock);
  if (FCount == 0)
    return false;
  AItem = FList[FHeader];
  FHeader = (FHeader + 1) % Capacity;
  if (--FCount == 0)
    FEvent.ResetEvent();
  return true;
}

// Takes the oldest event of one type from anywhere in the ring and leaves the others queued. From
// types A, B, C, asking for B returns it and leaves A, C.
bool TEventQueue::Get(SDL_Event &AItem, uint32_t AType) {
  std::lock_guard<std::mutex> Guard(FLock);
  for (int I = 0; I < FCount; ++I) {
    const int Index = (FHeader + I) % Capacity;
    if (FList[Index].type != AType)
      continue;
    AItem = FList[Index];
    // Close the gap, keeping the order of the others.
    for (int J = I; J < FCount - 1; ++J)
      FList[(FHeader + J) % Capacity] = FList[(FHeader + J + 1) % Capacity];
    if (--FCount == 0)
      FEvent.ResetEvent();
    return true;
  }
  return false;
}

void TEventQueue::Reset() {
  std::lock_guard<std::mutex> Guard(FLock);
  FHeader = FCount = 0;
  FEvent.ResetEvent();
}

// Fits the picture into the area with its proportions kept and centres it. It tries the full
// height first and falls back to the full width when that is too wide. For 1920x1080 with no
// sample ratio in a 640x480 area, the width would be 852, so it becomes 640x360 at y = (480 - 360)
// / 2 = 60.
TDisplayRect CalculateDisplayRect(int AAreaLeft, int AAreaTop, int AAreaWidth, int AAreaHeight,
                                  int APicWidth, int APicHeight, AVRational APicSar,
                                  float AAspect) {
  float Ratio = AAspect;
  // A positive AAspect overrides both the picture size and its sample ratio. Otherwise an unset
  // sample ratio counts as square pixels; 720x576 with 16:15 gives 1.25 * 1.0667 = 1.333.
  if (Ratio <= 0) {
    Ratio = (APicSar.num == 0 || APicSar.den == 0) ? 1.0f : float(av_q2d(APicSar));
    Ratio *= float(APicWidth) / float(APicHeight);
  }
  // Rounded, not truncated: a single-precision 16:9 ratio gives 359.99...
  // for 640 pixels, which must come out as 360.
  int64_t Height = AAreaHeight;
  // Clearing the lowest bit rounds down to an even number: 853 becomes 852.
  int64_t Width = std::llrint(double(Height) * Ratio) & ~int64_t(1);
  if (Width > AAreaWidth) {
    Width = AAreaWidth;
    Height = std::llrint(double(Width) / Ratio) & ~int64_t(1);
  }
  TDisplayRect Rect;
  Rect.x = int(AAreaLeft + (AAreaWidth - Width) / 2);
  Rect.y = int(AAreaTop + (AAreaHeight - Height) / 2);
  // A tiny or empty area could round to 0, so each side is kept at 1 or more.
  Rect.w = int(std::max<int64_t>(Width, 1));
  Rect.h = int(std::max<int64_t>(Height, 1));
  return Rect;
}

// ---- Construction ------------------------------------------------------------------------

TFFBasePlayer::TFFBasePlayer(TComponent *AOwner)
    : TFFBaseComponent(AOwner), FOptions(std::make_unique<TFFOptions>()),
      FDecoder(std::make_unique<TFFDecoder>()) {
  ResetPlayerState();
}

// The order matters: the playback is stopped first, because its threads use this object and
// FreeVideoState still consults FDecoder. SDL is given up last, since freeing textures needs it.
TFFBasePlayer::~TFFBasePlayer() {
  StopForDestruction();
  JoinFinishedFailThreads(true);
  FDecoder.reset();
  SDLLoader().Quit(this);
}

void TFFBasePlayer::StopForDestruction() {
  // An open still in flight is cancelled and awaited: its threads use this object.
  while (FTryOpen) {
    if (!FVideoState)
      Stop(false);
    WaitStep(10);
  }
  // The handlers are closed before the waiting stop, which may run queued main-thread calls while
  // the object is being taken down.
  FOnFileOpen.Close();
  FOnOpenFailed.Close();
  FOnState.Close();
  FOnPosition.Close();
  FOnBeforeFindStreamInfo.Close();
  FOnAudioHook.Close();
  Stop(true);
}

// ---- Libraries and SDL ---------------------------------------------------------------------

bool TFFBasePlayer::AVLibLoaded() {
  const bool Loaded = FFLoader.Loaded(PlayerLibraries);
  // The libraries may have been loaded elsewhere, in which case this player's option dictionaries
  // have not been built yet; they are created here on first need.
  if (Loaded && !FOptions->sws_dict())
    FOptions->init_opts();
  return Loaded;
}

bool TFFBasePlayer::LoadAVLib(const std::string &APath) {
  if (AVLibLoaded())
    return true;
  FFLoader.SetLibraryPath(APath);
  if (!FFLoader.Load(PlayerLibraries)) {
    ReportError(FFLoader.LastErrMsg());
    return false;
  }
  FOptions->init_opts();
  // SoundTouch is optional: its absence is logged as a warning and loading still succeeds, unlike
  // a failure of PlayerLibraries above.
  if (!FFLoader.Load(libSoundTouch))
    Log(llWarning, FFLoader.LastErrMsg());
  const std::vector<std::string> AudioList = SDLLoader().AudioDrivers();
  for (size_t I = 0; I < AudioList.size(); ++I)
    Log(llInfo, Format("Available audio driver [index %d]: %s", int(I), AudioList[I].c_str()));
  const std::vector<std::string> VideoList = SDLLoader().VideoDrivers();
  for (size_t I = 0; I < VideoList.size(); ++I)
    Log(llInfo, Format("Available video driver [index %d]: %s", int(I), VideoList[I].c_str()));
  for (int I = 0, N = SDL_GetNumRenderDrivers(); I < N; ++I) {
    SDL_RendererInfo Info{};
    if (SDL_GetRenderDriverInfo(I, &Info) == 0)
      Log(llInfo,
          Format("Available render driver [index %d]: %s, flags: %d, formats num: %d, "
                 "formats: %d, width: %d, heigth: %d",
                 I, Info.name, int(Info.flags), int(Info.num_texture_formats),
                 int(Info.texture_formats[0]), Info.max_texture_width, Info.max_texture_height));
  }
  return true;
}

void TFFBasePlayer::UnloadAVLib() {
  FFLoader.Unload(PlayerLibraries);
  FFLoader.Unload(libSoundTouch);
}

bool TFFBasePlayer::InitSDL() {
  TSDLLoader &Loader = SDLLoader();
  if (Loader.WasInit(this))
    return true;
  if (!Loader.Init(this, FAudioDriver, FVideoDriver)) {
    ReportError(Loader.LastErrMsg());
    return false;
  }
  Log(llInfo, Format("Current video driver: %s", Loader.CurrentVideoDriver().c_str()));
  Log(llInfo, Format("Current audio driver: %s", Loader.CurrentAudioDriver().c_str()));
  const std::vector<std::string> Devices = Loader.AudioDevices();
  for (size_t I = 0; I < Devices.size(); ++I)
    Log(llInfo, Format("Available audio device [index %d]: %s", int(I), Devices[I].c_str()));
  return true;
}

bool TFFBasePlayer::SDLWasInit() {
  if (!FFLoader.Loaded(SDL2)) {
    ReportError("SDL2 not loaded.");
    return false;
  }
  return SDLLoader().WasInit(this);
}

void TFFBasePlayer::QuitSDL() {
  SDLLoader().QuitAll();
}

// ---- Opening and playback ------------------------------------------------------------------

bool TFFBasePlayer::Open(const std::string &AFileName, uintptr_t AScreenHandle, bool APaused) {
  return DoOpen(AFileName, AScreenHandle, APaused, true);
}

bool TFFBasePlayer::TryOpen(const std::string &AFileName, uintptr_t AScreenHandle, bool APaused) {
  return DoOpen(AFileName, AScreenHandle, APaused, false);
}

void TFFBasePlayer::StartPlayback() {
  // The pointer is noted so that it can be handed to WithPlayback below. After
  // StartPlaybackThreads it may dangle, so it must not be dereferenced here any more.
  TVideoState *is = FVideoState;
  if (FDecoder && is && is->ic)
    FDecoder->SetFileHandle(is->ic);
  // The option dictionaries are not reset here: the decoding threads already
  // run and read them (the scaler options of the video graph). Closing the
  // playback resets them, once those threads are gone.
  AnnounceFileOpen();
  StartPlaybackThreads();
  // The play thread may have ended the playback and freed its state by now.
  WithPlayback(
      [](TVideoState *AState) {
        AState->playback_started = 1;
        return true;
      },
      is);
  // StopForDestruction waits for this flag to clear, so it has to stay the last use of the object
  // in this method.
  FTryOpen = false;
}

void TFFBasePlayer::AnnounceFileOpen() {
  TVideoState *is = FVideoState;
  if (!is || !FOnFileOpen.Assigned())
    return;
  // A still image is announced with duration 0. Without a video stream of known width, the frame
  // size stays -1 by -1.
  const int64_t Duration = is->IsImage2 ? 0 : is->FileDuration;
  int FrameWidth = -1;
  int FrameHeight = -1;
  if (is->video_st && is->video_st->codecpar->width) {
    FrameWidth = is->video_st->codecpar->width;
    FrameHeight = is->video_st->codecpar->height;
  }
  // The lambda borrows this method's locals by reference, so it must have finished before Raise
  // returns. The handler may change the screen size through its two arguments, which are stored
  // only if Invoke returns true.
  Raise(FTriggerEventInMainThread, [&] {
    THandlerScope Scope(this);
    try {
      int ScreenWidth = Fscreen_width, ScreenHeight = Fscreen_height;
      if (FOnFileOpen.Invoke(this, Duration, FrameWidth, FrameHeight, ScreenWidth, ScreenHeight)) {
        Fscreen_width = ScreenWidth;
        Fscreen_height = ScreenHeight;
      }
    } catch (const std::exception &E) {
      Log(llError, std::string("Error occurs OnFileOpen: ") + E.what());
    }
  });
}

// Hands out shared ownership, so a thread still using one playback's ring keeps it alive after
// NewPlayEvents has put a new one in its place. Late events then land in the old ring and do not
// mix with the next playback's.
std::shared_ptr<TPlayEvent> TFFBasePlayer::CurrentPlayEvents() {
  std::lock_guard<std::mutex> Guard(FPlayEventsLock);
  return FPlayEvents;
}

std::shared_ptr<TPlayEvent> TFFBasePlayer::NewPlayEvents() {
  auto Events = std::make_shared<TPlayEvent>();
  std::lock_guard<std::mutex> Guard(FPlayEventsLock);
  FPlayEvents = Events;
  return Events;
}

void TFFBasePlayer::PostState(TPlayState AState) {
  FPlayState = AState;
  const std::shared_ptr<TPlayEvent> Events = CurrentPlayEvents();
  // Without an OnState handler other states need no event, but the end is still posted, as etEnd,
  // so the ring's reader learns of it.
  if (FOnState.Assigned())
    Events->Push(TPlayEvent::etState, AState);
  else if (AState == psStop)
    Events->Push(TPlayEvent::etEnd, 0);
}

void TFFBasePlayer::PostStreamAbort() {
  SDL_Event Event{};
  Event.type = TEventQueue::StreamAbortRequest;
  FEventQueue.Push(Event);
}

// Asks the playback to end and, if AWaitForStop is set, stays until it is gone. The abort request
// gives it the chance to close in the normal way; CloseStream is called from here only when that
// takes too long.
void TFFBasePlayer::Stop(bool AWaitForStop) {
  // A paused playback stays paused: its threads end through the abort
  // request all the same, and nothing more is heard.
  const bool Attached = WithPlayback([](TVideoState *is) {
    is->step = 0;
    is->closing = 1;
    return true;
  });
  if (!Attached) {
    // Nothing plays (or it is closing already): cancel an open in flight.
    if (!FVideoState) {
      // With no playback there is nothing to wait for, so this returns even when AWaitForStop is
      // set. The abort flag is set under FPendingLock because FreeVideoState clears FPendingState
      // under it, so the state cannot be freed in between.
      FLastRead = 0;
      std::lock_guard<std::mutex> Guard(FPendingLock);
      if (FPendingState)
        FPendingState->abort_request = 1;
      return;
    }
  }
  PostStreamAbort();
  // A handler raised by the reading or the audio thread that stops with
  // waiting gets the stop asked only: those threads are joined by the stop
  // and wait for this one.
  if (!AWaitForStop || PlaybackWaitsForThisThread())
    return;

  // Each step serves queued main-thread calls when this is the main thread,
  // so events that the playback raises meanwhile still reach it there.
  int Round = 0;
  while (FVideoState) {
    WaitStep(5);
    // Only tries the lock: its holder may be waiting for this thread to serve a call, and the next
    // WaitStep does that. Rounds without the lock are not counted.
    std::unique_lock<std::recursive_mutex> Guard(FDataLock, std::try_to_lock);
    if (!Guard.owns_lock())
      continue;
    TVideoState *Current = FVideoState;
    if (!Current)
      break;
    ++Round;
    // A playback that is reading is closed by force in round 11, any other in round 21; until then
    // the request is posted again.
    if (Round <= 10 || (Round <= 20 && !Current->Reading))
      PostStreamAbort();
    else
      CloseStream();
  }
  // FVideoState becomes null at the start of CloseStream, before the threads are joined, so a null
  // pointer does not mean the stop is complete. The event is polled with a zero wait so that the
  // main thread can go on serving calls.
  while (FStopEvent.WaitFor(0) != TWaitResult::wrSignaled)
    WaitStep(5);
  AfterStopped();
}

bool TFFBasePlayer::PlaybackWaitsForThisThread() const {
  const TThreadID Self = CurrentThreadID();
  // An id of 0 means no such thread. The second test covers a main-thread handler delivered for
  // the reading thread: that thread is blocked until the handler returns, so a Stop(true) inside
  // it could not end.
  for (const TThreadID Thread : {FReadThreadID.load(), FAudioThreadID.load()})
    if (Thread != 0 && (Thread == Self || WaitsForThisThread(Thread)))
      return true;
  return false;
}

void TFFBasePlayer::CloseStream() {
  std::lock_guard<std::recursive_mutex> Guard(FDataLock);
  // The exchange lets one caller alone obtain the pointer and free it. Clearing it before the
  // joins also releases playback threads polling in LockPlayback, which give up once FVideoState
  // is null; otherwise they would wait for the lock held here.
  if (TVideoState *is = FVideoState.exchange(nullptr)) {
    ++FStateGeneration;
    FreeVideoState(is);
  }
  CloseDisplay();
  ResetPlayerState();
}

// Frees a state that no other caller can take any more. The reading thread is stopped and joined
// first, then the stream components are closed, and only then are the input, queues and textures
// they use released.
void TFFBasePlayer::FreeVideoState(TVideoState *AState) {
  TVideoState *is = AState;
  is->abort_request = 1;
  // The reading thread may wait on the queues or the read condition.
  if (is->continue_read_thread)
    SDL_CondSignal(is->continue_read_thread);
  SDL_Thread *Reader;
  {
    std::lock_guard<std::mutex> Guard(is->read_tid_lock);
    // The thread handle is taken out under its lock, so it is joined once at most, and the join
    // itself runs with the lock released.
    Reader = std::exchange(is->read_tid, nullptr);
  }
  if (Reader)
    SDL_WaitThread(Reader, nullptr);
  if (is->audio_stream >= 0)
    CloseStreamComponent(is, is->audio_stream);
  if (is->video_stream >= 0)
    CloseStreamComponent(is, is->video_stream);
  if (is->subtitle_stream >= 0)
    CloseStreamComponent(is, is->subtitle_stream);
  {
    std::lock_guard<std::mutex> Guard(FPendingLock);
    // Stop writes to FPendingState under this lock, so the pointer must be cleared before the
    // state is deleted.
    if (FPendingState == is)
      FPendingState = nullptr;
  }
  if (is->ic) {
    // The decoder and FAVFormatContext borrow this context and would dangle after the close. Each
    // is cleared only if it still refers to this context, so a newer one is left alone.
    if (FDecoder && FDecoder->FileHandle() == is->ic)
      FDecoder->SetFileHandle(nullptr);
    AVFormatContext *Expected = is->ic;
    FAVFormatContext.compare_exchange_strong(Expected, nullptr);
    avformat_close_input(&is->ic);
  }
  is->videoq.Destroy();
  is->audioq.Destroy();
  is->subtitleq.Destroy();
  is->pictq.Destroy();
  is->sampq.Destroy();
  is->subpq.Destroy();
  if (is->continue_read_thread)
    SDL_DestroyCond(is->continue_read_thread);
  sws_freeContext(is->img_convert_ctx);
  sws_freeContext(is->sub_convert_ctx);
  // The textures are destroyed through the video thread. The lambda reads the state, so it must
  // have run before the delete below.
  if (is->vis_texture || is->vid_texture || is->sub_texture)
    SDLLoader().RunInVideoThread([is] {
      for (SDL_Texture *Texture : {is->vis_texture, is->vid_texture, is->sub_texture})
        if (Texture)
          SDL_DestroyTexture(Texture);
    });
  delete is;
}

// Returns the player to its idle values; the constructor uses it too. Unset times are
// AV_NOPTS_VALUE, which makes the next ReportPosition post its first position whatever the
// interval.
void TFFBasePlayer::ResetPlayerState() {
  FPlayState = psStop;
  FLastPosition = AV_NOPTS_VALUE;
  FCurrentPTS = -1;
  FCurrentPos = -1;
  Fseek_by_bytes = -1;
  FFrameWidth = 0;
  FFrameHeight = 0;
  FHookingAVFrame = nullptr;
  {
    std::lock_guard<std::mutex> Guard(FAVFrameLock);
    if (FCurrentAVFrame)
      av_frame_unref(FCurrentAVFrame.get());
    FCurrentFramePts = NAN;
  }
  // When a playback is closed only to open another, the start time, forced format, stream choices
  // and codec names are kept, as they may already be meant for the next one.
  if (!FStoppingForOpen) {
    FPlayTime = AV_NOPTS_VALUE;
    for (std::string &Spec : Fwanted_stream_spec)
      Spec.clear();
    Ffile_iformat = nullptr;
    Fis_custom_format = false;
    Fstart_time = AV_NOPTS_VALUE;
    FRepeatType = rtNone;
    FVerticalFlip = false;
    Faudio_codec_name.clear();
    Fvideo_codec_name.clear();
    Fsubtitle_codec_name.clear();
    if (FFLoader.Loaded(DecoderLibraries))
      FOptions->init_opts();
  }
  // Releases whoever is waiting for a seek that this playback will no longer finish.
  FSeekEvent.SetEvent();
  FSeeking = false;
}

// ---- Position ------------------------------------------------------------------------------

void TFFBasePlayer::ReportPosition(TVideoState *AState) {
  TVideoState *is = AState;
  if (!is || is->IsImage2)
    return;
  const bool HasVideo = is->video_stream >= 0;
  const bool HasAudio = is->audio_stream >= 0;
  const bool ExternalAtSpeed =
      is->GetMasterSyncType() == AV_SYNC_EXTERNAL_CLOCK && is->extclk.speed != 1.0;
  // Video alone uses the video clock. With both streams, audio leads unless at least two pictures
  // were counted and either audio positions are not wanted or the external clock runs at a speed
  // other than 1.
  const bool UseVideo =
      HasVideo &&
      (!HasAudio || (is->pictq_total_size >= 2 && (!FUseAudioPosition || ExternalAtSpeed)));
  double Clock;
  if (UseVideo) {
    Clock = is->vidclk.GetIgnoringSerial();
  } else {
    // The audio clock means nothing until a frame came out after the last seek.
    if (is->audio_frame_available != 1)
      return;
    Clock = is->audclk.GetIgnoringSerial();
  }
  // Clock seconds become microseconds from the start of the file: a clock of 12.5 with a StartTime
  // of 1400000 gives 11100000. An undefined clock counts as 0.
  int64_t Position = std::isnan(Clock) ? 0 : std::llround(Clock * 1000000) - is->StartTime;
  // When the audio is shorter than the file and the audio clock is in use, its end counts as the
  // end of the file: with 10 s of audio in a 12 s file, reaching 10 s reports 12 s.
  if (!UseVideo && is->AudioDuration > 0 && Position >= is->AudioDuration)
    Position = std::max(Position, is->FileDuration);

  int64_t Pos = UseVideo ? is->pictq.LastPos() : is->sampq.LastPos();
  // The byte position falls back to the other stream's queue and then to the input's current
  // offset; seeking by 0 from SEEK_CUR only reads it.
  if (Pos < 0)
    Pos = UseVideo ? is->sampq.LastPos() : is->pictq.LastPos();
  if (Pos < 0 && is->ic && is->ic->pb)
    Pos = avio_seek(is->ic->pb, 0, SEEK_CUR);
  FCurrentPos = Pos;

  const int64_t Last = FLastPosition;
  if (is->FileDuration > 0 && Position >= is->FileDuration) {
    Position = is->FileDuration;
    if (Last == Position)
      return; // the end is reported once
  }
  FCurrentPTS = Position;
  // The distance is absolute, so a jump backwards is reported too. With an interval of 500000 and
  // a last position of 1000000, 1500000 is skipped and 1500001 is posted.
  if (Last == AV_NOPTS_VALUE || std::llabs(Position - Last) > FPositionInterval) {
    FLastPosition = Position;
    if (FOnPosition.Assigned())
      CurrentPlayEvents()->Push(TPlayEvent::etPosition, Position);
  }
  const int64_t PlayTime = FPlayTime;
  if (PlayTime != AV_NOPTS_VALUE && PlayTime > 0 && !std::isnan(Clock) && !is->paused) {
    // The play time counts from the start time if one is set: a start of 5 s and a play time of 10
    // s end at 15 s.
    const int64_t Limit = Fstart_time != AV_NOPTS_VALUE ? Fstart_time + PlayTime : PlayTime;
    if (Position >= Limit)
      RequestRepeatAction();
  }
}

TFramePtr TFFBasePlayer::CurrentAVFrame() {
  std::lock_guard<std::mutex> Guard(FAVFrameLock);
  if (!FCurrentAVFrame || !FCurrentAVFrame->buf[0])
    return nullptr;
  // The result is a new reference to the same picture buffers, not a copy of the pixels. It stays
  // valid after ResetPlayerState drops the player's own reference, and is null if either step
  // fails.
  TFramePtr Copy(av_frame_alloc());
  if (Copy && av_frame_ref(Copy.get(), FCurrentAVFrame.get()) < 0)
    Copy.reset();
  return Copy;
}

// ---- Control ------------------------------------------------------------------------------

bool TFFBasePlayer::Paused() {
  TVideoState *is = FVideoState;
  return !is || is->paused;
}

// Must run with the data lock held, as SetPausedTo does through WithPlayback, since it changes the
// clocks and the pause flag as one step.
void TFFBasePlayer::StreamTogglePauseLocked(TVideoState *AState) {
  TVideoState *is = AState;
  if (is->paused) {
    // Moves the frame timer on by the time spent paused, so the next picture does not look late: a
    // video clock last updated at 100.0 and resumed at 103.0 adds 3 seconds.
    is->frame_timer += NowSeconds() - is->vidclk.last_updated;
    // The input's read-pause may have failed ("not supported"): the video
    // clock is then left frozen unless asked otherwise.
    if (FCheckReadPause && is->read_pause_return != AVERROR(ENOSYS))
      is->vidclk.paused = 0;
    is->vidclk.Set(is->vidclk.Get(), is->vidclk.serial);
  }
  is->paused = !is->paused;
  // Get and Set run while the clock's own pause flag still has its old value; the flags change
  // only afterwards.
  is->extclk.Set(is->extclk.Get(), is->extclk.serial);
  const int Paused = is->paused;
  is->audclk.paused = Paused;
  is->vidclk.paused = Paused;
  is->extclk.paused = Paused;
}

// Returns true only if this call changed the state. The two waits can add up to about half a
// second; a wait that times out sets its event itself so that the next one is not held up.
bool TFFBasePlayer::SetPausedTo(bool APause) {
  TVideoState *is = nullptr;
  bool HasVideo = false;
  if (!WithPlayback([&](TVideoState *AState) {
        is = AState;
        HasVideo = AState->video_stream >= 0;
        return bool(AState->paused) != APause;
      }))
    return false;
  // The waits run without the data lock: the display sets the picture
  // event under it. A pending seek is let finish, and a pause keeps the
  // picture that is about to come.
  if (FSeekEvent.WaitFor(250) != TWaitResult::wrSignaled)
    FSeekEvent.SetEvent();
  if (APause && HasVideo && FPictureEvent.WaitFor(250) != TWaitResult::wrSignaled)
    FPictureEvent.SetEvent();
  return WithPlayback(
      [&](TVideoState *AState) {
        // Checked again because the lock was free during the waits and another thread may have
        // made the same change.
        if (bool(AState->paused) == APause)
          return false;
        StreamTogglePauseLocked(AState);
        AState->step = 0;
        PostState(APause ? psPause : psResume);
        return true;
      },
      is);
}

void TFFBasePlayer::Pause() {
  SetPausedTo(true);
}

void TFFBasePlayer::Resume() {
  SetPausedTo(false);
}

void TFFBasePlayer::TogglePause() {
  // SetPausedTo is given a target, not told to flip, so if another thread resumes in between, this
  // call finds the work done and does not pause again.
  bool WasPaused = false;
  if (WithPlayback([&](TVideoState *is) {
        WasPaused = is->paused;
        return true;
      }))
    SetPausedTo(!WasPaused);
}

void TFFBasePlayer::Seek(int64_t APTS, TSeekFlags ASeekFlags, bool AWaitForSeekEnd) {
  if (APTS == AV_NOPTS_VALUE)
    return;
  TVideoState *is = nullptr;
  if (!WithPlayback([&](TVideoState *AState) {
        is = AState;
        // Callers count from 0, but containers may start later: with a start_time of 1400000, a
        // seek to 10000000 asks for 11400000. Byte seeks are offsets and are passed on unchanged.
        if (!ASeekFlags.Contains(sfByte) && AState->ic && AState->ic->start_time != AV_NOPTS_VALUE)
          APTS += AState->ic->start_time;
        return RequestSeekLocked(AState, APTS, 0, ASeekFlags);
      }))
    return;
  if (AWaitForSeekEnd)
    WaitForSeek(is);
}

// Only sets the request and wakes the reading thread; the queues are not emptied by the time this
// returns.
void TFFBasePlayer::FlushQueue() {
  WithPlayback([](TVideoState *is) {
    is->flush_req = 1;
    SDL_CondSignal(is->continue_read_thread);
    return true;
  });
}

bool TFFBasePlayer::opt_default(const std::string &AName, const std::string &AValue) {
  if (!AVLibLoaded()) {
    ReportError("FFmpeg libraries not loaded.");
    return false;
  }
  if (FOptions->opt_default(AName, AValue) < 0) {
    SetLastErrMsg(LastOptionMessage);
    return false;
  }
  return true;
}

// ---- Properties ----------------------------------------------------------------------------

std::string TFFBasePlayer::ForceFormat() const {
  return Ffile_iformat ? Ffile_iformat->name : "";
}

// The player's own formats take precedence over FFmpeg's of the same name. An unknown name throws
// and leaves the earlier choice in force, as does a call made before the libraries are loaded,
// which only reports an error.
void TFFBasePlayer::SetForceFormat(const std::string &AValue) {
  if (AValue.empty()) {
    Ffile_iformat = nullptr;
    Fis_custom_format = false;
    return;
  }
  if (!FFLoader.Loaded(DecoderLibraries)) {
    ReportError("FFmpeg libraries not loaded.");
    return;
  }
  if (const AVInputFormat *Own = FindInputFormat(AValue.c_str())) {
    Ffile_iformat = Own;
    Fis_custom_format = true;
    return;
  }
  const AVInputFormat *Format_ = av_find_input_format(AValue.c_str());
  if (!Format_)
    throw Exception(Format("Unknown input format: %s", AValue.c_str()));
  Ffile_iformat = Format_;
  Fis_custom_format = false;
}

// Also moves a running playback there without waiting for the seek. AV_NOPTS_VALUE only clears the
// setting, and an unchanged value causes no seek.
void TFFBasePlayer::SetStartTime(int64_t AValue) {
  if (AValue == Fstart_time)
    return;
  Fstart_time = AValue;
  if (AValue != AV_NOPTS_VALUE)
    Seek(AValue, TSeekFlags(), false);
}

void TFFBasePlayer::SetAudioPitch(float AValue) {
  FAudioPitch = AValue;
  WithPlayback([AValue](TVideoState *is) {
    is->audio_pitch = AValue;
    return true;
  });
}

// Kept for later playbacks and applied to the running one. The three clocks change in one locked
// step, so they are not seen at different speeds.
void TFFBasePlayer::SetPlaybackSpeed(double AValue) {
  FPlaybackSpeed = AValue;
  WithPlayback([AValue](TVideoState *is) {
    is->extclk.SetSpeed(AValue);
    is->vidclk.SetSpeed(AValue);
    is->audclk.SetSpeed(AValue);
    return true;
  });
}

void TFFBasePlayer::SetSyncType(Tav_sync_type AValue) {
  FSyncType = AValue;
  WithPlayback([AValue](TVideoState *is) {
    is->av_sync_type = static_cast<_Tav_sync_type>(AValue);
    is->av_sync_type_ok = 0;
    return true;
  });
}

// Returns -1 when nothing plays, which callers can tell from 0 for empty queues. Subtitles are
// left out of the sum.
int TFFBasePlayer::QueueSize() {
  int Size = -1;
  WithPlayback([&](TVideoState *is) {
    Size = is->audioq.size + is->videoq.size;
    return true;
  });
  return Size;
}

int TFFBasePlayer::AudioQueueSize() {
  int Size = -1;
  WithPlayback([&](TVideoState *is) {
    Size = is->audioq.size;
    return true;
  });
  return Size;
}

int TFFBasePlayer::VideoQueueSize() {
  int Size = -1;
  WithPlayback([&](TVideoState *is) {
    Size = is->videoq.size;
    return true;
  });
  return Size;
}

int TFFBasePlayer::SubtitleQueueuSize() {
  int Size = -1;
  WithPlayback([&](TVideoState *is) {
    Size = is->subtitleq.size;
    return true;
  });
  return Size;
}

// ---- Errors and waiting --------------------------------------------------------------------

void TFFBasePlayer::ReportError(const std::string &AText, bool ASetLastError) {
  if (ASetLastError)
    SetLastErrMsg(AText);
  Log(llError, AText);
}

void TFFBasePlayer::Log(TLogLevel ALevel, const std::string &AText) {
  GetLogger()->Log(this, ALevel, AText);
}

// In the main thread, queued calls may run before the lock is obtained, so anything read from the
// player earlier can be out of date on return.
std::unique_lock<std::recursive_mutex> TFFBasePlayer::LockData() {
  std::unique_lock<std::recursive_mutex> Guard(FDataLock, std::defer_lock);
  if (!IsMainThread()) {
    Guard.lock();
    return Guard;
  }
  // The play thread may wait for the main thread while it holds the lock.
  // No timed lock: the thread checker cannot follow those.
  while (!Guard.try_lock())
    CheckSynchronize(1);
  return Guard;
}

// Outside the main thread the returned guard may not own the lock, so callers must check
// owns_lock(). This happens when the playback is being closed: the closing thread holds the lock
// while joining playback threads, and a blocking lock here would stop both.
std::unique_lock<std::recursive_mutex> TFFBasePlayer::LockPlayback() {
  if (IsMainThread())
    return LockData();
  std::unique_lock<std::recursive_mutex> Guard(FDataLock, std::try_to_lock);
  while (!Guard.owns_lock() && FVideoState) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    Guard.try_lock();
  }
  return Guard;
}

// In the main thread the step can end early, as soon as a call is queued, so loops must test their
// condition again and not count steps as elapsed time.
void TFFBasePlayer::WaitStep(uint32_t AStepMs) {
  if (IsMainThread())
    CheckSynchronize(AStepMs);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(AStepMs));
}

} // namespace ostrelix
