// A growable byte ring between one producer thread and one consumer thread
// (the engine's audio preview: the task thread writes PCM, the wave player's
// refill callback reads it). Writers block while there is no room unless the
// ring may grow, readers block while it is empty; the producer marks the end
// of the data and either side can end the other's wait with Terminate.
#pragma once

#include <cstdint>
#include <vector>

#include "../platform/SyncObjs.h"

namespace ostrelix {

// Threads: Write from the producer, Read/Discard from the consumer; every
// other member from either. All fields below FLock are guarded by it.
class TCircularBuffer {
public:
  TCircularBuffer() : TCircularBuffer(1048576) {}
  explicit TCircularBuffer(int32_t ACapacity);
  ~TCircularBuffer();
  TCircularBuffer(const TCircularBuffer &) = delete;
  TCircularBuffer &operator=(const TCircularBuffer &) = delete;

  // Sets the capacity and empties the ring (Reset).
  void InitBuffer(int32_t ANewCapacity);
  // Terminates waiting callers and frees the memory.
  void FreeBuffer();
  // Back to running with an empty ring and zero counts; keeps the capacity.
  void Reset();
  // No more writes: readers get the rest of the data and then -1.
  void EndWriting();
  // Wakes both sides; every later Read, Write and Discard returns -1. Returns
  // once the callers it woke have left (the destructor relies on it); from
  // inside a call of another thread's Read or Write it cannot be reached.
  void Terminate();

  bool IsEmpty();
  bool IsFull();
  int32_t DataSize();
  int32_t SpaceSize();

  // Drops up to ACount bytes from the head; -1 when terminated.
  int32_t Discard(int32_t ACount);
  // Up to ACount bytes; waits for data when WaitForData. 0: would have to wait
  // (WaitForData off); -1: end of data or terminated.
  int32_t Read(void *ABuffer, int32_t ACount);
  // All ACount bytes or none; waits for room (or grows) when it has to.
  // 0: would have to wait (WaitForSpace off); -1: terminated.
  int32_t Write(const void *ABuffer, int32_t ACount);

  int32_t Capacity();
  // Rounded up to a multiple of 8192. Shrinking loses the data: shrink only an
  // empty ring. A negative value fails the assertion.
  void SetCapacity(int32_t AValue);
  int64_t WriteCount();
  int64_t ReadCount();
  bool AutoGrow();
  void SetAutoGrow(bool AValue);
  int32_t AutoGrowMax();
  void SetAutoGrowMax(int32_t AValue);
  bool WaitForData();
  void SetWaitForData(bool AValue);
  bool WaitForSpace();
  void SetWaitForSpace(bool AValue);
  bool EndOfWriting();
  bool Terminated();

private:
  // Counts a Read, Write or Discard in progress, so that Terminate (and with
  // it the destructor) can wait until every woken caller has left.
  class TCallGuard {
  public:
    explicit TCallGuard(TCircularBuffer &ARing);
    ~TCallGuard();

  private:
    TCircularBuffer &FRing;
  };

  int32_t DataBytesLocked() const;
  int32_t FreeBytesLocked() const;
  void SetCapacityLocked(int64_t AValue);
  void GrowForWriteLocked(int32_t ACount);

  TCriticalSection FLock;
  // Guarded by FLock.
  std::vector<uint8_t> FMemory;
  int32_t FCapacity = 0;
  int32_t FHead = 0; // read position
  int32_t FTail = 0; // write position
  int64_t FWriteCount = 0;
  int64_t FReadCount = 0;
  bool FAutoGrow = true;
  int32_t FAutoGrowMax = 16777216;
  bool FWaitForData = true;
  bool FWaitForSpace = true;
  bool FEndOfWriting = false;
  bool FTerminated = false;
  // Cleared under FLock before a wait, set after every change that can
  // unblock the other side.
  TEvent FDataEvent{true, false};
  TEvent FSpaceEvent{true, false};
  // Calls in progress; guarded by FCallsLock (a plain mutex, never held
  // while waiting for FLock's events).
  std::mutex FCallsLock;
  std::condition_variable FCallsLeft;
  int FCalls = 0;
};

} // namespace ostrelix
