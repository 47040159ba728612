// The queue of commands that other threads hand to a running engine (filter
// commands, frame-rate emulation, initialising ahead of the run); its code
// is FFmpegCommands.cpp. The running thread carries them out at the top of
// each step of its main loop.
//
// Threads: any thread queues and waits for its answer under Lock; the
// running thread takes the queue and answers under Lock; StartConvert opens
// it and the end of the main loop closes it, both under Lock. Lock order:
// Lock before nothing else of ours.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ostrelix {

struct TCommandQueue {
  // A command works on the run's records and answers with its result; a
  // false answer leaves its text in AError.
  using TCommand = std::function<bool(std::string &AError)>;
  struct TPending {
    TCommand Body;
    bool Done = false;
    bool Result = false;
    std::string Error;
  };
  std::mutex Lock;
  std::condition_variable Answered;              // a command of Pending is done
  std::condition_variable Queued;                // Pending received a command
  std::deque<std::shared_ptr<TPending>> Pending; // under Lock
  bool Open = false;                             // under Lock: the running thread takes commands
};

} // namespace ostrelix
