#include "SDL2Stubs.h"

#include <algorithm>
#include <cstdlib>
#include <strings.h>

namespace ostrelix {

OSTRELIX_SDL2_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)

namespace {
constexpr TEntryPoint SDL2Entries[] = {OSTRELIX_SDL2_ENTRY_POINTS(OSTRELIX_ENTRY_POINT)};
} // namespace

namespace {

// The loader lives from its first use to process end. Library unloading may
// run after it is gone (static destruction order), so the unbind routine
// only looks at this pointer and never creates the loader.
TSDLLoader *GSDLLoader = nullptr;
std::atomic<TSDLLoader *> GSDLLoaderReady{nullptr};

struct TSDLLoaderFinaliser {
  ~TSDLLoaderFinaliser() {
    GSDLLoaderReady = nullptr;
    delete GSDLLoader;
    GSDLLoader = nullptr;
  }
} SDLLoaderFinaliser;

std::mutex &SDLLoaderCreateLock() {
  static std::mutex Lock;
  return Lock;
}

bool SameText(const std::string &A, const std::string &B) {
  return A.size() == B.size() && strcasecmp(A.c_str(), B.c_str()) == 0;
}

const char *TextOrEmpty(const char *AText) {
  return AText ? AText : "";
}

} // namespace

void FixupSDL2(const std::string &ALibName, HMODULE AHandle) {
  BindEntryPoints(ALibName, AHandle, SDL2Entries);
  SDLLoader().Refresh();
}

void UnfixSDL2() {
  // Closing the library under a running SDL would leave its threads and
  // devices behind: end SDL for every client first.
  if (GSDLLoader)
    GSDLLoader->QuitAll();
  else if (SDL_WasInit && SDL_Quit && SDL_WasInit(SDL_INIT_EVERYTHING) != 0)
    SDL_Quit();
  ClearEntryPoints(SDL2Entries);
  if (GSDLLoader)
    GSDLLoader->Refresh();
}

TSDLLoader &SDLLoader() {
  // Once created, the loader is reached without the creation lock: a
  // thread holding the loader's own lock may ask for it (lock order: the
  // creation lock, then FLock, never the other way round).
  if (TSDLLoader *Loader = GSDLLoaderReady.load(std::memory_order_acquire))
    return *Loader;
  std::lock_guard<std::mutex> Guard(SDLLoaderCreateLock());
  if (!GSDLLoader) {
    GSDLLoader = new TSDLLoader();
    GSDLLoaderReady.store(GSDLLoader, std::memory_order_release);
  }
  return *GSDLLoader;
}

TSDLLoader::TSDLLoader() {
  Refresh();
}

TSDLLoader::~TSDLLoader() {
  QuitAll();
}

void TSDLLoader::Refresh() {
  {
    std::lock_guard<TCriticalSection> Guard(FLock);
    FCurrentAudioDriver.clear();
    FCurrentVideoDriver.clear();
    FAudioDevices.clear();
    FAudioDrivers.clear();
    FVideoDrivers.clear();
    FDriversListed = false;
    FSDLVersion = SDL_version{0, 0, 0};
    FVersionRead = false;
  }
}

SDL_version TSDLLoader::SDLVersion() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  if (!FVersionRead) {
    FVersionRead = true;
    if (SDL_GetVersion)
      SDL_GetVersion(&FSDLVersion);
  }
  return FSDLVersion;
}

void TSDLLoader::ListDriversLocked() {
  if (FDriversListed)
    return;
  FDriversListed = true;
  if (SDL_GetNumAudioDrivers && SDL_GetAudioDriver)
    for (int I = 0, N = SDL_GetNumAudioDrivers(); I < N; ++I)
      FAudioDrivers.emplace_back(TextOrEmpty(SDL_GetAudioDriver(I)));
  if (SDL_GetNumVideoDrivers && SDL_GetVideoDriver)
    for (int I = 0, N = SDL_GetNumVideoDrivers(); I < N; ++I)
      FVideoDrivers.emplace_back(TextOrEmpty(SDL_GetVideoDriver(I)));
}

std::vector<std::string> TSDLLoader::AudioDrivers() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  ListDriversLocked();
  return FAudioDrivers;
}

std::vector<std::string> TSDLLoader::VideoDrivers() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  ListDriversLocked();
  return FVideoDrivers;
}

