// The thread class and main-thread delivery. TThread objects are started and
// waited for by their owner's thread; Synchronize may be called from any
// thread, and queued calls run only in the main thread inside CheckSynchronize.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

// Runs the queued calls; waits up to ATimeoutMs for one when none is queued.
// Main thread only (elsewhere it returns false). True when a call ran.
bool CheckSynchronize(uint32_t ATimeoutMs = 0);

// A toolkit's event loop registers a hook that makes it call CheckSynchronize
// soon; it is called from the thread that queued a call.
using TWakeMainThreadHook = std::function<void()>;
void SetWakeMainThread(TWakeMainThreadHook AHook);

// A worker thread. Derived classes override Execute and poll Terminated().
// Not started by the constructor: call Start(). A FreeOnTerminate thread
// deletes itself after Execute; others are joined by WaitFor or the
// destructor. Derived classes whose Execute uses their own fields must call
// TerminateAndWait() in their destructor, before those fields go.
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
  void SetFreeOnTerminate(bool AValue) { FFreeOnTerminate = AValue; }
  TThreadID ThreadID() const { return FThreadID; }
  const std::string &ThreadName() const { return FName; }
  // Text of an exception that escaped Execute (caught at the thread boundary).
  const std::string &FatalException() const { return FFatalException; }

protected:
  virtual void Execute() = 0;

private:
  void Run();

  std::string FName;
  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<TThreadID> FThreadID{0};
  bool FFreeOnTerminate = false;
  bool FStarted = false;
  TEvent FFinishedEvent{true, false};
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
