#include "SoundTouchStubs.h"

namespace ostrelix {

OSTRELIX_SOUNDTOUCH_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)
int32_t SoundTouchVersionId = 0;

void FixupSoundTouch(const std::string &ALibName, HMODULE AHandle) {
  OSTRELIX_SOUNDTOUCH_ENTRY_POINTS(OSTRELIX_BIND_ENTRY)
  SoundTouchVersionId = static_cast<int32_t>(soundtouch_getVersionId());
}

void UnfixSoundTouch() {
  SoundTouchVersionId = 0;
  OSTRELIX_SOUNDTOUCH_ENTRY_POINTS(OSTRELIX_CLEAR_ENTRY)
}

} // namespace ostrelix
