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

// Raises OnPosition and OnState of one playback from that playback's
// pending-event ring, and ends after its stop. The thread of the playback
// before goes on delivering that playback's last events (its psStop): this
// one waits for it to end first, so that the events of successive
// playbacks arrive in order and none is lost.
class TFFEventThread : public TThread {
public:
  TFFEventThread(TCustomPlayer *AOwner, std::shared_ptr<TPlayEvent> AEvents,
                 std::shared_ptr<TFFEventThread> APrevious)
      : TThread("ffplay-event"), FOwner(AOwner), FEvents(std::move(AEvents)),
        FPrevious(std::move(APrevious)) {}
  ~TFFEventThread() override {
    TerminateAndWait();
    if (FPrevious)
      FPrevious->TerminateAndWait();
  }

protected:
  void Execute() override {
    if (FPrevious) {
      while (!FPrevious->Finished() && !Terminated())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (Terminated())
        return;
      FPrevious->WaitFor();
      FPrevious.reset();
    }
    int LastType = TPlayEvent::etNone;
    while (!Terminated() && !FOwnerGone) {
      const TPlayEvent::TItem Item = FEvents->Pop();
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
        while (!Terminated() && FEvents->Event().WaitFor(10) != TWaitResult::wrSignaled) {
        }
      }
    }
    if (LastType != TPlayEvent::etState)
      RaiseState(psStop);
  }

