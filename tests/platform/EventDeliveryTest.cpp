// Raising events through TEventSlot::Raise: the thread a handler runs in as
// the component chooses, handlers that detach their event or destroy its
// owner from the main thread, failures reported with the event's name, the
// inside-handler mark, calls of a serial event one at a time and those of a
// hook in parallel, and the wait that would never end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Events.h"
#include "platform/SyncObjs.h"
#include "platform/Threads.h"

namespace ostrelix {
namespace {

// A component with one event and one hook, its thread choice switchable.
class TSource : public TEventSource {
public:
  explicit TSource(bool AInMain) : FInMain(AInMain) {}
  bool EventsInMainThread() const override { return FInMain; }
  void EventHandlerFailed(const char *AEvent, const std::string &AMessage) override {
    Failures.push_back(std::string(AEvent) + ": " + AMessage);
  }
  std::atomic<bool> FInMain;
  std::vector<std::string> Failures;
  TEventSlot<void(int)> OnEvent{this, "OnEvent"};
  TEventSlot<void(int)> OnSerial{this, "OnSerial", TEventThread::Owner, true};
  TEventSlot<void(int)> OnHook{this, "OnHook", TEventThread::Raiser};
};

// Runs AProc in a worker while the main thread serves queued calls; true
// when the worker finished within a minute.
bool RunInWorkerServing(const std::function<void()> &AProc) {
  std::atomic<bool> Done{false};
  std::thread Worker([&] {
    AProc();
    Done = true;
  });
  for (int I = 0; I < 6000 && !Done; ++I)
    CheckSynchronize(10);
  const bool Finished = Done;
  if (!Finished) // let the test end: the worker may wait for us
    while (!Done)
      CheckSynchronize(10);
  Worker.join();
  return Finished;
}

TEST(EventDeliveryTest, HandlerRunsWhereTheSourceChooses_HooksAlwaysInTheRaiser) {
  struct TCase {
    bool InMain;
    bool Hook;
    bool ExpectMain;
  };
  for (const TCase &C : {TCase{true, false, true}, TCase{false, false, false},
                         TCase{true, true, false}, TCase{false, true, false}}) {
    SCOPED_TRACE(testing::Message() << "main " << C.InMain << " hook " << C.Hook);
    TSource Source(C.InMain);
    auto &Slot = C.Hook ? Source.OnHook : Source.OnEvent;
    std::atomic<TThreadID> RanIn{0};
    std::atomic<bool> Inside{false};
    Slot.Set([&](int) {
      RanIn = CurrentThreadID();
      Inside = Source.InsideHandler();
    });
    TThreadID Raiser = 0;
    TRaised Result = TRaised::None;
    ASSERT_TRUE(RunInWorkerServing([&] {
      Raiser = CurrentThreadID();
      Result = Slot.Raise(1);
    }));
    EXPECT_EQ(Result, TRaised::Done);
    EXPECT_EQ(RanIn.load(), C.ExpectMain ? MainThreadID() : Raiser);
    EXPECT_TRUE(Inside);
    EXPECT_FALSE(Source.InsideHandler());
  }
}

// The handler runs in the main thread for a worker that waits for it: it
// detaches its own event, or destroys the event's owner; neither waits for
// the worker, and the worker's raise touches nothing freed afterwards.
TEST(EventDeliveryTest, MainThreadHandlerDetachesOrDestroysItsOwner_WithoutDeadlock) {
  for (const bool Destroy : {false, true}) {
    SCOPED_TRACE(Destroy);
    auto Source = std::make_unique<TSource>(true);
    TSource *Raised = Source.get();
    std::atomic<int> Calls{0};
    Source->OnEvent.Set([&](int) {
      ++Calls;
      if (Destroy)
        Source.reset();
      else
        Source->OnEvent.Clear();
      // Reported to a live owner, never to a freed one.
      throw std::runtime_error("after detaching");
    });
    TRaised First = TRaised::None, Second = TRaised::Done;
    ASSERT_TRUE(RunInWorkerServing([&] {
      First = Raised->OnEvent.Raise(1);
      if (!Destroy)
        Second = Raised->OnEvent.Raise(2);
    }));
    EXPECT_EQ(Calls.load(), 1);
    EXPECT_EQ(First, TRaised::Failed);
    if (!Destroy) {
      EXPECT_EQ(Second, TRaised::None);
      EXPECT_EQ(Source->Failures, std::vector<std::string>{"OnEvent: after detaching"});
    }
  }
}

TEST(EventDeliveryTest, HandlerFailure_IsReportedWithTheEventsName_AndTheNextCallRuns) {
  for (const bool InMain : {false, true}) {
    TSource Source(InMain);
    int Calls = 0;
    Source.OnEvent.Set([&](int AValue) {
      ++Calls;
      if (AValue == 1)
        throw std::runtime_error("bad value");
    });
    std::vector<TRaised> Results;
    ASSERT_TRUE(RunInWorkerServing([&] {
      Results.push_back(Source.OnEvent.Raise(1));
      Results.push_back(Source.OnEvent.Raise(2));
    }));
    EXPECT_EQ(Calls, 2);
    EXPECT_EQ(Results, (std::vector<TRaised>{TRaised::Failed, TRaised::Done}));
    EXPECT_EQ(Source.Failures, std::vector<std::string>{"OnEvent: bad value"});
  }
}

// Two threads raise at once: a hook's calls overlap (each waits until the
// other is inside), a serial event's never do.
TEST(EventDeliveryTest, SerialEventRunsOneAtATime_HookCallsRunInParallel) {
  for (const bool Serial : {false, true}) {
    SCOPED_TRACE(Serial);
    TSource Source(false);
    auto &Slot = Serial ? Source.OnSerial : Source.OnHook;
    std::atomic<int> Inside{0}, MostInside{0};
    Slot.Set([&](int) {
      const int Now = ++Inside;
      for (int Was = MostInside.load(); Was < Now && !MostInside.compare_exchange_weak(Was, Now);)
        ;
      // A hook waits (bounded) for the other call to come in; a serial
      // event only lingers, so that an overlap would show.
      for (int I = 0; I < (Serial ? 20 : 10000) && MostInside.load() < 2; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --Inside;
    });
    std::thread A([&] { Slot.Raise(1); });
    std::thread B([&] { Slot.Raise(2); });
    A.join();
    B.join();
    EXPECT_EQ(MostInside.load(), Serial ? 1 : 2);
  }
}

// A serial handler in a worker waits for the main thread, which raises the
// same event meanwhile: the main thread must not wait for the worker.
TEST(EventDeliveryTest, SerialEventRaisedByTheMainThreadItWaitsFor_DoesNotDeadlock) {
  TSource Source(false);
  std::atomic<int> Calls{0};
  Source.OnSerial.Set([&](int AValue) {
    ++Calls;
    if (AValue == 1)
      Synchronize([&] { Source.OnSerial.Raise(2); });
  });
  ASSERT_TRUE(RunInWorkerServing([&] { Source.OnSerial.Raise(1); }));
  EXPECT_EQ(Calls.load(), 2);
}

TEST(EventDeliveryTest, WaitsForThisThread_IsTrueOnlyForItselfAndTheCallerItServes) {
  EXPECT_TRUE(WaitsForThisThread(CurrentThreadID()));
  std::atomic<bool> InCall{false}, Other{true};
  TThreadID Worker = 0;
  ASSERT_TRUE(RunInWorkerServing([&] {
    Worker = CurrentThreadID();
    Synchronize([&] {
      InCall = WaitsForThisThread(Worker);
      Other = WaitsForThisThread(Worker + 1000000);
    });
  }));
  EXPECT_TRUE(InCall);
  EXPECT_FALSE(Other);
  EXPECT_FALSE(WaitsForThisThread(Worker));
}

// Two calls queued together: the first waits (serving main-thread calls)
// until the second has started. The second must be served from inside the
// first, whichever comes first.
TEST(EventDeliveryTest, CallThatWaitsInTheMainThread_ServesTheCallQueuedBehindIt) {
  std::atomic<bool> Started[2] = {false, false};
  std::atomic<bool> SawOther[2] = {false, false};
  std::atomic<int> Queued{0};
  const auto Call = [&](int AMe) {
    ++Queued;
    Synchronize([&, AMe] {
      Started[AMe] = true;
      const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!Started[1 - AMe] && std::chrono::steady_clock::now() < Deadline)
        CheckSynchronize(5);
      SawOther[AMe] = Started[1 - AMe].load();
    });
  };
  std::thread First(Call, 0), Second(Call, 1);
  while (Queued < 2)
    std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50)); // both in the queue
  while (!Started[0] || !Started[1])
    CheckSynchronize(5);
  First.join();
  Second.join();
  EXPECT_TRUE(SawOther[0]);
  EXPECT_TRUE(SawOther[1]);
}

} // namespace
} // namespace ostrelix
