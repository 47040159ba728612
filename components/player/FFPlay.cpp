// The player component: construction and destruction, the play, event and
// SDL event threads, the registry of players that SDL's events are handed
// to, and the control calls of the component.
#include "FFPlay.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace ostrelix {

// ---- Threads of one playback ----------------------------------------------------------------

// Runs the window-event loop and every drawing of one playback.
class TPlayThread : public TThread {
public:
  explicit TPlayThread(TCustomPlayer *AOwner) : TThread("ffplay-play"), FOwner(AOwner) {}
  ~TPlayThread() override { TerminateAndWait(); }

protected:
  void Execute() override { FOwner->PlayThreadExecute(); }

private:
  TCustomPlayer *FOwner; // outlives the thread: joined before it goes
};

// Raises OnPosition and OnState from the pending-event ring.
class TFFEventThread : public TThread {
public:
  explicit TFFEventThread(TCustomPlayer *AOwner) : TThread("ffplay-event"), FOwner(AOwner) {}
  ~TFFEventThread() override { TerminateAndWait(); }

protected:
  void Execute() override {
    int LastType = TPlayEvent::etNone;
    while (!Terminated()) {
      const TPlayEvent::TItem Item = FOwner->FPlayEvent.Pop();
      if (Item.Type == TPlayEvent::etPosition) {
        LastType = Item.Type;
        RaisePosition(Item.Value);
      } else if (Item.Type == TPlayEvent::etState) {
        LastType = Item.Type;
        RaiseState(static_cast<TPlayState>(Item.Value));
        if (Item.Value == psStop)
          break;
      } else if (Item.Type == TPlayEvent::etEnd) {
        LastType = Item.Type;
        break;
      } else {
        while (!Terminated() && FOwner->FPlayEvent.Event().WaitFor(10) != TWaitResult::wrSignaled) {
        }
      }
    }
    if (LastType != TPlayEvent::etState)
      RaiseState(psStop);
  }

private:
  // The handler is taken in the thread that runs it, so that a handler
  // detaching itself does not wait for itself.
  template <typename TProc> void Deliver(TProc AProc) {
    const auto Guarded = [&] {
      try {
        AProc();
      } catch (const std::exception &E) {
        FOwner->Log(llError, std::string("Error occurs in event handler: ") + E.what());
      }
    };
    if (FOwner->FTriggerEventInMainThread)
      CallInMainThread(Guarded);
    else
      Guarded();
  }
  void RaisePosition(int64_t APTS) {
    Deliver([&] { FOwner->FOnPosition.Invoke(FOwner, APTS); });
  }
  void RaiseState(TPlayState AState) {
    Deliver([&] { FOwner->FOnState.Invoke(FOwner, AState); });
  }

  TCustomPlayer *FOwner; // outlives the thread: joined before it goes
};

// ---- The process-wide SDL event pump ---------------------------------------------------------

namespace {

// The players that SDL's window events are handed to, and the thread that
// pumps them. Any thread; Lock guards both. The pump holds an SDL client
// slot of its own, so SDL is not stopped under it.
struct TPlayerRegistry {
  std::mutex Lock;
  std::vector<TCustomPlayer *> Players;
  std::unique_ptr<TThread> Pump;
};

TPlayerRegistry &Registry() {
  static TPlayerRegistry Instance;
  return Instance;
}

} // namespace

