/*
 * Moves bytes from a producer to a consumer through a circular block in which the write position
 * stays one slot behind the read position when the ring is full. Write and Read first loop until
 * they can proceed, sleeping on an event with FLock released, then take FLock again to copy in up
 * to two pieces. Each successful transfer signals the other side's event. Growth happens inside
 * Write and relocates wrapped data so that its order survives. Termination sets a flag, wakes both
 * sides and waits for the count of running calls to reach zero; Reset is needed before the ring
 * can be used again.
 */
#include "CircularBuffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "../platform/Classes.h"

namespace ostrelix {

namespace {
constexpr int64_t CapacityGranule = 8192;
} // namespace

// Callers create this before they take FLock, so it is destroyed after FLock is released and a
// finished call no longer touches that lock.
TCircularBuffer::TCallGuard::TCallGuard(TCircularBuffer &ARing) : FRing(ARing) {
  std::lock_guard<std::mutex> Guard(FRing.FCallsLock);
  ++FRing.FCalls;
}

TCircularBuffer::TCallGuard::~TCallGuard() {
  std::lock_guard<std::mutex> Guard(FRing.FCallsLock);
  // Notifying while FCallsLock is held keeps a waiting destructor from finishing before this call
  // is done with the condition variable.
  if (--FRing.FCalls == 0)
    FRing.FCallsLeft.notify_all();
}

TCircularBuffer::TCircularBuffer(int32_t ACapacity) { InitBuffer(ACapacity); }

TCircularBuffer::~TCircularBuffer() { FreeBuffer(); }

void TCircularBuffer::InitBuffer(int32_t ANewCapacity) {
  SetCapacity(ANewCapacity);
  Reset();
}

void TCircularBuffer::FreeBuffer() {
  // Calls must have left before the memory goes, since they copy from and into it.
  Terminate();
  SetCapacity(0);
}

void TCircularBuffer::Reset() {
  {
    std::lock_guard<TCriticalSection> Guard(FLock);
    FHead = 0;
    FTail = 0;
    FWriteCount = 0;
    FReadCount = 0;
    FEndOfWriting = false;
    FTerminated = false;
  }
  // An emptied ring has room, so a blocked writer may try again.
  FSpaceEvent.SetEvent();
}

void TCircularBuffer::EndWriting() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  FEndOfWriting = true;
  FDataEvent.SetEvent();
}

void TCircularBuffer::Terminate() {
  {
    std::lock_guard<TCriticalSection> Guard(FLock);
    FTerminated = true;
    FDataEvent.SetEvent();
    FSpaceEvent.SetEvent();
  }
  // Every caller sees FTerminated once it wakes and returns at once.
  std::unique_lock<std::mutex> Guard(FCallsLock);
  // FLock is already released here; woken callers need it to see the flag and leave.
  FCallsLeft.wait(Guard, [this] { return FCalls == 0; });
}

int32_t TCircularBuffer::DataBytesLocked() const {
  if (FCapacity == 0)
    return 0;
  // Equal positions mean empty. With capacity 8192, head 8000 and tail 100 this gives 292 bytes,
  // and FreeBytesLocked gives 7899; together 8191, as one slot stays unused.
  return (FCapacity + FTail - FHead) % FCapacity;
}

int32_t TCircularBuffer::FreeBytesLocked() const {
  if (FCapacity == 0)
    return 0;
  return (FCapacity + FHead - FTail - 1) % FCapacity;
}

bool TCircularBuffer::IsEmpty() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return DataBytesLocked() == 0;
}

bool TCircularBuffer::IsFull() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  if (FCapacity == 0)
    return true;
  return (FTail + 1) % FCapacity == FHead;
}

int32_t TCircularBuffer::DataSize() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return DataBytesLocked();
}

int32_t TCircularBuffer::SpaceSize() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return FreeBytesLocked();
}

