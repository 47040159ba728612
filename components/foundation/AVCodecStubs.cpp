/*
 * Defines the libavcodec entry-point variables and a table of them from one name list;
 * FixupAVCodec fills them from an opened library and checks its version, and UnfixAVCodec clears
 * them through the same table.
 */
#include "AVCodecStubs.h"

#include "../platform/Classes.h"
#include "FFLoad.h"

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_AVCODEC_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)
#pragma GCC diagnostic pop

namespace {
// Built from the same list as the definitions above, so a name added to the list gets both its
// variable and its table row.
constexpr TEntryPoint AVCodecEntries[] = {OSTRELIX_AVCODEC_ENTRY_POINTS(OSTRELIX_ENTRY_POINT)};
} // namespace

void FixupAVCodec(const std::string &ALibName, HMODULE AHandle) {
  // Must come first: avcodec_version in the next statement is itself one of the variables bound
  // here and is null until then.
  BindEntryPoints(ALibName, AHandle, AVCodecEntries);
  CheckMajorVersion(ALibName, avcodec_version(), LIBAVCODEC_VERSION_MAJOR);
}

void UnfixAVCodec() {
  ClearEntryPoints(AVCodecEntries);
}

} // namespace ostrelix
