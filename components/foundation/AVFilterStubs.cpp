/*
 * Holds the libavfilter entry-point variables and their table, both expanded from one name list;
 * FixupAVFilter binds them and then compares the loaded library's major version with the headers',
 * and UnfixAVFilter clears them.
 */
#include "AVFilterStubs.h"

#include "../platform/Classes.h"
#include "FFLoad.h"

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_AVFILTER_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)
#pragma GCC diagnostic pop

namespace {
constexpr TEntryPoint AVFilterEntries[] = {OSTRELIX_AVFILTER_ENTRY_POINTS(OSTRELIX_ENTRY_POINT)};
} // namespace

void FixupAVFilter(const std::string &ALibName, HMODULE AHandle) {
  BindEntryPoints(ALibName, AHandle, AVFilterEntries);
  // The macro is the major version of the headers this was compiled with, the function reports
  // that of the loaded library; structure layouts may differ between majors, so names that bind
  // are not proof enough.
  CheckMajorVersion(ALibName, avfilter_version(), LIBAVFILTER_VERSION_MAJOR);
}

void UnfixAVFilter() {
  ClearEntryPoints(AVFilterEntries);
}

} // namespace ostrelix
