#include "Threads.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostrelix {

TThreadID CurrentThreadID() { return static_cast<TThreadID>(::syscall(SYS_gettid)); }

namespace {

std::atomic<TThreadID> &MainIDRef() {
  static std::atomic<TThreadID> ID{CurrentThreadID()};
  return ID;
}
// Capture the initialising thread at static-initialisation time.
const TThreadID InitialMainID = MainIDRef().load();

struct TSyncCall {
  std::function<void()> Proc;
  bool Done = false;
  std::exception_ptr Error;
};

// The queue of calls waiting for the main thread. Lock order: SyncLock alone;
// no call runs while it is held.
std::mutex SyncLock;
std::condition_variable SyncQueued;  // main thread waits for work
std::condition_variable SyncDone;    // callers wait for their call
std::deque<std::shared_ptr<TSyncCall>> SyncQueue;
TWakeMainThreadHook WakeHook;        // guarded by SyncLock

} // namespace

TThreadID MainThreadID() { return MainIDRef().load(); }
void SetMainThreadID(TThreadID AID) { MainIDRef().store(AID); }
bool IsMainThread() { return CurrentThreadID() == MainThreadID(); }

void SetWakeMainThread(TWakeMainThreadHook AHook) {
  std::lock_guard<std::mutex> Guard(SyncLock);
  WakeHook = std::move(AHook);
}

void Synchronize(const std::function<void()> &AProc) {
  if (IsMainThread()) {
    AProc();
    return;
  }
  auto Call = std::make_shared<TSyncCall>();
  Call->Proc = AProc;
  TWakeMainThreadHook Hook;
  {
    std::lock_guard<std::mutex> Guard(SyncLock);
    SyncQueue.push_back(Call);
    Hook = WakeHook;
  }
  SyncQueued.notify_all();
  if (Hook)
    Hook();
  std::unique_lock<std::mutex> Guard(SyncLock);
  SyncDone.wait(Guard, [&] { return Call->Done; });
  if (Call->Error)
    std::rethrow_exception(Call->Error);
}

bool CheckSynchronize(uint32_t ATimeoutMs) {
  if (!IsMainThread())
    return false;
  std::deque<std::shared_ptr<TSyncCall>> Batch;
  {
    std::unique_lock<std::mutex> Guard(SyncLock);
    if (SyncQueue.empty() && ATimeoutMs > 0)
      SyncQueued.wait_for(Guard, std::chrono::milliseconds(ATimeoutMs),
                          [] { return !SyncQueue.empty(); });
    Batch.swap(SyncQueue);
  }
  for (auto &Call : Batch) {
    try {
      Call->Proc();
    } catch (...) {
      Call->Error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> Guard(SyncLock);
      Call->Done = true;
    }
    SyncDone.notify_all();
  }
  return !Batch.empty();
}

TThread::TThread(std::string AName) : FName(std::move(AName)) {}

TThread::~TThread() {
  if (!FFreeOnTerminate)
    TerminateAndWait();
}

void TThread::Start() {
  if (FStarted)
    return;
  FStarted = true;
  FThread = std::thread([this] { Run(); });
  if (FFreeOnTerminate)
    FThread.detach();
}

void TThread::Run() {
  FThreadID = CurrentThreadID();
  // Kernel thread names are limited to 15 characters.
  pthread_setname_np(pthread_self(), FName.substr(0, 15).c_str());
  try {
    Execute();
  } catch (const std::exception &E) {
    FFatalException = E.what();
  } catch (...) {
    FFatalException = "unknown exception";
  }
  if (FFreeOnTerminate) {
    delete this;
    return;
  }
  FFinished = true;
  FFinishedEvent.SetEvent();
}

void TThread::WaitFor() {
  if (!FStarted || FFreeOnTerminate)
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
