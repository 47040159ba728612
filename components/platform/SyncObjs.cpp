#include "SyncObjs.h"

#include <chrono>

namespace ostrelix {

void TEvent::SetEvent() {
  // Notify under the lock: a waiter may destroy the event as soon as it sees
  // it set, and it cannot see it before the lock is released.
  std::lock_guard<std::mutex> Guard(FLock);
  FSignaled = true;
  if (FManualReset)
    FCond.notify_all();
  else
    FCond.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> Guard(FLock);
  FSignaled = false;
}

bool TEvent::IsSet() {
  std::lock_guard<std::mutex> Guard(FLock);
  return FSignaled;
}

TWaitResult TEvent::WaitFor(uint32_t ATimeoutMs) {
  std::unique_lock<std::mutex> Guard(FLock);
  auto Ready = [this] { return FSignaled; };
  if (ATimeoutMs == INFINITE)
    FCond.wait(Guard, Ready);
  else if (!FCond.wait_for(Guard, std::chrono::milliseconds(ATimeoutMs), Ready))
    return TWaitResult::wrTimeout;
  if (!FManualReset)
    FSignaled = false;
  return TWaitResult::wrSignaled;
}

} // namespace ostrelix
