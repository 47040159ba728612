// Entry-point variables of libswresample, bound by name when the loader opens the
// library and cleared when it closes it. Read from any thread; written only
// by the thread that loads or unloads.
#pragma once

#include <string>

extern "C" {
#include <libswresample/swresample.h>
}

#include "MyUtils.h"

#define OSTRELIX_SWRESAMPLE_ENTRY_POINTS(X) \
  X(swr_alloc, swr_alloc) \
  X(swr_alloc_set_opts, swr_alloc_set_opts) \
  X(swr_convert, swr_convert) \
  X(swr_free, swr_free) \
  X(swr_get_class, swr_get_class) \
  X(swr_init, swr_init) \
  X(swr_set_compensation, swr_set_compensation) \
  X(swresample_version, swresample_version) \
  X(swr_alloc_set_opts2, swr_alloc_set_opts2) \
  X(swr_get_delay, swr_get_delay) \
  X(swr_get_out_samples, swr_get_out_samples)

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_SWRESAMPLE_ENTRY_POINTS(OSTRELIX_DECLARE_ENTRY)
#pragma GCC diagnostic pop

// Bind routine: raises Exception for the first missing mandatory name.
void FixupSwResample(const std::string &ALibName, HMODULE AHandle);
// Unbind routine; safe on a partly bound library.
void UnfixSwResample();

} // namespace ostrelix
