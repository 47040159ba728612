// The player component: the playback engine of FFBasePlay with a display
// (an SDL window bound to a host window or of its own, the refresh loop that
// shows each picture on time, audio visualisations, the video hooks and the
// current picture), its control calls, and the threads that raise its events.
//
// Threads: the application's thread (normally the main thread) calls the
// public methods. Per playback the play thread ("ffplay-play") runs the
// window-event loop and every drawing; the event thread ("ffplay-event")
// raises OnPosition and OnState; the video decoding thread runs the video and
// frame hooks. Every SDL video, window, renderer and event call runs on the
// SDL loader's video thread ("sdl_video"): the play thread and the
// application's thread hand it their drawing and window work, and it hands
// window events to the player whose window they concern.
//
// Implementation by concern: FFBasePlayDisplay.cpp (picture queueing with
// the hooks, the refresh, drawing, textures, visualisations, the window),
// FFPlay.cpp (construction, threads, control calls, stream switching).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "FFBasePlay.h"

namespace ostrelix {

class TPlayThread;
class TFFEventThread;

class TCustomPlayer : public TFFBasePlayer {
public:
  explicit TCustomPlayer(TComponent *AOwner = nullptr);
  ~TCustomPlayer() override;
  std::string ClassName() const override { return "TCustomPlayer"; }

  // ---- Control ----
  void StepToNextFrame();
  void ToggleAudioDisplay();
  using TFFBasePlayer::Seek;
  // Moves by ADelta seconds from the shown position (bytes with sfByte:
  // ADelta times the bit rate).
  void Seek(double ADelta, TSeekFlags ASeekFlags, bool AWaitForSeekEnd = false);
  // Applies "-name value" pairs as default options; false when one failed.
  bool DefaultOptions(const std::string &AOptions);

  // ---- The picture ----
  // The picture shown last as a bitmap owned by the component (black and of
  // the video's size before a picture was shown, 0 x 0 without video).
  // APTS: its time in microseconds from the input's start, -1 when none.
  TBitmap *CurrentFrame(int64_t &APTS);
  TBitmap *CurrentFrame();
  // Maps a rectangle of the window onto the picture's pixels.
  TRect DisplayToActualRect(TRect ADisplayRect);
  // Where the picture was drawn last, in window pixels.
  TRect DisplayRect();

  // ---- The window ----
  // An X11 window id to draw into (0: a window of the player's own).
  uintptr_t ScreenHandle() const { return FScreenHandle; }
  void SetScreenHandle(uintptr_t AValue);
  // False when a drawing is in progress; the caller tries again.
  bool TryScreenHandle(uintptr_t AScreenHandle);
  void RecreateScreen();
  // The host's window changed its size: the picture is laid out again.
  void HostResized(int AWidth, int AHeight);
  // The host's window is about to go: playback stops and the SDL window made
  // over it is released while the host window still exists.
  void HostClosing();
  // A key pressed in the host's window: SDL takes no input from a window it
  // did not make, so the host hands keys on; WindowKeyDown sees them in the
  // play thread as if SDL had. Any thread.
  void HostKeyDown(SDL_Keycode AKey, uint16_t AModifiers);
  SDL_Window *ScreenWindow() const { return FWindow; }
  std::string RenderDriver() const {
    std::lock_guard<std::mutex> Guard(FRenderDriverLock);
    return FRenderDriver;
  }

  // ---- Properties ----
  int ScreenWidth() const { return Fscreen_width; }
  void SetScreenWidth(int AValue) { Fscreen_width = AValue; }
  int ScreenHeight() const { return Fscreen_height; }
  void SetScreenHeight(int AValue) { Fscreen_height = AValue; }
  int ClearScreenAfterStop() const { return FClearScreenAfterStop; }
  void SetClearScreenAfterStop(int AValue) { FClearScreenAfterStop = AValue; }
  // Kept for compatibility: there is no window procedure to replace on X11;
  // the host forwards resizes and closing through HostResized/HostClosing.
  bool HijackWndProc() const { return FHijackWndProc; }
  void SetHijackWndProc(bool AValue) { FHijackWndProc = AValue; }
  float AspectRatio() const { return FAspectRatio; }
  void SetAspectRatio(float AValue);
  void SetShowMode(TShowMode AValue) override;
  const std::string &WindowTitle() const { return Fwindow_title; }
  void SetWindowTitle(const std::string &AValue) { Fwindow_title = AValue; }
  double rdftspeed() const { return Frdftspeed; }
  void Setrdftspeed(double AValue) { Frdftspeed = AValue; }
  bool is_full_screen() const { return Fis_full_screen; }
  void Setis_full_screen(bool AValue) { Fis_full_screen = AValue; }
  bool VideoHook() const { return FVideoHook; }
  void SetVideoHook(bool AValue) { FVideoHook = AValue; }
  bool FrameHook() const { return FFrameHook; }
  void SetFrameHook(bool AValue) { FFrameHook = AValue; }
  int VideoHookBitsPixel() const { return FRGBConverter->BitsPixel(); }
  void SetVideoHookBitsPixel(int AValue);
  // Colours as 0x00BBGGRR.
  TColor BackColor() const { return FBackColor; }
  void SetBackColor(TColor AValue);
  TColor LineColor() const { return FLineColor; }
  void SetLineColor(TColor AValue) { FLineColor = AValue; }
  TColor WaveColor() const { return FWaveColor; }
  void SetWaveColor(TColor AValue) { FWaveColor = AValue; }
  int AudioStreamIndex();
  bool SetAudioStreamIndex(int AValue);
  int VideoStreamIndex();
  bool SetVideoStreamIndex(int AValue);
  int SubtitleStreamIndex();
  bool SetSubtitleStreamIndex(int AValue);

