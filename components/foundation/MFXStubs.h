// Entry point of the media SDK dispatcher (libmfx). MFXInit is bound so that a
// library exporting it counts as loaded; nothing calls it.
#pragma once

#include <string>

#include "MyUtils.h"

namespace ostrelix {

// mfxStatus MFXInit(mfxIMPL impl, mfxVersion *ver, mfxSession *session)
using TMFXInit = int (*)(int AImpl, void *AVersion, void *ASession);
extern TMFXInit MFXInit;

void FixupMFX(const std::string &ALibName, HMODULE AHandle);
void UnfixMFX();

} // namespace ostrelix
