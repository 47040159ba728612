// The event-delivery slot and the live-object registry: detaching, closing
// and destroying while a call runs in another thread, re-entrant detaching,
// and reporters that are destroyed before their pointer is used.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "foundation/MyUtils.h"
#include "platform/Classes.h"
#include "platform/Events.h"
#include "platform/SyncObjs.h"
#include "platform/Threads.h"

namespace ostrelix {
namespace {

using TIntSlot = TEventSlot<void(int)>;

// A handler call that holds until released, run in its own thread.
struct THeldCall {
  TEvent Entered{true, false};
  TEvent Release{true, false};
  std::atomic<bool> Finished{false};
  std::function<void(int)> Handler() {
    return [this](int) {
      Entered.SetEvent();
      Release.WaitFor(60000);
      Finished = true;
    };
  }
  // Releases the call a little later from yet another thread, so that a
  // detach that wrongly returns at once is seen returning before the end.
  std::thread ReleaseSoon() {
    return std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Release.SetEvent();
    });
  }
};

TEST(EventSlotTest, DetachWaitsForCallInOtherThread_AndNoOldCallStartsAfter) {
  using TSlotPtr = std::unique_ptr<TIntSlot>;
  enum TDetach { Clear, Replace, Close, Destroy };
  for (const TDetach Detach : {Clear, Replace, Close, Destroy}) {
    SCOPED_TRACE(Detach);
    TSlotPtr Slot = std::make_unique<TIntSlot>();
    THeldCall Held;
    std::atomic<int> NewCalls{0};
    Slot->Set(Held.Handler());
    TIntSlot *Raised = Slot.get();
    std::thread Raiser([&] { Raised->Invoke(1); });
    ASSERT_EQ(Held.Entered.WaitFor(60000), TWaitResult::wrSignaled);
    std::thread Releaser = Held.ReleaseSoon();
    switch (Detach) {
    case Clear:
      Slot->Clear();
      break;
    case Replace:
      Slot->Set([&](int) { ++NewCalls; });
      break;
    case Close:
      Slot->Close();
      break;
    case Destroy:
      Slot.reset();
      break;
    }
    EXPECT_TRUE(Held.Finished.load()) << "detach returned while the old handler ran";
    Releaser.join();
    Raiser.join();
    if (Slot) {
      EXPECT_EQ(Slot->Invoke(2), Detach == Replace);
      EXPECT_EQ(Slot->Assigned(), Detach == Replace);
      Slot->Set([&](int) { ++NewCalls; }); // ignored once closed
      Slot->Invoke(3);
      EXPECT_EQ(NewCalls.load(), Detach == Close ? 0 : Detach == Replace ? 2 : 1);
    }
  }
}

// A handler may detach its own event, or destroy the object that holds it,
// in the thread it runs in: that must neither wait for itself nor touch freed
// bookkeeping when the call ends.
TEST(EventSlotTest, HandlerDetachesOrDestroysItsOwnSlot_WithoutWaitingForItself) {
  for (const bool Destroy : {false, true}) {
    SCOPED_TRACE(Destroy);
    auto Slot = std::make_unique<TIntSlot>();
    std::atomic<int> Calls{0};
    Slot->Set([&](int) {
      ++Calls;
      if (Destroy)
        Slot.reset();
      else
        Slot->Clear();
    });
    TEvent Done(true, false);
    std::thread Raiser([&] {
      Slot->Invoke(1);
      Done.SetEvent();
    });
    const bool Returned = Done.WaitFor(60000) == TWaitResult::wrSignaled;
    Raiser.join();
    EXPECT_TRUE(Returned);
    EXPECT_EQ(Calls.load(), 1);
    if (!Destroy) {
      EXPECT_FALSE(Slot->Invoke(2));
    }
  }
}

// The main thread detaching while the handler, in a worker, waits for the
// main thread: the detach must serve that call instead of deadlocking.
TEST(EventSlotTest, DetachInMainThread_ServesHandlerWaitingForMainThread) {
  TIntSlot Slot;
  TEvent Entered(true, false);
  std::atomic<TThreadID> RanIn{0};
  Slot.Set([&](int) {
    Entered.SetEvent();
    CallInMainThread([&] { RanIn = CurrentThreadID(); });
  });
  std::thread Raiser([&] { Slot.Invoke(1); });
  ASSERT_EQ(Entered.WaitFor(60000), TWaitResult::wrSignaled);
  Slot.Clear();
  Raiser.join();
  EXPECT_EQ(RanIn.load(), MainThreadID());
}

TEST(EventSlotTest, NoCallStartsAfterClear_WhileAnotherThreadRaisesWithoutPause) {
  TIntSlot Slot;
  std::atomic<int> Calls{0};
  std::atomic<bool> Stop{false};
  Slot.Set([&](int) { ++Calls; });
  std::thread Raiser([&] {
    while (!Stop.load())
      Slot.Invoke(1);
  });
  while (Calls.load() < 1000)
    std::this_thread::yield();
  Slot.Clear();
  const int AtClear = Calls.load();
  for (int I = 0; I < 1000; ++I)
    Slot.Invoke(2);
  Stop = true;
  Raiser.join();
  EXPECT_EQ(Calls.load(), AtClear);
}

TEST(LiveObjectsTest, PinFindsOnlyTheEnteredObject_NotOneLaterAtTheSameAddress) {
  alignas(TObject) unsigned char Storage[sizeof(TObject)];
  auto *First = new (Storage) TObject();
  const uint64_t FirstSerial = TLiveObjects::Enter(First);
  EXPECT_EQ(TLiveObjects::Enter(First), FirstSerial);
  {
    TLiveObjectPin Pin;
    EXPECT_EQ(Pin.Take(Storage, FirstSerial), First);
  }
  First->~TObject();
  TLiveObjectPin Gone;
  EXPECT_EQ(Gone.Take(Storage, FirstSerial), nullptr);

  auto *Second = new (Storage) TObject();
  const uint64_t SecondSerial = TLiveObjects::Enter(Second);
  EXPECT_NE(SecondSerial, FirstSerial);
  {
    TLiveObjectPin Stale, Current;
    EXPECT_EQ(Stale.Take(Storage, FirstSerial), nullptr);
    EXPECT_EQ(Current.Take(Storage, SecondSerial), Second);
  }
  Second->~TObject();
}

TEST(LiveObjectsTest, DestructorWaitsWhileAnotherThreadHasTheObjectPinned) {
  auto *Reporter = new TObject();
  const uint64_t Serial = TLiveObjects::Enter(Reporter);
  TEvent Pinned(true, false);
  TEvent Release(true, false);
  std::atomic<bool> Unpinned{false};
  std::thread User([&] {
    {
      TLiveObjectPin Pin;
      ASSERT_EQ(Pin.Take(Reporter, Serial), Reporter);
      Pinned.SetEvent();
      Release.WaitFor(60000);
      Unpinned = true;
    }
  });
  ASSERT_EQ(Pinned.WaitFor(60000), TWaitResult::wrSignaled);
  std::thread Releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Release.SetEvent();
  });
  delete Reporter;
  EXPECT_TRUE(Unpinned.load()) << "destroyed while pinned";
  Releaser.join();
  User.join();
}

} // namespace
} // namespace ostrelix
