// Loads the media libraries the way the components do and prints what was
// opened: each library's file, its version and the log lines loading produced.
// Usage: ffloadinfo [LIBRARY_FOLDER]   (default: the program's folder + "LibAV")
#include <cstdio>
#include <dlfcn.h>
#include <link.h>
#include <string>

#include "foundation/AVCodecStubs.h"
#include "foundation/AVDeviceStubs.h"
#include "foundation/AVFilterStubs.h"
#include "foundation/AVFormatStubs.h"
#include "foundation/AVUtilStubs.h"
#include "foundation/FFLoad.h"
#include "foundation/MyUtils.h"
#include "foundation/SwResampleStubs.h"
#include "foundation/SwScaleStubs.h"
#include "logging/FFLog.h"
#include "platform/Threads.h"

namespace ostrelix {
namespace {

// Asks the dynamic loader which file it really mapped for this handle, so the answer can differ
// from the folder that was requested. The handle must still be open; a null handle or a failed
// query gives "?". The path is copied, so it outlives an unload.
std::string MappedPath(HMODULE AHandle) {
  link_map *Map = nullptr;
  if (AHandle && dlinfo(AHandle, RTLD_DI_LINKMAP, &Map) == 0 && Map && Map->l_name)
    return Map->l_name;
  return "?";
}

// Unpacks major, minor and micro from one number, with 8 bits each for the lower two: 0x3C1F66
// gives 60, 31 and 102, so "60.31.102".
std::string VersionText(unsigned AVersion) {
  return std::to_string(AVersion >> 16) + "." + std::to_string((AVersion >> 8) & 0xFF) + "." +
         std::to_string(AVersion & 0xFF);
}

// Call this only after the library has loaded. A library without a case gives 0, which the table
// prints as "-".
unsigned LibraryVersion(TLibrary ALib) {
  switch (ALib) {
  case avUtil: return avutil_version();
  case swScale: return swscale_version();
  case swResample: return swresample_version();
  case avCodec: return avcodec_version();
  case avFormat: return avformat_version();
  case avFilter: return avfilter_version();
  case avDevice: return avdevice_version();
  default: return 0;
  }
}

} // namespace

int RunLoadInfo(int argc, char **argv) {
  const std::string Folder = argc > 1 ? argv[1] : ProgramFolder() + "LibAV";
  TVERaveru *Logger = GetLogger();
  // Logging is set up before the first load so that the lines loading produces are printed too.
  Logger->SetSynchronous(true);
  Logger->SetOnLog([](TObject *, int, TLogLevel, const std::string &ALine) {
    std::printf("  log: %s\n", ALine.c_str());
  });
  FFLoader.SetLibraryPath(Folder);
  std::printf("Library folder: %s\n", Folder.c_str());
  // A failure here ends the run before any version function is called.
  if (!FFLoader.Load(EncoderLibraries)) {
    std::printf("Loading failed: %s\n", FFLoader.LastErrMsg().c_str());
    return 1;
  }
  av_log(nullptr, AV_LOG_INFO, "media libraries bound\n");
  for (int L = 0; L < LibraryCount; ++L) {
    const auto Lib = static_cast<TLibrary>(L);
    if (!EncoderLibraries.Contains(Lib))
      continue;
    const unsigned V = LibraryVersion(Lib);
    // The temporary strings behind both c_str() calls live until printf returns.
    std::printf("%-10s %-40s %s\n", TFFLoader::Item(Lib).Name,
                MappedPath(FFLoader.Handle(Lib)).c_str(), V ? VersionText(V).c_str() : "-");
  }
  // These are optional: a failed load prints its error in place of the path and leaves the exit
  // code at 0.
  for (TLibrary Lib : {libMFX, SDL2, libSoundTouch}) {
    const bool Ok = FFLoader.Load(Lib);
    std::printf("%-10s %s\n", TFFLoader::Item(Lib).Name,
                Ok ? MappedPath(FFLoader.Handle(Lib)).c_str() : FFLoader.LastErrMsg().c_str());
  }
  // Unloading comes last because the path lookups above need open handles.
  FFLoader.Unload(AllLibraries);
  CheckSynchronize(0);
  return 0;
}

} // namespace ostrelix

int main(int argc, char **argv) { return ostrelix::RunLoadInfo(argc, argv); }
