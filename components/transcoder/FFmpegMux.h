// The muxer's own state for one run (its code is FFmpegMux.cpp, with the
// headers written in FFmpegInit.cpp; each file's context, queue and header
// flag live in the output file and stream records).
//
// Threads: reset by the run's initialisation and written by the thread that
// runs the conversion while it writes headers, packets and trailers; the
// end of the run reads it after the trailers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrelix {

struct TMuxState {
  // Output files that failed during this run (index by file).
  std::vector<bool> FailedOutputs;
  // What made the first of them fail; the end of the run reports it.
  std::string FirstOutputFailure;
  // An SDP text is printed once every header is written: only when every
  // output is RTP (or -sdp_file names a file).
  int32_t want_sdp = 1;
};

} // namespace ostrelix
