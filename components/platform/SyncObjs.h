// Re-entrant critical section and manual/auto-reset events. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ostrelix {

// Re-entrant: the owning thread may enter again; each Enter needs a Leave.
class TCriticalSection {
public:
  void Enter() { FMutex.lock(); }
  void Leave() { FMutex.unlock(); }
  bool TryEnter() { return FMutex.try_lock(); }
  void Acquire() { Enter(); }
  void Release() { Leave(); }
  // Lockable, so std::lock_guard<TCriticalSection> works.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

private:
  std::recursive_mutex FMutex;
};

enum class TWaitResult { wrSignaled, wrTimeout };

constexpr uint32_t INFINITE = 0xFFFFFFFF;

// Manual-reset events stay set until ResetEvent; auto-reset events let one
// waiter through and clear themselves.
class TEvent {
public:
  explicit TEvent(bool AManualReset = true, bool AInitialState = false)
      : FManualReset(AManualReset), FSignaled(AInitialState) {}
  TEvent(const TEvent &) = delete;
  TEvent &operator=(const TEvent &) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits up to ATimeoutMs milliseconds (INFINITE waits for ever).
  TWaitResult WaitFor(uint32_t ATimeoutMs = INFINITE);
  bool IsSet();

private:
  const bool FManualReset;
  std::mutex FLock;
  std::condition_variable FCond;
  bool FSignaled; // guarded by FLock
};

} // namespace ostrelix
