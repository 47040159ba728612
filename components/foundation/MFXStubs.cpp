/*
 * Binds the single libmfx entry point and sets it back to null.
 */
#include "MFXStubs.h"

namespace ostrelix {

TMFXInit MFXInit = nullptr;

void FixupMFX(const std::string &ALibName, HMODULE AHandle) {
  BindFunction(ALibName, AHandle, "MFXInit", MFXInit);
}

void UnfixMFX() { MFXInit = nullptr; }

} // namespace ostrelix