int32_t TCircularBuffer::Discard(int32_t ACount) {
  TCallGuard Call(*this);
  std::lock_guard<TCriticalSection> Guard(FLock);
  if (FTerminated)
    return -1;
  // Never waits: an empty ring or a negative count gives 0. Dropped bytes are not added to
  // FReadCount.
  const int32_t N = std::clamp(ACount, 0, DataBytesLocked());
  if (N > 0)
    FHead = (FHead + N) % FCapacity;
  FSpaceEvent.SetEvent();
  return N;
}

int32_t TCircularBuffer::Read(void *ABuffer, int32_t ACount) {
  TCallGuard Call(*this);
  for (;;) {
    {
      std::unique_lock<TCriticalSection> Guard(FLock);
      if (FTerminated)
        break;
      if (DataBytesLocked() > 0)
        break;
      // Data still present is always delivered first; only then the end.
      if (FEndOfWriting)
        return -1;
      if (!FWaitForData)
        return 0;
      // Resetting under FLock, after the check, means a write that follows sets the event again
      // and the wake-up is not lost.
      FDataEvent.ResetEvent();
    }
    if (FDataEvent.WaitFor(INFINITE) != TWaitResult::wrSignaled)
      return -1;
  }

  std::lock_guard<TCriticalSection> Guard(FLock);
  if (FTerminated)
    return -1;
  const int32_t N = std::clamp(ACount, 0, DataBytesLocked());
  auto *Dest = static_cast<uint8_t *>(ABuffer);
  // Copies up to the end of the block, then from its start. With capacity 8192, head 8000 and N
  // 292, that is 192 bytes and then 100, leaving the head at 100.
  const int32_t First = std::min(N, FCapacity - FHead);
  std::memcpy(Dest, FMemory.data() + FHead, static_cast<size_t>(First));
  if (N > First)
    std::memcpy(Dest + First, FMemory.data(), static_cast<size_t>(N - First));
  if (N > 0)
    FHead = (FHead + N) % FCapacity;
  FReadCount += N;
  FSpaceEvent.SetEvent();
  return N;
}

int32_t TCircularBuffer::Write(const void *ABuffer, int32_t ACount) {
  TCallGuard Call(*this);
  if (ACount < 0)
    ACount = 0;
  for (;;) {
    {
      std::unique_lock<TCriticalSection> Guard(FLock);
      if (FTerminated)
        break;
      if (FreeBytesLocked() >= ACount)
        break;
      // A write that is at least as large as the ring could never fit, so it
      // grows the ring whatever AutoGrow says.
      if ((FAutoGrow && FCapacity < FAutoGrowMax) || ACount >= FCapacity) {
        GrowForWriteLocked(ACount);
        break;
      }
      if (!FWaitForSpace)
        return 0;
      FSpaceEvent.ResetEvent();
    }
    if (FSpaceEvent.WaitFor(INFINITE) != TWaitResult::wrSignaled)
      return -1;
  }

  std::lock_guard<TCriticalSection> Guard(FLock);
  if (FTerminated)
    return -1;
  const auto *Src = static_cast<const uint8_t *>(ABuffer);
  const int32_t First = std::min(ACount, FCapacity - FTail);
  std::memcpy(FMemory.data() + FTail, Src, static_cast<size_t>(First));
  if (ACount > First)
    std::memcpy(FMemory.data(), Src + First, static_cast<size_t>(ACount - First));
  // A zero-byte write reaches this point with no capacity, where the modulo would divide by zero.
  if (FCapacity > 0)
    FTail = (FTail + ACount) % FCapacity;
  FWriteCount += ACount;
  FDataEvent.SetEvent();
  return ACount;
}

void TCircularBuffer::GrowForWriteLocked(int32_t ACount) {
  // Grow by a quarter at a time until the last step alone is larger than the
  // missing room; the steps before it only add to that, so the write fits.
  const int64_t Missing = static_cast<int64_t>(ACount) - FreeBytesLocked();
  int64_t C = FCapacity;
  int64_t D = 0;
  do {
    // The fixed small steps keep the loop moving from capacity 0, where a quarter would be 0.
    // Example: an empty ring of 8192 asked for 10000 bytes misses 1809; one step of 2048 gives
    // 10240, which is then rounded up to 16384.
    D = C > 64 ? C / 4 : (C < 9 ? 4 : 16);
    C += D;
  } while (D <= Missing);
  SetCapacityLocked(C);
}

