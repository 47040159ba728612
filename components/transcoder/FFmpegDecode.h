// The decoder stage's own state for one run (its code is FFmpegDecode.cpp;
// the per-stream decoder contexts and clocks live in the input stream
// records).
//
// Threads: written by the thread that runs the conversion while it decodes;
// the end of the run reads it once the main loop has ended (the final
// statistics and the -max_error_rate check).
#pragma once

#include <cstdint>

namespace ostrelix {

struct TDecodeState {
  // Decodes that gave a frame [0] and decodes that failed [1].
  int64_t decode_error_stat[2] = {0, 0};
};

} // namespace ostrelix
