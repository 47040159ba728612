/*
 * Binds the libavdevice entry points through a table built from the header's name list, checks the
 * library's major version and registers its devices; unbinding clears the same table.
 */
#include "AVDeviceStubs.h"

#include "../platform/Classes.h"
#include "FFLoad.h"

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_AVDEVICE_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)
#pragma GCC diagnostic pop

namespace {
constexpr TEntryPoint AVDeviceEntries[] = {OSTRELIX_AVDEVICE_ENTRY_POINTS(OSTRELIX_ENTRY_POINT)};
} // namespace

void FixupAVDevice(const std::string &ALibName, HMODULE AHandle) {
  BindEntryPoints(ALibName, AHandle, AVDeviceEntries);
  CheckMajorVersion(ALibName, avdevice_version(), LIBAVDEVICE_VERSION_MAJOR);
  // Makes libavdevice's input and output devices known to libavformat, so that they can be looked
  // up as formats; it runs through a variable bound above, after the version check.
  avdevice_register_all();
}

void UnfixAVDevice() {
  ClearEntryPoints(AVDeviceEntries);
}

} // namespace ostrelix
