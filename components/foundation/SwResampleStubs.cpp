#include "SwResampleStubs.h"

#include "../platform/Classes.h"
#include "FFLoad.h"

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_SWRESAMPLE_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)
#pragma GCC diagnostic pop

void FixupSwResample(const std::string &ALibName, HMODULE AHandle) {
  OSTRELIX_SWRESAMPLE_ENTRY_POINTS(OSTRELIX_BIND_ENTRY)
  CheckMajorVersion(ALibName, swresample_version(), LIBSWRESAMPLE_VERSION_MAJOR);
}

void UnfixSwResample() {
  OSTRELIX_SWRESAMPLE_ENTRY_POINTS(OSTRELIX_CLEAR_ENTRY)
}

} // namespace ostrelix
