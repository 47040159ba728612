// The ring is shared by two threads and reallocates itself while data may
// wrap, so the tests check every byte that comes out against what went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/Classes.h"
#include "utilities/CircularBuffer.h"

namespace ostrelix {
namespace {

// Byte I of the test stream; not periodic in any power of two.
uint8_t StreamByte(int64_t I) { return static_cast<uint8_t>((I * 2654435761u) >> 13 ^ I / 7); }

std::vector<uint8_t> StreamBytes(int64_t AFrom, int32_t ACount) {
  std::vector<uint8_t> Result(static_cast<size_t>(ACount));
  for (int32_t I = 0; I < ACount; ++I)
    Result[I] = StreamByte(AFrom + I);
  return Result;
}

// Writes ACount stream bytes starting at stream position AFrom.
void WriteStream(TCircularBuffer &ARing, int64_t AFrom, int32_t ACount) {
  const auto Data = StreamBytes(AFrom, ACount);
  ASSERT_EQ(ARing.Write(Data.data(), ACount), ACount);
}

// Reads ACount bytes and checks they are the stream bytes from AFrom on.
void ExpectStream(TCircularBuffer &ARing, int64_t AFrom, int32_t ACount) {
  std::vector<uint8_t> Data(static_cast<size_t>(ACount));
  ASSERT_EQ(ARing.Read(Data.data(), ACount), ACount);
  EXPECT_EQ(Data, StreamBytes(AFrom, ACount));
}

TEST(TCircularBufferTest, ReadWrite_DeliversTenMegabytesInOrder_BetweenTwoThreads) {
  constexpr int64_t Total = 10 * 1024 * 1024;
  struct Case {
    bool AutoGrow;
    int32_t AutoGrowMax;
  };
  // A small fixed ring makes both sides block and wrap constantly; the
  // growing one reallocates while the other thread is waiting or reading.
  for (const Case &C : {Case{false, 0}, Case{true, 262144}}) {
    SCOPED_TRACE(C.AutoGrow ? "growing" : "fixed");
    TCircularBuffer Ring(8192);
    Ring.SetAutoGrow(C.AutoGrow);
    Ring.SetAutoGrowMax(C.AutoGrowMax);

    std::thread Writer([&Ring] {
      std::mt19937 Rng(1);
      std::uniform_int_distribution<int32_t> Size(1, 6000);
      std::vector<uint8_t> Chunk;
      for (int64_t Pos = 0; Pos < Total;) {
        const int32_t N = static_cast<int32_t>(std::min<int64_t>(Size(Rng), Total - Pos));
        Chunk = StreamBytes(Pos, N);
        if (Ring.Write(Chunk.data(), N) != N)
          return;
        Pos += N;
      }
      Ring.EndWriting();
    });

    std::mt19937 Rng(2);
    std::uniform_int_distribution<int32_t> Size(1, 9000);
    std::vector<uint8_t> Chunk(9000);
    int64_t Pos = 0;
    int64_t Mismatches = 0;
    for (;;) {
      const int32_t N = Ring.Read(Chunk.data(), Size(Rng));
      if (N < 0)
        break;
      ASSERT_GT(N, 0); // waiting is on, so 0 never comes back
      for (int32_t I = 0; I < N; ++I)
        Mismatches += Chunk[I] != StreamByte(Pos + I);
      Pos += N;
    }
    Writer.join();
    EXPECT_EQ(Pos, Total);
    EXPECT_EQ(Mismatches, 0);
    EXPECT_EQ(Ring.WriteCount(), Total);
    EXPECT_EQ(Ring.ReadCount(), Total);
    if (!C.AutoGrow)
      EXPECT_EQ(Ring.Capacity(), 8192);
    else
      EXPECT_GT(Ring.Capacity(), 8192);
  }
}

TEST(TCircularBufferTest, BlockedCall_ReturnsMinusOne_WhenOtherSideEndsOrTerminates) {
  enum TAction { EndWriting, Terminate };
  struct Case {
    const char *Name;
    bool BlockWriter; // else a reader blocks on the empty ring
    TAction Action;
  };
  const Case Cases[] = {
      {"reader woken by EndWriting", false, EndWriting},
      {"reader woken by Terminate", false, Terminate},
      {"writer woken by Terminate", true, Terminate},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TCircularBuffer Ring(8192);
    Ring.SetAutoGrow(false);
    if (C.BlockWriter)
      WriteStream(Ring, 0, 8191); // full
    std::atomic<bool> Entered{false};
    std::atomic<int32_t> Result{1234};
    std::thread Other([&] {
      uint8_t Buf[100] = {};
      Entered = true;
      Result = C.BlockWriter ? Ring.Write(Buf, 100) : Ring.Read(Buf, 100);
    });
    while (!Entered)
      std::this_thread::yield();
    // Whether the other thread is already waiting or not, the result must be
    // the same; give it a moment so that the wake-up path is the usual one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (C.Action == EndWriting)
      Ring.EndWriting();
    else
      Ring.Terminate();
    Other.join();
    EXPECT_EQ(Result, -1);
    if (C.BlockWriter) {
      EXPECT_EQ(Ring.WriteCount(), 8191); // nothing of the blocked write stored
    }
  }
}

// The ring goes away while the other side still waits in it: the destructor
// returns only after the woken callers have left, so none of them touches
// freed memory (AddressSanitizer watches the rounds).
TEST(TCircularBufferTest, Destructor_WaitsForBlockedCallers_WhenDestroyedUnderThem) {
  for (const bool Writers : {false, true}) {
    SCOPED_TRACE(Writers ? "writers on a full ring" : "readers on an empty ring");
    for (int Round = 0; Round < 20; ++Round) {
      auto Ring = std::make_unique<TCircularBuffer>(8192);
      Ring->SetAutoGrow(false);
      if (Writers)
        WriteStream(*Ring, 0, 8000); // no room for 1000 more
      std::atomic<int> Entered{0};
      std::atomic<int> MinusOnes{0};
      std::vector<std::thread> Callers;
      for (int I = 0; I < 3; ++I)
        Callers.emplace_back([&, Raw = Ring.get()] {
          uint8_t Buf[1000] = {};
          ++Entered;
          MinusOnes += (Writers ? Raw->Write(Buf, 1000) : Raw->Read(Buf, 1000)) == -1;
        });
      while (Entered < 3)
        std::this_thread::yield();
      // Let them reach their wait, as a real reader would be.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      Ring.reset();
      for (std::thread &T : Callers)
        T.join();
      EXPECT_EQ(MinusOnes, 3);
    }
  }
}

TEST(TCircularBufferTest, Read_DrainsRemainingDataBeforeEnd_AfterEndWriting) {
  TCircularBuffer Ring;
  WriteStream(Ring, 0, 1000);
  Ring.EndWriting();
  ExpectStream(Ring, 0, 600);
  uint8_t Buf[1000];
  EXPECT_EQ(Ring.Read(Buf, 1000), 400);
  EXPECT_EQ(Ring.Read(Buf, 1000), -1);
  // Reset returns to running with an empty ring and zero counts.
  Ring.Reset();
  EXPECT_FALSE(Ring.EndOfWriting());
  EXPECT_EQ(Ring.ReadCount(), 0);
  Ring.SetWaitForData(false);
  EXPECT_EQ(Ring.Read(Buf, 10), 0);
  Ring.Terminate();
  EXPECT_EQ(Ring.Discard(10), -1);
  EXPECT_EQ(Ring.Write(Buf, 10), -1);
}

TEST(TCircularBufferTest, Write_GrowsOrRefusesAsConfigured_WhenRingIsFull) {
  struct Case {
    const char *Name;
    bool AutoGrow;
    bool WaitForSpace;
    int32_t Prefill;
    int32_t Count;
    int32_t Result;
    int32_t Capacity;
  };
  const Case Cases[] = {
      // One byte always stays unused.
      {"fills to capacity minus one", false, true, 0, 1048575, 1048575, 1048576},
      // 1048576 -> 1310720 -> 1638400: the first step alone is too small.
      {"grows by quarters", true, true, 1048575, 300000, 300000, 1638400},
      {"larger than ring grows anyway", false, true, 0, 1048576, 1048576, 1310720},
      {"no room and no waiting", false, false, 1048575, 1, 0, 1048576},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TCircularBuffer Ring;
    Ring.SetAutoGrow(C.AutoGrow);
    Ring.SetWaitForSpace(C.WaitForSpace);
    if (C.Prefill > 0)
      WriteStream(Ring, 0, C.Prefill);
    const auto Data = StreamBytes(C.Prefill, C.Count);
    EXPECT_EQ(Ring.Write(Data.data(), C.Count), C.Result);
    EXPECT_EQ(Ring.Capacity(), C.Capacity);
    EXPECT_EQ(Ring.DataSize(), C.Prefill + C.Result);
    ExpectStream(Ring, 0, C.Prefill + C.Result);
  }
}

TEST(TCircularBufferTest, Capacity_KeepsReaderByteOrder_WhenGrownWhileDataWraps) {
  struct Case {
    const char *Name;
    int32_t Capacity, Skip, Fill, NewCapacity;
  };
  // Skip moves both positions forward so that the next Fill bytes wrap; the
  // wrapped part's length T decides where it moves.
  const Case Cases[] = {
      {"tail at start (T = 0)", 8192, 5000, 3192, 16384},
      {"wrapped part fits behind (T < N - C)", 8192, 5000, 6000, 16384},
      {"wrapped part split (T >= N - C)", 16384, 12000, 14000, 24576},
      {"rounded to 8192", 8192, 8000, 1000, 8193},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TCircularBuffer Ring(C.Capacity);
    WriteStream(Ring, 0, C.Skip);
    ExpectStream(Ring, 0, C.Skip);
    WriteStream(Ring, C.Skip, C.Fill);
    Ring.SetCapacity(C.NewCapacity);
    EXPECT_EQ(Ring.Capacity() % 8192, 0);
    EXPECT_GE(Ring.Capacity(), C.NewCapacity);
    ASSERT_EQ(Ring.DataSize(), C.Fill);
    // The ring goes on working after the move: one more wrap round.
    WriteStream(Ring, C.Skip + C.Fill, 4000);
    ExpectStream(Ring, C.Skip, C.Fill + 4000);
    EXPECT_TRUE(Ring.IsEmpty());
  }
  TCircularBuffer Ring(8192);
  EXPECT_THROW(Ring.SetCapacity(-1), EAssertionFailed);
}

} // namespace
} // namespace ostrelix
