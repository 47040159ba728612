#include "AVFilterStubs.h"

#include "../platform/Classes.h"
#include "FFLoad.h"

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_AVFILTER_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)
#pragma GCC diagnostic pop

void FixupAVFilter(const std::string &ALibName, HMODULE AHandle) {
  OSTRELIX_AVFILTER_ENTRY_POINTS(OSTRELIX_BIND_ENTRY)
  CheckMajorVersion(ALibName, avfilter_version(), LIBAVFILTER_VERSION_MAJOR);
}

void UnfixAVFilter() {
  OSTRELIX_AVFILTER_ENTRY_POINTS(OSTRELIX_CLEAR_ENTRY)
}

} // namespace ostrelix
