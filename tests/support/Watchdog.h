// Ends the test process with a case's name when the case does not come back
// in time: a hang in a table of control calls names its row instead of
// running into ctest's timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace ostrelix::test {

class TWatchdog {
public:
  TWatchdog(std::string AName, int ASeconds) : FName(std::move(AName)) {
    FThread = std::thread([this, ASeconds] {
      std::unique_lock<std::mutex> Guard(FLock);
      if (!FDone.wait_for(Guard, std::chrono::seconds(ASeconds), [this] { return FEnded; })) {
        std::fprintf(stderr, "HANG: %s did not come back\n", FName.c_str());
        std::abort();
      }
    });
  }
  ~TWatchdog() {
    {
      std::lock_guard<std::mutex> Guard(FLock);
      FEnded = true;
    }
    FDone.notify_all();
    FThread.join();
  }
  TWatchdog(const TWatchdog &) = delete;
  TWatchdog &operator=(const TWatchdog &) = delete;

private:
  std::string FName;
  std::mutex FLock;
  std::condition_variable FDone;
  bool FEnded = false;
  std::thread FThread;
};

} // namespace ostrelix::test
