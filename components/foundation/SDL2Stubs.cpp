#include "SDL2Stubs.h"

#include <algorithm>
#include <cstdlib>
#include <strings.h>

namespace ostrelix {

OSTRELIX_SDL2_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)

namespace {

// The loader lives from its first use to process end. Library unloading may
// run after it is gone (static destruction order), so the unbind routine
// only looks at this pointer and never creates the loader.
TSDLLoader *GSDLLoader = nullptr;

struct TSDLLoaderFinaliser {
  ~TSDLLoaderFinaliser() {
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
  OSTRELIX_SDL2_ENTRY_POINTS(OSTRELIX_BIND_ENTRY)
  SDLLoader().Refresh();
}

void UnfixSDL2() {
  // Closing the library under a running SDL would leave its threads and
  // devices behind: end SDL for every client first.
  if (GSDLLoader)
    GSDLLoader->QuitAll();
  else if (SDL_WasInit && SDL_Quit && SDL_WasInit(SDL_INIT_EVERYTHING) != 0)
    SDL_Quit();
  OSTRELIX_SDL2_ENTRY_POINTS(OSTRELIX_CLEAR_ENTRY)
  if (GSDLLoader)
    GSDLLoader->Refresh();
}

TSDLLoader &SDLLoader() {
  std::lock_guard<std::mutex> Guard(SDLLoaderCreateLock());
  if (!GSDLLoader)
    GSDLLoader = new TSDLLoader();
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
  }
  FSDLVersion = SDL_version{0, 0, 0};
  if (SDL_GetVersion)
    SDL_GetVersion(&FSDLVersion);
  FAudioDrivers.clear();
  if (SDL_GetNumAudioDrivers && SDL_GetAudioDriver)
    for (int I = 0, N = SDL_GetNumAudioDrivers(); I < N; ++I)
      FAudioDrivers.emplace_back(TextOrEmpty(SDL_GetAudioDriver(I)));
  FVideoDrivers.clear();
  if (SDL_GetNumVideoDrivers && SDL_GetVideoDriver)
    for (int I = 0, N = SDL_GetNumVideoDrivers(); I < N; ++I)
      FVideoDrivers.emplace_back(TextOrEmpty(SDL_GetVideoDriver(I)));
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
  if (!ChooseDriverLocked(AAudioDriver, FAudioDrivers, "SDL_AUDIODRIVER", "Audio") ||
      !ChooseDriverLocked(AVideoDriver, FVideoDrivers, "SDL_VIDEODRIVER", "Video"))
    return false;
  SDL_SetHint("SDL_WINDOWS_DISABLE_THREAD_NAMING", "1");
  if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO) != 0) {
    FLastErrMsg = Format("Could not initialize SDL2: %s", TextOrEmpty(SDL_GetError()));
    // No client is registered yet, so this stops what SDL_Init had begun.
    Quit(AClient);
    return false;
  }
  FClients.push_back(AClient);
  SDL_EventState(SDL_MOUSEMOTION, SDL_IGNORE);
  SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);
  SDL_EventState(SDL_USEREVENT, SDL_IGNORE);
  FCurrentAudioDriver = TextOrEmpty(SDL_GetCurrentAudioDriver());
  FCurrentVideoDriver = TextOrEmpty(SDL_GetCurrentVideoDriver());
  ReadDevicesLocked();
  return true;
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
  if (SDL_Quit)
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
