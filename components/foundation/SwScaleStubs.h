// Entry-point variables of libswscale, bound by name when the loader opens the
// library and cleared when it closes it. Read from any thread; written only
// by the thread that loads or unloads.
#pragma once

#include <string>

extern "C" {
#include <libswscale/swscale.h>
}

#include "MyUtils.h"

#define OSTRELIX_SWSCALE_ENTRY_POINTS(X) \
  X(sws_alloc_context, sws_alloc_context) \
  X(sws_freeContext, sws_freeContext) \
  X(sws_get_class, sws_get_class) \
  X(sws_getCachedContext, sws_getCachedContext) \
  X(sws_getContext, sws_getContext) \
  X(sws_scale, sws_scale) \
  X(swscale_version, swscale_version) \
  X(sws_getCoefficients, sws_getCoefficients) \
  X(sws_setColorspaceDetails, sws_setColorspaceDetails) \
  X(sws_isSupportedInput, sws_isSupportedInput) \
  X(sws_isSupportedOutput, sws_isSupportedOutput)

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_SWSCALE_ENTRY_POINTS(OSTRELIX_DECLARE_ENTRY)
#pragma GCC diagnostic pop

// Bind routine: raises Exception for the first missing mandatory name.
void FixupSwScale(const std::string &ALibName, HMODULE AHandle);
// Unbind routine; safe on a partly bound library.
void UnfixSwScale();

} // namespace ostrelix
