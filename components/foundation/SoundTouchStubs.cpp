/*
 * Defines the SoundTouch entry-point variables and binds or clears them through one table expanded
 * from the same macro list.
 */
#include "SoundTouchStubs.h"

namespace ostrelix {

OSTRELIX_SOUNDTOUCH_ENTRY_POINTS(OSTRELIX_DEFINE_ENTRY)

namespace {
constexpr TEntryPoint SoundTouchEntries[] = {OSTRELIX_SOUNDTOUCH_ENTRY_POINTS(OSTRELIX_ENTRY_POINT)};
} // namespace
int32_t SoundTouchVersionId = 0;

void FixupSoundTouch(const std::string &ALibName, HMODULE AHandle) {
  BindEntryPoints(ALibName, AHandle, SoundTouchEntries);
  // Must follow the binding, because it calls through a variable bound just above.
  SoundTouchVersionId = static_cast<int32_t>(soundtouch_getVersionId());
}

void UnfixSoundTouch() {
  SoundTouchVersionId = 0;
  ClearEntryPoints(SoundTouchEntries);
}

} // namespace ostrelix
