// The one loader of the media libraries, the C run-time library, SDL2,
// SoundTouch and libmfx: opens them by file name at run time, binds their
// entry points and closes them again. It takes no locks: load and unload from
// one thread while no media work runs elsewhere.
#pragma once

#include <cstdint>
#include <string>

#include "MyUtils.h"

namespace ostrelix {

// Order of loading, checking and unloading.
enum TLibrary : int {
  avUtil,
  swScale,
  swResample,
  avCodec,
  avFormat,
  avFilter,
  avDevice,
  myUtil,
  SDL2,
  libSoundTouch,
  libMFX
};
constexpr int LibraryCount = libMFX + 1;

// A set of TLibrary, bit n for the member with ordinal n.
class TLibraries {
public:
  constexpr TLibraries() = default;
  constexpr TLibraries(std::initializer_list<TLibrary> AItems) {
    for (TLibrary L : AItems)
      FBits = static_cast<uint16_t>(FBits | (1u << L));
  }
  constexpr bool Contains(TLibrary L) const { return (FBits >> L) & 1u; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr TLibraries operator+(TLibraries AOther) const {
    TLibraries R;
    R.FBits = static_cast<uint16_t>(FBits | AOther.FBits);
    return R;
  }
  constexpr uint16_t Bits() const { return FBits; }

private:
  uint16_t FBits = 0;
};

using TFixupProc = void (*)(const std::string &ALibName, HMODULE AHandle);
using TUnfixProc = void (*)();

struct TLibraryItem {
  TLibrary Lib;
  const char *Name;        // base name, e.g. "avformat"
  bool SysLib;             // never searched in LibraryPath
  const char *DefaultFile; // file name when none is set
  TFixupProc Fixup;
  TUnfixProc Unfix;
};

struct TLibraryStatus {
  TLibrary Lib;
  std::string Name; // empty: the default file name
  HMODULE Handle = nullptr;
  bool Fixuped = false;
};

constexpr TLibraries DecoderLibraries{avUtil, swScale, swResample, avCodec,
                                      avFormat, avFilter, myUtil};
constexpr TLibraries EncoderLibraries = DecoderLibraries + TLibraries{avDevice};
constexpr TLibraries PlayerLibraries = EncoderLibraries + TLibraries{SDL2};
constexpr TLibraries AllLibraries{avUtil, swScale, swResample, avCodec, avFormat, avFilter,
                                  avDevice, myUtil,  SDL2,       libSoundTouch, libMFX};

class TFFLoader {
public:
  TFFLoader() = default;
  ~TFFLoader();

  bool Load(TLibrary ALibrary);
  // All or nothing: on the first failure every member of the set is unloaded.
  bool Load(TLibraries ALibraries);
  bool Loaded(TLibrary ALibrary) const;
  bool Loaded(TLibraries ALibraries) const;
  // Raises Exception("Library %s not loaded.") for the first member not loaded.
  void CheckLibAV(TLibraries ALibraries) const;
  void Unload(TLibrary ALibrary);
  void Unload(TLibraries ALibraries);

  std::string GetLibraryName(TLibrary AIndex) const;
  // Unloads the library, then stores AValue as its file name. A name with a
  // folder is opened from that folder whatever LibraryPath says.
  void SetLibraryName(TLibrary AIndex, const std::string &AValue);
  std::string LibraryNames(TLibrary AIndex) const { return GetLibraryName(AIndex); }
  void SetLibraryNames(TLibrary AIndex, const std::string &AValue) {
    SetLibraryName(AIndex, AValue);
  }

  std::string LastErrMsg() const;
  std::string LibraryPath() const;
  void SetLibraryPath(const std::string &AValue);
  bool InstallLogger() const { return FInstallLogger; }
  void SetInstallLogger(bool AValue) { FInstallLogger = AValue; }

  // The handle of an open library (nullptr when closed); for diagnostics.
  HMODULE Handle(TLibrary ALibrary) const;
  static const TLibraryItem &Item(TLibrary ALibrary);

private:
  bool FInstallLogger = true;
};

// The process's loader.
extern TFFLoader &FFLoader;

// One live use of the loaded libraries. While any use is held, TFFLoader
// refuses to unload a library (LastErrMsg says why): contexts, frames and
// codecs made by a library must not outlive its code. A component holds one
// for as long as it keeps objects of the libraries (the decoder while a file
// is open). Movable, not copyable; a default-constructed use holds nothing.
// Threads: any; the count is atomic.
class TLibraryUse {
public:
  TLibraryUse() = default;
  ~TLibraryUse() { Release(); }
  TLibraryUse(TLibraryUse &&AOther) noexcept : FHeld(AOther.FHeld) { AOther.FHeld = false; }
  TLibraryUse &operator=(TLibraryUse &&AOther) noexcept;
  TLibraryUse(const TLibraryUse &) = delete;
  TLibraryUse &operator=(const TLibraryUse &) = delete;

  static TLibraryUse Acquire();
  void Release();
  bool Held() const { return FHeld; }
  // Uses held in the process now.
  static int Count();

private:
  bool FHeld = false;
};

// Raises Exception when a library's run-time major version differs from the
// one of the headers we were built with: its record layouts would differ.
// Called by the bind routines of the *Stubs modules.
void CheckMajorVersion(const std::string &ALibName, unsigned ARuntimeVersion,
                       unsigned AHeaderMajor);

} // namespace ostrelix
