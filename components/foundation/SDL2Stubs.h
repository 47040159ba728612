// Entry-point variables of SDL2, bound by name when the loader opens the
// library and cleared when it closes it. Read from any thread; written only
// by the thread that loads or unloads.
//
// TSDLLoader starts and stops SDL once for the whole process on behalf of
// its clients (the players); any thread may call it. SDL's video code (X11
// in particular) is not thread-safe, so the loader runs SDL's start and
// stop and every video, window, renderer and event call on one thread of
// its own, the video thread ("sdl_video"); other threads hand it their work
// through RunInVideoThread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <SDL2/SDL.h>
// Declared here rather than through SDL_syswm.h, which drags in the X11
// headers and their macros.
struct SDL_SysWMinfo;
extern DECLSPEC SDL_bool SDLCALL SDL_GetWindowWMInfo(SDL_Window *window, SDL_SysWMinfo *info);
}

#include "MyUtils.h"

#define OSTRELIX_SDL2_ENTRY_POINTS(X)                                                              \
  X(SDL_GetVersion, SDL_GetVersion)                                                                \
  X(SDL_GetError, SDL_GetError)                                                                    \
  X(SDL_CreateThread, SDL_CreateThread)                                                            \
  X(SDL_WaitThread, SDL_WaitThread)                                                                \
  X(SDL_CreateMutex, SDL_CreateMutex)                                                              \
  X(SDL_LockMutex, SDL_LockMutex)                                                                  \
  X(SDL_UnlockMutex, SDL_UnlockMutex)                                                              \
  X(SDL_DestroyMutex, SDL_DestroyMutex)                                                            \
  X(SDL_CreateCond, SDL_CreateCond)                                                                \
  X(SDL_DestroyCond, SDL_DestroyCond)                                                              \
  X(SDL_CondSignal, SDL_CondSignal)                                                                \
  X(SDL_CondWait, SDL_CondWait)                                                                    \
  X(SDL_CondWaitTimeout, SDL_CondWaitTimeout)                                                      \
  X(SDL_GetNumAudioDrivers, SDL_GetNumAudioDrivers)                                                \
  X(SDL_GetAudioDriver, SDL_GetAudioDriver)                                                        \
  X(SDL_GetCurrentAudioDriver, SDL_GetCurrentAudioDriver)                                          \
  X(SDL_OpenAudio, SDL_OpenAudio)                                                                  \
  X(SDL_PauseAudio, SDL_PauseAudio)                                                                \
  X(SDL_MixAudioFormat, SDL_MixAudioFormat)                                                        \
  X(SDL_CloseAudio, SDL_CloseAudio)                                                                \
  X(SDL_GetNumAudioDevices, SDL_GetNumAudioDevices)                                                \
  X(SDL_GetAudioDeviceName, SDL_GetAudioDeviceName)                                                \
  X(SDL_OpenAudioDevice, SDL_OpenAudioDevice)                                                      \
  X(SDL_PauseAudioDevice, SDL_PauseAudioDevice)                                                    \
  X(SDL_CloseAudioDevice, SDL_CloseAudioDevice)                                                    \
  X(SDL_GetNumVideoDrivers, SDL_GetNumVideoDrivers)                                                \
  X(SDL_GetVideoDriver, SDL_GetVideoDriver)                                                        \
  X(SDL_GetCurrentVideoDriver, SDL_GetCurrentVideoDriver)                                          \
  X(SDL_CreateWindow, SDL_CreateWindow)                                                            \
  X(SDL_CreateWindowFrom, SDL_CreateWindowFrom)                                                    \
  X(SDL_SetWindowSize, SDL_SetWindowSize)                                                          \
  X(SDL_GetWindowSize, SDL_GetWindowSize)                                                          \
  X(SDL_DestroyWindow, SDL_DestroyWindow)                                                          \
  X(SDL_GetRenderer, SDL_GetRenderer)                                                              \
  X(SDL_GetWindowData, SDL_GetWindowData)                                                          \
  X(SDL_GetWindowFlags, SDL_GetWindowFlags)                                                        \
  X(SDL_GetWindowGrab, SDL_GetWindowGrab)                                                          \
  X(SDL_GetWindowPosition, SDL_GetWindowPosition)                                                  \
  X(SDL_GetWindowTitle, SDL_GetWindowTitle)                                                        \
  X(SDL_HideWindow, SDL_HideWindow)                                                                \
  X(SDL_MaximizeWindow, SDL_MaximizeWindow)                                                        \
  X(SDL_MinimizeWindow, SDL_MinimizeWindow)                                                        \
  X(SDL_RaiseWindow, SDL_RaiseWindow)                                                              \
  X(SDL_RestoreWindow, SDL_RestoreWindow)                                                          \
  X(SDL_SetWindowData, SDL_SetWindowData)                                                          \
  X(SDL_SetWindowFullscreen, SDL_SetWindowFullscreen)                                              \
  X(SDL_SetWindowGrab, SDL_SetWindowGrab)                                                          \
  X(SDL_SetWindowIcon, SDL_SetWindowIcon)                                                          \
  X(SDL_SetWindowPosition, SDL_SetWindowPosition)                                                  \
  X(SDL_SetWindowBordered, SDL_SetWindowBordered)                                                  \
  X(SDL_SetWindowTitle, SDL_SetWindowTitle)                                                        \
  X(SDL_ShowWindow, SDL_ShowWindow)                                                                \
  X(SDL_GetHint, SDL_GetHint)                                                                      \
  X(SDL_SetHint, SDL_SetHint)                                                                      \
  X(SDL_SetHintWithPriority, SDL_SetHintWithPriority)                                              \
  X(SDL_GetNumRenderDrivers, SDL_GetNumRenderDrivers)                                              \
  X(SDL_GetRenderDriverInfo, SDL_GetRenderDriverInfo)                                              \
  X(SDL_CreateRenderer, SDL_CreateRenderer)                                                        \
  X(SDL_GetRendererInfo, SDL_GetRendererInfo)                                                      \
  X(SDL_CreateTexture, SDL_CreateTexture)                                                          \
  X(SDL_QueryTexture, SDL_QueryTexture)                                                            \
  X(SDL_SetTextureBlendMode, SDL_SetTextureBlendMode)                                              \
  X(SDL_UpdateTexture, SDL_UpdateTexture)                                                          \
  X(SDL_LockTexture, SDL_LockTexture)                                                              \
  X(SDL_UnlockTexture, SDL_UnlockTexture)                                                          \
  X(SDL_SetRenderDrawColor, SDL_SetRenderDrawColor)                                                \
  X(SDL_RenderClear, SDL_RenderClear)                                                              \
  X(SDL_RenderFillRect, SDL_RenderFillRect)                                                        \
  X(SDL_RenderCopy, SDL_RenderCopy)                                                                \
  X(SDL_RenderCopyEx, SDL_RenderCopyEx)                                                            \
  X(SDL_RenderPresent, SDL_RenderPresent)                                                          \
  X(SDL_DestroyTexture, SDL_DestroyTexture)                                                        \
  X(SDL_DestroyRenderer, SDL_DestroyRenderer)                                                      \
  X(SDL_UpdateYUVTexture, SDL_UpdateYUVTexture)                                                    \
  X(SDL_GetPixelFormatName, SDL_GetPixelFormatName)                                                \
  X(SDL_GetWindowWMInfo, SDL_GetWindowWMInfo)                                                      \
  X(SDL_PumpEvents, SDL_PumpEvents)                                                                \
  X(SDL_PeepEvents, SDL_PeepEvents)                                                                \
  X(SDL_EventState, SDL_EventState)                                                                \
  X(SDL_Init, SDL_Init)                                                                            \
  X(SDL_WasInit, SDL_WasInit)                                                                      \
  X(SDL_Quit, SDL_Quit)                                                                            \
  X(SDL_getenv, SDL_getenv)                                                                        \
  X(SDL_GetNumVideoDisplays, SDL_GetNumVideoDisplays)                                              \
  X(SDL_InitSubSystem, SDL_InitSubSystem)                                                          \
  X(SDL_QuitSubSystem, SDL_QuitSubSystem)                                                          \
  X(SDL_QueueAudio, SDL_QueueAudio)                                                                \
  X(SDL_GetQueuedAudioSize, SDL_GetQueuedAudioSize)                                                \
  X(SDL_ClearQueuedAudio, SDL_ClearQueuedAudio)                                                    \
  X(SDL_LockAudioDevice, SDL_LockAudioDevice)                                                      \
  X(SDL_UnlockAudioDevice, SDL_UnlockAudioDevice)                                                  \
  X(SDL_TLSCleanup, SDL_TLSCleanup)                                                                \
  X(SDL_GetWindowID, SDL_GetWindowID)

