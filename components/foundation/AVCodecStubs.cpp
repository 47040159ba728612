#include "AVCodecStubs.h"

#include "../platform/Classes.h"
#include "FFLoad.h"

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_AVCODEC_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)
#pragma GCC diagnostic pop

void FixupAVCodec(const std::string &ALibName, HMODULE AHandle) {
  OSTRELIX_AVCODEC_ENTRY_POINTS(OSTRELIX_BIND_ENTRY)
  CheckMajorVersion(ALibName, avcodec_version(), LIBAVCODEC_VERSION_MAJOR);
}

void UnfixAVCodec() {
  OSTRELIX_AVCODEC_ENTRY_POINTS(OSTRELIX_CLEAR_ENTRY)
}

} // namespace ostrelix
