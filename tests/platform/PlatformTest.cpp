/*
 * Exercises calls that workers hand to the main thread, the thread wrapper, events and locks,
 * component ownership, assertion messages and a few string and file helpers. In the first tests
 * the test body plays the main thread: queued calls run while it is in CheckSynchronize or in a
 * worker's WaitFor, so a body blocked in some other way would leave its worker stuck. Plain
 * variables that a worker writes are read after WaitFor has returned; state that is shared while
 * both threads run is atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "foundation/MyUtils.h"
#include "platform/Classes.h"
#include "platform/SyncObjs.h"
#include "platform/Threads.h"

namespace ostrelix {
namespace {

TEST(CallInMainThreadTest, EveryCallRunsOnceInMainThread_WhenEightThreadsCallAtOnce) {
  constexpr int ThreadCount = 8;
  constexpr int CallsPerThread = 200;
  // One counter for each call, so a lost or doubled call is found by its index: call 5 of thread 3
  // counts in slot 3 * 200 + 5 = 605.
  std::vector<std::atomic<int>> Runs(ThreadCount * CallsPerThread);
  std::atomic<int> WrongThread{0};
  std::atomic<int> Finished{0};
  std::vector<std::unique_ptr<TAnonymousThread>> Threads;
  for (int T = 0; T < ThreadCount; ++T) {
    // T is captured by value, since the loop moves on while the thread runs.
    Threads.push_back(std::make_unique<TAnonymousThread>(
        [&, T](TAnonymousThread &) {
          for (int C = 0; C < CallsPerThread; ++C)
            CallInMainThread([&, T, C] {
              if (!IsMainThread())
                ++WrongThread;
              ++Runs[T * CallsPerThread + C];
            });
          ++Finished;
        },
        "test-caller"));
    Threads.back()->Start();
  }
  // Serve the queue until the last worker is through. The timeout lets Finished be checked again
  // even when no call arrives.
  while (Finished.load() < ThreadCount)
    CheckSynchronize(10);
  for (auto &T : Threads)
    T->WaitFor();
  EXPECT_EQ(WrongThread.load(), 0);
  for (size_t I = 0; I < Runs.size(); ++I)
    ASSERT_EQ(Runs[I].load(), 1) << "call " << I;
}

TEST(SynchronizeTest, WakeHookIsCalled_WhenACallIsQueued) {
  std::atomic<int> Wakes{0};
  SetWakeMainThread([&] { ++Wakes; });
  std::atomic<bool> Ran{false};
  TAnonymousThread Worker([&](TAnonymousThread &) { Synchronize([&] { Ran = true; }); });
  Worker.Start();
  // A toolkit would run CheckSynchronize from its event loop once woken.
  while (!Ran.load()) {
    // Calls are served only after the hook has fired, so polling alone cannot make the test pass.
    if (Wakes.load() > 0)
      CheckSynchronize(0);
  }
  Worker.WaitFor();
  // The hook refers to the local Wakes, so it is removed before that goes out of scope, and after
  // the worker has ended.
  SetWakeMainThread(nullptr);
  EXPECT_EQ(Wakes.load(), 1);
}

TEST(SynchronizeTest, ExceptionReachesCaller_AndWaitForServesQueuedCalls) {
  std::string Caught;
  TAnonymousThread Worker([&](TAnonymousThread &) {
    // The lambda throws in the main thread, yet the exception surfaces here, out of the worker's
    // own Synchronize.
    try {
      Synchronize([] { throw Exception("from main"); });
    } catch (const Exception &E) {
      Caught = E.what();
    }
  });
  Worker.Start();
  // WaitFor from the main thread must run the worker's queued call, or both
  // would wait for ever.
  Worker.WaitFor();
  EXPECT_EQ(Caught, "from main");
}

// An exception leaving a bare std::thread would end the process. Here its text is kept in
// FatalException and the thread still counts as finished.
TEST(ThreadTest, ExceptionInExecute_IsCaughtAtThreadBoundary) {
  TAnonymousThread Worker([](TAnonymousThread &) { throw Exception("worker failed"); });
  Worker.Start();
  Worker.WaitFor();
  EXPECT_TRUE(Worker.Finished());
  EXPECT_EQ(Worker.FatalException(), "worker failed");
}

TEST(EventTest, AutoResetLetsOneWaiterThrough_ManualResetStaysSet) {
  TEvent Auto(false, false);
  EXPECT_EQ(Auto.WaitFor(0), TWaitResult::wrTimeout);
  Auto.SetEvent();
  EXPECT_EQ(Auto.WaitFor(0), TWaitResult::wrSignaled);
  // The successful wait before this one used up the signal.
  EXPECT_EQ(Auto.WaitFor(0), TWaitResult::wrTimeout);

  TEvent Manual(true, false);
  Manual.SetEvent();
  EXPECT_EQ(Manual.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(Manual.WaitFor(0), TWaitResult::wrSignaled);
  Manual.ResetEvent();
  EXPECT_EQ(Manual.WaitFor(0), TWaitResult::wrTimeout);

  TEvent Crossed(true, false);
  TAnonymousThread Setter([&](TAnonymousThread &) { Crossed.SetEvent(); });
  Setter.Start();
  EXPECT_EQ(Crossed.WaitFor(INFINITE), TWaitResult::wrSignaled);
}

TEST(CriticalSectionTest, IsReentrant) {
  TCriticalSection Lock;
  Lock.Enter();
  EXPECT_TRUE(Lock.TryEnter());
  Lock.Leave();
  Lock.Leave();
  // Another thread has to try, because the first one could re-enter even with a level still held.
  // Success here shows that both Leave calls were needed and counted.
  std::atomic<bool> Got{false};
  TAnonymousThread Other([&](TAnonymousThread &) {
    Got = Lock.TryEnter();
    if (Got)
      Lock.Leave();
  });
  Other.Start();
  Other.WaitFor();
  EXPECT_TRUE(Got);
}

// Counts destructions in the caller's variable, which must outlive the component.
class TCountedComponent : public TComponent {
public:
  TCountedComponent(TComponent *AOwner, int &ACounter) : TComponent(AOwner), FCounter(ACounter) {}
  ~TCountedComponent() override { ++FCounter; }

private:
  int &FCounter;
};

TEST(ComponentTest, OwnerFreesOwned_AndEarlyFreeUnregisters) {
  int Freed = 0;
  {
    TComponent Owner;
    new TCountedComponent(&Owner, Freed);
    auto *Early = new TCountedComponent(&Owner, Freed);
    EXPECT_EQ(Owner.ComponentCount(), 2);
    // The owner must forget this child now, or it would delete it again at the end of the scope
    // and the final count would not be 2.
    delete Early;
    EXPECT_EQ(Owner.ComponentCount(), 1);
    EXPECT_EQ(Freed, 1);
  }
  EXPECT_EQ(Freed, 2);
}

// rfind with position 0 matches only at the start of the text, so the line number that follows may
// change freely.
TEST(AssertTest, MessageNamesModuleAndLine) {
  try {
    OSTRELIX_ASSERT(1 + 1 == 3);
    FAIL();
  } catch (const EAssertionFailed &E) {
    EXPECT_EQ(std::string(E.what()).rfind("Assertion failure (PlatformTest.cpp, line ", 0), 0u)
        << E.what();
  }
  try {
    OSTRELIX_ASSERT_MSG(false, "Allow only one.");
    FAIL();
  } catch (const EAssertionFailed &E) {
    EXPECT_EQ(std::string(E.what()).rfind("Allow only one. (PlatformTest.cpp, line ", 0), 0u)
        << E.what();
  }
}

TEST(MyUtilsTest, SplitAt_TakesHeadAndOptionallyKeepsTail) {
  struct TCase {
    std::string Text, Sep;
    bool Remove;
    std::string Head, Rest;
  };
  const TCase Cases[] = {
      {"a:b:c", ":", true, "a", "b:c"},  {"a:b:c", ":", false, "a", "a:b:c"},
      {"abc", ":", true, "abc", ""},     {"abc", ":", false, "abc", "abc"},
      {":x", ":", true, "", "x"},        {"", ":", true, "", ""},
      {"k==v", "==", true, "k", "v"},
  };
  for (const auto &C : Cases) {
    // SplitAt changes its argument: with Remove the head and the first separator are cut off,
    // otherwise the text stays whole. Without a separator the whole text is the head.
    std::string Text = C.Text;
    EXPECT_EQ(SplitAt(Text, C.Sep, C.Remove), C.Head) << C.Text;
    EXPECT_EQ(Text, C.Rest) << C.Text;
  }
}

TEST(MyUtilsTest, FileHelpers) {
  EXPECT_EQ(FileSizeOnDisk("/no/such/file"), -1);
  EXPECT_EQ(FileSizeOnDisk(""), -1);
  // Either term may be -1 as long as the other file is larger than one byte.
  EXPECT_GT(FileSizeOnDisk("/proc/self/exe") + FileSizeOnDisk(ProgramFolder() + "test_platform"),
            0);
  EXPECT_EQ(ProgramFolder().back(), '/');
  EXPECT_TRUE(DirectoryExists(ProgramFolder()));
}

} // namespace
} // namespace ostrelix