int32_t TCircularBuffer::Capacity() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return FCapacity;
}

void TCircularBuffer::SetCapacity(int32_t AValue) {
  std::lock_guard<TCriticalSection> Guard(FLock);
  SetCapacityLocked(AValue);
}

void TCircularBuffer::SetCapacityLocked(int64_t AValue) {
  OSTRELIX_ASSERT(AValue >= 0);
  if (AValue > 0)
    AValue = (AValue + CapacityGranule - 1) / CapacityGranule * CapacityGranule;
  // The positions and counts are 32-bit.
  if (AValue > INT32_MAX - CapacityGranule + 1)
    throw Exception("Circular buffer capacity too large");
  const auto N = static_cast<int32_t>(AValue);
  if (N == FCapacity)
    return;
  if (N == 0) {
    // Swapping with an empty vector releases the storage, which clear alone need not do.
    std::vector<uint8_t>().swap(FMemory);
    FCapacity = 0;
    FHead = 0;
    FTail = 0;
    return;
  }
  const int32_t C = FCapacity;
  FMemory.resize(static_cast<size_t>(N));
  if (C > 0 && N > C && FTail < FHead) {
    // The data wraps: the FTail bytes at the start of the block continue the
    // data that ends at C - 1, so they move up behind it.
    const int32_t T = FTail;
    if (T == 0) {
      // The data ends exactly at the old end, so only the write position moves.
      FTail = C;
    } else if (T < N - C) {
      std::memcpy(FMemory.data() + C, FMemory.data(), static_cast<size_t>(T));
      FTail = C + T;
    } else {
      // The new space cannot take all T bytes with a slot to spare, so it is filled and the rest
      // slides to the front. Growing 32768 to 40960 with T 10000 moves 8192 bytes up and leaves
      // the tail at 1808. The slide may overlap itself, hence memmove.
      std::memcpy(FMemory.data() + C, FMemory.data(), static_cast<size_t>(N - C));
      std::memmove(FMemory.data(), FMemory.data() + (N - C), static_cast<size_t>(T - (N - C)));
      FTail = T + C - N;
    }
  }
  FCapacity = N;
  // Matters when shrinking: positions beyond the new end would index outside the block.
  FHead = std::min(FHead, N - 1);
  FTail = std::min(FTail, N - 1);
}

int64_t TCircularBuffer::WriteCount() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return FWriteCount;
}

int64_t TCircularBuffer::ReadCount() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return FReadCount;
}

bool TCircularBuffer::AutoGrow() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return FAutoGrow;
}

// Signals no event, so a writer already waiting applies the new value only after its next wake-up.
void TCircularBuffer::SetAutoGrow(bool AValue) {
  std::lock_guard<TCriticalSection> Guard(FLock);
  FAutoGrow = AValue;
}

int32_t TCircularBuffer::AutoGrowMax() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return FAutoGrowMax;
}

void TCircularBuffer::SetAutoGrowMax(int32_t AValue) {
  std::lock_guard<TCriticalSection> Guard(FLock);
  FAutoGrowMax = AValue;
}

bool TCircularBuffer::WaitForData() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return FWaitForData;
}

void TCircularBuffer::SetWaitForData(bool AValue) {
  std::lock_guard<TCriticalSection> Guard(FLock);
  FWaitForData = AValue;
}

bool TCircularBuffer::WaitForSpace() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return FWaitForSpace;
}

void TCircularBuffer::SetWaitForSpace(bool AValue) {
  std::lock_guard<TCriticalSection> Guard(FLock);
  FWaitForSpace = AValue;
}

bool TCircularBuffer::EndOfWriting() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return FEndOfWriting;
}

bool TCircularBuffer::Terminated() {
  std::lock_guard<TCriticalSection> Guard(FLock);
  return FTerminated;
}

} // namespace ostrelix
