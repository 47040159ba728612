#include "SwScaleStubs.h"

#include "../platform/Classes.h"
#include "FFLoad.h"

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_SWSCALE_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)
#pragma GCC diagnostic pop

void FixupSwScale(const std::string &ALibName, HMODULE AHandle) {
  OSTRELIX_SWSCALE_ENTRY_POINTS(OSTRELIX_BIND_ENTRY)
  CheckMajorVersion(ALibName, swscale_version(), LIBSWSCALE_VERSION_MAJOR);
}

void UnfixSwScale() {
  OSTRELIX_SWSCALE_ENTRY_POINTS(OSTRELIX_CLEAR_ENTRY)
}

} // namespace ostrelix