  // ---- Events ----
  // In the video decoding thread, for every picture before it is queued.
  TVideoHookEvent OnVideoHook() const { return FOnVideoHook.Get(); }
  void SetOnVideoHook(TVideoHookEvent AValue) { FOnVideoHook.Set(std::move(AValue)); }
  TFrameHookEvent OnFrameHook() const { return FOnFrameHook.Get(); }
  void SetOnFrameHook(TFrameHookEvent AValue) { FOnFrameHook.Set(std::move(AValue)); }
  // In the play thread, before each picture is drawn.
  TNotifyEvent OnVideoRender() const { return FOnVideoRender.Get(); }
  void SetOnVideoRender(TNotifyEvent AValue) { FOnVideoRender.Set(std::move(AValue)); }

protected:
  // ---- Seams of the engine ----
  int QueuePicture(TVideoState *AState, AVFrame *AFrame, double APts, double ADuration,
                   int64_t APos, int ASerial) override;
  void StartPlaybackThreads() override;
  void CloseDisplay() override;
  void AfterStopped() override;
  void RequestRepeatAction() override;
  // The base's, with the display's events detached as well.
  void StopForDestruction();
  // Player requests of type 32768; nothing here.
  virtual void UserEvent(const SDL_Event &) {}
  // A key pressed in the player's window (play thread); nothing here.
  virtual void WindowKeyDown(const SDL_KeyboardEvent &) {}

  // ---- Play thread (FFPlay.cpp) ----
  friend class TPlayThread;
  friend class TFFEventThread;
  void PlayThreadExecute();
  void EventLoop();
  // Runs the refresh until a window event comes; false when playback went.
  bool WaitForWindowEvent(SDL_Event &AEvent);
  void HandleWindowEvent(TVideoState *AState, const SDL_Event &AEvent);
  // SDL's events from the SDL loader's video thread, to every player.
  static void DispatchToPlayers(const SDL_Event &AEvent);
  void DispatchSDLEvent(const SDL_Event &AEvent);
  void JoinPlaybackThreads();
  // True when AThread is the calling thread or waits for it (it raised the
  // handler the calling thread runs).
  static bool RaisesForThisThread(const TThread &AThread);
  // Closes the stream of AType and opens AIndex instead (-1: subtitles off).
  bool ChangeStreamLocked(AVMediaType AType, int AIndex);

