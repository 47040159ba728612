// Safe delivery of one component event: the application's handler and the
// bookkeeping that keeps it from running after it has been detached or its
// owner has gone. The logger's OnLog uses it; every component event that is
// raised outside the owner's thread should.
//
// Threads: the owner's thread (normally the main one) sets, clears and closes
// the handler; any thread raises the event (a worker, the log thread, or the
// main thread inside CallInMainThread). A call runs in the thread that
// acquired it.
//
// Guarantees: once Set (a new handler or none) or Close has returned, no call
// of an earlier handler starts, and none still runs in another thread: they
// wait for calls in progress. A call running in the detaching thread itself
// (a handler that detaches or destroys its own event) is not waited for. While
// the main thread waits it keeps running queued main-thread calls, so a handler
// that waits for the main thread cannot deadlock the detach.
//
// Locks: the slot's lock is a leaf; no handler runs under it. A caller may
// hold its own lock while acquiring a call (to pin the owner it looked up),
// but must hold no lock that a running handler may take while it calls Set or
// Close.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "Threads.h"

namespace ostrelix {

template <typename TSignature> class TEventSlot;

template <typename... TArgs> class TEventSlot<void(TArgs...)> {
public:
  using THandler = std::function<void(TArgs...)>;

private:
  struct TRunning {
    std::thread::id Thread;
    uint64_t Generation; // of the handler being called
  };
  // Shared with the calls in flight, so a call that outlives its slot (its
  // handler destroyed the owner) still finds valid bookkeeping.
  struct TState {
    std::mutex Lock;
    std::condition_variable CallEnded;
    // Guarded by Lock.
    std::shared_ptr<const THandler> Handler;
    uint64_t Generation = 0; // counts handler changes
    bool Closed = false;
    std::list<TRunning> Running;
  };

public:
  // One pinned call of the handler, made by Acquire. While it exists, Set and
  // Close in other threads wait. Move-only; run it in the acquiring thread.
  class TCall {
  public:
    TCall() = default;
    TCall(TCall &&AOther) noexcept { *this = std::move(AOther); }
    TCall &operator=(TCall &&AOther) noexcept {
      if (this != &AOther) {
        End();
        FState = std::move(AOther.FState);
        FHandler = std::move(AOther.FHandler);
        FTicket = AOther.FTicket;
      }
      return *this;
    }
    TCall(const TCall &) = delete;
    TCall &operator=(const TCall &) = delete;
    ~TCall() { End(); }

    explicit operator bool() const { return FState != nullptr; }
    void operator()(TArgs... AArgs) const { (*FHandler)(std::forward<TArgs>(AArgs)...); }

  private:
    friend class TEventSlot;
    void End() {
      if (!FState)
        return;
      {
        std::lock_guard<std::mutex> Guard(FState->Lock);
        FState->Running.erase(FTicket);
      }
      FState->CallEnded.notify_all();
      FState.reset();
      FHandler.reset();
    }

    std::shared_ptr<TState> FState;
    std::shared_ptr<const THandler> FHandler;
    typename std::list<TRunning>::iterator FTicket{};
  };

  TEventSlot() = default;
  TEventSlot(const TEventSlot &) = delete;
  TEventSlot &operator=(const TEventSlot &) = delete;
  ~TEventSlot() { Close(); }

  // Replaces the handler (an empty one detaches) and waits until calls of
  // earlier handlers in other threads have ended. Ignored after Close.
  void Set(THandler AHandler) {
    auto Next = AHandler ? std::make_shared<const THandler>(std::move(AHandler)) : nullptr;
    std::unique_lock<std::mutex> Guard(FState->Lock);
    if (FState->Closed)
      return;
    FState->Handler = std::move(Next);
    WaitForEarlierCallsLocked(Guard);
  }
  void Clear() { Set(nullptr); }
  // Detaches for good: the owner calls it first thing in its destructor, so
  // that no call runs while the owner's fields go.
  void Close() {
    std::unique_lock<std::mutex> Guard(FState->Lock);
    FState->Closed = true;
    FState->Handler.reset();
    WaitForEarlierCallsLocked(Guard);
  }

  // A copy of the handler (empty when none), for the event's getter.
  THandler Get() const {
    std::lock_guard<std::mutex> Guard(FState->Lock);
    return FState->Handler ? *FState->Handler : THandler();
  }
  bool Assigned() const {
    std::lock_guard<std::mutex> Guard(FState->Lock);
    return FState->Handler != nullptr;
  }

  // Pins a call of the current handler; an empty call when there is none.
  TCall Acquire() {
    TCall Call;
    std::lock_guard<std::mutex> Guard(FState->Lock);
    if (!FState->Handler)
      return Call;
    Call.FTicket = FState->Running.insert(FState->Running.end(),
                                          {std::this_thread::get_id(), FState->Generation});
    Call.FState = FState;
    Call.FHandler = FState->Handler;
    return Call;
  }
  // Calls the handler in this thread; false when none is set.
  bool Invoke(TArgs... AArgs) {
    TCall Call = Acquire();
    if (!Call)
      return false;
    Call(std::forward<TArgs>(AArgs)...);
    return true;
  }

private:
  void WaitForEarlierCallsLocked(std::unique_lock<std::mutex> &AGuard) {
    const uint64_t Changed = ++FState->Generation;
    const std::thread::id Self = std::this_thread::get_id();
    TState &State = *FState;
    WaitServingMainThread(AGuard, State.CallEnded, [&State, Changed, Self] {
      for (const TRunning &R : State.Running)
        if (R.Generation < Changed && R.Thread != Self)
          return false;
      return true;
    });
  }

  const std::shared_ptr<TState> FState = std::make_shared<TState>();
};

} // namespace ostrelix