class TSDLEventThread : public TThread {
public:
  TSDLEventThread() : TThread("ffplay-sdlevt") {}
  ~TSDLEventThread() override { TerminateAndWait(); }

protected:
  void Execute() override {
    TSDLLoader &Loader = SDLLoader();
    if (!Loader.WasInit(&FClient))
      return;
    while (!Terminated()) {
      SDL_PumpEvents();
      SDL_Event Event{};
      const int Got = SDL_PeepEvents(&Event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
      if (Got < 0) {
        SDL_Event Quit{};
        Quit.type = SDL_QUIT;
        Dispatch(Quit);
        GetLogger()->Log(nullptr, llInfo, Format("SDL_PeepEvents(): %s", SDL_GetError()));
        break;
      }
      if (Got == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (Event.type == SDL_QUIT) {
        Dispatch(Event);
        break;
      }
      if (Event.type == SDL_KEYDOWN ||
          (Event.type == SDL_WINDOWEVENT && (Event.window.event == SDL_WINDOWEVENT_RESIZED ||
                                             Event.window.event == SDL_WINDOWEVENT_EXPOSED)))
        Dispatch(Event);
    }
    SDL_TLSCleanup();
    Loader.Quit(&FClient);
  }

private:
  static void Dispatch(const SDL_Event &AEvent) {
    TPlayerRegistry &R = Registry();
    std::lock_guard<std::mutex> Guard(R.Lock);
    for (TCustomPlayer *Player : R.Players)
      Player->DispatchSDLEvent(AEvent);
  }

  TObject FClient; // the pump's identity towards the SDL loader
};

void TCustomPlayer::DispatchSDLEvent(const SDL_Event &AEvent) {
  if (AEvent.type == SDL_QUIT) {
    PostStreamAbort();
    return;
  }
  const uint32_t WindowID =
      AEvent.type == SDL_KEYDOWN ? AEvent.key.windowID : AEvent.window.windowID;
  if (WindowID != 0 && WindowID == FWindowID)
    FEventQueue.Push(AEvent);
}

// ---- Construction ----------------------------------------------------------------------------

TCustomPlayer::TCustomPlayer(TComponent *AOwner)
    : TFFBasePlayer(AOwner), FRGBConverter(std::make_unique<TFormatConverter>()),
      FHookConverter(std::make_unique<TFormatConverter>()) {
  Fdefault_width = 640;
  Fdefault_height = 480;
  TPlayerRegistry &R = Registry();
  std::lock_guard<std::mutex> Guard(R.Lock);
  R.Players.push_back(this);
}

TCustomPlayer::~TCustomPlayer() {
  // An open in flight uses this object from its threads: cancel and await it.
  while (FTryOpen) {
    if (!FVideoState)
      Stop(false);
    WaitStep(10);
  }
  FOnVideoHook.Close();
  FOnFrameHook.Close();
  FOnVideoRender.Close();
  FOnPosition.Close();
  FOnState.Close();
  Stop(true);
  FPlayEvent.Clear();
  JoinPlaybackThreads();
  {
    std::lock_guard<TCriticalSection> Window(FwindowLock);
    DestroyWindowLocked(nullptr);
  }
  std::unique_ptr<TThread> Pump;
  {
    TPlayerRegistry &R = Registry();
    std::lock_guard<std::mutex> Guard(R.Lock);
    R.Players.erase(std::remove(R.Players.begin(), R.Players.end(), this), R.Players.end());
    if (R.Players.empty())
      Pump = std::move(R.Pump);
  }
  // The last player takes the pump down (outside the registry's lock, which
  // the pump takes to dispatch).
  if (Pump)
    Pump->TerminateAndWait();
}

void TCustomPlayer::JoinPlaybackThreads() {
  if (FEventThread) {
    FEventThread->TerminateAndWait();
    FEventThread.reset();
  }
  if (FPlayThread) {
    FPlayThread->TerminateAndWait();
    FPlayThread.reset();
  }
}

void TCustomPlayer::AfterStopped() {
  // The play thread has set the stop event and is leaving; a handler that
  // stops from inside the play thread does not join itself.
  if (FPlayThread && FPlayThread->ThreadID() != CurrentThreadID())
    FPlayThread->WaitFor();
}

void TCustomPlayer::StartPlaybackThreads() {
  JoinPlaybackThreads();
  FLoopRunning = false;
  FStopEvent.ResetEvent();
  FEventThread = std::make_unique<TFFEventThread>(this);
  FEventThread->Start();
  FPlayThread = std::make_unique<TPlayThread>(this);
  FPlayThread->Start();
  while (!FLoopRunning && !FPlayThread->Finished())
    WaitStep(10);
  TPlayerRegistry &R = Registry();
  std::lock_guard<std::mutex> Guard(R.Lock);
  if (R.Pump && R.Pump->Finished())
    R.Pump.reset(); // ended after SDL's quit; joins at once
  if (!R.Pump) {
    R.Pump = std::make_unique<TSDLEventThread>();
    R.Pump->Start();
  }
}

std::unique_lock<std::recursive_timed_mutex> TCustomPlayer::LockData() {
  std::unique_lock<std::recursive_timed_mutex> Guard(FDataLock, std::defer_lock);
  if (!IsMainThread()) {
    Guard.lock();
    return Guard;
  }
  // The play thread may wait for the main thread while it holds the lock.
  while (!Guard.try_lock_for(std::chrono::milliseconds(10)))
    CheckSynchronize(0);
  return Guard;
}

int64_t TCustomPlayer::AudioCallbackTime() const {
  return Faudio_callback_time;
}

// ---- The play thread -------------------------------------------------------------------------

void TCustomPlayer::PlayThreadExecute() {
  FStopEvent.ResetEvent();
  PostState(psPlay);
  // An input opened paused may have announced its pause before this thread
  // ran; the pause is the state to end with.
  if (TVideoState *is = FVideoState; is && is->paused && is->open_paused >= 2)
    PostState(psPause);
  try {
    EventLoop();
  } catch (const std::exception &E) {
    Log(llFatal, std::string("PlayThread Exception: ") + E.what());
    try {
      CloseStream();
    } catch (const std::exception &E2) {
      Log(llFatal, std::string("PlayThread Exception: ") + E2.what());
    }
  }
  FLoopRunning = false;
  // SDL keeps per-thread data for threads it did not start.
  SDL_TLSCleanup();
  PostState(psStop);
  FStopEvent.SetEvent();
}

void TCustomPlayer::EventLoop() {
  FLoopRunning = true;
  SDL_Event Event{};
  while (WaitForWindowEvent(Event)) {
    std::lock_guard<std::recursive_timed_mutex> Guard(FDataLock);
    TVideoState *is = FVideoState;
    if (!is)
      return;
    if (Event.type == SDL_QUIT || Event.type == TEventQueue::StreamAbortRequest) {
      CloseStream();
      return;
    }
    HandleWindowEvent(is, Event);
  }
}

bool TCustomPlayer::WaitForWindowEvent(SDL_Event &AEvent) {
  double Remaining = 0;
  for (;;) {
    if (FEventQueue.Popup(AEvent))
      return true;
    if (Remaining >= 0.001)
      FEventQueue.Event().WaitFor(uint32_t(Remaining * 1000));
    else if (Remaining > 0)
      std::this_thread::sleep_for(std::chrono::duration<double>(Remaining));
    Remaining = 0.01;
    TVideoState *is = FVideoState;
    if (!is)
      return false;
    if (is->paused && !is->force_refresh && !is->seek_paused && !is->open_paused)
      continue;
    std::lock_guard<std::recursive_timed_mutex> Guard(FDataLock);
    if (FVideoState != is)
      return false;
    VideoRefresh(is, Remaining);
  }
}

void TCustomPlayer::HandleWindowEvent(TVideoState *AState, const SDL_Event &AEvent) {
  TVideoState *is = AState;
  switch (AEvent.type) {
  case SDL_WINDOWEVENT:
    if (AEvent.window.event == SDL_WINDOWEVENT_RESIZED) {
      Fscreen_width = is->width = AEvent.window.data1;
      Fscreen_height = is->height = AEvent.window.data2;
      std::lock_guard<TCriticalSection> Window(FwindowLock);
      if (is->vis_texture) {
        SDL_DestroyTexture(is->vis_texture);
        is->vis_texture = nullptr;
      }
      is->force_refresh = 1;
    } else if (AEvent.window.event == SDL_WINDOWEVENT_EXPOSED) {
      is->force_refresh = 1;
    }
    break;
  case TEventQueue::RefreshRequest:
  case TEventQueue::RefreshRequest2:
    is->force_refresh = 1;
    break;
  case SDL_USEREVENT:
    UserEvent(AEvent);
    break;
  case SDL_KEYDOWN:
    WindowKeyDown(AEvent.key);
    break;
  default:
    break;
  }
}

// ---- The host window ---------------------------------------------------------------------

void TCustomPlayer::HostResized(int AWidth, int AHeight) {
  Fscreen_width = AWidth;
  Fscreen_height = AHeight;
  if (!FWindowID)
    return;
  SDL_Event Event{};
  Event.type = SDL_WINDOWEVENT;
  Event.window.event = SDL_WINDOWEVENT_RESIZED;
  Event.window.windowID = FWindowID;
  Event.window.data1 = AWidth;
  Event.window.data2 = AHeight;
  FEventQueue.Push(Event);
}

void TCustomPlayer::HostClosing() {
  Stop(true);
  auto Data = LockData();
  std::lock_guard<TCriticalSection> Window(FwindowLock);
  DestroyWindowLocked(FVideoState);
  FScreenHandle = 0;
}

// ---- Control -------------------------------------------------------------------------------

void TCustomPlayer::StepToNextFrame() {
  // Under the data lock the refresh, which ends a step by pausing, cannot
  // run between the resume and the step mark (it would play on).
  auto Data = LockData();
  TVideoState *is = FVideoState;
  if (!is)
    return;
  is->open_paused = 0;
  is->seek_paused = 0;
  const bool WasStepping = is->step.exchange(1);
  if (is->paused)
    StreamTogglePause(is);
  if (!WasStepping)
    PostState(psStep);
}

void TCustomPlayer::ToggleAudioDisplay() {
  TVideoState *is = FVideoState;
  const int Current = is ? int(is->show_mode) : int(FShowMode);
  SetShowMode(static_cast<TShowMode>(Current % 4 + 1));
}

void TCustomPlayer::SetShowMode(TShowMode AValue) {
  FShowMode = AValue;
  auto Data = LockData();
  TVideoState *is = FVideoState;
  if (!is)
    return;
  _TShowMode Mode = static_cast<_TShowMode>(AValue);
  if (AValue == smDefault)
    Mode = is->video_st ? SHOW_MODE_VIDEO : SHOW_MODE_WAVES;
  if (Mode == is->show_mode)
    return;
  is->show_mode = Mode;
  FillDisplayArea(is);
  is->force_refresh = 1;
}

void TCustomPlayer::SetAspectRatio(float AValue) {
  if (AValue == FAspectRatio)
    return;
  FAspectRatio = AValue;
  SDL_Event Event{};
  Event.type = TEventQueue::RefreshRequest;
  FEventQueue.Push(Event);
}

void TCustomPlayer::SetBackColor(TColor AValue) {
  FBackColor = AValue;
  if (TVideoState *is = FVideoState)
    is->force_refresh = 1;
}

void TCustomPlayer::SetVideoHookBitsPixel(int AValue) {
  FRGBConverter->SetBitsPixel(AValue);
  FHookConverter->SetBitsPixel(AValue);
}

void TCustomPlayer::Seek(double ADelta, TSeekFlags ASeekFlags, bool AWaitForSeekEnd) {
  TVideoState *is = FVideoState;
  if (!is || !is->ic)
    return;
  if (ASeekFlags.Contains(sfByte)) {
    int64_t Pos = -1;
    if (is->video_stream >= 0)
      Pos = is->pictq.LastPos();
    if (Pos < 0)
      Pos = is->sampq.LastPos();
    if (Pos < 0 && is->ic->pb)
      Pos = avio_seek(is->ic->pb, 0, SEEK_CUR);
    const double Delta =
        is->ic->bit_rate > 0 ? ADelta * double(is->ic->bit_rate) / 8.0 : ADelta * 180000.0;
    RequestSeek(std::llround(double(Pos) + Delta), std::llround(Delta), ASeekFlags,
                AWaitForSeekEnd);
    return;
  }
  double Pos = is->video_stream >= 0 ? is->vidclk.Get() : is->GetMasterClock();
  if (std::isnan(Pos))
    Pos = double(is->seek_pos) / AV_TIME_BASE;
  RequestSeek(std::llround((Pos + ADelta) * AV_TIME_BASE), std::llround(ADelta * AV_TIME_BASE),
              ASeekFlags, AWaitForSeekEnd);
}

bool TCustomPlayer::DefaultOptions(const std::string &AOptions) {
  if (AOptions.empty())
    return true;
  Log(llInfo, "ParseOptions: " + AOptions);
  return WalkDefaultOptions(
      AOptions,
      [this](const char *AName, const char *AValue) { return opt_default(AName, AValue); },
      [this](const char *) { Log(llError, "Invalid option found while parsing options, ignore"); });
}

// ---- Stream switching ------------------------------------------------------------------------

int TCustomPlayer::AudioStreamIndex() {
  TVideoState *is = FVideoState;
  return is ? is->audio_stream.load() : -1;
}

int TCustomPlayer::VideoStreamIndex() {
  TVideoState *is = FVideoState;
  return is ? is->video_stream.load() : -1;
}

int TCustomPlayer::SubtitleStreamIndex() {
  TVideoState *is = FVideoState;
  return is ? is->subtitle_stream.load() : -1;
}

bool TCustomPlayer::ChangeStreamLocked(AVMediaType AType, int AIndex) {
  TVideoState *is = FVideoState;
  const int Lowest = AType == AVMEDIA_TYPE_SUBTITLE ? -1 : 0;
  int Current = -1;
  if (is)
    Current = AType == AVMEDIA_TYPE_AUDIO   ? is->audio_stream.load()
              : AType == AVMEDIA_TYPE_VIDEO ? is->video_stream.load()
                                            : is->subtitle_stream.load();
  if (!is || !is->ic || Current < Lowest) {
    ReportError("the current stream is invalid.");
    return false;
  }
  if (AIndex < Lowest || AIndex >= int(is->ic->nb_streams)) {
    ReportError("the stream index is invalid.");
    return false;
  }
  if (AIndex == Current)
    return true;
  if (AIndex >= 0) {
    const AVCodecParameters *Par = is->ic->streams[AIndex]->codecpar;
    if (Par->codec_type != AType) {
      ReportError("the stream type is not matched.");
      return false;
    }
    if (AType == AVMEDIA_TYPE_AUDIO && (Par->ch_layout.nb_channels <= 0 || Par->sample_rate <= 0)) {
      ReportError("the audio stream is invalid.");
      return false;
    }
  }
  if (Current >= 0)
    CloseStreamComponent(is, Current);
  // A failure to open the new one is only logged: the switch itself is done.
  if (AIndex >= 0)
    OpenStreamComponent(is, AIndex);
  return true;
}

bool TCustomPlayer::SetVideoStreamIndex(int AValue) {
  auto Data = LockData();
  return ChangeStreamLocked(AVMEDIA_TYPE_VIDEO, AValue);
}

bool TCustomPlayer::SetSubtitleStreamIndex(int AValue) {
  auto Data = LockData();
  return ChangeStreamLocked(AVMEDIA_TYPE_SUBTITLE, AValue);
}

bool TCustomPlayer::SetAudioStreamIndex(int AValue) {
  auto Data = LockData();
  // The audio device is reopened away from the caller's thread; the data
  // lock held here covers the channel thread's work.
  bool Result = false;
  TAnonymousThread Channel(
      [&](TAnonymousThread &) {
        Result = ChangeStreamLocked(AVMEDIA_TYPE_AUDIO, AValue);
        SDL_TLSCleanup();
      },
      "ffplay-channel");
  Channel.Start();
  Channel.WaitFor();
  return Result;
}

} // namespace ostrelix
