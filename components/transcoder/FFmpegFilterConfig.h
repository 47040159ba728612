// The filter graph runner's own state for one run (its code is
// FFmpegFilterConfig.cpp; each graph, its inputs and outputs are the run's
// filter graph records).
//
// Threads: written by the thread that runs the conversion when it
// configures a graph; read by the same thread where a configuration it
// asked for failed.
#pragma once

#include <string>

namespace ostrelix {

struct TFilterGraphRunState {
  // Why the last graph configuration failed (graph, error and the
  // libraries' reasons); empty after one that worked.
  std::string ConfigFailure;
};

} // namespace ostrelix
