// Thread start and failure reporting, and handing queued main-thread calls
// back when delivery is switched off. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/MyUtils.h"
#include "platform/Classes.h"
#include "platform/SyncObjs.h"
#include "platform/Threads.h"

namespace ostrelix {
namespace {

// Counts its own deletion, which a self-freeing thread does in its thread.
class TShortThread : public TThread {
public:
  TShortThread(std::atomic<int> &AFreed, TEvent &AAllFreed, int ATotal)
      : TThread("test-short"), FFreed(AFreed), FAllFreed(AAllFreed), FTotal(ATotal) {
    SetFreeOnTerminate(true);
  }
  ~TShortThread() override {
    if (++FFreed == FTotal)
      FAllFreed.SetEvent();
  }

protected:
  void Execute() override {}

private:
  std::atomic<int> &FFreed;
  TEvent &FAllFreed;
  const int FTotal;
};

// A thread that ends at once frees itself before or while Start returns; the
// start must not touch the object after the thread may have deleted it.
TEST(ThreadTest, SelfFreeingThreadsAllEnd_WhenTwoThousandShortOnesStart) {
  constexpr int Total = 2000;
  std::atomic<int> Freed{0};
  TEvent AllFreed(true, false);
  for (int I = 0; I < Total; ++I)
    (new TShortThread(Freed, AllFreed, Total))->Start();
  ASSERT_EQ(AllFreed.WaitFor(120000), TWaitResult::wrSignaled) << Freed.load() << " freed";
  EXPECT_EQ(Freed.load(), Total);
}

// Reports a failure of Execute through the hook, as a component's worker does.
class TReportingThread : public TThread {
public:
  TReportingThread(std::string &AReported, TEvent &ADone, bool AFreeOnTerminate)
      : TThread("test-fail"), FReported(AReported), FDone(ADone) {
    SetFreeOnTerminate(AFreeOnTerminate);
  }

protected:
  void Execute() override { throw Exception("worker failed"); }
  void DoFatalException(const std::string &AMessage) override {
    FReported = AMessage + " in " + (CurrentThreadID() == ThreadID() ? "worker" : "other");
    FDone.SetEvent();
  }

private:
  std::string &FReported;
  TEvent &FDone;
};

TEST(ThreadTest, DoFatalException_ReportsFailureInWorker_WhetherSelfFreeingOrAwaited) {
  for (const bool FreeOnTerminate : {true, false}) {
    SCOPED_TRACE(FreeOnTerminate);
    std::string Reported;
    TEvent Done(true, false);
    auto *Worker = new TReportingThread(Reported, Done, FreeOnTerminate);
    Worker->Start();
    ASSERT_EQ(Done.WaitFor(60000), TWaitResult::wrSignaled);
    if (!FreeOnTerminate) {
      Worker->WaitFor();
      EXPECT_EQ(Worker->FatalException(), ""); // the override reported instead
      delete Worker;
    }
    EXPECT_EQ(Reported, "worker failed in worker");
  }
}

// Serves a call queued from another thread while the process ends: static
// destructors (a component module's shutdown) still wait for threads that
// need the main thread, after the main thread's thread-local objects are gone.
class TServeAtExit {
public:
  ~TServeAtExit() {
    std::atomic<bool> Ran{false};
    std::thread Caller([&] { Synchronize([&] { Ran = true; }); });
    while (!Ran)
      CheckSynchronize(5);
    Caller.join();
  }
};

TEST(ThreadTest, MainThreadServesCalls_WhileTheProcessEnds) {
  // Made on first use, so it goes before the delivery's own statics. What
  // it checks happens at exit: the process must end cleanly (the sanitizer
  // passes catch a use of the thread's destroyed bookkeeping).
  static TServeAtExit ServeAtExit;
  std::atomic<bool> Ran{false};
  std::thread Caller([&] { Synchronize([&] { Ran = true; }); });
  while (!Ran)
    CheckSynchronize(5);
  Caller.join();
  EXPECT_TRUE(Ran);
}

} // namespace
} // namespace ostrelix
