/*
 * Does for libswscale the same binding, version check and clearing, driven by its own entry-point
 * list.
 */
#include "SwScaleStubs.h"

#include "../platform/Classes.h"
#include "FFLoad.h"

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_SWSCALE_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)
#pragma GCC diagnostic pop

namespace {
constexpr TEntryPoint SwScaleEntries[] = {OSTRELIX_SWSCALE_ENTRY_POINTS(OSTRELIX_ENTRY_POINT)};
} // namespace

void FixupSwScale(const std::string &ALibName, HMODULE AHandle) {
  BindEntryPoints(ALibName, AHandle, SwScaleEntries);
  // The macro is fixed by the headers at compile time, while swscale_version() answers for the
  // library loaded at run time.
  CheckMajorVersion(ALibName, swscale_version(), LIBSWSCALE_VERSION_MAJOR);
}

void UnfixSwScale() {
  ClearEntryPoints(SwScaleEntries);
}

} // namespace ostrelix
