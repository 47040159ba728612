#include "AVDeviceStubs.h"

#include "../platform/Classes.h"
#include "FFLoad.h"

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_AVDEVICE_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)
#pragma GCC diagnostic pop

void FixupAVDevice(const std::string &ALibName, HMODULE AHandle) {
  OSTRELIX_AVDEVICE_ENTRY_POINTS(OSTRELIX_BIND_ENTRY)
  CheckMajorVersion(ALibName, avdevice_version(), LIBAVDEVICE_VERSION_MAJOR);
  avdevice_register_all();
}

void UnfixAVDevice() {
  OSTRELIX_AVDEVICE_ENTRY_POINTS(OSTRELIX_CLEAR_ENTRY)
}

} // namespace ostrelix
