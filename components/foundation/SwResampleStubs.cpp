/*
 * Defines libswresample's entry-point variables, binds and clears them through one table, and
 * passes the loaded library's major version on for checking.
 */
#include "SwResampleStubs.h"

#include "../platform/Classes.h"
#include "FFLoad.h"

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_SWRESAMPLE_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)
#pragma GCC diagnostic pop

namespace {
constexpr TEntryPoint SwResampleEntries[] = {OSTRELIX_SWRESAMPLE_ENTRY_POINTS(OSTRELIX_ENTRY_POINT)};
} // namespace

void FixupSwResample(const std::string &ALibName, HMODULE AHandle) {
  BindEntryPoints(ALibName, AHandle, SwResampleEntries);
  // The version is asked of the library itself, so its entry point must be bound first.
  CheckMajorVersion(ALibName, swresample_version(), LIBSWRESAMPLE_VERSION_MAJOR);
}

void UnfixSwResample() {
  ClearEntryPoints(SwResampleEntries);
}

} // namespace ostrelix