bool TSDLLoader::WasInit(TObject *AClient) {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return WasInitLocked(AClient);
}

bool TSDLLoader::WasInitLocked(TObject *AClient) {
  if (FClients.empty())
    return false;
  if (std::find(FClients.begin(), FClients.end(), AClient) == FClients.end())
    FClients.push_back(AClient);
  return true;
}

bool TSDLLoader::ChooseDriverLocked(const std::string &AWanted,
                                    const std::vector<std::string> &AListed, const char *AVariable,
                                    const char *AKind) {
  if (AWanted.empty()) {
    unsetenv(AVariable);
    return true;
  }
  const auto Found = std::find_if(AListed.begin(), AListed.end(),
                                  [&](const std::string &N) { return SameText(N, AWanted); });
  if (Found == AListed.end()) {
    FLastErrMsg = Format("%s driver \"%s\" not available", AKind, AWanted.c_str());
    return false;
  }
  // SDL looks some drivers up with case; the listed spelling always works.
  setenv(AVariable, Found->c_str(), 1);
  return true;
}

bool TSDLLoader::Init(TObject *AClient, const std::string &AAudioDriver,
                      const std::string &AVideoDriver) {
  // The whole start runs under the lock, the test for a running SDL
  // included: two clients starting at the same moment must not both reach
  // SDL_Init.
  std::lock_guard<TCriticalSection> Guard(FLock);
  if (!SDL_Init) {
    FLastErrMsg = "SDL2 not loaded.";
    return false;
  }
  if (WasInitLocked(AClient))
    return true;
  ListDriversLocked();
  if (!ChooseDriverLocked(AAudioDriver, FAudioDrivers, "SDL_AUDIODRIVER", "Audio") ||
      !ChooseDriverLocked(AVideoDriver, FVideoDrivers, "SDL_VIDEODRIVER", "Video"))
    return false;
  // SDL starts in the video thread, which then serves every video call.
  if (!StartVideoThreadLocked())
    return false;
  FClients.push_back(AClient);
  ReadDevicesLocked();
  return true;
}

// ---- The video thread ------------------------------------------------------------------

struct TSDLLoader::TRequest {
  const std::function<void()> *Proc = nullptr;
  std::exception_ptr Error;
  bool Done = false; // under FQueueLock
};

// Starts SDL, then runs the handed work and pumps SDL's events until it is
// told to stop, and stops SDL. Everything of SDL's video happens here.
class TSDLLoader::TVideoThread : public TThread {
public:
  explicit TVideoThread(TSDLLoader &ALoader) : TThread("sdl_video"), FLoader(ALoader) {}
  ~TVideoThread() override { TerminateAndWait(); }

  // Set by the thread once SDL has started or failed to.
  TEvent Started{true, false};
  bool StartedOK = false;   // read after Started
  std::string StartError;   // read after Started
  std::string VideoDriver;  // read after Started
  std::string AudioDriver;  // read after Started

protected:
  void Execute() override {
    SDL_SetHint("SDL_WINDOWS_DISABLE_THREAD_NAMING", "1");
    // The process keeps its own handling of SIGINT and SIGTERM: SDL would
    // turn them into a quit event, and a process that waits for something
    // else would never end.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO) != 0) {
      StartError = Format("Could not initialize SDL2: %s", TextOrEmpty(SDL_GetError()));
      // Stops what SDL_Init had begun.
      SDL_Quit();
      Started.SetEvent();
      return;
    }
    SDL_EventState(SDL_MOUSEMOTION, SDL_IGNORE);
    SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);
    SDL_EventState(SDL_USEREVENT, SDL_IGNORE);
    AudioDriver = TextOrEmpty(SDL_GetCurrentAudioDriver());
    VideoDriver = TextOrEmpty(SDL_GetCurrentVideoDriver());
    StartedOK = true;
    {
      std::lock_guard<std::mutex> Guard(FLoader.FQueueLock);
      FLoader.FVideoRunning = true;
    }
    Started.SetEvent();
    Serve();
    SDL_Quit();
    // SDL keeps per-thread data for threads it did not start.
    SDL_TLSCleanup();
  }

