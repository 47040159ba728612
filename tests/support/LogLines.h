// A recorder of every log line, shared by the tests of several components.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/FFLog.h"

namespace ostrelix::test {

// Every log line, delivered at once in the logging thread.
class TLogLines {
public:
  TLogLines() {
    TVERaveru *Logger = GetLogger();
    Logger->SetLogLevel(llInfo);
    Logger->SetSynchronous(true);
    Logger->SetTriggerEventInMainThread(false);
    Logger->SetOnLog([this](TObject *, int, TLogLevel ALevel, const std::string &AMsg) {
      std::lock_guard<std::mutex> Guard(FLock);
      FLines.push_back({ALevel, AMsg});
    });
  }
  ~TLogLines() { GetLogger()->SetOnLog(nullptr); }
  int Count(const std::string &AText) {
    std::lock_guard<std::mutex> Guard(FLock);
    int N = 0;
    for (const auto &L : FLines)
      N += L.second.find(AText) != std::string::npos;
    return N;
  }
  // The lines holding AText, in the order they were logged.
  std::vector<std::string> Matching(const std::string &AText) {
    std::lock_guard<std::mutex> Guard(FLock);
    std::vector<std::string> Found;
    for (const auto &L : FLines)
      if (L.second.find(AText) != std::string::npos)
        Found.push_back(L.second);
    return Found;
  }
  bool Has(const std::string &AText, TLogLevel ALevel) {
    std::lock_guard<std::mutex> Guard(FLock);
    for (const auto &L : FLines)
      if (L.first == ALevel && L.second.find(AText) != std::string::npos)
        return true;
    return false;
  }

private:
  std::mutex FLock;
  std::vector<std::pair<TLogLevel, std::string>> FLines;
};

} // namespace ostrelix::test
