// How a component delivers its events, one way for every component: the
// handler is held in a TEventSlot and raised with Raise, which runs it in the
// main thread or in the raising thread as the component's TEventSource says
// (its TriggerEventInMainThread), acquires the handler in the thread that runs
// it, catches what the handler throws and hands the text to the component,
// which logs it with the event's name. No lock of the slot is held while a
// handler runs; the data a call carries belong to that call.
//
// Threads: the owner's thread (normally the main one) sets, clears and closes
// the handler; any thread raises the event (a worker, the log thread, a
// delivery thread). A call runs in the thread that acquired it: the raising
// thread, or the main thread when the event goes there (the raising thread
// then waits; a main thread that waits anywhere keeps serving such calls).
//
// Guarantees: once Set (a new handler or none) or Close has returned, no call
// of an earlier handler starts, and none still runs in another thread: they
// wait for calls in progress. A call running in the detaching thread itself
// (a handler that detaches or destroys its own event) is not waited for, nor
// is one whose thread waits for the detaching thread (a handler in the main
// thread that detaches the event it runs for). While the main thread waits it
// keeps running queued main-thread calls, so a handler that waits for the
// main thread cannot deadlock the detach.
//
// A component asks its TEventSource whether the calling thread runs one of
// its handlers (InsideHandler): its control calls then never wait for what
// that handler holds up (Stop with waiting returns once the stop is asked).
//
// Locks: the slot's lock is a leaf; no handler runs under it. A caller may
// hold its own lock while acquiring a call (to pin the owner it looked up),
// but must hold no lock that a running handler may take while it calls Set or
// Close, and none while it raises.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "Classes.h"
#include "Threads.h"

namespace ostrelix {

// The plain event of every component: Sender only.
using TNotifyEvent = std::function<void(TObject *Sender)>;

// The component side of its events: where events that follow the
// component's choice run, and where a handler's failure goes. Components
// derive from it (the base class of the media components does).
class TEventSource {
public:
  TEventSource() = default;
  TEventSource(const TEventSource &) = delete;
  TEventSource &operator=(const TEventSource &) = delete;
  virtual ~TEventSource() = default;