private:
  void Serve() {
    std::unique_lock<std::mutex> Guard(FLoader.FQueueLock);
    for (;;) {
      while (!FLoader.FQueue.empty()) {
        TRequest *Request = FLoader.FQueue.front();
        FLoader.FQueue.pop_front();
        Guard.unlock();
        try {
          (*Request->Proc)();
        } catch (...) {
          Request->Error = std::current_exception();
        }
        Guard.lock();
        Request->Done = true;
        FLoader.FQueueChanged.notify_all();
      }
      if (Terminated()) {
        // Work handed in from now on runs in its caller's thread.
        FLoader.FVideoRunning = false;
        return;
      }
      Guard.unlock();
      PumpEvents();
      Guard.lock();
      FLoader.FQueueChanged.wait_for(Guard, std::chrono::milliseconds(10), [this] {
        return !FLoader.FQueue.empty() || Terminated();
      });
    }
  }

  void PumpEvents() {
    SDL_PumpEvents();
    SDL_Event Event{};
    for (;;) {
      const int Got = SDL_PeepEvents(&Event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
      if (Got <= 0)
        return;
      if (TEventListener Listener = FLoader.FEventListener.load())
        Listener(Event);
    }
  }

  TSDLLoader &FLoader;
};

bool TSDLLoader::StartVideoThreadLocked() {
  FVideoThread = std::make_unique<TVideoThread>(*this);
  FVideoThread->Start();
  FVideoThread->Started.WaitFor(INFINITE);
  if (!FVideoThread->StartedOK) {
    FLastErrMsg = FVideoThread->StartError;
    FVideoThread->WaitFor();
    FVideoThread.reset();
    return false;
  }
  FCurrentAudioDriver = FVideoThread->AudioDriver;
  FCurrentVideoDriver = FVideoThread->VideoDriver;
  return true;
}

void TSDLLoader::StopVideoThreadLocked() {
  if (!FVideoThread)
    return;
  {
    std::lock_guard<std::mutex> Guard(FQueueLock);
    FVideoThread->Terminate();
    FQueueChanged.notify_all();
  }
  FVideoThread->WaitFor();
  FVideoThread.reset();
}

bool TSDLLoader::InVideoThread() const {
  std::lock_guard<std::mutex> Guard(const_cast<std::mutex &>(FQueueLock));
  return FVideoRunning && FVideoThread && FVideoThread->ThreadID() == CurrentThreadID();
}

void TSDLLoader::RunInVideoThread(const std::function<void()> &AProc) {
  TRequest Request;
  Request.Proc = &AProc;
  {
    std::unique_lock<std::mutex> Guard(FQueueLock);
    const bool Here = !FVideoRunning || (FVideoThread && FVideoThread->ThreadID() == CurrentThreadID());
    if (!Here) {
      FQueue.push_back(&Request);
      FQueueChanged.notify_all();
      FQueueChanged.wait(Guard, [&] { return Request.Done; });
    }
  }
  if (!Request.Done)
    AProc();
  else if (Request.Error)
    std::rethrow_exception(Request.Error);
}

void TSDLLoader::ReadDevicesLocked() {
  FAudioDevices.clear();
  for (int I = 0, N = SDL_GetNumAudioDevices(0); I < N; ++I)
    FAudioDevices.emplace_back(TextOrEmpty(SDL_GetAudioDeviceName(I, 0)));
}

void TSDLLoader::Quit(TObject *AClient) {
  std::lock_guard<TCriticalSection> Guard(FLock);
  if (AClient)
    FClients.erase(std::remove(FClients.begin(), FClients.end(), AClient), FClients.end());
  else
    FClients.clear();
  if (FClients.empty())
    ShutdownLocked();
}

void TSDLLoader::QuitAll() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  ShutdownLocked();
}

void TSDLLoader::ShutdownLocked() {
  FClients.clear();
  FCurrentAudioDriver.clear();
  FCurrentVideoDriver.clear();
  FAudioDevices.clear();
  // The video thread stops SDL on its way out; without it SDL may still
  // hold what a failed start had begun.
  if (FVideoThread)
    StopVideoThreadLocked();
  else if (SDL_Quit)
    SDL_Quit();
}

std::vector<std::string> TSDLLoader::AudioDevices() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return FAudioDevices;
}

std::string TSDLLoader::CurrentAudioDriver() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return FCurrentAudioDriver;
}

std::string TSDLLoader::CurrentVideoDriver() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return FCurrentVideoDriver;
}

std::string TSDLLoader::LastErrMsg() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return FLastErrMsg;
}

} // namespace ostrelix
