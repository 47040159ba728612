// The log of a demo program's core (no Qt): lines for the window's log or
// the standard output of the headless form, always written in the main
// thread, and the identity text under which an adapter is opened as an input.
//
// Threads: OnLog is set and called in the main thread; Note may be called
// from any thread (it waits until the main thread has written the line).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Threads.h"

namespace ostrelix {

class TDemoLog {
public:
  // A line for the log, in the main thread.
  std::function<void(const std::string &)> OnLog;

protected:
  // A line, from the main thread.
  void Log(const std::string &AText) {
    if (OnLog)
      OnLog(AText);
  }
  // An empty line, the text and an empty line: how the outcome of setting
  // up a task stands out in the log.
  void LogBlock(const std::string &AText) {
    Log("");
    Log(AText);
    Log("");
  }
  // A line from any thread, handed to the main thread.
  void Note(const std::string &AText) {
    Synchronize([this, &AText] { Log(AText); });
  }
};

// An adapter's identity text, the name of the input it serves: its address
// as unsigned decimal text.
inline std::string AdapterIdentityText(const void *AAdapter) {
  return std::to_string(reinterpret_cast<uintptr_t>(AAdapter));
}

} // namespace ostrelix
