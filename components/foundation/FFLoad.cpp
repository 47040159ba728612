/*
 * Opens the media and helper libraries on demand, binds their entry points and closes them again,
 * keeping handles and messages in variables shared by the whole process. Load finds and opens the
 * file, then runs that library's bind routine; a library counts as loaded only when both steps
 * succeeded. A failed Load returns false with the reason in GLastErrMsg. Unload undoes the two
 * steps in reverse order and refuses while GLibraryUses is above zero, so holders of a TLibraryUse
 * must release it before a library can close.
 */
#include "FFLoad.h"

#include <atomic>

#include "../logging/FFLog.h"
#include "../platform/Classes.h"
#include "AVCodecStubs.h"
#include "AVDeviceStubs.h"
#include "AVFilterStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "MFXStubs.h"
#include "MyUtilStubs.h"
#include "SDL2Stubs.h"
#include "SoundTouchStubs.h"
#include "SwResampleStubs.h"
#include "SwScaleStubs.h"

namespace ostrelix {

namespace {

// Indexed directly by the TLibrary ordinal, as is Status, so the rows must stay in enum order:
// Item(avCodec) reads row 3.
const TLibraryItem LibraryItems[LibraryCount] = {
    {avUtil, "avutil", false, "libavutil.so.57", FixupAVUtil, UnfixAVUtil},
    {swScale, "swscale", false, "libswscale.so.6", FixupSwScale, UnfixSwScale},
    {swResample, "swresample", false, "libswresample.so.4", FixupSwResample, UnfixSwResample},
    {avCodec, "avcodec", false, "libavcodec.so.59", FixupAVCodec, UnfixAVCodec},
    {avFormat, "avformat", false, "libavformat.so.59", FixupAVFormat, UnfixAVFormat},
    {avFilter, "avfilter", false, "libavfilter.so.8", FixupAVFilter, UnfixAVFilter},
    {avDevice, "avdevice", false, "libavdevice.so.59", FixupAVDevice, UnfixAVDevice},
    {myUtil, "msvcrt", true, "libc.so.6", FixupMyUtil, UnfixMyUtil},
    {SDL2, "SDL2", false, "libSDL2-2.0.so.0", FixupSDL2, UnfixSDL2},
    {libSoundTouch, "SoundTouch", false, "libSoundTouchDll.so.1", FixupSoundTouch,
     UnfixSoundTouch},
    {libMFX, "libmfx", false, "libmfx.so.1", FixupMFX, UnfixMFX},
};

// Module-level state shared by every component.
TLibraryStatus Status[LibraryCount] = {
    {avUtil, {}, nullptr, false},  {swScale, {}, nullptr, false},  {swResample, {}, nullptr, false},
    {avCodec, {}, nullptr, false}, {avFormat, {}, nullptr, false}, {avFilter, {}, nullptr, false},
    {avDevice, {}, nullptr, false}, {myUtil, {}, nullptr, false}, {SDL2, {}, nullptr, false},
    {libSoundTouch, {}, nullptr, false}, {libMFX, {}, nullptr, false},
};
std::string GLastErrMsg;
std::string GLibraryPath;
std::atomic<int> GLibraryUses{0};

// The system text without trailing control characters, blanks and full stops.
std::string TrimErrorText(std::string AText) {
  // The cast keeps UTF-8 bytes above 0x7F from comparing as negative characters and being trimmed
  // as blanks.
  while (!AText.empty() && (static_cast<unsigned char>(AText.back()) <= ' ' || AText.back() == '.'))
    AText.pop_back();
  return AText;
}

std::string ReplaceAll(std::string AText, const std::string &AFrom, const std::string &ATo) {
  // The search resumes behind the inserted text, so a replacement that itself contains AFrom
  // cannot loop for ever.
  for (size_t Pos = AText.find(AFrom); Pos != std::string::npos;
       Pos = AText.find(AFrom, Pos + ATo.size()))
    AText.replace(Pos, AFrom.size(), ATo);
  return AText;
}

// Must equal the bad-format code that LoadLibraryFrom sets.
constexpr int ErrorBadFormat = 8;

// Defined after the state above and therefore destroyed before it, which lets the destructor still
// use Status and the strings.
TFFLoader LoaderInstance;

} // namespace

TFFLoader &FFLoader = LoaderInstance;

TFFLoader::~TFFLoader() {
  Unload(AllLibraries);
  for (auto &S : Status)
    S.Name.clear();
  GLastErrMsg.clear();
  GLibraryPath.clear();
}

const TLibraryItem &TFFLoader::Item(TLibrary ALibrary) { return LibraryItems[ALibrary]; }

HMODULE TFFLoader::Handle(TLibrary ALibrary) const { return Status[ALibrary].Handle; }

std::string TFFLoader::GetLibraryName(TLibrary AIndex) const {
  if (!Status[AIndex].Name.empty())
    return Status[AIndex].Name;
  return LibraryItems[AIndex].DefaultFile;
}

void TFFLoader::SetLibraryName(TLibrary AIndex, const std::string &AValue) {
  // Comes before the new name is stored because Load keeps an open handle and would not look at
  // the name again.
  Unload(AIndex);
  Status[AIndex].Name = AValue;
}

std::string TFFLoader::LastErrMsg() const { return GLastErrMsg; }
std::string TFFLoader::LibraryPath() const { return GLibraryPath; }
void TFFLoader::SetLibraryPath(const std::string &AValue) { GLibraryPath = AValue; }

bool TFFLoader::Load(TLibrary ALibrary) {
  TLibraryStatus &S = Status[ALibrary];
  const TLibraryItem &I = LibraryItems[ALibrary];
  const std::string LibName = GetLibraryName(ALibrary);

  // A library that is already open keeps its handle, so repeated loads do not add dlopen
  // references that the single FreeLibrary in Unload could not balance.
  if (!S.Handle) {
    // Splits "/opt/ff/libavutil.so.57" into "/opt/ff/" and "libavutil.so.57". Only a bare name of
    // a library that is not a system one takes its folder from GLibraryPath.
    const size_t Slash = LibName.rfind('/');
    std::string Folder = Slash == std::string::npos ? std::string() : LibName.substr(0, Slash + 1);
    const std::string File = Slash == std::string::npos ? LibName : LibName.substr(Slash + 1);
    if (Folder.empty() && !GLibraryPath.empty() && !I.SysLib)
      Folder = IncludeTrailingPathDelimiter(GLibraryPath);

    int Code = 0;
    std::string Text;
    HMODULE H = LoadLibraryFrom(Folder, File, Code, Text);
    if (!H) {
      Text = TrimErrorText(Text);
      std::string Shown = Folder + File;
      // A bad-format error although the folder lacks the file means that the system search met
      // another copy, so the message names the bare file and not a path that does not exist.
      if (Code == ErrorBadFormat && !Folder.empty() && !FileExists(Folder + File))
        Shown = File;
      Text = ReplaceAll(Text, "%1", Shown);
      GLastErrMsg = Format("Load library %s error(#%d): %s", Shown.c_str(), Code, Text.c_str());
      return false;
    }
    S.Handle = H;
  }

  if (!S.Fixuped) {
    OSTRELIX_ASSERT(I.Fixup != nullptr);
    try {
      I.Fixup(LibName, S.Handle);
      S.Fixuped = true;
    } catch (const Exception &E) {
      // The bind routine may have thrown halfway; clearing the entries already bound keeps them
      // from pointing into a library that is about to close.
      if (I.Unfix)
        I.Unfix();
      GLastErrMsg = E.Message();
    }
  }

  // Fixuped is still false here, so this call does not run Unfix a second time and has only the
  // handle left to close.
  if (!S.Fixuped)
    Unload(ALibrary);

  // Runs on each successful load of avUtil, even when it was bound before, so switching the logger
  // on later takes effect with the next Load.
  if (S.Fixuped && ALibrary == avUtil && FInstallLogger)
    GetLogger()->InstallAVLogCallback();
  return S.Fixuped;
}

bool TFFLoader::Load(TLibraries ALibraries) {
  OSTRELIX_ASSERT(!ALibraries.Empty());
  for (int L = 0; L < LibraryCount; ++L) {
    const auto Lib = static_cast<TLibrary>(L);
    if (ALibraries.Contains(Lib) && !Load(Lib)) {
      // Covers the whole set, including members that were loaded before this call.
      Unload(ALibraries);
      return false;
    }
  }
  return true;
}

bool TFFLoader::Loaded(TLibrary ALibrary) const {
  return Status[ALibrary].Handle != nullptr && Status[ALibrary].Fixuped;
}

bool TFFLoader::Loaded(TLibraries ALibraries) const {
  OSTRELIX_ASSERT(!ALibraries.Empty());
  for (int L = 0; L < LibraryCount; ++L)
    if (ALibraries.Contains(static_cast<TLibrary>(L)) && !Loaded(static_cast<TLibrary>(L)))
      return false;
  return true;
}

// An empty set passes without an exception, whereas Loaded asserts that the set has members.
void TFFLoader::CheckLibAV(TLibraries ALibraries) const {
  for (int L = 0; L < LibraryCount; ++L) {
    const auto Lib = static_cast<TLibrary>(L);
    if (ALibraries.Contains(Lib) && !Loaded(Lib))
      throw Exception(Format("Library %s not loaded.", LibraryItems[L].Name));
  }
}

void TFFLoader::Unload(TLibrary ALibrary) {
  TLibraryStatus &S = Status[ALibrary];
  // Closing a library under live contexts would crash their next use.
  if (const int Uses = GLibraryUses.load(); Uses > 0 && (S.Handle || S.Fixuped)) {
    GLastErrMsg = Format("Library %s is still in use by %d open media objects; not unloaded.",
                         LibraryItems[ALibrary].Name, Uses);
    return;
  }
  // Unfix must run while the library is still mapped: UnfixSDL2, for one, calls SDL_Quit through
  // the bound pointers before it clears them.
  if (S.Fixuped) {
    if (LibraryItems[ALibrary].Unfix)
      LibraryItems[ALibrary].Unfix();
    S.Fixuped = false;
  }
  if (S.Handle) {
    FreeLibrary(S.Handle);
    S.Handle = nullptr;
  }
}

void CheckMajorVersion(const std::string &ALibName, unsigned ARuntimeVersion,
                       unsigned AHeaderMajor) {
  // The version is packed as major, minor and micro with the major from bit 16 up: 59.37.100 is
  // 0x3B2564, and the shift gives 59.
  const unsigned Major = ARuntimeVersion >> 16;
  if (Major != AHeaderMajor)
    throw Exception(Format("Library %s has major version %u, but version %u is required",
                           ALibName.c_str(), Major, AHeaderMajor));
}

void TFFLoader::Unload(TLibraries ALibraries) {
  OSTRELIX_ASSERT(!ALibraries.Empty());
  for (int L = 0; L < LibraryCount; ++L)
    if (ALibraries.Contains(static_cast<TLibrary>(L)))
      Unload(static_cast<TLibrary>(L));
}

// ==== TLibraryUse ==========================================================

TLibraryUse &TLibraryUse::operator=(TLibraryUse &&AOther) noexcept {
  // Without this test a self-move would release the use and leave the object holding nothing. In a
  // real move the count stays unchanged, since the use only changes its holder.
  if (this != &AOther) {
    Release();
    FHeld = AOther.FHeld;
    AOther.FHeld = false;
  }
  return *this;
}

TLibraryUse TLibraryUse::Acquire() {
  TLibraryUse Use;
  GLibraryUses.fetch_add(1);
  Use.FHeld = true;
  return Use;
}

void TLibraryUse::Release() {
  // The flag makes a second call harmless, so the destructor may follow an explicit Release
  // without lowering the count twice.
  if (FHeld) {
    FHeld = false;
    GLibraryUses.fetch_sub(1);
  }
}

int TLibraryUse::Count() {
  return GLibraryUses.load();
}

} // namespace ostrelix