namespace ostrelix {

OSTRELIX_SDL2_ENTRY_POINTS(OSTRELIX_DECLARE_ENTRY)

// Bind routine: raises Exception for the first missing mandatory name.
void FixupSDL2(const std::string &ALibName, HMODULE AHandle);
// Unbind routine; safe on a partly bound library.
void UnfixSDL2();

} // namespace ostrelix

#include "../platform/Classes.h"
#include "../platform/SyncObjs.h"
#include "../platform/Threads.h"

namespace ostrelix {

// The process-wide start and stop of SDL. The audio and video drivers can
// only be chosen before SDL starts, so the first client's drivers hold until
// the last client has left. Used from any thread: FLock guards the clients,
// the current drivers and the device list; the driver lists and the version
// change only while SDL2 is bound or unbound (Refresh), which happens while
// no client works.
class TSDLLoader : public TObject {
public:
  TSDLLoader();
  ~TSDLLoader() override;
  TSDLLoader(const TSDLLoader &) = delete;
  TSDLLoader &operator=(const TSDLLoader &) = delete;
  std::string ClassName() const override { return "TSDLLoader"; }

  // Held by a player while it opens an audio device, so that two players do
  // not open devices at the same moment.
  void Lock() { FLock.Enter(); }
  void Unlock() { FLock.Leave(); }

