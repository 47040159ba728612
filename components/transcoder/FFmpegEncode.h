// The encoder stage's own state for one run (its code is FFmpegEncode.cpp
// and FFmpegEncodeOut.cpp; each stream's encoder context, frame counts and
// sync clocks live in the output stream records).
//
// Threads: written by the thread that runs the conversion while it
// encodes; the run's cleanup closes and frees it after the main loop.
#pragma once

#include <cstdint>
#include <cstdio>

#include "../utilities/FFDeleters.h"

namespace ostrelix {

struct TEncodeState {
  // The -vstats file, opened with the first video statistics line.
  FILE *vstats_file = nullptr;
  // Duplicated frames above which the next warning is logged (ten times
  // more each time).
  int32_t dup_warning = 1000;
  // The buffer subtitle encoders write into, made with the first subtitle.
  TAVMemPtr<uint8_t> subtitle_out;
};

} // namespace ostrelix
