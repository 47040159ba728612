// Entry-point variables of libavdevice, bound by name when the loader opens the
// library and cleared when it closes it. Read from any thread; written only
// by the thread that loads or unloads.
#pragma once

#include <string>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include "MyUtils.h"

#define OSTRELIX_AVDEVICE_ENTRY_POINTS(X) \
  X(avdevice_register_all, avdevice_register_all) \
  X(avdevice_version, avdevice_version)

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_AVDEVICE_ENTRY_POINTS(OSTRELIX_DECLARE_ENTRY)
#pragma GCC diagnostic pop

// Bind routine: raises Exception for the first missing mandatory name.
void FixupAVDevice(const std::string &ALibName, HMODULE AHandle);
// Unbind routine; safe on a partly bound library.
void UnfixAVDevice();

} // namespace ostrelix