  // Starts SDL for AClient with the given drivers (empty: SDL's choice).
  // When SDL already runs, AClient only joins and the drivers are ignored.
  bool Init(TObject *AClient, const std::string &AAudioDriver, const std::string &AVideoDriver);
  // False while SDL is stopped; otherwise registers AClient and answers true.
  bool WasInit(TObject *AClient);
  // Removes AClient (nullptr: every client); SDL stops with the last one.
  void Quit(TObject *AClient);
  void QuitAll();
  // Forgets the version and the driver lists, which are read again from
  // the bound SDL2 at their next request. Called when SDL2 is bound or
  // unbound.
  void Refresh();

  // The version of the bound SDL2 (0.0.0 while unbound), asked at the first
  // request after each bind: asking runs SDL's hint code, which brings a few
  // hundred KB of SDL into memory in a process that never plays anything.
  SDL_version SDLVersion();
  // The drivers of the bound SDL2 (empty while unbound), listed at the first
  // request after each bind: listing them makes SDL bring code and tables
  // into memory that a process which plays nothing never needs.
  std::vector<std::string> AudioDrivers();
  std::vector<std::string> VideoDrivers();
  std::vector<std::string> AudioDevices();
  std::string CurrentAudioDriver();
  std::string CurrentVideoDriver();
  std::string LastErrMsg();

  // ---- The video thread ----
  // Runs AProc on the video thread and waits for it; an exception it raises
  // is raised again here. Runs it at once when called on the video thread
  // or while SDL is stopped (there is no video then). The video thread
  // never takes a lock of its callers (it runs only the handed work and the
  // event listener), so a caller may hold its own locks while it waits.
  void RunInVideoThread(const std::function<void()> &AProc);
  bool InVideoThread() const;
  // Receives every event that the video thread takes from SDL's queue, on
  // the video thread. Set once by the players' registry; it must not wait
  // for a thread that may itself wait for the video thread.
  using TEventListener = void (*)(const SDL_Event &AEvent);
  void SetEventListener(TEventListener AListener) { FEventListener = AListener; }

private:
  class TVideoThread;
  friend class TVideoThread;
  // Starts the video thread, which starts SDL; false with FLastErrMsg set.
  bool StartVideoThreadLocked();
  void StopVideoThreadLocked();
  bool WasInitLocked(TObject *AClient);
  bool ChooseDriverLocked(const std::string &AWanted, const std::vector<std::string> &AListed,
                          const char *AVariable, const char *AKind);
  void ReadDevicesLocked();
  void ListDriversLocked();
  void ShutdownLocked();

  TCriticalSection FLock;
  // Guarded by FLock.
  SDL_version FSDLVersion{0, 0, 0};
  bool FVersionRead = false;
  bool FDriversListed = false;
  std::vector<std::string> FAudioDrivers;
  std::vector<std::string> FVideoDrivers;
  std::vector<std::string> FAudioDevices;
  std::string FCurrentAudioDriver;
  std::string FCurrentVideoDriver;
  std::string FLastErrMsg;
  std::vector<TObject *> FClients;

  // The video thread (started and joined under FLock) and its work queue.
  std::unique_ptr<TVideoThread> FVideoThread;
  std::mutex FQueueLock;
  std::condition_variable FQueueChanged;
  struct TRequest;
  std::deque<TRequest *> FQueue; // under FQueueLock
  bool FVideoRunning = false;    // under FQueueLock: requests go to the thread
  std::atomic<TEventListener> FEventListener{nullptr};
};

// The process's SDL loader, created on first use and destroyed at process end.
TSDLLoader &SDLLoader();

} // namespace ostrelix