  // True: events raised outside the main thread run in it, the raiser
  // waiting. Read at every raise; any thread.
  virtual bool EventsInMainThread() const { return false; }
  // A handler of AEvent threw AMessage. Called in the thread that ran the
  // handler, while the component is still alive (its slot not closed);
  // usually logs "Error occurs %s event: %s".
  virtual void EventHandlerFailed(const char *AEvent, const std::string &AMessage);
  // True while the calling thread runs a handler of this source (also
  // further down, in a call the handler makes).
  bool InsideHandler() const;
};

// Marks the calling thread as running a handler of ASource for its lifetime.
class THandlerScope {
public:
  explicit THandlerScope(const TEventSource *ASource);
  ~THandlerScope();
  THandlerScope(const THandlerScope &) = delete;
  THandlerScope &operator=(const THandlerScope &) = delete;

private:
  const TEventSource *FSource;
};

// Where a slot's handler runs.
enum class TEventThread {
  Owner,  // the main thread when the source says so, else the raising thread
  Raiser, // always the raising thread (hooks: per-frame, thread-safe handlers)
};

// What Raise did.
enum class TRaised {
  None,   // no handler was set (or the slot was closed)
  Done,   // the handler ran and returned
  Failed, // the handler threw; the source was told
};

template <typename TSignature> class TEventSlot;

template <typename... TArgs> class TEventSlot<void(TArgs...)> {
public:
  using THandler = std::function<void(TArgs...)>;

private:
  struct TRunning {
    std::thread::id Thread;
    TThreadID ThreadID;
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

  // Copies of the slot's description for a call that outlives the slot.
  struct TDescription {
    TEventSource *Source = nullptr;
    const char *Name = "event";
    TEventThread Thread = TEventThread::Raiser;
    bool Serial = false;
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
  // AName is the event's name in failure texts ("OnProgress"). With
  // ASerial, calls in different threads run one at a time (a raise waits
  // for the call of another thread to end; never for one in its own thread
  // or in a thread that waits for it).
  TEventSlot(TEventSource *ASource, const char *AName, TEventThread AThread = TEventThread::Owner,
             bool ASerial = false)
      : FDescription{ASource, AName, AThread, ASerial} {}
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
  TCall Acquire() { return AcquireFrom(FState, false); }

  // Raises the event: runs the handler where the slot's description says,
  // acquiring it in that thread, with the handler's failure caught and handed
  // to the source. The arguments are the caller's and live through the call.
  // Touches nothing of the slot after the handler has started, so a handler
  // may destroy the slot's owner.
  TRaised Raise(TArgs... AArgs) {
    std::shared_ptr<TState> State = FState;
    const TDescription Description = FDescription;
    auto Run = [&]() -> TRaised {
      TCall Call = AcquireFrom(State, Description.Serial);
      if (!Call)
        return TRaised::None;
      THandlerScope Scope(Description.Source);
      std::string Failure;
      try {
        Call(std::forward<TArgs>(AArgs)...);
        return TRaised::Done;
      } catch (const std::exception &E) {
        Failure = E.what();
      } catch (...) {
        Failure = "unknown exception";
      }
      // The call still pins the slot: the source is alive unless the handler
      // itself closed the slot (destroyed its owner).
      if (Description.Source && !ClosedIn(*State))
        Description.Source->EventHandlerFailed(Description.Name, Failure);
      return TRaised::Failed;
    };
    if (Description.Thread == TEventThread::Owner && Description.Source &&
        Description.Source->EventsInMainThread() && !IsMainThread()) {
      if (!Assigned())
        return TRaised::None;
      TRaised Result = TRaised::None;
      RunInMainThreadIf(true, [&] { Result = Run(); });
      return Result;
    }
    return Run();
  }

  const char *Name() const { return FDescription.Name; }
  // Calls the handler in this thread; false when none is set.
  bool Invoke(TArgs... AArgs) {
    TCall Call = Acquire();
    if (!Call)
      return false;
    Call(std::forward<TArgs>(AArgs)...);
    return true;
  }

private:
  static bool ClosedIn(TState &AState) {
    std::lock_guard<std::mutex> Guard(AState.Lock);
    return AState.Closed;
  }

  // With ASerial, first waits until no call runs in a thread other than
  // this one and those waiting for it.
  static TCall AcquireFrom(const std::shared_ptr<TState> &AState, bool ASerial) {
    TCall Call;
    TState &State = *AState;
    std::unique_lock<std::mutex> Guard(State.Lock);
    if (ASerial) {
      const std::thread::id Self = std::this_thread::get_id();
      WaitServingMainThread(Guard, State.CallEnded, [&State, Self] {
        if (!State.Handler)
          return true;
        for (const TRunning &R : State.Running)
          if (R.Thread != Self && !WaitsForThisThread(R.ThreadID))
            return false;
        return true;
      });
    }
    if (!State.Handler)
      return Call;
    Call.FTicket = State.Running.insert(
        State.Running.end(), {std::this_thread::get_id(), CurrentThreadID(), State.Generation});
    Call.FState = AState;
    Call.FHandler = State.Handler;
    return Call;
  }

  void WaitForEarlierCallsLocked(std::unique_lock<std::mutex> &AGuard) {
    const uint64_t Changed = ++FState->Generation;
    const std::thread::id Self = std::this_thread::get_id();
    TState &State = *FState;
    WaitServingMainThread(AGuard, State.CallEnded, [&State, Changed, Self] {
      for (const TRunning &R : State.Running)
        if (R.Generation < Changed && R.Thread != Self && !WaitsForThisThread(R.ThreadID))
          return false;
      return true;
    });
  }

  const std::shared_ptr<TState> FState = std::make_shared<TState>();
  const TDescription FDescription;
};

// The slot for an event type declared as a std::function.
template <typename TEvent> struct TEventSlotFor;
template <typename... TArgs> struct TEventSlotFor<std::function<void(TArgs...)>> {
  using Type = TEventSlot<void(TArgs...)>;
};
template <typename TEvent> using TEventSlotOf = typename TEventSlotFor<TEvent>::Type;

} // namespace ostrelix
