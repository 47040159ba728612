// The thread class and main-thread delivery. TThread objects are started and
// waited for by their owner's thread; Synchronize may be called from any
// thread, and queued calls run only in the main thread inside CheckSynchronize.
// Whether a component's events go to the main thread is that component's own
// choice (its TriggerEventInMainThread); nothing switches it for the process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "SyncObjs.h"

namespace ostrelix {

using TThreadID = uint32_t;

// Kernel id of the calling thread (what debuggers and ps show).
TThreadID CurrentThreadID();
// The main thread is the one that initialised the library (static
// initialisation runs there); a program may name another one once at start.
TThreadID MainThreadID();
void SetMainThreadID(TThreadID AID);
bool IsMainThread();

// Runs AProc in the main thread. From the main thread it runs at once; from
// another thread it is queued, the main thread is woken, and the caller waits
// until the call has run. An exception raised by AProc is raised again in the
// caller.
void Synchronize(const std::function<void()> &AProc);

// Runs AProc through Synchronize when AInMainThread, else here: how each
// component delivers its events as its own TriggerEventInMainThread says.
void RunInMainThreadIf(bool AInMainThread, const std::function<void()> &AProc);

// True when waiting here for AThread could never end: AThread is the calling
// thread itself, or it is waiting in Synchronize for a call that the calling
// thread is running further up its stack (the main thread inside a handler
// delivered from AThread). Waits for a thread's end or stop ask this first.
bool WaitsForThisThread(TThreadID AThread);

// Runs the queued calls; waits up to ATimeoutMs for one when none is queued.
// Main thread only (elsewhere it returns false). True when a call ran.
bool CheckSynchronize(uint32_t ATimeoutMs = 0);

// Waits on ACondition (whose mutex AGuard holds) until APredicate is true.
// In the main thread it wakes every 10 ms to run queued main-thread calls
// (with AGuard released), so that the thread it waits for may itself be
// waiting for the main thread.
template <typename TPredicate>
void WaitServingMainThread(std::unique_lock<std::mutex> &AGuard,
                           std::condition_variable &ACondition, TPredicate APredicate) {
  if (!IsMainThread()) {
    ACondition.wait(AGuard, APredicate);
    return;
  }
  while (!APredicate()) {
    if (ACondition.wait_for(AGuard, std::chrono::milliseconds(10), APredicate))
      return;
    AGuard.unlock();
    CheckSynchronize(0);
    AGuard.lock();
  }
}

// A toolkit's event loop registers a hook that makes it call CheckSynchronize
// soon; it is called from the thread that queued a call.
using TWakeMainThreadHook = std::function<void()>;
void SetWakeMainThread(TWakeMainThreadHook AHook);

// A worker thread. Derived classes override Execute and poll Terminated().
// Not started by the constructor: call Start(). A FreeOnTerminate thread
// deletes itself after Execute; others are joined by WaitFor or the
// destructor. Derived classes whose Execute uses their own fields must call
// TerminateAndWait() in their destructor, before those fields go.
//
// Threads: the owner's thread calls Start, WaitFor, the setters and the
// destructor; Execute, DoFatalException and a self-freeing thread's deletion
// run in the new thread; Terminate and the getters are safe from any thread.
// FreeOnTerminate is read once, by Start: setting it later has no effect.
//
// Failures: an exception escaping Execute is caught at the thread boundary
// and handed to DoFatalException in the worker thread. The default keeps its
// text in FatalException(), which the owner reads after WaitFor; nobody can
// read it of a self-freeing thread, so such threads (and every thread whose
// failure must reach the application) override DoFatalException and report
// through their component's error path.
class TThread {
public:
  explicit TThread(std::string AName = "ostrelix");
  virtual ~TThread();
  TThread(const TThread &) = delete;
  TThread &operator=(const TThread &) = delete;

  void Start();
  void Terminate() { FTerminated = true; }
  bool Terminated() const { return FTerminated; }
  bool Finished() const { return FFinished; }
  // Waits for Execute to end. From the main thread it keeps serving
  // Synchronize calls meanwhile, so a worker waiting on the main thread
  // cannot deadlock it.
  void WaitFor();
  void TerminateAndWait();

  bool FreeOnTerminate() const { return FFreeOnTerminate; }
  // Before Start only.
  void SetFreeOnTerminate(bool AValue) { FFreeOnTerminate = AValue; }
  TThreadID ThreadID() const { return FThreadID; }
  const std::string &ThreadName() const { return FName; }
  // Text of an exception that escaped Execute, kept by the default
  // DoFatalException. Read it after WaitFor has returned.
  const std::string &FatalException() const { return FFatalException; }

protected:
  virtual void Execute() = 0;
  // Called in the worker thread with the text of an exception that escaped
  // Execute. An exception escaping this hook is dropped.
  virtual void DoFatalException(const std::string &AMessage) { FFatalException = AMessage; }

private:
  void Run();

  // Owner's thread (FThreadID, FFinished and FTerminated are shared).
  std::string FName;
  std::thread FThread;
  bool FFreeOnTerminate = false;
  bool FSelfFreeing = false; // FreeOnTerminate as Start found it
  bool FStarted = false;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<TThreadID> FThreadID{0};
  TEvent FFinishedEvent{true, false};
  // Written by the worker thread before FFinishedEvent is set.
  std::string FFatalException;
};

// A thread running a function; handy for tests and short-lived helpers.
class TAnonymousThread : public TThread {
public:
  TAnonymousThread(std::function<void(TAnonymousThread &)> AProc, std::string AName = "ostrelix")
      : TThread(std::move(AName)), FProc(std::move(AProc)) {}
  ~TAnonymousThread() override { TerminateAndWait(); }

protected:
  void Execute() override { FProc(*this); }

private:
  std::function<void(TAnonymousThread &)> FProc;
};

} // namespace ostrelix
