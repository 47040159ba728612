#include "Threads.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <type_traits>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace ostrelix {

TThreadID CurrentThreadID() {
  return static_cast<TThreadID>(::syscall(SYS_gettid));
}

namespace {

std::atomic<TThreadID> &MainIDRef() {
  static std::atomic<TThreadID> ID{CurrentThreadID()};
  return ID;
}
// Capture the initialising thread at static-initialisation time.
const TThreadID InitialMainID = MainIDRef().load();

// One queued call. Proc and Caller are set before queueing; Done and Error
// are written by the main thread under SyncLock (Error before Done) and read
// by the caller under it.
struct TSyncCall {
  std::function<void()> Proc;
  TThreadID Caller = 0;    // the thread waiting for the call
  bool Done = false;
  std::exception_ptr Error;
};

// The queue of calls waiting for the main thread. Lock order: SyncLock alone;
// no call runs while it is held.
std::mutex SyncLock;
std::condition_variable SyncQueued; // main thread waits for work
std::condition_variable SyncDone;   // callers wait for their call
std::deque<std::shared_ptr<TSyncCall>> SyncQueue;
TWakeMainThreadHook WakeHook; // guarded by SyncLock

// The callers whose queued calls this thread is running, innermost last (a
// call may itself wait, and serve further calls meanwhile). Trivially
// destructible: the main thread's thread-local objects are destroyed before
// its static ones, whose destructors may still wait and serve calls.
struct TServedCallers {
  static constexpr size_t Capacity = 64; // deeper nesting is counted, not kept
  TThreadID Items[Capacity];
  size_t Count;

  void Push(TThreadID AID) {
    if (Count < Capacity)
      Items[Count] = AID;
    ++Count;
  }
  void Pop() { --Count; }
  bool Contains(TThreadID AID) const {
    for (size_t I = 0; I < Count && I < Capacity; ++I)
      if (Items[I] == AID)
        return true;
    return false;
  }
};
static_assert(std::is_trivially_destructible_v<TServedCallers>);
thread_local TServedCallers ServedCallers{};

// Queues AProc for the main thread and waits until it has run there.
void QueueAndWait(const std::function<void()> &AProc) {
  auto Call = std::make_shared<TSyncCall>();
  Call->Proc = AProc;
  Call->Caller = CurrentThreadID();
  TWakeMainThreadHook Hook;
  {
    std::lock_guard<std::mutex> Guard(SyncLock);
    SyncQueue.push_back(Call);
    Hook = WakeHook;
  }
  SyncQueued.notify_all();
  if (Hook)
    Hook();
  std::exception_ptr Error;
  {
    std::unique_lock<std::mutex> Guard(SyncLock);
    SyncDone.wait(Guard, [&] { return Call->Done; });
    Error = std::move(Call->Error); // the caller alone releases the exception
  }
  if (Error)
    std::rethrow_exception(Error);
}

} // namespace

TThreadID MainThreadID() {
  return MainIDRef().load();
}
void SetMainThreadID(TThreadID AID) {
  MainIDRef().store(AID);
}
bool IsMainThread() {
  return CurrentThreadID() == MainThreadID();
}

void SetWakeMainThread(TWakeMainThreadHook AHook) {
  std::lock_guard<std::mutex> Guard(SyncLock);
  WakeHook = std::move(AHook);
}

void Synchronize(const std::function<void()> &AProc) {
  if (IsMainThread())
    AProc();
  else
    QueueAndWait(AProc);
}

void RunInMainThreadIf(bool AInMainThread, const std::function<void()> &AProc) {
  if (AInMainThread)
    Synchronize(AProc);
  else
    AProc();
}

bool WaitsForThisThread(TThreadID AThread) {
  if (AThread == 0)
    return false;
  if (AThread == CurrentThreadID())
    return true;
  return ServedCallers.Contains(AThread);
}

bool CheckSynchronize(uint32_t ATimeoutMs) {
  if (!IsMainThread())
    return false;
  std::unique_lock<std::mutex> Guard(SyncLock);
  if (SyncQueue.empty() && ATimeoutMs > 0)
    SyncQueued.wait_for(Guard, std::chrono::milliseconds(ATimeoutMs),
                        [] { return !SyncQueue.empty(); });
  // The calls queued now, taken one at a time: a call that waits serves the
  // ones behind it from the queue (a batch taken out of it would stay
  // unserved until that call returned).
  size_t Left = SyncQueue.size();
  const bool Any = Left > 0;
  for (; Left > 0 && !SyncQueue.empty(); --Left) {
    std::shared_ptr<TSyncCall> Call = std::move(SyncQueue.front());
    SyncQueue.pop_front();
    Guard.unlock();
    ServedCallers.Push(Call->Caller);
    try {
      Call->Proc();
    } catch (...) {
      Call->Error = std::current_exception();
    }
    ServedCallers.Pop();
    Guard.lock();
    Call->Done = true;
    SyncDone.notify_all();
  }
  return Any;
}

TThread::TThread(std::string AName) : FName(std::move(AName)) {}

TThread::~TThread() {
  if (!FSelfFreeing)
    TerminateAndWait();
}

void TThread::Start() {
  if (FStarted)
    return;
  FStarted = true;
  FSelfFreeing = FFreeOnTerminate;
  // The new thread waits at a gate until FThread is assigned (and detached):
  // a self-freeing thread may delete this object as soon as it passes. The
  // gate is shared, so opening it touches nothing of this object.
  auto Gate = std::make_shared<TEvent>(true, false);
  FThread = std::thread([this, Gate] {
    Gate->WaitFor();
    Run();
  });
  if (FSelfFreeing)
    FThread.detach();
  Gate->SetEvent();
}

void TThread::Run() {
  FThreadID = CurrentThreadID();
  // Kernel thread names are limited to 15 characters.
  pthread_setname_np(pthread_self(), FName.substr(0, 15).c_str());
  bool Failed = true;
  std::string Failure;
  try {
    Execute();
    Failed = false;
  } catch (const std::exception &E) {
    Failure = E.what();
  } catch (...) {
    Failure = "unknown exception";
  }
  if (Failed) {
    try {
      DoFatalException(Failure);
    } catch (...) {
    }
  }
  if (FSelfFreeing) {
    delete this;
    return;
  }
  FFinished = true;
  FFinishedEvent.SetEvent();
}

void TThread::WaitFor() {
  if (!FStarted || FSelfFreeing)
    return;
  if (FThread.get_id() == std::this_thread::get_id())
    return;
  if (IsMainThread()) {
    while (FFinishedEvent.WaitFor(10) != TWaitResult::wrSignaled)
      CheckSynchronize(0);
  }
  if (FThread.joinable())
    FThread.join();
}

void TThread::TerminateAndWait() {
  Terminate();
  WaitFor();
}

} // namespace ostrelix