  // ---- Display (FFBasePlayDisplay.cpp) ----
  void VideoRefresh(TVideoState *AState, double &ARemainingTime);
  void RefreshPicture(TVideoState *AState, double &ARemainingTime);
  void DropExpiredSubtitles(TVideoState *AState);
  void VideoDisplay(TVideoState *AState);
  // Where the picture shown goes (video thread): nothing to draw when
  // Picture stays nullptr.
  struct TPicturePlacement {
    TFFFrame *Picture = nullptr;
    TFFFrame *Subtitle = nullptr;
    TDisplayRect Rect;
  };
  void PrepareImageDisplay(TVideoState *AState, TPicturePlacement &APlacement);
  void VideoAudioDisplay(TVideoState *AState);
  void DrawWaves(TVideoState *AState, int AStart, int AChannels);
  void DrawSpectrumColumn(TVideoState *AState, int AStart, int AChannels, int ABits);
  int AudioDisplayStart(TVideoState *AState, int AChannels, int ANf);
  bool UploadSubtitle(TVideoState *AState, TFFFrame &ASub, const TFFFrame &APicture);
  int UploadTexture(SDL_Texture **ATexture, AVFrame *AFrame, SwsContext **AConvertCtx);
  int ReallocTexture(SDL_Texture **ATexture, Uint32 AFormat, int AWidth, int AHeight,
                     SDL_BlendMode ABlendMode, bool AInit);
  int OpenVideoWindowLocked(TVideoState *AState);
  bool CreateWindowAndRendererLocked(int AWidth, int AHeight);
  // Under FwindowLock; the SDL work runs on the SDL loader's video thread.
  void DestroyWindowLocked(TVideoState *AState);
  void DestroyWindowInVideoThread(TVideoState *AState);
  void CloseDisplayInVideoThread();
  void FillDisplayArea(TVideoState *AState);
  void RunVideoHook(AVFrame *AFrame, int64_t APTS);
  void RunFrameHook(AVFrame *AFrame, int64_t APTS);
  void SetDrawColor(TColor AColor);
  // Monotonic microseconds of the audio output's current callback, 0 when none.
  int64_t AudioCallbackTime() const;

  // ---- Settings: written by the application's thread, read by the play
  // thread (a momentarily stale value is harmless) ----
  std::atomic<int> FClearScreenAfterStop{-1};
  std::string Fwindow_title;
  bool FHijackWndProc = true;
  std::atomic<float> FAspectRatio{0};
  std::atomic<double> Frdftspeed{0.02};
  bool Fis_full_screen = false;
  std::atomic<bool> FVideoHook{false};
  std::atomic<bool> FFrameHook{false};
  std::atomic<TColor> FBackColor{RGBColor(0, 0, 0)};
  std::atomic<TColor> FLineColor{RGBColor(0, 0, 255)};
  std::atomic<TColor> FWaveColor{RGBColor(255, 255, 255)};

  // ---- The window: created, destroyed and drawn under FwindowLock (the
  // play thread, and the caller of the ScreenHandle setters) ----
  TCriticalSection FwindowLock;
  std::atomic<SDL_Window *> FWindow{nullptr}; // made and freed on SDL's video thread
  SDL_Renderer *FRenderer = nullptr;
  mutable std::mutex FRenderDriverLock; // a leaf: the driver's name is read anywhere
  std::string FRenderDriver;
  bool FOwnWindow = false;
  uintptr_t FBoundHandle = 0;         // the host window FWindow was made from; 0 for our own
  std::atomic<uint32_t> FWindowID{0}; // read by the SDL event thread
  std::atomic<bool> FHandleChanging{false};
  std::atomic<bool> FRecreateScreen{false};
  // Presenting and area filling.
  std::mutex FUpdateRectLock;
  // Guards FDisplayRect.
  std::mutex FDisplayRectLock;
  TRect FDisplayRect;

  // ---- Converters: the RGB one is the application thread's (CurrentFrame),
  // the hook one the video decoding thread's ----
  std::unique_ptr<TFormatConverter> FRGBConverter;
  std::unique_ptr<TFormatConverter> FHookConverter;
  // Under FAVFrameLock, with FCurrentAVFrame: the shown picture was uploaded.
  bool FCurrentUploaded = false;

  TEventSlot<void(TObject *, TBitmap *, int64_t, bool &)> FOnVideoHook;
  TEventSlot<void(TObject *, uint8_t *const *, const int *, AVPixelFormat, int, int, int64_t)>
      FOnFrameHook;
  TEventSlot<void(TObject *)> FOnVideoRender;

  // ---- Playback threads: started by the thread that opens (the reading
  // thread for a non-blocking open), joined by the one that opens next,
  // stops or destroys; the handles are guarded by FThreadsLock ----
  std::mutex FThreadsLock;
  std::shared_ptr<TPlayThread> FPlayThread;
  std::shared_ptr<TFFEventThread> FEventThread;
  std::atomic<bool> FLoopRunning{false};
};

// The component placed on forms. Its published properties are those of
// TCustomPlayer.
//
// The playback threads call the virtual operations (WindowKeyDown,
// UserEvent, ...): a class that overrides them calls StopForDestruction in
// its own destructor, before its part of the object goes; the destructors
// here do the same for theirs.
class TFFPlayer : public TCustomPlayer {
public:
  explicit TFFPlayer(TComponent *AOwner = nullptr) : TCustomPlayer(AOwner) {}
  ~TFFPlayer() override { StopForDestruction(); }
  std::string ClassName() const override { return "TFFPlayer"; }
};

} // namespace ostrelix
