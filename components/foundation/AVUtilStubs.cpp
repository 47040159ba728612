#include "AVUtilStubs.h"

#include "../platform/Classes.h"

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_AVUTIL_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)
#pragma GCC diagnostic pop

void FixupAVUtil(const std::string &ALibName, HMODULE AHandle) {
  OSTRELIX_AVUTIL_ENTRY_POINTS(OSTRELIX_BIND_ENTRY)
  CheckMajorVersion(ALibName, avutil_version(), LIBAVUTIL_VERSION_MAJOR);
}

void UnfixAVUtil() {
  OSTRELIX_AVUTIL_ENTRY_POINTS(OSTRELIX_CLEAR_ENTRY)
}

} // namespace ostrelix