private:
  // The handler is taken in the thread that runs it, so that a handler
  // detaching itself does not wait for itself.
  // A handler may destroy the player: once OwnerGone is set (by the
  // destructor, in the thread that ran the handler) nothing of the owner is
  // touched again and the loop ends.
  template <typename TProc> void Deliver(TProc AProc) {
    if (FOwnerGone)
      return;
    const auto Guarded = [&] {
      if (FOwnerGone)
        return;
      THandlerScope Scope(FOwner);
      try {
        AProc();
      } catch (const std::exception &E) {
        if (!FOwnerGone)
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

public:
  // The owner is being destroyed by a handler this thread raised (see
  // TCustomPlayer::JoinPlaybackThreads).
  void OwnerGone() { FOwnerGone = true; }

private:
  TCustomPlayer *FOwner; // outlives the thread, or OwnerGone is set first
  std::atomic<bool> FOwnerGone{false};
  std::shared_ptr<TPlayEvent> FEvents;
  std::shared_ptr<TFFEventThread> FPrevious; // joined before this one delivers
};

// ---- SDL's events ---------------------------------------------------------------------------

namespace {

// The players that SDL's window events are handed to. Any thread; Lock
// guards the list. The SDL loader's video thread takes SDL's events and
// hands them here (DispatchToPlayers), so nothing here may wait for that
// thread while holding Lock.
struct TPlayerRegistry {
  std::mutex Lock;
  std::vector<TCustomPlayer *> Players;
};

TPlayerRegistry &Registry() {
  static TPlayerRegistry Instance;
  return Instance;
}

} // namespace

void TCustomPlayer::DispatchToPlayers(const SDL_Event &AEvent) {
  // A quit (the last window closed) ends every playback; of the window
  // events only resizes, exposures and keys concern the players.
  const bool Wanted =
      AEvent.type == SDL_QUIT || AEvent.type == SDL_KEYDOWN ||
      (AEvent.type == SDL_WINDOWEVENT && (AEvent.window.event == SDL_WINDOWEVENT_RESIZED ||
                                          AEvent.window.event == SDL_WINDOWEVENT_EXPOSED));
  if (!Wanted)
    return;
  TPlayerRegistry &R = Registry();
  std::lock_guard<std::mutex> Guard(R.Lock);
  for (TCustomPlayer *Player : R.Players)
    Player->DispatchSDLEvent(AEvent);
}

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
  SDLLoader().SetEventListener(&TCustomPlayer::DispatchToPlayers);
  TPlayerRegistry &R = Registry();
  std::lock_guard<std::mutex> Guard(R.Lock);
  R.Players.push_back(this);
}

void TCustomPlayer::StopForDestruction() {
  FOnVideoHook.Close();
  FOnFrameHook.Close();
  FOnVideoRender.Close();
  TFFBasePlayer::StopForDestruction();
  // A playback that closed on its own may still be ending its threads.
  JoinPlaybackThreads();
}

TCustomPlayer::~TCustomPlayer() {
  StopForDestruction(); // also joins the playback threads
  {
    std::lock_guard<TCriticalSection> Window(FwindowLock);
    DestroyWindowLocked(nullptr);
  }
  TPlayerRegistry &R = Registry();
  std::lock_guard<std::mutex> Guard(R.Lock);
  R.Players.erase(std::remove(R.Players.begin(), R.Players.end(), this), R.Players.end());
}

void TCustomPlayer::JoinPlaybackThreads() {
  std::shared_ptr<TFFEventThread> Events;
  std::shared_ptr<TPlayThread> Play;
  {
    std::lock_guard<std::mutex> Guard(FThreadsLock);
    Events = std::move(FEventThread);
    Play = std::move(FPlayThread);
  }
  if (Events && RaisesForThisThread(*Events)) {
    // A handler of this event thread destroys the player: the thread cannot
    // be joined from inside its own call. It touches the player no more and
    // is joined in the background once the handler has returned.
    Events->OwnerGone();
    Events->Terminate();
    std::thread([Events = std::move(Events)] { Events->WaitFor(); }).detach();
  }
  if (Events)
    Events->TerminateAndWait();
  if (Play)
    Play->TerminateAndWait();
}

bool TCustomPlayer::RaisesForThisThread(const TThread &AThread) {
  return AThread.ThreadID() == CurrentThreadID() || WaitsForThisThread(AThread.ThreadID());
}

void TCustomPlayer::AfterStopped() {
  // The play thread has set the stop event and is leaving; a handler that
  // stops from inside the play thread does not join itself.
  std::shared_ptr<TPlayThread> Play;
  {
    std::lock_guard<std::mutex> Guard(FThreadsLock);
    Play = FPlayThread;
  }
  if (Play && Play->ThreadID() != CurrentThreadID())
    Play->WaitFor();
}

void TCustomPlayer::StartPlaybackThreads() {
  // The play thread of the playback before has ended (its stop was awaited);
  // its event thread may still deliver: the new one takes it over.
  std::shared_ptr<TPlayThread> OldPlay;
  std::shared_ptr<TFFEventThread> OldEvents;
  {
    std::lock_guard<std::mutex> Guard(FThreadsLock);
    OldPlay = std::move(FPlayThread);
    OldEvents = std::move(FEventThread);
  }
  if (OldPlay && OldPlay->ThreadID() != CurrentThreadID())
    OldPlay->TerminateAndWait();
  FLoopRunning = false;
  FStopEvent.ResetEvent();
  const std::shared_ptr<TPlayEvent> Events = CurrentPlayEvents();
  auto EventThread = std::make_shared<TFFEventThread>(this, Events, std::move(OldEvents));
  auto PlayThread = std::make_shared<TPlayThread>(this);
  {
    std::lock_guard<std::mutex> Guard(FThreadsLock);
    FEventThread = EventThread;
    FPlayThread = PlayThread;
  }
  EventThread->Start();
  PlayThread->Start();
  while (!FLoopRunning && !PlayThread->Finished())
    WaitStep(10);
}

int64_t TCustomPlayer::AudioCallbackTime() const {
  return Faudio_callback_time;
}

// ---- The play thread -------------------------------------------------------------------------

void TCustomPlayer::PlayThreadExecute() {
  FStopEvent.ResetEvent();
  PostState(psPlay);
  // An input opened paused may have queued its first picture before this
  // thread ran; its pause is posted here then, after psPlay.
  WithPlayback([this](TVideoState *is) {
    is->playback_started = 1;
    if (is->paused && is->open_paused >= 2 && !is->open_pause_posted.exchange(1))
      PostState(psPause);
    return true;
  });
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
    std::lock_guard<std::recursive_mutex> Guard(FDataLock);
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
    std::lock_guard<std::recursive_mutex> Guard(FDataLock);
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
      SDLLoader().RunInVideoThread([is] {
        if (is->vis_texture) {
          SDL_DestroyTexture(is->vis_texture);
          is->vis_texture = nullptr;
        }
      });
      is->force_refresh = 1;
    } else if (AEvent.window.event == SDL_WINDOWEVENT_EXPOSED) {
      is->force_refresh = 1;
    }
    break;
  case TEventQueue::RefreshRequest:
  case TEventQueue::RefreshRequest2:
    is->force_refresh = 1;
    break;
  case TEventQueue::RepeatRequest:
    RunRepeatAction();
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

void TCustomPlayer::HostKeyDown(SDL_Keycode AKey, uint16_t AModifiers) {
  // Queued for the play thread; a key pressed while nothing plays is
  // dropped with the queue when the next file opens.
  SDL_Event Event{};
  Event.type = SDL_KEYDOWN;
  Event.key.windowID = FWindowID;
  Event.key.state = SDL_PRESSED;
  Event.key.keysym.sym = AKey;
  Event.key.keysym.mod = AModifiers;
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
  // A seek still pending is let finish first (outside the data lock).
  if (!WithPlayback([](TVideoState *) { return true; }))
    return;
  if (FSeekEvent.WaitFor(250) != TWaitResult::wrSignaled)
    FSeekEvent.SetEvent();
  // Under the data lock the refresh, which ends a step by pausing, cannot
  // run between the resume and the step mark (it would play on).
  WithPlayback([this](TVideoState *is) {
    is->open_paused = 0;
    is->seek_paused = 0;
    const bool WasStepping = is->step.exchange(1);
    if (is->paused)
      StreamTogglePauseLocked(is);
    if (!WasStepping)
      PostState(psStep);
    return true;
  });
}

void TCustomPlayer::ToggleAudioDisplay() {
  int Current = int(FShowMode);
  WithPlayback([&](TVideoState *is) {
    Current = int(is->show_mode);
    return true;
  });
  SetShowMode(static_cast<TShowMode>(Current % 4 + 1));
}

void TCustomPlayer::SetShowMode(TShowMode AValue) {
  FShowMode = AValue;
  WithPlayback([&](TVideoState *is) {
    _TShowMode Mode = static_cast<_TShowMode>(AValue);
    if (AValue == smDefault)
      Mode = is->video_st ? SHOW_MODE_VIDEO : SHOW_MODE_WAVES;
    if (Mode == is->show_mode)
      return true;
    is->show_mode = Mode;
    FillDisplayArea(is);
    is->force_refresh = 1;
    return true;
  });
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
  WithPlayback([](TVideoState *is) {
    is->force_refresh = 1;
    return true;
  });
}

void TCustomPlayer::RequestRepeatAction() {
  // The play thread runs it: the calling thread (reading, decoding) belongs
  // to the playback and may be joined by whoever closes it.
  SDL_Event Event{};
  Event.type = TEventQueue::RepeatRequest;
  FEventQueue.Push(Event);
}

void TCustomPlayer::SetVideoHookBitsPixel(int AValue) {
  FRGBConverter->SetBitsPixel(AValue);
  FHookConverter->SetBitsPixel(AValue);
}

void TCustomPlayer::Seek(double ADelta, TSeekFlags ASeekFlags, bool AWaitForSeekEnd) {
  TVideoState *Seeking = nullptr;
  if (!WithPlayback([&](TVideoState *is) {
        if (!is->ic)
          return false;
        Seeking = is;
        if (ASeekFlags.Contains(sfByte)) {
          int64_t Pos = -1;
          if (is->video_stream >= 0)
            Pos = is->pictq.LastPos();
          if (Pos < 0)
            Pos = is->sampq.LastPos();
          if (Pos < 0 && is->ic->pb)
            Pos = avio_seek(is->ic->pb, 0, SEEK_CUR);
          const double Delta = is->ic->bit_rate > 0 ? ADelta * double(is->ic->bit_rate) / 8.0
                                                    : ADelta * 180000.0;
          return RequestSeekLocked(is, std::llround(double(Pos) + Delta), std::llround(Delta),
                                   ASeekFlags);
        }
        double Pos = is->video_stream >= 0 ? is->vidclk.Get() : is->GetMasterClock();
        if (std::isnan(Pos))
          Pos = double(is->seek_pos) / AV_TIME_BASE;
        return RequestSeekLocked(is, std::llround((Pos + ADelta) * AV_TIME_BASE),
                                 std::llround(ADelta * AV_TIME_BASE), ASeekFlags);
      }))
    return;
  if (AWaitForSeekEnd)
    WaitForSeek(Seeking);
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
