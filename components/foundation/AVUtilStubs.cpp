#include "AVUtilStubs.h"

#include "../platform/Classes.h"
#include "FFLoad.h"

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_AVUTIL_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)
#pragma GCC diagnostic pop

namespace {
constexpr TEntryPoint AVUtilEntries[] = {OSTRELIX_AVUTIL_ENTRY_POINTS(OSTRELIX_ENTRY_POINT)};
} // namespace

void FixupAVUtil(const std::string &ALibName, HMODULE AHandle) {
  BindEntryPoints(ALibName, AHandle, AVUtilEntries);
  CheckMajorVersion(ALibName, avutil_version(), LIBAVUTIL_VERSION_MAJOR);
}

void UnfixAVUtil() {
  // The library may stay mapped (another handle, a dependent library): it
  // must not keep calling into a logger whose entry points are gone.
  if (av_log_set_callback && av_log_default_callback)
    av_log_set_callback(av_log_default_callback);
  ClearEntryPoints(AVUtilEntries);
}

} // namespace ostrelix
